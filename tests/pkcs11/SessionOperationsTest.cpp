// The signatures, verifications and decryptions of a token's sessions: each belongs to the
// session that began it, a logout ends those on private keys, and a destroyed key ends those
// that use it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "pkcs11/CardKeyFixture.h"

namespace {

enum class Kind { kSign, kVerify, kDecrypt };

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::kSign:
            return "sign";
        case Kind::kVerify:
            return "verify";
        case Kind::kDecrypt:
            return "decrypt";
    }
    return "?";
}

constexpr Kind kKinds[] = {Kind::kSign, Kind::kVerify, Kind::kDecrypt};

// Two sessions of one token, each with a key pair of its own: the first uses the pair at key
// reference 1 ("Signing key"), the second the pair at reference 2 ("Authentication key").
class SessionOperations : public CardKeyFixture {
  protected:
    void SetUp() override {
        CardKeyFixture::SetUp();
        PrepareSessions();
    }

    // A fresh sample card with the fixture's logged-in session, then the two sessions.
    void Restart() {
        ReplaceCard(SampleProfile());
        session = OpenUserSession();
        privateKey = KeyOf(CKO_PRIVATE_KEY, "Signing key");
        PrepareSessions();
    }

    void PrepareSessions() {
        sessions[0] = session;
        sessions[1] = OpenSession();
        for (int which = 0; which < 2; ++which) {
            const std::string label = which == 0 ? "Signing key" : "Authentication key";
            privateKeys[which] = KeyOf(CKO_PRIVATE_KEY, label);
            publicKeys[which] = KeyOf(CKO_PUBLIC_KEY, label);
            ASSERT_NE(privateKeys[which], CK_INVALID_HANDLE);
            messages[which] = Text("message of session " + std::to_string(which));
            signatures[which] = SignOnce(CKM_SHA1_RSA_PKCS, messages[which], privateKeys[which]);
            ASSERT_TRUE(IsSha1Signature(messages[which], signatures[which], Reference(which)));
            cryptograms[which] = Encrypt(messages[which], Reference(which));
        }
        card->ClearLog();
    }

    static unsigned char Reference(int which) { return static_cast<unsigned char>(which + 1); }

    // The init of the kind in session `which` with that session's own key.
    CK_RV Init(Kind kind, int which) { return InitWith(kind, sessions[which], which); }

    CK_RV InitWith(Kind kind, CK_SESSION_HANDLE in, int keyOf) {
        CK_MECHANISM sha1 = Mechanism(CKM_SHA1_RSA_PKCS);
        CK_MECHANISM raw = Mechanism(CKM_RSA_PKCS);
        switch (kind) {
            case Kind::kSign:
                return C_SignInit(in, &sha1, privateKeys[keyOf]);
            case Kind::kVerify:
                return C_VerifyInit(in, &sha1, publicKeys[keyOf]);
            case Kind::kDecrypt:
                return C_DecryptInit(in, &raw, privateKeys[keyOf]);
        }
        return CKR_GENERAL_ERROR;
    }

    // The one-part call that completes the kind in the session, on the data of session
    // `dataOf`; a CKR_OK result must be that data's signature by, verification with or
    // decryption by the key of `dataOf`.
    CK_RV Complete(Kind kind, CK_SESSION_HANDLE in, int dataOf) {
        ByteVector out(256);
        CK_ULONG length = out.size();
        ByteVector message = messages[dataOf];
        CK_RV rv = CKR_GENERAL_ERROR;
        switch (kind) {
            case Kind::kSign:
                rv = C_Sign(in, message.data(), message.size(), out.data(), &length);
                out.resize(length);
                if (rv == CKR_OK) {
                    EXPECT_TRUE(IsSha1Signature(message, out, Reference(dataOf)))
                        << "signed with another key";
                }
                return rv;
            case Kind::kVerify:
                // Verified with another key, the signature would be refused.
                return C_Verify(in, message.data(), message.size(), signatures[dataOf].data(),
                                signatures[dataOf].size());
            case Kind::kDecrypt:
                rv = C_Decrypt(in, cryptograms[dataOf].data(), cryptograms[dataOf].size(),
                               out.data(), &length);
                out.resize(length);
                if (rv == CKR_OK) {
                    EXPECT_EQ(out, message) << "decrypted with another key";
                }
                return rv;
        }
        return rv;
    }

