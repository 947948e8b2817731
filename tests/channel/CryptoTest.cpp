/*
 * Checks the hash, signature-form, triple DES, random, RSA and certificate functions of the
 * channel against published vectors, single DES steps and freshly generated keys. Refusals are
 * read through ThrownCode, which turns a thrown error into its code and gives CKR_OK when the call
 * returns normally. In the certificate tests the root key pair signs and the card key pair is the
 * subject, so a successful check has to hand back the card's modulus and exponent. Both pairs are
 * static and are filled once before the first test that uses the fixture; the tests only read
 * them.
 */
#include <cryptopp/des.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestCertificates.h"
#include "channel/Crypto.h"
#include "channel/Pkcs11Exception.h"
#include "support/ThrownCode.h"

namespace {

// Takes two digits at a time without separators, so "0102" gives 01 02 and an odd last digit is
// dropped. A pair that does not start with a hex digit makes std::stoul throw.
ByteVector Hex(const std::string& text) {
    ByteVector out;
    // Written as i + 1 < size because size - 1 would wrap around for an empty text.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// Gives the shortest big-endian form, without leading zeros; the value zero still takes one byte.
ByteVector IntegerBytes(const CryptoPP::Integer& value) {
    ByteVector out(value.MinEncodedSize());
    value.Encode(out.data(), out.size());
    return out;
}

// Two 1024-bit key pairs shared by the tests of this file: generating them is the slow part.
class CryptoKeys : public ::testing::Test {
  protected:
    // GoogleTest runs this once for the whole suite. The 1024 bits are where the 128-byte lengths
    // in the tests below come from, and Crypto++ takes 17 as the public exponent when none is
    // passed.
    static void SetUpTestSuite() {
        CryptoPP::AutoSeededRandomPool rng;
        root.Initialize(rng, 1024);
        card.Initialize(rng, 1024);
    }

    // The records are filled by position: modulus first, then the exponent.
    static RsaPublicKeyRecord PublicRecord(const CryptoPP::RSAFunction& key) {
        return {key.GetModulus(), key.GetPublicExponent()};
    }
    // Here the private exponent stands before the public one; both are plain integers, so the
    // compiler would not notice a swap.
    static RsaPrivateKeyRecord PrivateRecord(const CryptoPP::InvertibleRSAFunction& key) {
        return {key.GetModulus(), key.GetPrivateExponent(), key.GetPublicExponent()};
    }

    static CryptoPP::InvertibleRSAFunction root;
    static CryptoPP::InvertibleRSAFunction card;
};

// Static members need a definition outside the class. They stay empty until SetUpTestSuite has
// run, so a plain TEST must not use them.
CryptoPP::InvertibleRSAFunction CryptoKeys::root;
CryptoPP::InvertibleRSAFunction CryptoKeys::card;

TEST(Sha1Digest, MatchesTheFipsVectors) {
    EXPECT_EQ(Sha1Digest(Bytes("abc")), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(Sha1Digest({}), Hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

// One row of hex strings, read as big-endian numbers.
struct SigMinCase {
    const char* modulus;
    const char* x;
    const char* expected;
};

// With N = 0x0201 = 513, x = 256 stays because its complement is 257, while x = 512 turns into 513
// - 512 = 1 and shrinks to one byte. The last row shows that a leading zero in x is dropped as
// well.
TEST(SigMin, TakesTheSmallerOfXAndItsComplementInMinimalBytes) {
    const SigMinCase cases[] = {
        {"65", "1e", "1e"},                                  // N = 101, x = 30: x itself
        {"65", "50", "15"},                                  // N = 101, x = 80: 101 - 80 = 21
        {"0201", "0100", "0100"},   {"0201", "0200", "01"},  // not padded to the modulus length
        {"64", "32", "32"},                                  // a tie gives N - x, which equals x
        {"0201", "000100", "0100"},
    };
    for (const auto& c : cases) {
        const ByteVector n = Hex(c.modulus);
        EXPECT_EQ(SigMin(CryptoPP::Integer(n.data(), n.size()), Hex(c.x)), Hex(c.expected))
            << "N " << c.modulus << " x " << c.x;
    }
}

// FIPS 81 CBC example (key 0123456789abcdef, IV 1234567890abcdef, "Now is the time for all "):
// with a zero IV the first plaintext block is pre-XORed with that IV to get the same ciphertext.
TEST(TripleDes, TwoEqualHalvesAreSingleDesInCbcModeWithZeroIv) {
    // With K1 equal to K2 the inner decryption undoes the first encryption, so E(D(E(x))) is just
    // E(x) and a single DES vector applies.
    const ByteVector key = Hex("0123456789abcdef0123456789abcdef");
    // The first block is "Now is t" = 4e6f772069732074 XOR 1234567890abcdef = 5c5b2158f9d8ed9b.
    // The other two blocks are the plain text as it stands, since CBC chains them to ciphertext.
    const ByteVector plain = Hex("5c5b2158f9d8ed9b68652074696d6520666f7220616c6c20");
    const ByteVector cipher = Hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");

    ByteVector data = plain;
    TripleDesCbcEncrypt(data, key);
    EXPECT_EQ(data, cipher);
    // Every call starts from the zero IV again.
    data = plain;
    TripleDesCbcEncrypt(data, key);
    EXPECT_EQ(data, cipher);
    // Decryption also works in place and has to start from the zero IV, or the first block would
    // not come back.
    TripleDesCbcDecrypt(data, key);
    EXPECT_EQ(data, plain);
}

// Two different halves show the key order, which equal halves would hide: swapping K1 and K2 would
// still pass the test above.
TEST(TripleDes, UsesTheFirstHalfOutsideAndTheSecondInside) {
    const ByteVector k1 = Hex("0123456789abcdef");
    const ByteVector k2 = Hex("fedcba9876543210");
    const ByteVector plain = Hex("00112233445566778899aabbccddeeff");

    // E_K1(D_K2(E_K1(block XOR chain))), block by block from single DES.
    CryptoPP::DES::Encryption e1(k1.data(), k1.size());
    CryptoPP::DES::Decryption d2(k2.data(), k2.size());
    ByteVector expected = plain;
    // All zeros stand for the IV; from the second block on this holds the previous ciphertext
    // block.
    unsigned char chain[8] = {};
    for (size_t offset = 0; offset < expected.size(); offset += 8) {
        unsigned char* block = expected.data() + offset;
        // CBC mixes the chain in before the cipher runs, so this has to come ahead of the three
        // DES steps.
        for (int i = 0; i < 8; ++i) block[i] ^= chain[i];
        e1.ProcessBlock(block);
        d2.ProcessBlock(block);
        e1.ProcessBlock(block);
        std::copy(block, block + 8, chain);
    }

    ByteVector data = plain;
    // The key is passed as K1 followed by K2, 16 bytes in all.
    TripleDesCbcEncrypt(data, ConcatBytes(k1, k2));
    EXPECT_EQ(data, expected);
}

// Key lengths of 24, 8 and 0 bytes and data of 7 bytes are refused. Since both functions work in
// place, comparing the data after each throw shows that the lengths are checked before a byte is
// changed.
TEST(TripleDes, RefusesAKeyOfTheWrongLengthAndUnalignedDataUntouched) {
    const ByteVector plain = Hex("00112233445566778899aabbccddeeff");
    const ByteVector sixteen = Hex("0123456789abcdeffedcba9876543210");
    struct Case {
        ByteVector data;
        ByteVector key;
    };
    const Case cases[] = {
        {plain, ConcatBytes(sixteen, Hex("0011223344556677"))},  // 24 bytes: three-key DES
        {plain, Hex("0123456789abcdef")},
        {plain, {}},
        {Hex("00112233445566"), sixteen},
    };
    for (const auto& c : cases) {
        // The case is const and the functions write into their argument, so each row works on its
        // own copy.
        ByteVector data = c.data;
        EXPECT_EQ(ThrownCode([&] { TripleDesCbcEncrypt(data, c.key); }), CKR_DATA_INVALID);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(ThrownCode([&] { TripleDesCbcDecrypt(data, c.key); }), CKR_DATA_INVALID);
        EXPECT_EQ(data, c.data);
    }
}

// Chance cannot reasonably break these comparisons: 32 random bytes are all zero, or equal to
// another 32, once in 2^256 runs.
TEST(GenerateRandomBytes, FillsTheBufferWithFreshBytesEachCall) {
    unsigned char first[32] = {};
    unsigned char second[32] = {};
    GenerateRandomBytes(first, sizeof first);
    GenerateRandomBytes(second, sizeof second);
    EXPECT_NE(ByteVector(first, first + 32), ByteVector(32, 0));
    EXPECT_NE(ByteVector(first, first + 32), ByteVector(second, second + 32));
    // A null pointer with length zero has to be accepted; the test fails here if the call throws.
    GenerateRandomBytes(nullptr, 0);
}

// Raises a short number with the public key and brings it back with the private one. 0x0102030405
// has 33 bits, so its 17th power has at most 561 bits and the public result needs padding to 128
// bytes too.
TEST_F(CryptoKeys, RsaTransformKeepsLeadingZerosToTheModulusLength) {
    // A small result of the private operation: its first bytes are zero.
    const ByteVector small = Hex("0102030405");
    ByteVector raised;
    RsaTransform(small, PublicRecord(card), raised);
    ASSERT_EQ(raised.size(), 128u);

    ByteVector opened;
    RsaTransform(raised, PrivateRecord(card), opened);
    ASSERT_EQ(opened.size(), 128u);
    // The 5 bytes come back behind 123 zeros, 128 in all.
    EXPECT_EQ(opened, ConcatBytes(ByteVector(123, 0), small));

    // In place: the output may be the input.
    RsaTransform(raised, PrivateRecord(card), raised);
    // Passing one vector as input and output must give the same result as separate ones, so the
    // input has to be read in full before the output is resized or written.
    EXPECT_EQ(raised, opened);

    // Zero raised to anything is zero, still in the modulus length.
    RsaTransform({}, PublicRecord(card), opened);
    // The empty input counts as the number zero, and opened still holds the earlier result, which
    // has to be overwritten completely.
    EXPECT_EQ(opened, ByteVector(128, 0));
}

TEST_F(CryptoKeys, RsaTransformReducesAnInputLargerThanTheModulus) {
    const ByteVector small = Hex("2a");
    // n + 42 leaves the remainder 42 modulo n, so both inputs must give the same power.
    const ByteVector large = IntegerBytes(card.GetModulus() + CryptoPP::Integer(0x2a));
    ASSERT_GT(large.size(), 127u);
    ByteVector fromSmall;
    ByteVector fromLarge;
    RsaTransform(small, PublicRecord(card), fromSmall);
    RsaTransform(large, PublicRecord(card), fromLarge);
    EXPECT_EQ(fromLarge, fromSmall);

    // The SecByteBlock form has to reduce and pad exactly as the vector form does.
    CryptoPP::SecByteBlock in(large.data(), large.size());
    CryptoPP::SecByteBlock out;
    RsaTransformBlock(PublicRecord(card), in, out);
    EXPECT_EQ(ByteVector(out.begin(), out.end()), fromSmall);
}

// Default records hold zero integers. Such a modulus cannot be used for a reduction, so the key
// has to be refused before any arithmetic.
TEST(RsaTransform, AnEmptyOrNegativeKeyRecordIsRefused) {
    ByteVector out = Hex("99");
    EXPECT_EQ(ThrownCode([&] { RsaTransform(Hex("01"), RsaPublicKeyRecord{}, out); }),
              CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] { RsaTransform(Hex("01"), RsaPrivateKeyRecord{}, out); }),
              CKR_DATA_INVALID);
    // Only one field is negative in each of these two records, so the modulus and the exponent are
    // each shown to be checked.
    const RsaPublicKeyRecord negative{CryptoPP::Integer(-77), CryptoPP::Integer(3)};
    EXPECT_EQ(ThrownCode([&] { RsaTransform(Hex("01"), negative, out); }), CKR_DATA_INVALID);
    const RsaPublicKeyRecord negativeExponent{CryptoPP::Integer(77), CryptoPP::Integer(-3)};
    EXPECT_EQ(ThrownCode([&] { RsaTransform(Hex("01"), negativeExponent, out); }),
              CKR_DATA_INVALID);
    CryptoPP::SecByteBlock block;
    EXPECT_EQ(ThrownCode([&] { RsaTransformBlock(RsaPublicKeyRecord{}, block, block); }),
              CKR_DATA_INVALID);
}

TEST(Sha1WithRsaEncryptionOid, IsThePkcs1Arc5) {
    // The sum runs from the left, so each number is appended to the OID as a further arc instead
    // of being added up: 1.2.840.113549.1.1.5.
    EXPECT_EQ(Sha1WithRsaEncryptionOid(), CryptoPP::OID(1) + 2 + 840 + 113549 + 1 + 1 + 5);
}

// One certificate variant, with the name shown when its row fails and whether the check should
// accept it.
struct CertificateCase {
    const char* what;
    testcert::CertificateShape shape;
    bool accepted;
};

// Each shape departs from the default in one respect, so a refusal can be put down to that one
// change. The expired and the current certificate are both accepted: the validity dates play no
// part in the result.
TEST_F(CryptoKeys, VerifyCertificateAcceptsOnlySha1SignedVersion3) {
    testcert::CertificateShape v1;
    v1.version.reset();
    testcert::CertificateShape v2;
    // X.509 counts versions from zero: v2 is written as 1 and v3 as 2, so the value 3 set below is
    // one past v3.
    v2.version = 1;
    testcert::CertificateShape version4;
    version4.version = 3;
    testcert::CertificateShape sha256;
    sha256.sha256 = true;
    testcert::CertificateShape current;
    current.notBefore = "200101000000Z";
    current.notAfter = "491231235959Z";
    testcert::CertificateShape noExtensions;
    noExtensions.extensions = false;
    testcert::CertificateShape unusedBits;
    unusedBits.keyUnusedBits = 1;
    testcert::CertificateShape trailingInBits;
    // 05 00 is a well-formed DER NULL. After the RSAPublicKey it is refused, while the same two
    // bytes inside that sequence, behind the exponent, are let through.
    trailingInBits.afterRsaKey = Hex("0500");
    testcert::CertificateShape trailingInKey;
    trailingInKey.afterExponent = Hex("0500");

    const CertificateCase cases[] = {
        {"expired v3", {}, true},
        {"current v3", current, true},
        {"v3 without extensions", noExtensions, true},
        {"extra element inside the RSAPublicKey", trailingInKey, true},
        {"v1, no version field", v1, false},
        {"v2", v2, false},
        {"version value 3", version4, false},
        {"sha256WithRSAEncryption", sha256, false},
        {"unused bits in the key", unusedBits, false},
        {"bytes after the RSAPublicKey", trailingInBits, false},
    };
    for (const auto& c : cases) {
        const ByteVector cert = testcert::BuildCertificate(c.shape, root, card);
        // A fresh record for each row: its modulus starts at zero, which lets the refused rows
        // show that no key was handed out.
        RsaPublicKeyRecord subject;
        const CK_RV rv = ThrownCode([&] { VerifyCertificate(cert, PublicRecord(root), subject); });
        if (c.accepted) {
            EXPECT_EQ(rv, CKR_OK) << c.what;
            EXPECT_EQ(subject.n, card.GetModulus()) << c.what;
            EXPECT_EQ(subject.e, card.GetPublicExponent()) << c.what;
        } else {
            EXPECT_EQ(rv, CKR_DATA_INVALID) << c.what;
            EXPECT_TRUE(subject.n.IsZero()) << c.what;
        }
    }
}

// Flips one bit at a time in the signature and in the signed part, then tries the untouched
// certificate with wrong issuer keys.
TEST_F(CryptoKeys, VerifyCertificateRefusesAnyAlteredSignatureOrAnotherIssuer) {
    const ByteVector cert = testcert::BuildCertificate({}, root, card);
    RsaPublicKeyRecord subject;
    ASSERT_EQ(ThrownCode([&] { VerifyCertificate(cert, PublicRecord(root), subject); }), CKR_OK);

    ByteVector lastByte = cert;
    lastByte.back() ^= 0x01;
    ByteVector firstSignatureByte = cert;
    // The root's 1024-bit signature fills the last 128 bytes, so this index is its first byte, and
    // the flipped bit is the highest of the whole number.
    firstSignatureByte[cert.size() - 128] ^= 0x80;
    ByteVector tbsByte = cert;
    // The signed part contains the 128-byte modulus and begins within the first few bytes, so
    // offset 40 falls inside it and the flip changes the hash.
    tbsByte[40] ^= 0x01;
    for (const ByteVector* altered : {&lastByte, &firstSignatureByte, &tbsByte}) {
        RsaPublicKeyRecord out;
        EXPECT_EQ(ThrownCode([&] { VerifyCertificate(*altered, PublicRecord(root), out); }),
                  CKR_DATA_INVALID);
    }
    RsaPublicKeyRecord out;
    // The subject's own key did not sign the certificate and must not pass as its issuer.
    EXPECT_EQ(ThrownCode([&] { VerifyCertificate(cert, PublicRecord(card), out); }),
              CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] { VerifyCertificate(cert, RsaPublicKeyRecord{}, out); }),
              CKR_DATA_INVALID);
}

TEST_F(CryptoKeys, VerifyCertificateIgnoresBytesAfterTheCertificate) {
    // Card files are often larger than the certificate they hold.
    const ByteVector cert =
        ConcatBytes(testcert::BuildCertificate({}, root, card), ByteVector(300, 0xFF));
    RsaPublicKeyRecord subject;
    EXPECT_EQ(ThrownCode([&] { VerifyCertificate(cert, PublicRecord(root), subject); }), CKR_OK);
}

// Cuts the certificate at each length from 0 to one byte short. The assertion ends the test at the
// first prefix that gets through instead of reporting hundreds.
TEST_F(CryptoKeys, VerifyCertificateRefusesEveryTruncation) {
    const ByteVector cert = testcert::BuildCertificate({}, root, card);
    for (size_t length = 0; length < cert.size(); ++length) {
        const ByteVector prefix = SubBytes(cert, 0, length);
        RsaPublicKeyRecord subject;
        ASSERT_EQ(ThrownCode([&] { VerifyCertificate(prefix, PublicRecord(root), subject); }),
                  CKR_DATA_INVALID)
            << "length " << length;
    }
}

// The root signs all three certificates, so the size of the modulus is what separates them.
TEST_F(CryptoKeys, VerifyCertificateRefusesAnOversizedSubjectModulus) {
    // 100 000 bits, correctly signed: the module never takes such a key into its arithmetic.
    testcert::CertificateShape huge;
    // 2^99999 + 1 has 100 000 bits, as the highest set bit is number 99999 counted from zero.
    huge.subjectModulus = CryptoPP::Integer::Power2(99999) + CryptoPP::Integer::One();
    testcert::CertificateShape justFits;
    // 2^k - 1 is the largest number of k bits, while 2^k already needs k + 1; the pair pins the
    // limit to the exact bit.
    justFits.subjectModulus =
        CryptoPP::Integer::Power2(kMaxCertificateModulusBits) - CryptoPP::Integer::One();
    testcert::CertificateShape oneBitMore;
    oneBitMore.subjectModulus = CryptoPP::Integer::Power2(kMaxCertificateModulusBits);

    RsaPublicKeyRecord subject;
    EXPECT_EQ(ThrownCode([&] {
                  VerifyCertificate(testcert::BuildCertificate(huge, root, card),
                                    PublicRecord(root), subject);
              }),
              CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] {
                  VerifyCertificate(testcert::BuildCertificate(oneBitMore, root, card),
                                    PublicRecord(root), subject);
              }),
              CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] {
                  VerifyCertificate(testcert::BuildCertificate(justFits, root, card),
                                    PublicRecord(root), subject);
              }),
              CKR_OK);
    EXPECT_EQ(subject.n, *justFits.subjectModulus);
}

