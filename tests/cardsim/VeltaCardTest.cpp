// The VELTA family's sample card, read back by the module's directory files.
#include <gtest/gtest.h>

#include <algorithm>

#include "cardsim/Der.h"
#include "cardsim/VeltaCard.h"
#include "channel/CompressedFile.h"
#include "channel/Tlv.h"
#include "token/P15CertDataFiles.h"
#include "token/P15KeyFiles.h"
#include "token/PKCS11Object.h"

namespace {

namespace der = cardsim::der;

ByteVector Text(std::string_view s) { return ByteVector(s.begin(), s.end()); }

// A Name with one RDN holding one attribute, so the test can compare a whole issuer or subject
// byte for byte. The string type is part of that comparison: the same text under another DER
// string tag would not match.
ByteVector CommonName(std::string_view name) {
    return der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString(name)})})});
}

// The first record of a directory file of the card, taken by the module's file class.
template <typename File>
const CPKCS11Object& FirstRecord(cardsim::Card& card, uint16_t fileId, File& file) {
    const ByteVector& content = card.Files().Find({0x5015, fileId})->content;
    size_t length = 0;
    // Records follow each other in the file, so the BER header gives the cut: with a 2-byte header
    // and a value length of 48, DecodeRecord gets the first 50 bytes and nothing of what follows.
    const size_t header = ParseBerHeader(content, 0, &length);
    EXPECT_TRUE(file.DecodeRecord(SubBytes(content, 0, header + length)));
    EXPECT_EQ(file.standardTypes, 0);
    EXPECT_EQ(file.binaryPaths, 0);
    // The object is reached through file.objects, so the caller passes in the file and must keep
    // it alive as long as it uses the reference. at() throws if the record produced no object.
    return *file.objects.at(0);
}

TEST(VeltaSampleCard, HoldsAKeyPairAndItsCertificateInTheFamilysLayout) {
    const auto card = cardsim::NamedProfile("velta1_0");
    const cardsim::KeyPair* key = card->Keys().Find(cardsim::KeyId{32, 0});
    // Fatal on purpose, because the checks below dereference key.
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->uses, cardsim::keyuse::kSigning | cardsim::keyuse::kDecryption);

    CP15PrKDF prkdf;
    const auto& privateKey =
        static_cast<const CPKCS11KeyObject&>(FirstRecord(*card, 0x6001, prkdf));
    EXPECT_EQ(privateKey.keyReference, 32);
    // The directory states the modulus in bits while the simulated key counts bytes, hence the
    // factor 8: 128 bytes would be 1024 bits.
    EXPECT_EQ(privateKey.modulusLength, 8 * static_cast<int>(key->ModulusBytes()));
    EXPECT_EQ(privateKey.path, (ByteVector{0x3F, 0x11, 0x3F, 0x73}));
    EXPECT_EQ(*privateKey.FindAttribute(CKA_LABEL), Text("VELTA key"));
    EXPECT_TRUE(privateKey.GetBoolAttribute(CKA_SIGN));
    EXPECT_TRUE(privateKey.GetBoolAttribute(CKA_DECRYPT));

    CP15PuKDF pukdf;
    const auto& publicKey = static_cast<const CPKCS11KeyObject&>(FirstRecord(*card, 0x6002, pukdf));
    EXPECT_EQ(publicKey.keyReference, 32);
    EXPECT_EQ(publicKey.path, (ByteVector{0x3F, 0x11, 0x3F, 0x74}));
    EXPECT_TRUE(publicKey.GetBoolAttribute(CKA_VERIFY));
    // CKA_ID is what ties the three objects together, so the public key and, further down, the
    // certificate must both carry the private key's value.
    EXPECT_EQ(*publicKey.FindAttribute(CKA_ID), *privateKey.FindAttribute(CKA_ID));

    CP15CDF cdf;
    const CPKCS11Object& certificate = FirstRecord(*card, 0x6004, cdf);
    EXPECT_EQ(*certificate.FindAttribute(CKA_ISSUER), CommonName("VELTA Test CA"));
    EXPECT_EQ(*certificate.FindAttribute(CKA_SUBJECT), CommonName("VELTA Holder"));
    EXPECT_EQ(*certificate.FindAttribute(CKA_ID), *privateKey.FindAttribute(CKA_ID));
    // The path is a list of two-byte file ids, high byte first: 60 61 00 01 is file 0x0001 under
    // 0x6061, the one looked up next.
    EXPECT_EQ(certificate.path, (ByteVector{0x60, 0x61, 0x00, 0x01}));
    // The value file holds the certificate of the key at reference 32.
    const ByteVector& file = card->Files().Find({0x6061, 0x0001})->content;
    ByteVector value;
    // SubBytes clips at the end, so passing the full file size as count simply means everything
    // after the header.
    DecodeCompressedValue(ParseCompressedFileHeader(file),
                          SubBytes(file, kCompressedFileHeaderSize, file.size()), value);
    EXPECT_EQ(value.size(), static_cast<size_t>(certificate.pathLength));
    const ByteVector& modulus = key->Component(cardsim::keytag::kModulus);
    // Finding the raw modulus inside the decoded bytes links the certificate to the card's key
    // without parsing the certificate.
    EXPECT_NE(std::search(value.begin(), value.end(), modulus.begin(), modulus.end()), value.end());
}

}  // namespace
