// A national-eID token whose secure channel ends: another program's channel on the same card, a
// protected exchange that fails, a PIN change the card refuses. The card's verification ends with
// its session, so the token's login ends too, nothing the channel protected goes on in plain,
// and C_Login alone brings the token back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/NationalEid.h"
#include "cardsim/SampleObjects.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/TokenFixture.h"

namespace {

using cardsim::AnswerTamper;
using cardsim::CardType;
using cardsim::Profile;

constexpr const char* kOtherReader = "Reader B";
const std::string kMessage = "signed after the channel ended";

Profile SampleCard(CardType type = CardType::kQarn) {
    Profile profile(type);
    cardsim::SampleObjects::AddTo(profile);
    return profile;
}

bool IsProtected(const ByteVector& command) { return (command[0] & 0x0C) == 0x0C; }
// GET RESPONSE and ENVELOPE, which carry a protected exchange as they are.
bool IsCarrier(const ByteVector& command) {
    return (command[0] == 0x00 && command[1] == 0xC0) || (command[0] == 0x90 && command[1] == 0xC2);
}

class QarnChannelLoss : public TokenFixture {
  protected:
    void TearDown() override {
        if (otherSlot != 0) {
            C_CloseAllSessions(otherSlot);
            g_slotManager->GetSlot(otherSlot)->Disconnect(true);
        }
        TokenFixture::TearDown();
    }

    // A read/write session with the user logged in, and the card's signing key seen from it.
    CK_SESSION_HANDLE Start(Profile profile = SampleCard()) {
        ReplaceCard(std::move(profile));
        const CK_SESSION_HANDLE session = OpenUserSession();
        signingKey = Find(session, CKO_PRIVATE_KEY, "Signing key");
        card->ClearLog();
        return session;
    }

    // The same card in a second reader, as another program sees it.
    CK_SLOT_ID SecondReader() {
        if (otherSlot != 0) {
            C_CloseAllSessions(otherSlot);
            g_slotManager->GetSlot(otherSlot)->Disconnect(true);
        }
        if (!otherReaderAdded) rig.AddReader(kOtherReader);
        otherReaderAdded = true;
        if (rig.CardIn(kOtherReader) != nullptr) rig.Remove(kOtherReader);
        rig.Insert(kOtherReader, card);
        for (const CK_SLOT_ID id : SlotList()) {
            if (id != slot) otherSlot = id;
        }
        return otherSlot;
    }

    CK_OBJECT_HANDLE Find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                          const std::string& label = {}) {
        std::vector<CK_ATTRIBUTE> query{{CKA_CLASS, &objectClass, sizeof objectClass}};
        if (!label.empty()) {
            query.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
        }
        EXPECT_EQ(C_FindObjectsInit(session, query.data(), query.size()), CKR_OK);
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, &found, 1, &count), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    // A SHA-1 signature with the key, checked against the card's key pair when it comes.
    CK_RV Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
        if (const CK_RV rv = C_SignInit(session, &mechanism, key); rv != CKR_OK) return rv;
        ByteVector signature(256);
        CK_ULONG length = signature.size();
        ByteVector data(kMessage.begin(), kMessage.end());
        const CK_RV rv = C_Sign(session, data.data(), data.size(), signature.data(), &length);
        if (rv == CKR_OK) {
            signature.resize(length);
            EXPECT_TRUE(IsSha1Signature(data, signature));
        }
        return rv;
    }

    // After the login ended: signing needs it again, and C_Login alone gives it back.
    void ExpectLoginEndedAndRecovered(CK_SESSION_HANDLE session) {
        EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(Sign(session, signingKey), CKR_USER_NOT_LOGGED_IN);
        EXPECT_EQ(Login(session), CKR_OK);
        EXPECT_EQ(Sign(session, signingKey), CKR_OK);
    }

    CK_SLOT_ID otherSlot = 0;
    bool otherReaderAdded = false;
    CK_OBJECT_HANDLE signingKey = CK_INVALID_HANDLE;
};