TEST_F(CryptoKeys, VerifyCertificateRefusesMalformedStructures) {
    // After a tag, 84, 88 and 89 announce 4, 8 and 9 length bytes. 84 80000000 is 2^31 and 88 with
    // 80 in front is 2^63, both negative if held in a signed type of that width. The nine-byte
    // length is 0x80 times 2^64, whose low 64 bits are zero, so a reader that let it overflow
    // would see an empty sequence. The last row has a bit string without even its unused-bits
    // byte.
    const std::vector<std::pair<const char*, ByteVector>> cases = {
        {"empty", {}},
        {"empty sequence", Hex("3000")},
        {"wrong outer tag", Hex("310330010a")},
        {"length of 2^31 bytes", Hex("30848000000030820100")},
        {"length of 2^63 bytes", Hex("3088800000000000000030")},
        {"length overflowing 64 bits", Hex("30898000000000000000003000")},
        {"indefinite length", Hex("30803080020102000000000000")},
        {"signature bit string of 2^31 bytes", Hex("3011"
                                                   "3000"
                                                   "300706052b0e03021a"
                                                   "0384800000000000")},
        {"empty signature bit string", Hex("300d"
                                           "3000"
                                           "300706052b0e03021a"
                                           "0300")},
    };
    for (const auto& [what, bytes] : cases) {
        RsaPublicKeyRecord subject;
        EXPECT_EQ(ThrownCode([&] { VerifyCertificate(bytes, PublicRecord(root), subject); }),
                  CKR_DATA_INVALID)
            << what;
    }
}

