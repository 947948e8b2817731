// A token on a card of the VELTA family: the family's channel, its key references and its record
// layout, on the token context and through the entry points.
#include <gtest/gtest.h>

#include "cardsim/VeltaCard.h"
#include "channel/CommVelta1_0.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"
#include "pkcs11/TokenFixture.h"
#include "pkcs11/TokenOnCard.h"

namespace {

// A VELTA card whose private-key directory holds records of the family for these key
// references.
cardsim::Profile VeltaWithKeys(unsigned char first, unsigned char last) {
    ByteVector records;
    for (int k = first; k <= last; ++k) {
        cardsim::p15::KeyRecord record = cardsim::VeltaKeyRecord(
            true, static_cast<unsigned char>(k), cardsim::kVeltaSigningPrivateFile);
        record.id = {static_cast<unsigned char>(k)};
        AppendBytes(record.Encode(), records);
    }
    return cardsim::VeltaProfile().File("5015/6001", records, cardsim::kPublicAccess, 2048);
}

class VeltaToken : public TokenOnCard {};

TEST_F(VeltaToken, SpeaksTheFamilysChannelAndWritesItsLayout) {
    Open(VeltaWithKeys(32, 33));
    EXPECT_NE(dynamic_cast<CComm_Velta1_0*>(context->cardChannel.get()), nullptr);
    EXPECT_EQ(context->standardTypes, 0);
    EXPECT_EQ(context->binaryPaths, 0);
    EXPECT_EQ(context->prkdf.objects.size(), 2u);
    EXPECT_EQ(context->FindFreeKeyReference(), 34);
}

TEST_F(VeltaToken, SeventeenKeyPairsLeaveNoFreeKeyReference) {
    Open(VeltaWithKeys(32, 48));
    EXPECT_EQ(context->prkdf.objects.size(), 17u);
    EXPECT_EQ(context->FindFreeKeyReference(), 0);
}

// The sample VELTA card (key pair and certificate at reference 32) in the reader, through the
// module's entry points.
class VeltaCardToken : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        InsertCard(cardsim::VeltaSampleProfile());
    }

    CTokenContext& Context(CK_SESSION_HANDLE session) {
        return *g_sessionManager->GetContextBySession(session);
    }
};

TEST_F(VeltaCardToken, SessionsAndLoginRunOverTheFamilysChannel) {
    const CK_SESSION_HANDLE session = OpenSession();
    CTokenContext& context = Context(session);
    EXPECT_NE(dynamic_cast<CComm_Velta1_0*>(context.cardChannel.get()), nullptr);
    EXPECT_EQ(context.standardTypes, 0);
    EXPECT_EQ(context.binaryPaths, 0);
    EXPECT_EQ(context.prkdf.objects.size(), 1u);
    EXPECT_EQ(context.pukdf.objects.size(), 1u);
    EXPECT_EQ(context.cdf.objects.size(), 1u);

    EXPECT_EQ(Login(session, CKU_USER, "4321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(card->Pin().verified);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
}

}  // namespace
