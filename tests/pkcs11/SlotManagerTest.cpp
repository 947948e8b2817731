/*
 * Drives the module's slot calls against simulated readers and cards, checking slot numbering,
 * slot lists, slot descriptions and event waits. A test changes the readers or cards through rig,
 * then asks the C_ entry points what they now report. Slot ids are written out as constants, so
 * the tests rely on readers being numbered from 0x10000 in the order they were added. The wait
 * tests also read g_slotEventWaiters, which must be back at zero once no thread is inside a wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pkcs11/ModuleState.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/SlotManager.h"

namespace {

using Ids = std::vector<CK_SLOT_ID>;
using Clock = std::chrono::steady_clock;

TEST_F(SlotFixture, SlotIdsStayWithTheirReaderForTheLifeOfTheProcess) {
    EXPECT_EQ(SlotList(), Ids{});
    rig.AddReader("Reader A");
    rig.AddReader("Reader B");
    EXPECT_EQ(SlotList(), (Ids{0x10000, 0x10001}));
    rig.RemoveReader("Reader A");
    EXPECT_EQ(SlotList(), (Ids{0x10001}));
    rig.AddReader("Reader A");
    rig.AddReader("Reader C");
    // Order follows the readers now attached, not the ids: B stayed, A came back behind it with
    // its old 0x10000, and C is new and takes the next number, 0x10002.
    EXPECT_EQ(SlotList(), (Ids{0x10001, 0x10000, 0x10002}));
    // A slot whose reader has gone is still known; operations on it fail in PC/SC.
    rig.RemoveReader("Reader C");
    EXPECT_NE(g_slotManager->GetSlot(0x10002), nullptr);
    CK_SLOT_INFO info;
    EXPECT_EQ(C_GetSlotInfo(0x10002, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SlotFixture, SlotListFollowsTheBufferSizeProtocol) {
    rig.AddReader("Reader A");
    rig.AddReader("Reader B");
    rig.Insert("Reader B", Vork3());
    CK_ULONG count = 0;
    CK_SLOT_ID ids[3] = {};
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2U);
    // The count is capacity on the way in and slots found on the way out: room for 1 with 2
    // present fails, but still tells the caller to come back with 2.
    count = 1;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(ids[0], 0U);  // nothing written
    count = 3;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(ids[1], 0x10001U);
    // Only the two entries counted are written, so the spare third element keeps its zero.
    EXPECT_EQ(ids[2], 0U);
    // Any value but CK_TRUE lists every slot; CK_TRUE lists only slots holding a token.
    count = 3;
    EXPECT_EQ(C_GetSlotList(2, ids, &count), CKR_OK);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1U);
}

TEST_F(SlotFixture, SlotInfoDescribesTheReader) {
    // 70 letters and a two-byte UTF-8 character make 72 bytes, more than the 64-byte description
    // holds, so the name has to be cut.
    const std::string longName(70, 'L');
    rig.AddReader("R");
    rig.AddReader(longName + "\xC3\xA9");
    CK_SLOT_INFO info;
    EXPECT_EQ(C_GetSlotInfo(0x10000, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetSlotInfo(0x9999, &info), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(SlotList().size(), 2U);
    ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);
    // The text fields have a fixed width, padded with blanks and without a terminating zero, hence
    // the explicit length: 1 letter and 63 blanks make 64.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64),
              "R" + std::string(63, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
              "Smart Card Reader/Writer" + std::string(8, ' '));
    // An exact match, so it also proves that CKF_TOKEN_PRESENT is clear while the reader is empty.
    EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(info.hardwareVersion.major, 0);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    ASSERT_EQ(C_GetSlotInfo(0x10001, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), std::string(64, 'L'));
}

// Uses a rig of its own instead of SlotFixture, because here C_Initialize has to fail.
TEST(SlotManagerWithoutService, AnswersNotInitialisedWithoutAPcscContext) {
    cardsim::ScopedPcscRig rig;
    rig.SetServiceRunning(false);
    EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
    CK_ULONG count = 0;
    CK_SLOT_INFO info;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_GetSlotInfo(0x10000, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    C_Finalize(nullptr);
}

TEST_F(SlotFixture, NonBlockingWaitWithoutChangeReportsNoEvent) {
    rig.AddReader("Reader A");
    ASSERT_EQ(SlotList().size(), 1U);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // A poll answers at once, however often it is asked.
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    }
    // A wait that left without giving back its count would show here.
    EXPECT_EQ(g_slotEventWaiters.load(), 0U);
}

TEST_F(SlotFixture, InsertionsAndRemovalsAreReportedOneCallEach) {
    rig.AddReader("Reader A");
    rig.AddReader("Reader B");
    ASSERT_EQ(SlotList().size(), 2U);
    // Both cards go in before the first wait, so two changes are pending at once; each call must
    // hand out one of them and leave the other for the next call.
    rig.Insert("Reader A", Vork3());
    rig.Insert("Reader B", Vork3());
    CK_SLOT_ID first = 0, second = 0;
    ASSERT_EQ(C_WaitForSlotEvent(0, &first, nullptr), CKR_OK);
    ASSERT_EQ(C_WaitForSlotEvent(0, &second, nullptr), CKR_OK);
    EXPECT_EQ(first, 0x10000U);
    EXPECT_EQ(second, 0x10001U);

    // A blocking wait returns as soon as a card leaves.
    std::thread remover([&] {
        // The delay gives the main thread time to be inside the blocking wait when the card
        // leaves.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rig.Remove("Reader B");
    });
    CK_SLOT_ID removed = 0;
    // EXPECT and not ASSERT: a fatal failure would return before the join, and destroying a thread
    // that is still joinable ends the whole test program.
    EXPECT_EQ(C_WaitForSlotEvent(0, &removed, nullptr), CKR_OK);
    remover.join();
    EXPECT_EQ(removed, 0x10001U);
}

TEST_F(SlotFixture, FinalizeEndsABlockingWaitOnAnotherThread) {
    rig.AddReader("Reader A");
    ASSERT_EQ(SlotList().size(), 1U);
    EXPECT_EQ(FinalizeDuringABlockingWait(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(g_slotEventWaiters.load(), 0U);
}

// A client that waits for events on one thread while another works on the slots, with cards
// coming and going: no crash, no corrupted state, and every call answers a code it may answer.
TEST_F(SlotFixture, EventWaiterAndLockedCallsRunSideBySide) {
    rig.AddReader("Reader A");
    rig.AddReader("Reader B");
    ASSERT_EQ(SlotList().size(), 2U);
    std::atomic<bool> stop{false};
    std::atomic<int> events{0};
    std::thread waiter([&] {
        while (!stop) {
            CK_SLOT_ID slot = 0;
            // Polls instead of blocking, so the loop gets back to check stop; a blocking wait with
            // no further card change could hold up the join at the end.
            const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
            if (rv == CKR_OK) ++events;
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_NO_EVENT || rv == CKR_CRYPTOKI_NOT_INITIALIZED)
                << rv;
        }
    });
    std::thread worker([&] {
        while (!stop) {
            CK_SLOT_INFO info;
            for (CK_SLOT_ID id : {CK_SLOT_ID{0x10000}, CK_SLOT_ID{0x10001}}) {
                const CK_RV rv = C_GetSlotInfo(id, &info);
                // Only cards move in this test while both readers stay attached, so CKR_OK is the
                // one right answer throughout.
                EXPECT_EQ(rv, CKR_OK);
            }
            CK_ULONG count = 0;
            EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Even rounds use Reader B and odd rounds Reader A, ten insertions and ten removals each.
        rig.Insert(i % 2 ? "Reader A" : "Reader B", Vork3());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rig.Remove(i % 2 ? "Reader A" : "Reader B");
    }
    // The worker's calls may keep the waiter from its turn for a while on a busy machine: the
    // threads go on until the waiter has seen the cards come and go, or for ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both threads use this function's locals by reference, so they must be joined before it
    // returns; after the joins the event and waiter counts can no longer change.
    stop = true;
    worker.join();
    waiter.join();
    EXPECT_GT(events.load(), 0);
    EXPECT_EQ(g_slotEventWaiters.load(), 0U);
}

}  // namespace
