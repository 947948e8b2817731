// The token of a national-eID card speaks through the secure channel: login and PIN change of
// the token context reach the card only protected, and a failure that closed the channel is
// mended by the next login.
#include <gtest/gtest.h>

#include <string>

#include "cardsim/NationalEid.h"
#include "pkcs11/TokenOnCard.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;

// The code a token operation returns, or the one it throws.
template <typename Call>
CK_RV Outcome(const Call& call) {
    CK_RV rv = CKR_OK;
    const CK_RV thrown = ThrownCode([&] { rv = call(); });
    return thrown != CKR_OK ? thrown : rv;
}

CK_UTF8CHAR* Text(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(s.data()); }

// Once the card has accepted the terminal, every command is protected; GET RESPONSE and
// ENVELOPE alone go out as they are.
bool NothingPlainAfterTheOpening(const cardsim::Card& card) {
    bool open = false;
    for (const ByteVector& c : card.CommandsReceived()) {
        if (c.size() < 2) return false;
        const bool plainCarrier = (c[0] == 0x00 && c[1] == 0xC0) || (c[0] == 0x90 && c[1] == 0xC2);
        if (open && (c[0] & 0x0C) != 0x0C && !plainCarrier) return false;
        if (c[0] == 0x00 && c[1] == 0x82) open = true;
    }
    return open;
}

class QarnToken : public TokenOnCard, public ::testing::WithParamInterface<CardType> {};

TEST_P(QarnToken, LoginAndPinChangeTravelInsideTheSecureChannel) {
    Open(cardsim::Profile(GetParam()));
    std::string wrong = "9999", pin = "1234", newPin = "98765";

    EXPECT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(wrong), 4); }),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(card->Pin().triesLeft, 2);
    EXPECT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(pin), 4); }), CKR_OK);
    EXPECT_TRUE(card->Pin().verified);
    EXPECT_EQ(context->Logout(), CKR_OK);
    EXPECT_EQ(Outcome([&] { return context->SetPIN(Text(pin), 4, Text(newPin), 5); }), CKR_OK);
    EXPECT_EQ(card->Pin().pin.get(), ByteVector(newPin.begin(), newPin.end()));
    EXPECT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(newPin), 5); }), CKR_OK);

    EXPECT_TRUE(NothingPlainAfterTheOpening(*card));
    // One opening served them all.
    int openings = 0;
    for (const ByteVector& c : card->CommandsReceived()) openings += c[0] == 0x00 && c[1] == 0x82;
    EXPECT_EQ(openings, 1);
}

INSTANTIATE_TEST_SUITE_P(NationalEidTypes, QarnToken,
                         ::testing::Values(CardType::kQarn, CardType::kTcVork4,
                                           CardType::kTcVork430r),
                         [](const ::testing::TestParamInfo<CardType>& param) {
                             std::string name(cardsim::NameOf(param.param));
                             std::erase(name, '-');
                             return name;
                         });

using QarnTokenRecovery = TokenOnCard;

TEST_F(QarnTokenRecovery, LoginAfterAClosingFailureOpensANewChannel) {
    Open(cardsim::Profile(CardType::kQarn));
    std::string pin = "1234", newPin = "98765";
    ASSERT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(pin), 4); }), CKR_OK);
    ASSERT_EQ(context->Logout(), CKR_OK);

    // The answer to the PIN change comes back with a bad MAC: the channel closes.
    card->NationalEidSide()->TamperNextAnswer(cardsim::AnswerTamper::kBadMac);
    EXPECT_NE(Outcome([&] { return context->SetPIN(Text(pin), 4, Text(newPin), 5); }), CKR_OK);

    card->ClearLog();
    EXPECT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(pin), 4); }), CKR_OK);
    EXPECT_TRUE(NothingPlainAfterTheOpening(*card));
    EXPECT_TRUE(card->NationalEidSide()->SessionOpen());
}

}  // namespace
