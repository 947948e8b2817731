/*
 * Runs the PKCS#11 module over simulated readers, initialising it before each test and finalising
 * it afterwards. Tests change readers and cards through the rig and observe the effect through the
 * module's C_ functions. The rig is a member, so it exists before the module is initialised and
 * outlives its finalising.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"

extern "C" {
#include <p11-kit/pkcs11.h>
}

// An initialised module over simulated readers.
class SlotFixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
    void TearDown() override { C_Finalize(nullptr); }

    static std::shared_ptr<cardsim::Card> Vork3() {
        return cardsim::Profile(cardsim::CardType::kTcVork3).Build();
    }

    std::vector<CK_SLOT_ID> SlotList(CK_BBOOL tokenPresent = CK_FALSE) {
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(tokenPresent, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> ids(count);
        EXPECT_EQ(C_GetSlotList(tokenPresent, ids.data(), &count), CKR_OK);
        // The second call writes back how many slots it filled in, so surplus entries are cut off.
        ids.resize(count);
        return ids;
    }

    cardsim::ScopedPcscRig rig;
};

// Finalizes the module while a blocking C_WaitForSlotEvent runs on another thread; returns
// what the wait returned.
inline CK_RV FinalizeDuringABlockingWait() {
    std::atomic<CK_RV> waited{~0UL};
    std::thread waiter([&] {
        CK_SLOT_ID slot = 0;
        waited = C_WaitForSlotEvent(0, &slot, nullptr);
    });
    // Gives the thread time to enter the wait before the module is finalised; the join returns
    // only once that wait has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    waiter.join();
    return waited.load();
}
