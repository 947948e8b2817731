// Sessions of a token whose card was taken out and another (or the same) card put in while the
// client was not looking: the new card never sees the old token's work.
#include <gtest/gtest.h>

#include "pkcs11/TokenFixture.h"

namespace {

struct Between {
    const char* name;
    // Whether the client looks at the slot (C_GetSlotInfo) while the reader is empty.
    bool pollWhileEmpty;
    // Whether the card's connection was lost before the swap (a failed exchange drops it).
    bool connectionLostFirst;
};

void PrintTo(const Between& between, std::ostream* os) { *os << between.name; }

class SwappedCardSession : public TokenFixture, public ::testing::WithParamInterface<Between> {};

TEST_P(SwappedCardSession, EndsTheOldTokensSessionsWithoutTouchingTheNewCard) {
    const Between& between = GetParam();
    InsertCard();
    const CK_SESSION_HANDLE session = OpenUserSession();
    const CK_SESSION_HANDLE second = OpenSession();
    if (between.connectionLostFirst) {
        card->PullBeforeExchange(1);
        CK_ATTRIBUTE none{};
        C_FindObjectsInit(session, &none, 0);
        C_FindObjectsFinal(session);
        card->ClearFaults();
    }
    rig.Remove(kReader);
    if (between.pollWhileEmpty) {
        CK_SLOT_INFO info{};
        ASSERT_EQ(C_GetSlotInfo(slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0U);
    }
    // Another user's card of the same type: one ATR, only PC/SC's insertion count tells.
    auto other = InsertCard();
    other->ClearLog();

    CK_ATTRIBUTE none{};
    EXPECT_EQ(C_FindObjectsInit(session, &none, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(State(session), -1);
    EXPECT_EQ(State(second), -1);
    EXPECT_TRUE(other->Log().empty());

    // The new card is a token of its own, public until its own login.
    const CK_SESSION_HANDLE fresh = OpenSession();
    EXPECT_EQ(State(fresh), CKS_RW_PUBLIC_SESSION);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedCardSession,
                         ::testing::Values(Between{"unseen", false, false},
                                           Between{"polled", true, false},
                                           Between{"afterLostConnection", false, true},
                                           Between{"polledAfterLostConnection", true, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SwappedCardSession, AnUnchangedCardKeepsItsSessionsAndSendsNothingExtra) {
    InsertCard();
    const CK_SESSION_HANDLE session = OpenUserSession();
    card->ClearLog();
    CK_ATTRIBUTE none{};
    ASSERT_EQ(C_FindObjectsInit(session, &none, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
    EXPECT_TRUE(card->Log().empty());
    EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
