/*
 * Checks the connection of a single slot: connecting, exchanging commands, transactions and the
 * loss of the card. The slots are built directly, not taken from the slot manager, and talk to a
 * simulated card in the rig. Connect or BeginTransaction opens the connection that Transmit needs.
 * The global card lock is bound to the reader while a card is known, and a forced disconnect or a
 * failed exchange clears that binding.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cardsim/Hex.h"
#include "channel/ExclusionMutua.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotFixture.h"
#include "support/ThrownCode.h"

namespace {

const ByteVector kGetChallenge = cardsim::Hex("00 84 00 00 08");

class SlotConnection : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        rig.AddReader("Reader A");
        // The card is only made here; each test decides whether and when it goes into the reader.
        card = Vork3();
    }
    std::shared_ptr<cardsim::Card> card;
};

// The card is in the reader, so only the missing connection can stop the command. The exchange
// count of zero shows that it was stopped before it was sent.
TEST_F(SlotConnection, TransmitWithoutAConnectionNeverReachesPcsc) {
    CSlot slot("Reader A", 0x10000);
    rig.Insert("Reader A", card);
    ByteVector response;
    EXPECT_EQ(
        ThrownCode([&] { slot.Transmit(kGetChallenge.data(), kGetChallenge.size(), response); }),
        CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(card->ExchangeCount(), 0U);
}

TEST_F(SlotConnection, ConnectsExchangesAndBindsTheCardLock) {
    rig.Insert("Reader A", card);
    CSlot slot("Reader A", 0x10000);
    slot.Connect();
    ByteVector response;
    slot.Transmit(kGetChallenge.data(), kGetChallenge.size(), response);
    // The command asks for 8 bytes, and the status word 90 00 follows them: 8 + 2 = 10.
    ASSERT_EQ(response.size(), 10U);
    EXPECT_EQ(response[8], 0x90);
    EXPECT_EQ(response[9], 0x00);
    const ByteVector bound = g_cardLock.BoundReader();
    EXPECT_EQ(std::string(bound.begin(), bound.end()), "Reader A");
    slot.Disconnect(false);
    EXPECT_FALSE(slot.IsConnected());
    EXPECT_FALSE(g_cardLock.BoundReader().empty());  // a plain disconnect keeps what was learned
    // The connection is already closed, but the forced disconnect must still clear the binding.
    slot.Disconnect(true);
    EXPECT_TRUE(g_cardLock.BoundReader().empty());
}

TEST_F(SlotConnection, SecondConnectResetsTheCard) {
    rig.Insert("Reader A", card);
    CSlot slot("Reader A", 0x10000);
    slot.Connect();
    // Drops the entries of the first connect, so that the first entry left comes from the second
    // one.
    card->ClearLog();
    slot.Connect();
    const auto log = card->Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().kind, cardsim::LogKind::kReset);
}

TEST_F(SlotConnection, EmptyReaderGivesTokenNotPresent) {
    CSlot slot("Reader A", 0x10000);
    // BeginTransaction connects by itself, so it fails with the same code as Connect.
    EXPECT_EQ(ThrownCode([&] { slot.BeginTransaction(); }), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(ThrownCode([&] { slot.Connect(); }), CKR_TOKEN_NOT_PRESENT);
    slot.EndTransaction();  // harmless without a connection
}

TEST_F(SlotConnection, CardPulledDuringAnExchangeDropsEverything) {
    rig.Insert("Reader A", card);
    CSlot slot("Reader A", 0x10000);
    slot.BeginTransaction();
    card->PullDuringExchange(1);
    // Filled beforehand, so that the check below proves a failed exchange empties the buffer
    // instead of leaving old bytes in it.
    ByteVector response = {1, 2, 3};
    EXPECT_EQ(
        ThrownCode([&] { slot.Transmit(kGetChallenge.data(), kGetChallenge.size(), response); }),
        CKR_SESSION_HANDLE_INVALID);
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(slot.IsConnected());
    EXPECT_TRUE(g_cardLock.BoundReader().empty());
    slot.EndTransaction();  // the scope guard's end after the drop does nothing
}

TEST_F(SlotConnection, TransactionsBracketTheExchanges) {
    rig.Insert("Reader A", card);
    CSlot slot("Reader A", 0x10000);
    slot.BeginTransaction();  // connects first
    EXPECT_TRUE(slot.IsConnected());
    EXPECT_TRUE(rig.InTransaction("Reader A"));
    slot.EndTransaction();
    EXPECT_FALSE(rig.InTransaction("Reader A"));
}

TEST_F(SlotConnection, NewSlotReportsOnlyLaterChanges) {
    rig.Insert("Reader A", card);
    CSlot slot("Reader A", 0x10000);
    // The stored state is what later changes are compared with. The card already present is
    // recorded as known, and the changed flag is cleared, so it does not count as an insertion.
    const SCARD_READERSTATE state = slot.StoredReaderState();
    EXPECT_EQ(std::string(state.szReader), "Reader A");
    EXPECT_TRUE(state.dwCurrentState & SCARD_STATE_PRESENT);
    EXPECT_FALSE(state.dwCurrentState & SCARD_STATE_CHANGED);
}

}  // namespace
