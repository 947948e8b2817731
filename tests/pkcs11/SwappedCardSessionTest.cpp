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

// The card taken out of a reader where its token had a user logged in, and then the same card
// put back, another card of its type put in, or the reader left empty, with the client looking at
// the slot in between or not; then the client opens a session.
struct Return {
    const char* name;
    enum class Card { kSame, kSameType, kNone } card;
    // C_GetSlotList with the token filter and C_GetTokenInfo between the pull and the open.
    bool slotLookedAt;
};

void PrintTo(const Return& back, std::ostream* os) { *os << back.name; }

class CardBackInTheReader : public TokenFixture, public ::testing::WithParamInterface<Return> {};

TEST_P(CardBackInTheReader, OpenSessionStartsAFreshPublicTokenOnTheCardNowThere) {
    const Return& back = GetParam();
    const auto first = InsertCard();
    first->ClearLog();
    const CK_SESSION_HANDLE user = OpenUserSession();
    const size_t openAndLogin = first->CommandsReceived().size();
    const CK_SESSION_HANDLE reader = OpenSession(kReadOnly);

    rig.Remove(kReader);
    std::shared_ptr<cardsim::Card> now;
    if (back.card == Return::Card::kSame) rig.Insert(kReader, now = first);
    if (back.card == Return::Card::kSameType) now = InsertCard();
    if (back.slotLookedAt) {
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        EXPECT_EQ(count, now ? 1U : 0U);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(C_GetTokenInfo(slot, &info), now ? CKR_OK : CKR_TOKEN_NOT_PRESENT);
    }
    if (now) now->ClearLog();

    CK_SESSION_HANDLE fresh = CK_INVALID_HANDLE;
    const CK_RV rv = C_OpenSession(slot, kReadWrite, nullptr, nullptr, &fresh);
    EXPECT_FALSE(IsOpen(user));
    EXPECT_FALSE(IsOpen(reader));
    EXPECT_EQ(State(user), -1);
    if (!now) {
        EXPECT_EQ(rv, CKR_TOKEN_NOT_PRESENT);
        EXPECT_EQ(fresh, CK_INVALID_HANDLE);
        return;
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(State(fresh), CKS_RW_PUBLIC_SESSION);
    // A new token: the directories and the token information are read again, and the PIN is
    // presented again, as on the first open and login.
    for (uint16_t fileId : {0x6004, 0x6001, 0x6002, 0x6005, 0x5032}) {
        EXPECT_EQ(FileLoads(*now, fileId), 1U) << std::hex << fileId;
    }
    EXPECT_EQ(Login(fresh), CKR_OK);
    EXPECT_EQ(now->CommandsReceived().size(), openAndLogin);
    EXPECT_EQ(State(fresh), CKS_RW_USER_FUNCTIONS);
}

INSTANTIATE_TEST_SUITE_P(Pulls, CardBackInTheReader,
                         ::testing::Values(Return{"sameCardUnseen", Return::Card::kSame, false},
                                           Return{"sameCardLookedAt", Return::Card::kSame, true},
                                           Return{"sameTypeUnseen", Return::Card::kSameType, false},
                                           Return{"sameTypeLookedAt", Return::Card::kSameType,
                                                  true},
                                           Return{"emptyUnseen", Return::Card::kNone, false},
                                           Return{"emptyLookedAt", Return::Card::kNone, true}),
                         [](const auto& test) { return std::string(test.param.name); });