// Calls the parser directly on the part that gets signed. No signature is involved, so an altered
// length has to be refused by the length checks themselves.
TEST_F(CryptoKeys, ReadTbsSubjectKeyBoundsEveryDeclaredLength) {
    testcert::CertificateShape shape;
    const ByteVector tbs = testcert::BuildTbs(shape, card.GetModulus(), card.GetPublicExponent());
    RsaPublicKeyRecord subject;
    ASSERT_EQ(ThrownCode([&] { ReadTbsSubjectKey(tbs, subject); }), CKR_OK);
    EXPECT_EQ(subject.n, card.GetModulus());

    // Every header length byte raised to a huge long form, one at a time.
    for (size_t i = 0; i + 1 < tbs.size(); ++i) {
        // Looks at the byte after a possible tag and takes the long forms with one or two length
        // bytes; short lengths are passed over.
        if (tbs[i + 1] != 0x81 && tbs[i + 1] != 0x82) continue;
        ByteVector altered = SubBytes(tbs, 0, i + 1);
        AppendBytes(Hex("847fffffff"), altered);
        // The low seven bits give the number of length bytes to skip. For 30 82 01 2C at i, the
        // copy resumes at i + 2 + 2, the first content byte, and the header becomes 30 84 7F FF FF
        // FF, a length of 2^31 - 1.
        AppendBytes(SubBytes(tbs, static_cast<long>(i + 2 + (tbs[i + 1] & 0x7F)), tbs.size()),
                    altered);
        RsaPublicKeyRecord out;
        EXPECT_EQ(ThrownCode([&] { ReadTbsSubjectKey(altered, out); }), CKR_DATA_INVALID)
            << "header at " << i;
    }
}

}  // namespace
