// A card that leaves while a locked call of one thread runs and another thread waits for slot
// events: calls of other threads wait for the running one, and nothing it uses is freed under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pkcs11/CardKeyFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class CardLeavesDuringACall : public CardKeyFixture {
  protected:
    // About how many bytes the module's C_SignUpdate takes in the given time, measured through
    // the module itself (the build, a sanitizer's cost and the machine's load included), so that
    // the call lasts long enough for the card to be pulled while it runs, and ends well within
    // the card lock's 10 s time-out of the call that waits for it.
    size_t BytesSignedIn(std::chrono::milliseconds time) {
        ByteVector sample(8 << 20, 0x5A);
        CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
        EXPECT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
        const auto start = Clock::now();
        EXPECT_EQ(C_SignUpdate(session, sample.data(), sample.size()), CKR_OK);
        const auto taken = std::max(Clock::now() - start, Clock::duration(1ms));
        unsigned char signature[512];
        CK_ULONG length = sizeof signature;
        EXPECT_EQ(C_SignFinal(session, signature, &length), CKR_OK);
        const double perSample = static_cast<double>(time / 1ns) / static_cast<double>(taken / 1ns);
        return std::min<size_t>(static_cast<size_t>(perSample * sample.size()), 256UL << 20);
    }
};

TEST_F(CardLeavesDuringACall, TheNextCallWaitsForTheRunningOneAndThenFindsTheTokenEnded) {
    const ByteVector data(BytesSignedIn(1000ms), 0x5A);
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);

    std::promise<CK_SLOT_ID> reported;
    std::thread waiter([&] {
        CK_SLOT_ID id = 0;
        const CK_RV rv = C_WaitForSlotEvent(0, &id, nullptr);
        reported.set_value(rv == CKR_OK ? id : ~0UL);
    });
    std::this_thread::sleep_for(300ms);

    std::atomic<bool> signing{false};
    CK_RV signRv = ~0UL;
    Clock::time_point signEnd;
    std::thread signer([&] {
        signing = true;
        signRv = C_SignUpdate(session, const_cast<unsigned char*>(data.data()), data.size());
        signEnd = Clock::now();
    });
    while (!signing) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);

    rig.Remove(kReader);
    auto event = reported.get_future();
    ASSERT_EQ(event.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(event.get(), slot);

    const auto secondStart = Clock::now();
    CK_SESSION_INFO info{};
    const CK_RV secondRv = C_GetSessionInfo(session, &info);
    const auto secondEnd = Clock::now();
    signer.join();
    waiter.join();

    ASSERT_LT(secondStart, signEnd) << "the signing call ended before the card was seen gone";
    // The signing thread notes its end only once it runs again after the call has let the lock
    // go, and the second call, let in at that moment, may note its end first: a fifth of a
    // second of slack (a call beside the signing one would end most of a second earlier).
    EXPECT_GE(secondEnd + 200ms, signEnd) << "the second call ran beside the signing one";
    EXPECT_EQ(signRv, CKR_OK);  // hashing sends nothing to the card
    EXPECT_EQ(secondRv, CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(IsOpen(session));
}

// Polls of one thread, sessions opened and closed by another, and the card going in and out
// every 5 ms: the lock's reader mutex, the slot's token information and the token contexts are
// each used by one thread at a time (the ThreadSanitizer and AddressSanitizer builds tell).
TEST_F(CardLeavesDuringACall, PollsSessionsAndACardGoingInAndOutShareNothingUnguarded) {
    C_CloseAllSessions(slot);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> reported{0};
    std::thread poller([&] {
        while (!stop) {
            CK_SLOT_ID id = 0;
            const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_NO_EVENT) << std::hex << rv;
            if (rv == CKR_OK) ++reported;
        }
    });
    std::thread sessions([&] {
        while (!stop) {
            CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
            if (C_OpenSession(slot, kReadWrite, nullptr, nullptr, &h) != CKR_OK) continue;
            ++opened;
            CK_SESSION_INFO info{};
            C_GetSessionInfo(h, &info);
            C_CloseSession(h);
        }
    });
    // In and out every 5 ms for 3 s; a build too slow to open a session in 5 ms then leaves the
    // card in longer each time, until one has opened (at most 30 s in all).
    auto in = 5ms;
    const auto start = Clock::now();
    while (Clock::now() < start + 3s || (opened == 0 && Clock::now() < start + 30s)) {
        std::this_thread::sleep_for(in);
        rig.Remove(kReader);
        std::this_thread::sleep_for(5ms);
        rig.Insert(kReader, card);
        if (Clock::now() >= start + 3s) in = std::min(in * 2, std::chrono::milliseconds(500));
    }
    stop = true;
    poller.join();
    sessions.join();
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(reported.load(), 0);
    // The token works as before.
    const CK_SESSION_HANDLE h = OpenUserSession();
    EXPECT_EQ(State(h), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
