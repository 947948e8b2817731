#include <gtest/gtest.h>

#include "cardsim/Hex.h"
#include "pkcs11/ObjectTemplate.h"
#include "pkcs11/TokenFixture.h"

namespace {

using cardsim::Hex;

class LifecycleEntries : public TokenFixture {
  protected:
    static ObjectTemplate SessionData() {
        ObjectTemplate t;
        t.Class(CKO_DATA).Text(CKA_LABEL, "Scratch").Bytes(CKA_VALUE, Hex("01"));
        return t;
    }
    static ObjectTemplate TokenData() {
        ObjectTemplate t = SessionData();
        t.Bool(CKA_TOKEN, true);
        return t;
    }
};

TEST_F(LifecycleEntries, CreateAndDestroyThroughTheEntries) {
    InsertCard();
    const CK_SESSION_HANDLE session = OpenSession();
    ObjectTemplate t = TokenData();
    EXPECT_EQ(C_CreateObject(session, t.data(), t.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_CreateObject(session, nullptr, 0, nullptr), CKR_TEMPLATE_INCOMPLETE);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(session + 1000, t.data(), t.size(), &handle),
              CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
    EXPECT_GE(handle, 0x200000UL);

    // A second session of the token sees the same object.
    const CK_SESSION_HANDLE other = OpenSession();
    EXPECT_EQ(C_DestroyObject(other, handle), CKR_OK);
    EXPECT_EQ(C_DestroyObject(session, handle), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(session, CK_INVALID_HANDLE), CKR_OBJECT_HANDLE_INVALID);

    C_Finalize(nullptr);
    EXPECT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_DestroyObject(session, handle), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST_F(LifecycleEntries, OnlyACardGoneBeforeTheTransactionDropsTheSessions) {
    for (const bool create : {true, false}) {
        SCOPED_TRACE(create ? "create" : "destroy");
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE ignored = CK_INVALID_HANDLE;
        ObjectTemplate t = TokenData();
        const auto call = [&](CK_SESSION_HANDLE session) {
            return create ? C_CreateObject(session, t.data(), t.size(), &ignored)
                          : C_DestroyObject(session, handle);
        };

        // Pulled during the operation: its failure is its result, and the sessions stay until
        // the next call, which finds the card gone and ends them.
        InsertCard();
        CK_SESSION_HANDLE session = OpenSession();
        ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
        card->PullBeforeExchange(2);
        EXPECT_EQ(call(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_TRUE(IsOpen(session));
        EXPECT_EQ(call(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(State(session), -1);
        card->ClearFaults();

        // Gone while the connection stood: the transaction cannot begin, the token's sessions
        // go with its context.
        InsertCard();
        session = OpenSession();
        ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
        rig.Remove(kReader);
        EXPECT_EQ(call(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(State(session), -1);
    }
}

TEST_F(LifecycleEntries, SessionObjectsNeedNoCardAndGoWithTheirToken) {
    InsertCard();
    const CK_SESSION_HANDLE session = OpenSession(CKF_SERIAL_SESSION);
    ObjectTemplate t = SessionData();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    card->ClearLog();
    ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
    EXPECT_TRUE(card->CommandsReceived().empty());
    // A token object needs a read/write session.
    ObjectTemplate token = TokenData();
    CK_OBJECT_HANDLE refused = CK_INVALID_HANDLE;
    EXPECT_EQ(C_CreateObject(session, token.data(), token.size(), &refused), CKR_SESSION_READ_ONLY);

    // The last session closed ends the context with its objects; a new one does not know them.
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    const CK_SESSION_HANDLE next = OpenSession();
    EXPECT_EQ(C_DestroyObject(next, handle), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
