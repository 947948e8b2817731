// The token of a national-eID card speaks through the secure channel: login and PIN change of
// the token context reach the card only protected, and a failure that closed the channel is
// mended by the next login.
#include <gtest/gtest.h>

#include <string>

#include "QarnChannelOnCard.h"
#include "cardsim/NationalEid.h"
#include "cardsim/SampleObjects.h"
#include "pkcs11/TokenFixture.h"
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

    EXPECT_EQ(Outcome([&] { return context->Login(CKU_USER, Text(wrong), 4); }), CKR_PIN_INCORRECT);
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

INSTANTIATE_TEST_SUITE_P(NationalEidTypes, QarnToken, ::testing::ValuesIn(kNationalEidTypes),
                         CardTypeParamName);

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

// The whole token of a national-eID card holding keys and certificates, through the entry
// points: once the PIN has gone to the card, the card sees nothing plain, signing included.
class QarnWholeToken : public TokenFixture {
  protected:
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) {
        CK_ATTRIBUTE query{CKA_CLASS, &objectClass, sizeof objectClass};
        EXPECT_EQ(C_FindObjectsInit(session, &query, 1), CKR_OK);
        std::vector<CK_OBJECT_HANDLE> found(16);
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        found.resize(count);
        return found;
    }
};

TEST_F(QarnWholeToken, SessionsLoginSearchAndSigningTalkProtectedOnceThePinIsIn) {
    cardsim::Profile profile(CardType::kQarn);
    cardsim::SampleObjects::AddTo(profile);
    InsertCard(std::move(profile));
    const CK_SESSION_HANDLE session = OpenSession();
    const CK_SESSION_HANDLE second = OpenSession(CKF_SERIAL_SESSION);
    EXPECT_TRUE(Find(session, CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(Find(second, CKO_CERTIFICATE).size(), 2U);
    card->ClearLog();

    ASSERT_EQ(Login(second), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(Find(session, CKO_PRIVATE_KEY).size(), 2U);
    // The private data object's value comes from a file that needs the PIN, read protected.
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &data, sizeof data}, {CKA_PRIVATE, &yes, sizeof yes}};
    ASSERT_EQ(C_FindObjectsInit(session, query, 2), CKR_OK);
    CK_OBJECT_HANDLE privateData = 0;
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjects(session, &privateData, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1U);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
    ByteVector value(512);
    CK_ATTRIBUTE read{CKA_VALUE, value.data(), value.size()};
    ASSERT_EQ(C_GetAttributeValue(session, privateData, &read, 1), CKR_OK);
    value.resize(read.ulValueLen);
    EXPECT_EQ(value, cardsim::SampleObjects::PrivateData());

    // A signature by the card's signing key, checked against the key pair the card holds.
    CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    std::string label = "Signing key";
    CK_ATTRIBUTE keyQuery[] = {{CKA_CLASS, &privateKeyClass, sizeof privateKeyClass},
                               {CKA_LABEL, label.data(), label.size()}};
    ASSERT_EQ(C_FindObjectsInit(session, keyQuery, 2), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_FindObjects(session, &key, 1, &count), CKR_OK);
    ASSERT_EQ(count, 1U);
    ASSERT_EQ(C_FindObjectsFinal(session), CKR_OK);
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
    std::string message = "signed through the secure channel";
    ByteVector signature(256);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, reinterpret_cast<CK_BYTE*>(message.data()), message.size(),
                     signature.data(), &length),
              CKR_OK);
    signature.resize(length);
    ASSERT_TRUE(cardsim::PublicKeyOf(*card, 1));
    EXPECT_TRUE(IsSha1Signature(ByteVector(message.begin(), message.end()), signature));
    EXPECT_EQ(C_Logout(session), CKR_OK);
    ASSERT_EQ(Login(session), CKR_OK);

    EXPECT_TRUE(NothingPlainAfterTheOpening(*card));
    EXPECT_TRUE(card->NationalEidSide()->SessionOpen());
}

}  // namespace