// The second program's first commands go plain while the first one's secure channel is open on
// the card, which ends that channel and the verification with it.
TEST_F(QarnChannelLoss, ASecondProgramWorksAtOnceAndTheFirstRecoversWithLoginAlone) {
    const struct {
        const char* what;
        std::function<void(CK_SESSION_HANDLE)> work;
    } seconds[] = {
        {"logs in and signs",
         [this](CK_SESSION_HANDLE b) {
             EXPECT_EQ(Login(b), CKR_OK);
             EXPECT_EQ(Sign(b, Find(b, CKO_PRIVATE_KEY, "Signing key")), CKR_OK);
         }},
        {"reads the token information",
         [this](CK_SESSION_HANDLE) {
             CK_TOKEN_INFO info{};
             EXPECT_EQ(C_GetTokenInfo(otherSlot, &info), CKR_OK);
         }},
    };
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.what);
        const CK_SESSION_HANDLE a = Start();
        ASSERT_EQ(Sign(a, signingKey), CKR_OK);
        ASSERT_TRUE(card->NationalEidSide()->SessionOpen());

        const CK_SLOT_ID other = SecondReader();
        CK_SESSION_HANDLE b = CK_INVALID_HANDLE;
        ASSERT_EQ(C_OpenSession(other, kReadWrite, nullptr, nullptr, &b), CKR_OK);
        second.work(b);

        // The first program's next protected command meets a card without its session.
        EXPECT_NE(Sign(a, signingKey), CKR_OK);
        ExpectLoginEndedAndRecovered(a);
    }
}

// Every protected exchange of each operation fails once, in two ways: the answer's MAC is wrong,
// or the card refuses the command's protection and ends its session. The operation fails without
// sending anything plain after the failure, and the token needs (and takes) a new login.
TEST_F(QarnChannelLoss, AFailedProtectedExchangeFailsItsOperationAndEndsTheLogin) {
    static const cardsim::KeyPair donor = DonorKey(11);
    const struct {
        const char* what;
        std::function<CK_RV(CK_SESSION_HANDLE)> run;
        // A destruction has happened once its record is saved; a failure while the value file's
        // space is given back after that costs only the space.
        bool doneBeforeItsLastExchanges = false;
    } operations[] = {
        {"sign", [this](CK_SESSION_HANDLE s) { return Sign(s, signingKey); }},
        {"token information",
         [this](CK_SESSION_HANDLE) {
             CK_TOKEN_INFO info{};
             return C_GetTokenInfo(slot, &info);
         }},
        {"random",
         [](CK_SESSION_HANDLE s) {
             ByteVector random(32);
             return C_GenerateRandom(s, random.data(), random.size());
         }},
        {"private data value",
         [this](CK_SESSION_HANDLE s) {
             ByteVector value(512);
             CK_ATTRIBUTE read{CKA_VALUE, value.data(), value.size()};
             return C_GetAttributeValue(s, Find(s, CKO_DATA, "Private data"), &read, 1);
         }},
        {"search by modulus",
         [](CK_SESSION_HANDLE s) {
             CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
             ByteVector modulus = donor.Component(cardsim::keytag::kModulus);
             CK_ATTRIBUTE query[] = {{CKA_CLASS, &publicKey, sizeof publicKey},
                                     {CKA_MODULUS, modulus.data(), modulus.size()}};
             const CK_RV rv = C_FindObjectsInit(s, query, 2);
             C_FindObjectsFinal(s);
             return rv;
         }},
        {"private data object written",
         [](CK_SESSION_HANDLE s) {
             ObjectTemplate t;
             t.Class(CKO_DATA)
                 .Bool(CKA_TOKEN, true)
                 .Bool(CKA_PRIVATE, true)
                 .Text(CKA_LABEL, "Secret note")
                 .Bytes(CKA_VALUE, ByteVector(300, 0x5A));
             CK_OBJECT_HANDLE h = 0;
             return C_CreateObject(s, t.data(), t.size(), &h);
         }},
        {"public key imported after its pair lookup",
         [](CK_SESSION_HANDLE s) {
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_RSA)
                 .Bool(CKA_TOKEN, true)
                 .Text(CKA_LABEL, "Imported public")
                 .Bytes(CKA_ID, {0x0B})
                 .Bytes(CKA_MODULUS, donor.Component(cardsim::keytag::kModulus))
                 .Bytes(CKA_PUBLIC_EXPONENT, donor.Component(cardsim::keytag::kPublicExponent));
             CK_OBJECT_HANDLE h = 0;
             return C_CreateObject(s, t.data(), t.size(), &h);
         }},
        {"private key imported",
         [](CK_SESSION_HANDLE s) {
             ObjectTemplate t = PrivateKeyToImport(donor, {0x0B});
             CK_OBJECT_HANDLE h = 0;
             return C_CreateObject(s, t.data(), t.size(), &h);
         }},
        {"certificate destroyed",
         [this](CK_SESSION_HANDLE s) { return C_DestroyObject(s, Find(s, CKO_CERTIFICATE)); },
         true},
        {"PIN changed",
         [](CK_SESSION_HANDLE s) {
             std::string pin(cardsim::kDefaultPin);
             auto* text = reinterpret_cast<CK_UTF8CHAR*>(pin.data());
             return C_SetPIN(s, text, pin.size(), text, pin.size());
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.what);
        // The protected commands the operation sends when nothing fails.
        CK_SESSION_HANDLE session = Start();
        ASSERT_EQ(operation.run(session), CKR_OK);
        size_t protectedCount = 0;
        for (const ByteVector& c : card->CommandsReceived()) protectedCount += IsProtected(c);
        ASSERT_GT(protectedCount, 0U);

        for (size_t n = 1; n <= protectedCount; ++n) {
            for (AnswerTamper tamper : {AnswerTamper::kBadMac, AnswerTamper::kRefuse}) {
                SCOPED_TRACE("protected command " + std::to_string(n) +
                             (tamper == AnswerTamper::kBadMac ? ", bad MAC" : ", refused"));
                session = Start();
                card->NationalEidSide()->TamperAnswer(n, tamper);
                const CK_RV rv = operation.run(session);
                if (!operation.doneBeforeItsLastExchanges) {
                    EXPECT_NE(rv, CKR_OK);
                }
                size_t seen = 0;
                for (const ByteVector& c : card->CommandsReceived()) {
                    if (seen >= n) {
                        EXPECT_TRUE(IsCarrier(c)) << "sent after the failure";
                    }
                    seen += IsProtected(c);
                }
                ExpectLoginEndedAndRecovered(session);
            }
        }
    }
}

