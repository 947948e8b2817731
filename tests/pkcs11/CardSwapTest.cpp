// A client that polls slots and tokens without waiting for slot events, while cards are taken
// out of the reader and others put in.
#include <gtest/gtest.h>

#include <string>

#include "channel/TokenTypesConfig.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/SlotManager.h"

namespace {

using cardsim::CardType;

constexpr CK_SLOT_ID kSlot = 0x10000;
constexpr CK_FLAGS kNoToken = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;

std::string Field(const CK_UTF8CHAR* bytes, size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

class PollingClient : public SlotFixture {
  protected:
    void SetUp() override {
        SlotFixture::SetUp();
        rig.AddReader("Reader A");
        ASSERT_EQ(SlotList().size(), 1U);
    }
    CSlot* Slot() { return g_slotManager->GetSlot(kSlot); }
    CK_FLAGS SlotFlags() {
        CK_SLOT_INFO info{};
        EXPECT_EQ(C_GetSlotInfo(kSlot, &info), CKR_OK);
        return info.flags;
    }
    // "label/serial" of C_GetTokenInfo, or its failure code in hex.
    std::string Token() {
        CK_TOKEN_INFO info{};
        const CK_RV rv = C_GetTokenInfo(kSlot, &info);
        if (rv != CKR_OK) return "rv " + std::to_string(rv);
        return Field(info.label, sizeof info.label) + "/" +
               Field(info.serialNumber, sizeof info.serialNumber);
    }
    CK_ULONG MechanismCount() {
        CK_ULONG count = 0;
        const CK_RV rv = C_GetMechanismList(kSlot, nullptr, &count);
        return rv == CKR_OK ? count : 0;
    }
};

struct Swap {
    const char* name;
    CardType second;
    // Whether the client looks at the slot while the reader is empty.
    bool pollWhileEmpty;
};

void PrintTo(const Swap& swap, std::ostream* os) { *os << swap.name; }

class CardSwap : public PollingClient, public ::testing::WithParamInterface<Swap> {};

TEST_P(CardSwap, TokenInformationIsOfTheCardInTheReader) {
    const Swap& swap = GetParam();
    auto first = cardsim::Profile(CardType::kTcVork3).TokenInformation("Card A").Build();
    auto second = cardsim::Profile(swap.second).TokenInformation("Card B").Build();
    rig.Insert("Reader A", first);
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{kSlot});
    EXPECT_EQ(Token(), "Card A/565A0001");
    EXPECT_EQ(MechanismCount(), 3U);

    rig.Remove("Reader A");
    if (swap.pollWhileEmpty) {
        EXPECT_EQ(SlotFlags(), kNoToken);
        EXPECT_EQ(Token(), "rv " + std::to_string(CKR_TOKEN_NOT_PRESENT));
        EXPECT_EQ(MechanismCount(), 0U);
    }
    rig.Insert("Reader A", second);
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{kSlot});
    EXPECT_EQ(Token(), "Card B/565A0001");
    EXPECT_GT(second->ExchangeCount(), 0U);  // its own file was read
    // The versions come from the ATR bytes 13 to 16 of the card in the reader.
    CK_TOKEN_INFO info{};
    ASSERT_EQ(C_GetTokenInfo(kSlot, &info), CKR_OK);
    const ByteVector& atr = second->Atr();
    ASSERT_GE(atr.size(), 17U);
    EXPECT_EQ(info.hardwareVersion.major, atr[13]);
    EXPECT_EQ(info.hardwareVersion.minor, atr[14]);
    EXPECT_EQ(info.firmwareVersion.major, atr[15]);
    EXPECT_EQ(info.firmwareVersion.minor, atr[16]);
    EXPECT_EQ(Slot()->GetCardType()->name, cardsim::NameOf(swap.second));
}

