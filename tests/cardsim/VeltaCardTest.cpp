// The VELTA card family's card: its directory records, read back by the module's directory
// files, and its key files.
#include <gtest/gtest.h>

#include "cardsim/Der.h"
#include "cardsim/VeltaCard.h"
#include "token/P15CertDataFiles.h"
#include "token/P15KeyFiles.h"
#include "token/PKCS11Object.h"

namespace {

namespace der = cardsim::der;

const ByteVector kSubject = der::Sequence(
    {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString("Holder")})})});
const ByteVector kIssuer = der::Sequence(
    {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString("Issuer")})})});

ByteVector Text(std::string_view s) { return ByteVector(s.begin(), s.end()); }

TEST(VeltaRecords, KeyRecordsReadInTheFamilysLayoutWithHexTextPaths) {
    cardsim::VeltaKeyRecord record;
    record.keyReference = 33;
    record.keyFileSize = 0x200;
    record.subject = kSubject;
    CP15PrKDF prkdf;
    ASSERT_TRUE(prkdf.DecodeRecord(record.Encode()));
    EXPECT_EQ(prkdf.standardTypes, 0);
    EXPECT_EQ(prkdf.binaryPaths, 0);
    const auto& key = static_cast<const CPKCS11KeyObject&>(*prkdf.objects.at(0));
    EXPECT_EQ(key.keyReference, 33);
    EXPECT_EQ(key.modulusLength, 1024);
    EXPECT_EQ(key.path, (ByteVector{0x3F, 0x11, 0x3F, 0x73}));
    EXPECT_EQ(key.pathLength, 0x200);
    EXPECT_EQ(*key.FindAttribute(CKA_LABEL), Text("VELTA key"));
    EXPECT_EQ(*key.FindAttribute(CKA_SUBJECT), kSubject);
    EXPECT_TRUE(key.GetBoolAttribute(CKA_SIGN));
    EXPECT_TRUE(key.GetBoolAttribute(CKA_DECRYPT));
    EXPECT_TRUE(key.GetBoolAttribute(CKA_PRIVATE));

    cardsim::VeltaKeyRecord pub;
    pub.isPrivate = false;
    pub.usage = {0x82, 0x00};
    pub.keyFile = cardsim::kVeltaSigningPublicFile;
    CP15PuKDF pukdf;
    ASSERT_TRUE(pukdf.DecodeRecord(pub.Encode()));
    EXPECT_EQ(pukdf.standardTypes, 0);
    const auto& publicKey = static_cast<const CPKCS11KeyObject&>(*pukdf.objects.at(0));
    EXPECT_EQ(publicKey.path, (ByteVector{0x3F, 0x11, 0x3F, 0x74}));
    EXPECT_TRUE(publicKey.GetBoolAttribute(CKA_VERIFY));
    EXPECT_FALSE(publicKey.GetBoolAttribute(CKA_PRIVATE));
}

TEST(VeltaRecords, CertificateRecordPutsTheIssuerFirst) {
    cardsim::VeltaCertificateRecord record;
    record.issuer = kIssuer;
    record.subject = kSubject;
    record.valueLength = 700;
    CP15CDF cdf;
    ASSERT_TRUE(cdf.DecodeRecord(record.Encode()));
    EXPECT_EQ(cdf.standardTypes, 0);
    EXPECT_EQ(cdf.binaryPaths, 0);
    const CPKCS11Object& certificate = *cdf.objects.at(0);
    EXPECT_EQ(*certificate.FindAttribute(CKA_ISSUER), kIssuer);
    EXPECT_EQ(*certificate.FindAttribute(CKA_SUBJECT), kSubject);
    EXPECT_EQ(certificate.path, (ByteVector{0x60, 0x61, 0x00, 0x01}));
    EXPECT_EQ(certificate.pathLength, 700);
}

}  // namespace
