/*
 * Drives C_Initialize and C_Finalize in repeated cycles against a simulated reader and compares
 * the PC/SC contexts established with those released. The rig does the counting, so a context or
 * card connection that outlives its cycle shows up as a non-zero count. The tests cover plain
 * cycles, a PC/SC service that is down, and a finalise that meets a blocked slot-event wait.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/SlotManager.h"

namespace {

constexpr CK_SLOT_ID kSlot = 0x10000;

// A client that initialises and finalises the module again and again, with a card in the reader.
class InitializeFinalizeCycles : public ::testing::Test {
  protected:
    void SetUp() override {
        rig.AddReader("Reader A");
        rig.Insert("Reader A", cardsim::NamedProfile("tc-vork3"));
    }
    // Closes the module for a test that ends initialised or stops at a failed ASSERT. The result
    // is ignored because most tests have finalised already.
    void TearDown() override { C_Finalize(nullptr); }
    CK_FLAGS SlotFlags() {
        CK_SLOT_INFO info{};
        EXPECT_EQ(C_GetSlotInfo(kSlot, &info), CKR_OK);
        return info.flags;
    }

    cardsim::ScopedPcscRig rig;
};

TEST_F(InitializeFinalizeCycles, EveryFinalizeReleasesTheContextOfItsInitialize) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // Taken in the first cycle and used in all later ones, so the slot object has to survive
    // C_Finalize and the next C_Initialize.
    CSlot* slot = g_slotManager->GetSlot(kSlot);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    const struct {
        const char* what;
        std::function<void()> between;
    } cases[] = {
        {"nothing", [] {}},
        {"slot and token queries",
         [&] {
             CK_ULONG count = 0;
             ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
             ASSERT_EQ(count, 1U);
             CK_TOKEN_INFO token;
             ASSERT_EQ(C_GetTokenInfo(kSlot, &token), CKR_OK);
         }},
        // As a card channel keeps its connection open.
        {"a card connection left open", [&] { slot->Connect(); }},
    };
    size_t cycles = 1;
    for (const auto& c : cases) {
        for (int i = 0; i < 25; ++i, ++cycles) {
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK) << c.what << " " << i;
            // An ASSERT inside the lambda leaves only the lambda, so C_Finalize below still runs
            // after a failed query.
            c.between();
            ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
            ASSERT_EQ(rig.OpenContexts(), 0U) << c.what << " " << i;
            EXPECT_EQ(g_hSCardContext.load(), 0U);
        }
        EXPECT_FALSE(slot->IsConnected()) << c.what;
        EXPECT_EQ(rig.OpenConnections("Reader A"), 0U) << c.what;
    }
    // One cycle before the table and 3 cases of 25 make 76 contexts.
    EXPECT_EQ(rig.ContextsEstablished(), cycles);
    EXPECT_EQ(rig.ContextsReleased(), cycles);
    EXPECT_EQ(rig.Dispositions("Reader A").back(), static_cast<DWORD>(SCARD_LEAVE_CARD));

    // The slot connects afresh on the next context.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotFlags(), CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    slot->Connect();
    const ByteVector challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    ByteVector response;
    slot->Transmit(challenge.data(), challenge.size(), response);
    // Eight challenge bytes, as the last command byte asks, and the two status bytes.
    EXPECT_EQ(response.size(), 10U);
}

TEST_F(InitializeFinalizeCycles, FailedPcscStartHoldsNothingToRelease) {
    rig.SetServiceRunning(false);
    EXPECT_EQ(C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    // The failed start established no context, so C_Finalize succeeds without releasing one.
    EXPECT_EQ(rig.ContextsReleased(), 0U);
    rig.SetServiceRunning(true);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(rig.OpenContexts(), 1U);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(rig.OpenContexts(), 0U);
}

TEST_F(InitializeFinalizeCycles, WaiterBlockedInSlotEventWaitStillEndsNotInitialised) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        SlotFlags();
        EXPECT_EQ(FinalizeDuringABlockingWait(), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(g_slotEventWaiters.load(), 0U);
        EXPECT_EQ(rig.OpenContexts(), 0U) << i;
    }
    // The module's three, and each wait's own.
    EXPECT_EQ(rig.ContextsReleased(), rig.ContextsEstablished());
    EXPECT_EQ(rig.ContextsEstablished(), 6U);
}

}  // namespace