INSTANTIATE_TEST_SUITE_P(Cards, CardSwap,
                         ::testing::Values(Swap{"OtherTypeSeenEmpty", CardType::kTcVork4, true},
                                           Swap{"OtherTypeUnseen", CardType::kTcVork4, false},
                                           Swap{"SameAtrSeenEmpty", CardType::kTcVork3, true},
                                           Swap{"SameAtrUnseen", CardType::kTcVork3, false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(PollingClient, SessionsOfASwappedCardEndWhenItsTokenInformationIsAsked) {
    rig.Insert("Reader A", cardsim::Profile(CardType::kTcVork3).TokenInformation("Card A").Build());
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    rig.Remove("Reader A");
    rig.Insert("Reader A", cardsim::Profile(CardType::kTcVork3).TokenInformation("Card B").Build());
    EXPECT_EQ(Token(), "Card B/565A0001");
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(PollingClient, UnchangedCardIsNotReadAgain) {
    auto card = cardsim::Profile(CardType::kTcVork3).TokenInformation("Card A").Build();
    rig.Insert("Reader A", card);
    ASSERT_EQ(Token(), "Card A/565A0001");
    const size_t exchanges = card->ExchangeCount();
    EXPECT_GT(exchanges, 0U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Token(), "Card A/565A0001");
        EXPECT_EQ(SlotFlags(), kNoToken | CKF_TOKEN_PRESENT);
        EXPECT_EQ(MechanismCount(), 3U);
        EXPECT_EQ(SlotList(CK_TRUE).size(), 1U);
    }
    EXPECT_EQ(card->ExchangeCount(), exchanges);
    // A reset by another application is not another card.
    rig.ResetCard("Reader A");
    EXPECT_EQ(Token(), "Card A/565A0001");
    EXPECT_EQ(card->ExchangeCount(), exchanges);
}

// What a token context on the slot relies on: the check, and the handle of a card that has
// left never serving the next one.
TEST_F(PollingClient, KnowledgeOfACardThatLeftIsForgottenWithItsHandle) {
    rig.Insert("Reader A", Vork3());
    CSlot* slot = Slot();
    ASSERT_EQ(slot->IdentifyCard(), "TC-VORK3");
    slot->Connect();  // as a card channel holds its connection
    const unsigned long generation = slot->CardGeneration();
    EXPECT_TRUE(slot->KnowledgeIsOfCardInReader());
    EXPECT_TRUE(slot->IsConnected());
    EXPECT_EQ(slot->CardGeneration(), generation);

    rig.Remove("Reader A");
    rig.Insert("Reader A", Vork3());
    EXPECT_FALSE(slot->KnowledgeIsOfCardInReader());
    EXPECT_FALSE(slot->IsConnected());
    EXPECT_EQ(rig.OpenConnections("Reader A"), 0U);
    EXPECT_EQ(slot->CardGeneration(), generation + 1);
    // From now on the slot learns about the card in the reader.
    EXPECT_TRUE(slot->KnowledgeIsOfCardInReader());
    EXPECT_EQ(slot->GetCardType()->name, "TC-VORK3");

    rig.Remove("Reader A");
    EXPECT_FALSE(slot->KnowledgeIsOfCardInReader());
    EXPECT_EQ(slot->CardGeneration(), generation + 2);
}

TEST_F(PollingClient, NewConnectionAfterASwapIsToTheNewCard) {
    rig.Insert("Reader A", Vork3());
    CSlot* slot = Slot();
    ASSERT_EQ(slot->IdentifyCard(), "TC-VORK3");
    slot->Connect();
    rig.Remove("Reader A");
    auto second = cardsim::Profile(CardType::kTcVork4).Build();
    rig.Insert("Reader A", second);
    // A card channel built now reaches the new card, and the slot no longer holds the old type.
    slot->Connect();
    EXPECT_TRUE(slot->IsConnected());
    const ByteVector challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    ByteVector response;
    slot->Transmit(challenge.data(), challenge.size(), response);
    EXPECT_EQ(second->ExchangeCount(), 1U);
    EXPECT_EQ(slot->GetCardType()->name, "TC-VORK4");
}

}  // namespace
