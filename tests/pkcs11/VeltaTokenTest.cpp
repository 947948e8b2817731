// A token on a card of the VELTA family: the family's channel, its key references and its record
// layout.
#include <gtest/gtest.h>

#include "cardsim/VeltaCard.h"
#include "channel/CommVelta1_0.h"
#include "pkcs11/TokenOnCard.h"

namespace {

// A VELTA card whose private-key directory holds records of the family for these key
// references.
cardsim::Profile VeltaWithKeys(unsigned char first, unsigned char last) {
    ByteVector records;
    for (int k = first; k <= last; ++k) {
        cardsim::VeltaKeyRecord record;
        record.keyReference = static_cast<unsigned char>(k);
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

}  // namespace