    CK_SESSION_HANDLE sessions[2] = {};
    CK_OBJECT_HANDLE privateKeys[2] = {};
    CK_OBJECT_HANDLE publicKeys[2] = {};
    ByteVector messages[2];
    ByteVector signatures[2];
    ByteVector cryptograms[2];
};

// Every order of the two inits and the two completing calls in which each session begins before
// it completes.
TEST_F(SessionOperations, InterleavedSessionsEachCompleteTheirOwnOperation) {
    // 'I' and 'C' are the first session's init and completion, 'i' and 'c' the second's.
    const std::string orders[] = {"ICic", "IiCc", "IicC", "iIcC", "iICc", "icIC"};
    for (const Kind kind : kKinds) {
        for (const std::string& order : orders) {
            SCOPED_TRACE(std::string(NameOf(kind)) + " " + order);
            for (const char step : order) {
                const int which = std::islower(static_cast<unsigned char>(step)) ? 1 : 0;
                if (std::toupper(static_cast<unsigned char>(step)) == 'I') {
                    ASSERT_EQ(Init(kind, which), CKR_OK);
                } else {
                    EXPECT_EQ(Complete(kind, sessions[which], which), CKR_OK);
                }
            }
            // Both operations have ended, each in its own session.
            for (const CK_SESSION_HANDLE in : sessions) {
                EXPECT_EQ(Complete(kind, in, 0), CKR_OPERATION_NOT_INITIALIZED);
            }
        }
    }
}

TEST_F(SessionOperations, AnotherSessionNeitherContinuesNorEndsTheOperation) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(NameOf(kind));
        ASSERT_EQ(Init(kind, 0), CKR_OK);
        card->ClearLog();
        // A session with no operation of its own cannot complete the first session's.
        EXPECT_EQ(Complete(kind, sessions[1], 0), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_TRUE(card->CommandsReceived().empty());
        // A third session begins and ends an operation of the kind, then closes.
        const CK_SESSION_HANDLE third = OpenSession();
        ASSERT_EQ(InitWith(kind, third, 1), CKR_OK);
        ASSERT_EQ(C_CloseSession(third), CKR_OK);
        EXPECT_EQ(Complete(kind, sessions[0], 0), CKR_OK);
    }
}

TEST_F(SessionOperations, ClosingASessionEndsOnlyItsOwnOperations) {
    for (const Kind kind : kKinds) ASSERT_EQ(Init(kind, 0), CKR_OK);
    const CK_SESSION_HANDLE closing = OpenSession();
    for (const Kind kind : kKinds) ASSERT_EQ(InitWith(kind, closing, 1), CKR_OK);
    ASSERT_EQ(C_CloseSession(closing), CKR_OK);
    for (const Kind kind : kKinds) {
        EXPECT_EQ(Complete(kind, sessions[0], 0), CKR_OK) << NameOf(kind);
        // A session opened afterwards has nothing running.
        const CK_SESSION_HANDLE fresh = OpenSession();
        EXPECT_EQ(Complete(kind, fresh, 1), CKR_OPERATION_NOT_INITIALIZED) << NameOf(kind);
    }
}