// A PIN change the card refuses for a wrong old PIN ends the card's verification, on every card
// family: the login ends with it.
TEST_F(QarnChannelLoss, AWrongOldPinAtAPinChangeEndsTheLogin) {
    for (CardType type : {CardType::kQarn, CardType::kTcVork3}) {
        SCOPED_TRACE(cardsim::NameOf(type));
        const CK_SESSION_HANDLE session = Start(SampleCard(type));
        std::string wrong = "9999", newPin = "98765";
        EXPECT_EQ(C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR*>(wrong.data()), wrong.size(),
                           reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size()),
                  CKR_PIN_INCORRECT);
        EXPECT_FALSE(card->Pin().verified);
        ExpectLoginEndedAndRecovered(session);
    }
}

// Without the deployment the secure channel cannot open: the PIN operations fail, the token
// information does not, and its PIN flags stay as the card's file gives them.
TEST_F(QarnChannelLoss, TokenInformationWithASessionNeedsNoDeployment) {
    // The card types without channel parameters for this test; the slot forgets the type it
    // identified before and after.
    struct WithoutDeployment {
        explicit WithoutDeployment(CK_SLOT_ID s) : slot(s) {
            for (auto& type : config.cardTypes) type->params.clear();
            Forget();
            g_tokenTypesConfig = &config;
        }
        ~WithoutDeployment() {
            Forget();
            g_tokenTypesConfig = deployed;
        }
        void Forget() const {
            C_CloseAllSessions(slot);
            g_slotManager->GetSlot(slot)->Disconnect(true);
        }
        CK_SLOT_ID slot;
        CTokenTypesConfig* deployed = g_tokenTypesConfig;
        CTokenTypesConfig config{"/nonexistent/libvorkzew.so", ""};
    } withoutDeployment(slot);

    ReplaceCard(SampleCard());
    CK_TOKEN_INFO before{};
    ASSERT_EQ(C_GetTokenInfo(slot, &before), CKR_OK);
    const CK_SESSION_HANDLE session = OpenSession();
    CK_TOKEN_INFO with{};
    EXPECT_EQ(C_GetTokenInfo(slot, &with), CKR_OK);
    EXPECT_EQ(with.flags, before.flags);
    EXPECT_EQ(Login(session), CKR_GENERAL_ERROR);
}

}  // namespace
