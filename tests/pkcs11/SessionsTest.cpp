/*
 * Drives the module's C_ entry points against a simulated card in a simulated reader and checks
 * return codes, session states and the commands the card received. The login state belongs to the
 * token context that the open sessions of a slot share, so a login, logout or close through one
 * handle is checked through another. The tests clear the card's log just before the step under
 * test, because opening a session or logging in sends commands of its own. A handle that is no
 * longer open reads as state -1, and the checks on the reader's transaction make sure that a call,
 * refused or not, has let go of the card.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cardsim/Hex.h"
#include "pkcs11/TokenFixture.h"

namespace {

using cardsim::CardType;

// Stands for a user type that is neither CKU_USER nor CKU_SO. The login table expects it to log in
// as the user from a public state, but to answer CKR_USER_ALREADY_LOGGED_IN in every logged-in
// state, the SO state included, where CKU_USER gets CKR_USER_ANOTHER_ALREADY_LOGGED_IN.
constexpr CK_USER_TYPE kOtherUserType = CKU_CONTEXT_SPECIFIC;

// VERIFY commands that carried a PIN (the query without one has five bytes).
size_t PinVerifications(const cardsim::Card& card) {
    size_t count = 0;
    for (const ByteVector& command : card.CommandsReceived()) {
        // The size is tested first, so a command too short to hold the two header bytes is never
        // indexed. Only the plain class byte 0x00 counts.
        if (command.size() > 5 && command[0] == 0x00 && command[1] == 0x20) ++count;
    }
    return count;
}

// READ BINARY commands that address the EF by its short file identifier: one per file load.
class Sessions : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        InsertCard();
    }

    // A new token context in the given login state.
    CK_SESSION_HANDLE Reach(CK_STATE state) {
        // Sessions left from an earlier table row would pass their login and read/write state on
        // to the new one, so the context has to go first. With no session open the call does no
        // harm: it still answers CKR_OK.
        C_CloseAllSessions(slot);
        // The SO state needs a read/write session too, since an SO login is refused with
        // CKR_SESSION_READ_ONLY_EXISTS while a read-only session is open.
        const bool readWrite = state != CKS_RO_PUBLIC_SESSION && state != CKS_RO_USER_FUNCTIONS;
        const CK_SESSION_HANDLE session = OpenSession(readWrite ? kReadWrite : kReadOnly);
        if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) {
            EXPECT_EQ(Login(session), CKR_OK);
        }
        if (state == CKS_RW_SO_FUNCTIONS) {
            EXPECT_EQ(Login(session, CKU_SO), CKR_OK);
        }
        // A table row proves nothing if its starting state was not reached, so that is checked
        // here. State gives a signed value, with -1 for a closed handle, hence the cast.
        EXPECT_EQ(State(session), static_cast<long>(state));
        return session;
    }
};

TEST_F(Sessions, LoginAnswersByStateAndUserTypeAndVerifiesOnlyWhereAllowed) {
    const struct {
        CK_STATE before;
        CK_USER_TYPE userType;
        CK_RV rv;
        CK_STATE after;
    } cases[] = {
        {CKS_RO_PUBLIC_SESSION, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS, CKS_RO_PUBLIC_SESSION},
        {CKS_RO_PUBLIC_SESSION, CKU_USER, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {CKS_RO_PUBLIC_SESSION, kOtherUserType, CKR_OK, CKS_RO_USER_FUNCTIONS},
        {CKS_RO_USER_FUNCTIONS, CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {CKS_RO_USER_FUNCTIONS, CKU_USER, CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {CKS_RO_USER_FUNCTIONS, kOtherUserType, CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {CKS_RW_PUBLIC_SESSION, CKU_SO, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {CKS_RW_PUBLIC_SESSION, CKU_USER, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {CKS_RW_PUBLIC_SESSION, kOtherUserType, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {CKS_RW_USER_FUNCTIONS, CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {CKS_RW_USER_FUNCTIONS, CKU_USER, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {CKS_RW_USER_FUNCTIONS, kOtherUserType, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {CKS_RW_SO_FUNCTIONS, CKU_SO, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {CKS_RW_SO_FUNCTIONS, CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {CKS_RW_SO_FUNCTIONS, kOtherUserType, CKR_USER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
    };
    // The last row but one, for example, opens a read/write session and logs the SO in; the user
    // login is then refused, the state stays CKS_RW_SO_FUNCTIONS and no PIN goes to the card.
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.before) + ", user type " +
                     std::to_string(c.userType));
        const CK_SESSION_HANDLE session = Reach(c.before);
        // Getting to a logged-in state has already sent a VERIFY with a PIN, which would be
        // counted below.
        card->ClearLog();
        EXPECT_EQ(Login(session, c.userType), c.rv);
        EXPECT_EQ(State(session), static_cast<long>(c.after));
        // A refused login must not reach the card with a PIN, as a wrong one there would cost the
        // user a try. An accepted one verifies exactly once.
        EXPECT_EQ(PinVerifications(*card), c.rv == CKR_OK ? 1U : 0U);
        EXPECT_FALSE(rig.InTransaction(kReader));
    }
}

TEST_F(Sessions, FailedPinChecksLeaveTheTokenPublic) {
    const CK_SESSION_HANDLE session = OpenSession();
    EXPECT_EQ(Login(session, CKU_USER, "9999"), CKR_PIN_INCORRECT);
    // Three characters are too few and get an error of their own, unlike a PIN of acceptable
    // length that is wrong.
    EXPECT_EQ(Login(session, CKU_USER, "123"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(State(session), static_cast<long>(CKS_RW_PUBLIC_SESSION));
    EXPECT_FALSE(rig.InTransaction(kReader));
    // With no tries left even the right PIN, which Login sends by default, is refused, and the
    // answer has to tell a locked PIN from a wrong one.
    card->Pin().triesLeft = 0;
    EXPECT_EQ(Login(session), CKR_PIN_LOCKED);
    EXPECT_EQ(State(session), static_cast<long>(CKS_RW_PUBLIC_SESSION));
}

TEST_F(Sessions, AnEmptyPinNeverLogsInOnTheCardsLeftoverVerification) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    ASSERT_EQ(C_Logout(session), CKR_OK);
    // The card is still verified: a VERIFY without a PIN would answer 9000.
    ASSERT_TRUE(card->Pin().verified);
    card->ClearLog();
    // The length has to be refused before anything is sent: the card's 9000 would otherwise pass
    // for a correct PIN, and anyone could log in again after a logout.
    EXPECT_EQ(C_Login(session, CKU_USER, nullptr, 0), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(card->CommandsReceived().size(), 0U);
    EXPECT_EQ(State(session), static_cast<long>(CKS_RW_PUBLIC_SESSION));
}

TEST_F(Sessions, LogoutReturnsToThePublicStateWithoutTouchingTheCard) {
    const struct {
        CK_STATE before;
        CK_RV rv;
        CK_STATE after;
    } cases[] = {
        {CKS_RO_PUBLIC_SESSION, CKR_USER_NOT_LOGGED_IN, CKS_RO_PUBLIC_SESSION},
        {CKS_RO_USER_FUNCTIONS, CKR_OK, CKS_RO_PUBLIC_SESSION},
        {CKS_RW_PUBLIC_SESSION, CKR_USER_NOT_LOGGED_IN, CKS_RW_PUBLIC_SESSION},
        {CKS_RW_USER_FUNCTIONS, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {CKS_RW_SO_FUNCTIONS, CKR_OK, CKS_RW_PUBLIC_SESSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.before));
        const CK_SESSION_HANDLE session = Reach(c.before);
        card->ClearLog();
        // Logging out drops only the login: read-only stays read-only and read/write stays
        // read/write, and the SO state falls back to the read/write public one.
        EXPECT_EQ(C_Logout(session), c.rv);
        EXPECT_EQ(State(session), static_cast<long>(c.after));
        EXPECT_EQ(card->CommandsReceived().size(), 0U);
    }
}

TEST_F(Sessions, AllSessionsOfATokenShareOneLoginState) {
    const CK_SESSION_HANDLE readOnly = OpenSession(kReadOnly);
    EXPECT_EQ(State(readOnly), static_cast<long>(CKS_RO_PUBLIC_SESSION));
    const CK_SESSION_HANDLE readWrite = OpenSession(kReadWrite);
    // Opening the read/write session also lifts the read-only one, so both handles must report the
    // same state. The flags do not follow the state: the read-only session was opened without
    // CKF_RW_SESSION, so ANDing leaves CKF_SERIAL_SESSION alone.
    for (CK_SESSION_HANDLE session : {readOnly, readWrite}) {
        CK_SESSION_INFO info{};
        ASSERT_EQ(C_GetSessionInfo(session, &info), CKR_OK);
        EXPECT_EQ(info.slotID, slot);
        EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
        // The flags every session was opened with, ANDed.
        EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
        EXPECT_EQ(info.ulDeviceError, 0U);
    }
    EXPECT_EQ(Login(readOnly), CKR_OK);
    EXPECT_EQ(State(readWrite), static_cast<long>(CKS_RW_USER_FUNCTIONS));
    // Closing the read/write session keeps the state of the token.
    EXPECT_EQ(C_CloseSession(readWrite), CKR_OK);
    EXPECT_EQ(State(readOnly), static_cast<long>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(C_Logout(readOnly), CKR_OK);
    // The context stays read/write even after the logout, although the only session left was
    // opened read-only.
    EXPECT_EQ(State(readOnly), static_cast<long>(CKS_RW_PUBLIC_SESSION));
}

TEST_F(Sessions, ReadWriteSessionLiftsAUserLoginToReadWrite) {
    const CK_SESSION_HANDLE readOnly = OpenSession(kReadOnly);
    ASSERT_EQ(Login(readOnly), CKR_OK);
    EXPECT_EQ(State(readOnly), static_cast<long>(CKS_RO_USER_FUNCTIONS));
    // The handle is not needed: what counts is the effect on the first session, which becomes
    // read/write without a second login.
    OpenSession(kReadWrite);
    EXPECT_EQ(State(readOnly), static_cast<long>(CKS_RW_USER_FUNCTIONS));
}

TEST_F(Sessions, SecurityOfficerRefusesReadOnlySessions) {
    const CK_SESSION_HANDLE so = Reach(CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(slot, kReadOnly, nullptr, nullptr, &other),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    // A refused open must leave the caller's handle variable as it was.
    EXPECT_EQ(other, CK_INVALID_HANDLE);
    EXPECT_EQ(State(so), static_cast<long>(CKS_RW_SO_FUNCTIONS));
    EXPECT_FALSE(rig.InTransaction(kReader));
    OpenSession(kReadWrite);
    EXPECT_EQ(State(so), static_cast<long>(CKS_RW_SO_FUNCTIONS));
}

TEST_F(Sessions, TheLastSessionClosedTakesTheContextAndTheNextStartsPublic) {
    const CK_SESSION_HANDLE first = OpenUserSession();
    const CK_SESSION_HANDLE second = OpenSession(kReadOnly);
    // Handles are numbered upwards across contexts: first, first + 1, and then second + 1 for the
    // session opened after the context has gone. A stale handle therefore cannot come to name a
    // newer session.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(C_CloseSession(first), CKR_OK);
    EXPECT_EQ(State(first), -1);
    // The login outlives the session it was made through, as long as another session keeps the
    // context alive.
    EXPECT_EQ(State(second), static_cast<long>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(C_CloseSession(first), CKR_SESSION_HANDLE_INVALID);

    EXPECT_EQ(C_CloseSession(second), CKR_OK);
    EXPECT_EQ(State(second), -1);
    card->ClearLog();
    const CK_SESSION_HANDLE third = OpenSession(kReadOnly);
    EXPECT_EQ(third, second + 1);
    EXPECT_EQ(State(third), static_cast<long>(CKS_RO_PUBLIC_SESSION));
    // A new context reads the directory files again.
    EXPECT_EQ(FileLoads(*card, 0x6001), 1U);
}

TEST_F(Sessions, DirectoryFilesAreReadOncePerContextAndTokenInformationAtEveryOpen) {
    card->ClearLog();
    OpenSession();
    const uint16_t files[] = {0x6004, 0x6001, 0x6002, 0x6005, 0x5032};
    for (uint16_t fileId : files) EXPECT_EQ(FileLoads(*card, fileId), 1U) << std::hex << fileId;
    // The first session is still open, so the two opens that follow join its context. Together
    // they load 0x5032 twice, once each, and the other files not at all.
    card->ClearLog();
    OpenSession(kReadOnly);
    OpenSession();
    for (uint16_t fileId : files) {
        EXPECT_EQ(FileLoads(*card, fileId), fileId == 0x5032 ? 2U : 0U) << std::hex << fileId;
    }
}

// C_Finalize closes every session and ends the login, sending nothing to the card; the next
// C_Initialize starts without sessions, and the handles are not handed out again.
TEST_F(Sessions, FinalizeEndsEverySessionAndTheLogin) {
    const CK_SESSION_HANDLE user = OpenUserSession();
    const CK_SESSION_HANDLE readOnly = OpenSession(kReadOnly);
    ASSERT_EQ(State(readOnly), static_cast<long>(CKS_RW_USER_FUNCTIONS));
    // From here to the check for an empty log, neither the finalize and initialize pair nor the
    // refused calls on the old handles may send anything.
    card->ClearLog();
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    for (CK_SESSION_HANDLE session : {user, readOnly}) {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_Logout(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    }
    EXPECT_TRUE(card->CommandsReceived().empty());

    const CK_SESSION_HANDLE next = OpenSession();
    // The numbering goes on across C_Finalize: the last handle before it was readOnly, so the next
    // is one higher.
    EXPECT_EQ(next, readOnly + 1);
    EXPECT_EQ(State(next), static_cast<long>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(Login(next), CKR_OK);
    EXPECT_EQ(State(next), static_cast<long>(CKS_RW_USER_FUNCTIONS));
}

TEST_F(Sessions, CloseAllSessionsEndsEveryHandleOfTheSlot) {
    // Closing all sessions of a slot that has none is no error, neither before the first open nor,
    // at the end, after a close that already ended them.
    EXPECT_EQ(C_CloseAllSessions(slot), CKR_OK);
    const CK_SESSION_HANDLE a = OpenSession();
    const CK_SESSION_HANDLE b = OpenSession();
    EXPECT_EQ(C_CloseAllSessions(slot), CKR_OK);
    for (CK_SESSION_HANDLE session : {a, b}) {
        EXPECT_EQ(C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(C_Logout(session), CKR_SESSION_HANDLE_INVALID);
    }
    EXPECT_EQ(C_CloseAllSessions(slot), CKR_OK);
}

TEST_F(Sessions, ACardPulledBetweenCallsEndsEverySessionAtTheNextLogin) {
    const CK_SESSION_HANDLE a = OpenSession();
    const CK_SESSION_HANDLE b = OpenSession(kReadOnly);
    // Nothing tells the module that the card has gone; the login through b finds out, and it must
    // end a as well.
    rig.Remove(kReader);
    EXPECT_EQ(Login(b), CKR_SESSION_HANDLE_INVALID);
    for (CK_SESSION_HANDLE session : {a, b}) EXPECT_EQ(State(session), -1);
    // Once the card is back a new context starts from scratch.
    InsertCard();
    EXPECT_EQ(State(OpenSession(kReadOnly)), static_cast<long>(CKS_RO_PUBLIC_SESSION));
}

// Whichever entry meets a token whose card has gone (and come back) first ends all its
// sessions, without a word to the card: none of them works on under the old card's login.
TEST_F(Sessions, EveryEntryThatMeetsACardThatLeftEndsTheTokensSessions) {
    // C_SetPIN takes non-const pointers, hence a local copy of the PIN. The lambdas below capture
    // this pointer and the buffers by reference, so all of them must outlive the table.
    std::string pin(cardsim::kDefaultPin);
    auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
    CK_SESSION_INFO info{};
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    const struct {
        const char* entry;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
    } entries[] = {
        {"C_Logout", [](CK_SESSION_HANDLE s) { return C_Logout(s); }},
        {"C_SetPIN",
         [&](CK_SESSION_HANDLE s) { return C_SetPIN(s, bytes, pin.size(), bytes, pin.size()); }},
        {"C_GetSessionInfo", [&](CK_SESSION_HANDLE s) { return C_GetSessionInfo(s, &info); }},
        {"C_CloseSession", [](CK_SESSION_HANDLE s) { return C_CloseSession(s); }},
        {"C_FindObjects", [&](CK_SESSION_HANDLE s) { return C_FindObjects(s, found, 4, &count); }},
        {"C_FindObjectsFinal", [](CK_SESSION_HANDLE s) { return C_FindObjectsFinal(s); }},
        {"C_Login", [&](CK_SESSION_HANDLE s) { return Login(s); }},
    };
    // Each entry ends the sessions it meets, so every round opens its own pair. The other session
    // is never passed to the entry, which shows that the whole context ends and not just the
    // handle used.
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.entry);
        const CK_SESSION_HANDLE session = OpenUserSession();
        const CK_SESSION_HANDLE other = OpenSession(kReadOnly);
        CK_ATTRIBUTE none{};
        // An empty template matches every object. The search is left running so that the find
        // entries have one to work on, and their refusal can only come from the card having left.
        ASSERT_EQ(C_FindObjectsInit(session, &none, 0), CKR_OK);
        // The very same card goes back in, so neither an empty reader nor a different card gives
        // the change away: the removal itself has to be noticed.
        const auto same = rig.Remove(kReader);
        rig.Insert(kReader, same);
        same->ClearLog();
        EXPECT_EQ(entry.call(session), CKR_SESSION_HANDLE_INVALID);
        EXPECT_FALSE(IsOpen(session));
        EXPECT_FALSE(IsOpen(other));
        EXPECT_TRUE(same->CommandsReceived().empty());
    }
}

TEST_F(Sessions, PinChangeTakesEffectOnTheCard) {
    const CK_SESSION_HANDLE session = OpenSession();
    std::string oldPin(cardsim::kDefaultPin);
    std::string newPin = "87654321";
    auto setPin = [&](std::string& from, std::string& to) {
        return C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(from.data()), from.size(),
                        reinterpret_cast<CK_UTF8CHAR_PTR>(to.data()), to.size());
    };
    std::string wrong = "0000";
    // A wrong old PIN must leave the card's PIN alone; the change from the old PIN that follows
    // would fail otherwise.
    EXPECT_EQ(setPin(wrong, newPin), CKR_PIN_INCORRECT);
    // No login is needed to change the PIN.
    EXPECT_EQ(setPin(oldPin, newPin), CKR_OK);
    EXPECT_FALSE(rig.InTransaction(kReader));
    EXPECT_EQ(Login(session, CKU_USER, oldPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, CKU_USER, newPin), CKR_OK);
    EXPECT_EQ(State(session), static_cast<long>(CKS_RW_USER_FUNCTIONS));
}

TEST_F(Sessions, TokenInformationShowsThePinTriesLeftWhileASessionIsOpen) {
    const struct {
        int tries;
        CK_FLAGS flags;
    } cases[] = {
        {3, 0},
        {2, CKF_USER_PIN_COUNT_LOW},
        {1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
    };
    // Masks out the token flags that have nothing to do with the PIN count, so that they cannot
    // upset the comparison.
    constexpr CK_FLAGS kPinFlags =
        CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    for (const auto& c : cases) {
        SCOPED_TRACE("tries left " + std::to_string(c.tries));
        // The count is set on the card directly, while no session is open. With one try left, for
        // example, the flags are 0 before the open, and CKF_USER_PIN_COUNT_LOW with
        // CKF_USER_PIN_FINAL_TRY after it.
        card->Pin().triesLeft = c.tries;
        CK_TOKEN_INFO info{};
        ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & kPinFlags, 0U) << "no session, no count";
        const CK_SESSION_HANDLE session = OpenSession();
        ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
        EXPECT_EQ(info.flags & kPinFlags, c.flags);
        EXPECT_FALSE(rig.InTransaction(kReader));
        // The next round expects to start without a session, so this one has to be closed.
        EXPECT_EQ(C_CloseSession(session), CKR_OK);
    }
}

TEST_F(Sessions, TokenInformationOfAPulledCardEndsItsSessions) {
    const CK_SESSION_HANDLE session = OpenSession();
    CK_TOKEN_INFO info{};
    // Asking once while the card is present gives the module information that it could wrongly
    // repeat after the removal.
    ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    rig.Remove(kReader);
    // The token information of the card that left is not reported for an empty reader.
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(State(session), -1);
}

TEST_F(Sessions, OpenSessionRefusesBadRequestsBeforeBuildingAContext) {
    card->ClearLog();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // CKF_SERIAL_SESSION is missing here, which PKCS #11 requires on every open.
    EXPECT_EQ(C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(slot, kReadWrite, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(card->CommandsReceived().size(), 0U);
    EXPECT_EQ(C_OpenSession(0x7FFFFFFF, kReadWrite, nullptr, nullptr, &session),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(session, CK_INVALID_HANDLE);
}

TEST_F(Sessions, SessionInfoChecksItsBufferBeforeTheHandle) {
    // Both arguments are bad, so the answer shows which is checked first. In the same way, C_Login
    // with an unknown handle and no PIN complains of the handle and not of the PIN length.
    EXPECT_EQ(C_GetSessionInfo(0xDEAD, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(0xDEAD, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Login(0xDEAD, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
}

// Cards the module cannot open a session on leave no context behind: the next card in the
// reader gets one of its own.
class SessionsOnOtherCards : public TokenFixture {};

TEST_F(SessionsOnOtherCards, AnUnknownCardLeavesNoContext) {
    InsertCard(cardsim::Profile(CardType::kUnknown));
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);
    // The refused card must be out and its connection dropped before another goes in, or the slot
    // could still hold on to what it learned of the first.
    rig.Remove(kReader);
    // The slot forgets the card as a slot-event wait would have made it.
    g_slotManager->GetSlot(slot)->Disconnect(true);
    InsertCard();
    EXPECT_EQ(State(OpenSession(kReadOnly)), static_cast<long>(CKS_RO_PUBLIC_SESSION));
}

TEST_F(SessionsOnOtherCards, AFailedFirstOpenDropsTheNewContext) {
    // The fault set below hits READ BINARY with P1 0x92, which is 0x80 plus the short file
    // identifier 0x12, the low five bits of 0x5032. The open thus fails at a file that is read for
    // every session.
    auto tokenCard = InsertCard();
    // The token-information file cannot be read.
    tokenCard->AnswerStatus(0x6F00, cardsim::CommandMatch{{}, 0xB0, 0x92, {}}, -1);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_NE(C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session), CKR_OK);
    // The failure comes in the middle of the card work, so the error path has to end the
    // transaction too.
    EXPECT_FALSE(rig.InTransaction(kReader));
    // The card stays in the reader and only the fault is lifted, so nothing but the failed open
    // itself can have discarded the context. Had it survived, 0x6004 might not be read again, just
    // as a second session does not read it.
    tokenCard->ClearFaults();
    tokenCard->ClearLog();
    OpenSession();
    // The files of the failed context are not kept: they are read again.
    EXPECT_EQ(FileLoads(*tokenCard, 0x6004), 1U);
}

}  // namespace