// The card stays verified after a logout: the module alone keeps private keys from use.
TEST_F(SessionOperations, ALogoutEndsPrivateKeyOperationsAndRefusesTheirInits) {
    for (const Kind kind : kKinds) {
        SCOPED_TRACE(NameOf(kind));
        const CK_RV login = Login(session);
        ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN);
        // Both sessions: the login state is the token's.
        ASSERT_EQ(Init(kind, 0), CKR_OK);
        ASSERT_EQ(Init(kind, 1), CKR_OK);
        ASSERT_EQ(C_Logout(sessions[1]), CKR_OK);
        card->ClearLog();
        if (kind == Kind::kVerify) {
            // A public key stays usable in a public session.
            EXPECT_EQ(Complete(kind, sessions[0], 0), CKR_OK);
            EXPECT_EQ(Complete(kind, sessions[1], 1), CKR_OK);
            continue;
        }
        // The first call tells why the operation ended, later ones find none.
        for (int which = 0; which < 2; ++which) {
            EXPECT_EQ(Complete(kind, sessions[which], which), CKR_USER_NOT_LOGGED_IN);
            EXPECT_EQ(Complete(kind, sessions[which], which), CKR_OPERATION_NOT_INITIALIZED);
            EXPECT_EQ(Init(kind, which), CKR_USER_NOT_LOGGED_IN);
        }
        EXPECT_TRUE(card->CommandsReceived().empty());
    }
    // Verification with a private key is refused for the login first.
    CK_MECHANISM sha1 = Mechanism(CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(C_VerifyInit(session, &sha1, privateKeys[0]), CKR_USER_NOT_LOGGED_IN);
    // Logged in again, the keys work again.
    ASSERT_EQ(Login(session), CKR_OK);
    for (const Kind kind : kKinds) {
        ASSERT_EQ(Init(kind, 0), CKR_OK) << NameOf(kind);
        EXPECT_EQ(Complete(kind, sessions[0], 0), CKR_OK) << NameOf(kind);
    }
}

TEST_F(SessionOperations, ALogoutEndsAMultiPartSignature) {
    CK_MECHANISM sha1 = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &sha1, privateKey), CKR_OK);
    ByteVector part = Text("part");
    ASSERT_EQ(C_SignUpdate(session, part.data(), part.size()), CKR_OK);
    ASSERT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(C_SignUpdate(session, part.data(), part.size()), CKR_USER_NOT_LOGGED_IN);
    ByteVector signature(256);
    CK_ULONG length = signature.size();
    EXPECT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(CommandsWithIns(kInsSign), 0U);
}

// The key's object is freed with its destruction; the operations that use it end first (the
// sanitizer build shows any later read of the freed key).
TEST_F(SessionOperations, DestroyingTheKeyEndsTheOperationsThatUseIt) {
    const struct {
        Kind kind;
        bool destroyPublicKey;
    } cases[] = {{Kind::kSign, false}, {Kind::kVerify, true}, {Kind::kDecrypt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(NameOf(c.kind));
        Restart();
        // The second session runs the same kind with the other key, the first session the same
        // key in a different kind.
        ASSERT_EQ(Init(c.kind, 0), CKR_OK);
        ASSERT_EQ(Init(c.kind, 1), CKR_OK);
        const Kind other = c.kind == Kind::kDecrypt ? Kind::kSign : Kind::kDecrypt;
        const CK_SESSION_HANDLE third = OpenSession();
        if (!c.destroyPublicKey) {
            ASSERT_EQ(InitWith(other, third, 0), CKR_OK);
        }
        const CK_OBJECT_HANDLE key = c.destroyPublicKey ? publicKeys[0] : privateKeys[0];
        ASSERT_EQ(C_DestroyObject(session, key), CKR_OK);
        card->ClearLog();
        EXPECT_EQ(Complete(c.kind, sessions[0], 0), CKR_KEY_HANDLE_INVALID);
        EXPECT_EQ(Complete(c.kind, sessions[0], 0), CKR_OPERATION_NOT_INITIALIZED);
        if (!c.destroyPublicKey) {
            EXPECT_EQ(Complete(other, third, 0), CKR_KEY_HANDLE_INVALID);
        }
        EXPECT_TRUE(card->CommandsReceived().empty());
        EXPECT_EQ(Complete(c.kind, sessions[1], 1), CKR_OK);
        EXPECT_EQ(InitWith(c.kind, sessions[0], 0), CKR_OBJECT_HANDLE_INVALID);
    }
}

}  // namespace
