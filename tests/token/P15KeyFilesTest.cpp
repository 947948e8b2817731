// The key directory files: records to key objects and back, in both layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P15Records.h"
#include "channel/Pkcs11Exception.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"
#include "token/DirectoryFileChecks.h"
#include "token/P15KeyFiles.h"
#include "token/PKCS11Object.h"

namespace {

using p15test::Bytes;
using p15test::KeyRecord;
using p15test::PathOf;
using p15test::RawInteger;
namespace der = cardsim::der;
using p15test::Attr;
using p15test::DecodeOne;
using p15test::Encode;

bool Bool(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type) {
    return object.GetBoolAttribute(type);
}

// Each row of kBitCases is checked against this whole list, so a bit that also set a second
// attribute would show. CKA_PRIVATE and CKA_MODIFIABLE are not in it: they come from the record's
// common attributes, not from the usage or access bits.
const std::vector<CK_ATTRIBUTE_TYPE> kBitAttributes = {CKA_ENCRYPT,
                                                       CKA_DECRYPT,
                                                       CKA_SIGN,
                                                       CKA_SIGN_RECOVER,
                                                       CKA_WRAP,
                                                       CKA_UNWRAP,
                                                       CKA_VERIFY,
                                                       CKA_VERIFY_RECOVER,
                                                       CKA_DERIVE,
                                                       CKA_VENDOR_NON_REPUDIATION,
                                                       CKA_SENSITIVE,
                                                       CKA_EXTRACTABLE,
                                                       CKA_ALWAYS_SENSITIVE,
                                                       CKA_NEVER_EXTRACTABLE,
                                                       CKA_LOCAL};

// One bit set in a record; what each file reads from it and writes back.
struct BitCase {
    // Used only in the trace message, to tell which row failed.
    const char* name;
    bool inAccess;  // false: usage
    // Two bytes for a usage row, one byte for an access row; RecordWithBit relies on this when it
    // picks the unused-bit count.
    ByteVector bits;
    CK_ATTRIBUTE_TYPE attribute;
    // Written back: usage bytes and access byte, by the private- and the public-key file.
    ByteVector privateUsage;
    // Holds 0x80 in the rows where the key reads as sensitive, even if the record had no access
    // bit set. "local", for example, goes in as 0x08 and comes back as 0x88.
    unsigned char privateAccess;
    ByteVector publicUsage;
    // Of the five access bits only "local" is written back for a public key; the other four rows
    // expect 0.
    unsigned char publicAccess;
};

// A private key reads as sensitive unless its access flags say extractable and not sensitive,
// so the private-key file writes the sensitive bit back for every row but "extractable".
const std::vector<BitCase> kBitCases = {
    {"encrypt", false, {0x80, 0x00}, CKA_ENCRYPT, {0, 0}, 0x80, {0x80, 0}, 0},
    {"decrypt", false, {0x40, 0x00}, CKA_DECRYPT, {0x40, 0}, 0x80, {0, 0}, 0},
    {"sign", false, {0x20, 0x00}, CKA_SIGN, {0x20, 0}, 0x80, {0, 0}, 0},
    {"signRecover", false, {0x10, 0x00}, CKA_SIGN_RECOVER, {0x10, 0}, 0x80, {0, 0}, 0},
    {"wrap", false, {0x08, 0x00}, CKA_WRAP, {0, 0}, 0x80, {0x08, 0}, 0},
    {"unwrap", false, {0x04, 0x00}, CKA_UNWRAP, {0x04, 0}, 0x80, {0, 0}, 0},
    {"verify", false, {0x02, 0x00}, CKA_VERIFY, {0, 0}, 0x80, {0x02, 0}, 0},
    {"verifyRecover", false, {0x01, 0x00}, CKA_VERIFY_RECOVER, {0, 0}, 0x80, {0x01, 0}, 0},
    {"derive", false, {0x00, 0x80}, CKA_DERIVE, {0, 0x80}, 0x80, {0, 0x80}, 0},
    {"nonRepudiation",
     false,
     {0x00, 0x40},
     CKA_VENDOR_NON_REPUDIATION,
     {0, 0x40},
     0x80,
     {0, 0x40},
     0},
    {"sensitive", true, {0x80}, CKA_SENSITIVE, {0, 0}, 0x80, {0, 0}, 0},
    {"extractable", true, {0x40}, CKA_EXTRACTABLE, {0, 0}, 0x40, {0, 0}, 0},
    {"alwaysSensitive", true, {0x20}, CKA_ALWAYS_SENSITIVE, {0, 0}, 0xA0, {0, 0}, 0},
    {"neverExtractable", true, {0x10}, CKA_NEVER_EXTRACTABLE, {0, 0}, 0x90, {0, 0}, 0},
    {"local", true, {0x08}, CKA_LOCAL, {0, 0}, 0x88, {0, 0}, 0x08},
};

// Builds a record with exactly one bit set. The other bit string is present but zero, because a
// missing one is a different case with its own test. The second argument is the count of unused
// bits: 16 - 6 leaves the ten usage bits of the table, 8 - 3 the five access bits.
KeyRecord RecordWithBit(const BitCase& c) {
    KeyRecord r;
    r.usage = der::BitString(c.inAccess ? ByteVector{0, 0} : c.bits, 6);
    r.access = der::BitString(c.inAccess ? c.bits : ByteVector{0}, 3);
    return r;
}

// Reads the record, checks the attributes, then writes the same object through the same file.
// Reading keeps bits that do not belong to the key class; writing filters them. "verify" in a
// private key, for example, sets CKA_VERIFY from 02 00, but goes back as usage 00 00 with access
// 80.
template <typename File>
void CheckBitCase(const BitCase& c, bool isPrivate) {
    SCOPED_TRACE(std::string(c.name) + (isPrivate ? " in a private key" : " in a public key"));
    File file;
    KeyRecord record = RecordWithBit(c);
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, record.Encode());
    for (CK_ATTRIBUTE_TYPE type : kBitAttributes) {
        bool expected = type == c.attribute;
        // Overrides the plain one-bit rule: in a private key CKA_SENSITIVE is expected for the
        // usage rows too, where the access byte is 0. Only the row with access 0x40 clears it.
        if (type == CKA_SENSITIVE && isPrivate) expected = c.attribute != CKA_EXTRACTABLE;
        EXPECT_EQ(Bool(key, type), expected) << "attribute 0x" << std::hex << type;
    }
    // Only the two bit strings are replaced in the expected record, so the comparison also shows
    // that the other members survive the round trip.
    record.usage = der::BitString(isPrivate ? c.privateUsage : c.publicUsage, 6);
    record.access = der::BitString({isPrivate ? c.privateAccess : c.publicAccess}, 3);
    EXPECT_EQ(ToHex(Encode(file, key)), ToHex(record.Encode()));
}

TEST(KeyDirectoryFiles, EachUsageAndAccessBitIsReadIntoItsAttributeAndWrittenByKeyClass) {
    for (const BitCase& c : kBitCases) {
        // CheckBitCase makes a new file object per call, so no layout or path setting carries over
        // from one row to the next.
        CheckBitCase<CP15PrKDF>(c, true);
        CheckBitCase<CP15PuKDF>(c, false);
    }
}

TEST(KeyDirectoryFiles, ShortBitStringsReadAsClearAndMissingAccessFlagsMakeAPrivateKeySensitive) {
    KeyRecord record;
    // Written out as bytes: tag 03, length 3, six unused bits, then 22 = 0x20 (sign) + 0x02
    // (verify) and 80 (derive).
    record.usage = Hex("03 03 06 22 80");  // sign, verify, derive
    record.access.reset();
    CP15PrKDF prkdf;
    CPKCS11KeyObject& privateKey = DecodeOne<CPKCS11KeyObject>(prkdf, record.Encode());
    EXPECT_TRUE(Bool(privateKey, CKA_SIGN));
    EXPECT_TRUE(Bool(privateKey, CKA_VERIFY));
    EXPECT_TRUE(Bool(privateKey, CKA_DERIVE));
    EXPECT_TRUE(Bool(privateKey, CKA_SENSITIVE));
    EXPECT_FALSE(Bool(privateKey, CKA_EXTRACTABLE));
    EXPECT_FALSE(Bool(privateKey, CKA_LOCAL));
    // Verify is not a private key's bit; the sensitive bit comes back with the access flags.
    record.usage = der::BitString({0x20, 0x80}, 6);
    record.access = der::BitString({0x80}, 3);
    EXPECT_EQ(ToHex(Encode(prkdf, privateKey)), ToHex(record.Encode()));

    CP15PuKDF pukdf;
    // The sensitive default belongs to the private-key file alone: the same lack of access flags
    // leaves a public key not sensitive.
    record.access.reset();
    EXPECT_FALSE(Bool(DecodeOne(pukdf, record.Encode()), CKA_SENSITIVE));

    // The bits of the absent second byte must read as clear instead of making the record fail.
    record.usage = der::BitString({0x22}, 0);  // one byte: no derive, no non-repudiation
    CP15PrKDF oneByte;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(oneByte, record.Encode());
    EXPECT_FALSE(Bool(key, CKA_DERIVE));
    EXPECT_FALSE(Bool(key, CKA_VENDOR_NON_REPUDIATION));
}

TEST(KeyDirectoryFiles, RecordMembersBecomeKeyAttributes) {
    KeyRecord record;
    record.common = p15test::CommonAttributes(der::Utf8String("Firma"), 0x80);
    record.keyReference = RawInteger({0x01, 0x07});  // only the low byte counts
    // The path is given as text with a backslash before each file identifier, followed by the
    // index and the length as integers. The length bytes 02 58 are 0x258 = 600.
    record.path = PathOf(Bytes("\\3F11\\0107"), ByteVector{0x02}, ByteVector{0x02, 0x58});
    record.modulus = der::Integer(2048);
    record.subject = der::Sequence({});
    CP15PuKDF file;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, record.Encode());
    EXPECT_EQ(Attr(key, CKA_LABEL), Bytes("Firma"));
    EXPECT_TRUE(Bool(key, CKA_PRIVATE));
    EXPECT_FALSE(Bool(key, CKA_MODIFIABLE));
    EXPECT_EQ(key.GetULongAttribute(CKA_KEY_TYPE), CKK_RSA);
    EXPECT_EQ(key.GetULongAttribute(CKA_CLASS), CKO_PUBLIC_KEY);
    // The identifier is the builder's default, since this test sets none.
    EXPECT_EQ(Attr(key, CKA_ID), Hex("01 02"));
    // The subject attribute holds the complete encoding with tag and length, so an empty sequence
    // gives 30 00 and not an empty value.
    EXPECT_EQ(Attr(key, CKA_SUBJECT), Hex("30 00"));
    EXPECT_EQ(key.keyReference, 0x07);
    EXPECT_EQ(key.modulusLength, 2048);
    EXPECT_EQ(key.GetULongAttribute(CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(key.path, Hex("3F11 0107"));
    EXPECT_EQ(key.pathIndex, 2);
    EXPECT_EQ(key.pathLength, 600);
    // Reading also records how the file is written: 0 here stands for text paths, and 1 in
    // standardTypes for the standard layout. EncodeRecord later follows both settings.
    EXPECT_EQ(file.binaryPaths, 0);
    EXPECT_EQ(file.standardTypes, 1);

    // Only a public key carries the modulus size as an attribute.
    CP15PrKDF prkdf;
    EXPECT_EQ(DecodeOne(prkdf, record.Encode()).FindAttribute(CKA_MODULUS_BITS), nullptr);
}

TEST(KeyDirectoryFiles, WritingFollowsTheFilesLayoutAndPathSettings) {
    // A record as the system writes it reads back into the same record in both layouts and
    // both path forms.
    struct Case {
        // Selects the second record layout, which has a T61String label in place of the
        // UTF8String.
        bool velta;
        bool hexPath;
    };
    for (const Case c :
         {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.velta ? "VELTA" : "standard") + (c.hexPath ? ", hex" : ""));
        KeyRecord record;
        record.velta = c.velta;
        if (c.velta) record.common = p15test::CommonAttributes(p15test::T61String("Clave"), 0xC0);
        // Both forms name the same path. The object holds the raw bytes either way, so the form
        // has to be remembered by the file and not by the key.
        const ByteVector path = c.hexPath ? Bytes("\\3F11\\0107") : Hex("3F11 0107");
        // Index and length are given as explicit zeros because a write always includes them;
        // without them the bytes would not match.
        record.path = PathOf(path, ByteVector{0x00}, ByteVector{0x00});
        CP15PrKDF file;
        CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, record.Encode());
        // These values come from decoding alone. The test sets neither, so the encoding below
        // proves that they were detected and then used.
        EXPECT_EQ(file.standardTypes, c.velta ? 0 : 1);
        EXPECT_EQ(file.binaryPaths, c.hexPath ? 0 : 2);
        EXPECT_EQ(key.path, Hex("3F11 0107"));
        EXPECT_EQ(ToHex(Encode(file, key)), ToHex(record.Encode()));
    }
}

TEST(KeyDirectoryFiles, LayoutChangeRewritesLabelTypeAndRsaAttributesTagging) {
    KeyRecord record;
    CP15PrKDF file;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, record.Encode());
    // Has to follow the decoding, which sets standardTypes to 1 for this record. The key itself is
    // unchanged, so the different output comes from the file's setting only.
    file.standardTypes = 0;
    record.velta = true;
    record.common = p15test::CommonAttributes(p15test::T61String("Signing key"), 0xC0);
    EXPECT_EQ(ToHex(Encode(file, key)), ToHex(record.Encode()));

    // Back to the standard layout, with raw paths from text ones.
    record = KeyRecord{};
    record.path = PathOf(Bytes("\\3F11\\0107"));  // no index, no length
    CP15PrKDF hex;
    CPKCS11KeyObject& fromText = DecodeOne<CPKCS11KeyObject>(hex, record.Encode());
    // A missing index or length reads as 0 and cannot be told from an explicit 0 afterwards. That
    // is why the expected record below has both members although the source had neither.
    EXPECT_EQ(fromText.pathIndex, 0);
    EXPECT_EQ(fromText.pathLength, 0);
    // Set after decoding, since reading the text path put 0 here.
    hex.binaryPaths = 2;
    record.path = PathOf(Hex("3F11 0107"), ByteVector{0x00}, ByteVector{0x00});
    EXPECT_EQ(ToHex(Encode(hex, fromText)), ToHex(record.Encode()));
}

TEST(KeyDirectoryFiles, WhatARewriteDropsFromAReadRecord) {
    KeyRecord record;
    record.common = der::Sequence(
        {der::Utf8String("K"), der::BitString({0xC0}, 6), der::OctetString({0x01})});  // authId
    // Sets the ten usage bits at once, so that each key class can show which of them it keeps.
    record.usage = der::BitString({0xFF, 0xC0}, 6);
    // Copied before the bytes are patched, so the expected record still has native TRUE and needs
    // only its dropped members adjusted.
    KeyRecord written = record;
    written.common = p15test::CommonAttributes(der::Utf8String("K"), 0xC0);
    ByteVector bytes = record.Encode();
    // native FALSE on the card: written back as TRUE.
    const ByteVector nativeTrue = der::Boolean(true);
    // Finds the encoded BOOLEAN 01 01 FF in the record; at[2] is then its content byte, and 00
    // turns it into FALSE without changing a length.
    const auto at = std::search(bytes.begin(), bytes.end(), nativeTrue.begin(), nativeTrue.end());
    ASSERT_NE(at, bytes.end());
    at[2] = 0x00;

    CP15PrKDF prkdf;
    // 0x74 is 0x40 + 0x20 + 0x10 + 0x04: decrypt, sign, sign-recover and unwrap. Derive and
    // non-repudiation (0xC0 in the second byte) stay for both key classes.
    written.usage = der::BitString({0x74, 0xC0}, 6);
    EXPECT_EQ(ToHex(Encode(prkdf, DecodeOne(prkdf, bytes))), ToHex(written.Encode()));
    CP15PuKDF pukdf;
    // 0x8B is 0x80 + 0x08 + 0x02 + 0x01: encrypt, wrap, verify and verify-recover. Together with
    // the private key's 0x74 it makes 0xFF, so each first-byte bit belongs to exactly one class.
    written.usage = der::BitString({0x8B, 0xC0}, 6);
    written.access = der::BitString({0x00}, 3);
    EXPECT_EQ(ToHex(Encode(pukdf, DecodeOne(pukdf, bytes))), ToHex(written.Encode()));
}

TEST(KeyDirectoryFiles, ModulusLengthIsWrittenInMinimalForm) {
    struct Case {
        int modulusLength;
        const char* integer;
    };
    // Zero has no content bytes at all. 127 fits in one byte, but 128 needs a leading 00, as a
    // lone 80 would be a negative INTEGER. Only the low 16 bits are written, so 0x12345 becomes 23
    // 45.
    for (const Case c : {Case{1024, "02 02 04 00"}, Case{0, "02 00"}, Case{127, "02 01 7F"},
                         Case{128, "02 02 00 80"}, Case{0x12345, "02 02 23 45"}}) {
        SCOPED_TRACE(c.modulusLength);
        CP15PrKDF file;
        CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, KeyRecord{}.Encode());
        key.modulusLength = c.modulusLength;
        KeyRecord expected;
        expected.modulus = Hex(c.integer);
        const ByteVector written = Encode(file, key);
        EXPECT_EQ(ToHex(written), ToHex(expected.Encode()));
        CP15PrKDF again;
        // Reading gives back what was written, not what was set: 0x12345 returns as 0x2345, and
        // the empty integer as 0.
        EXPECT_EQ(DecodeOne<CPKCS11KeyObject>(again, written).modulusLength,
                  c.modulusLength & 0xFFFF);
    }
}

TEST(KeyDirectoryFiles, PathLengthsKeepTheirValueThroughAWrite) {
    // The values lie around the points where the top bit of a byte changes. 0x80, 0x8000 and
    // 0xFF80 would come back negative if the stored bytes were read as signed, or if a needed byte
    // were dropped.
    for (const int length : {0, 0x7F, 0x80, 0x1234, 0x8000, 0xFF7F, 0xFF80, 0xFFFF}) {
        SCOPED_TRACE(length);
        CP15PrKDF file;
        CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, KeyRecord{}.Encode());
        key.pathLength = length;
        CP15PrKDF again;
        EXPECT_EQ(DecodeOne(again, Encode(file, key)).pathLength, length);
    }
}

TEST(KeyDirectoryFiles, DatesAreWrittenBackWithTheirBytesAndLeftOutWhenEmpty) {
    KeyRecord record;
    // The two dates differ in form: the start date is content bytes only, while the end date is a
    // complete element with its tag 0x18. The attributes keep that difference.
    record.startDate = Bytes("20240101120000+0100");
    record.endDate = der::Tlv(0x18, Bytes("20291231235959Z"));
    CP15PrKDF file;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, record.Encode());
    EXPECT_EQ(Attr(key, CKA_START_DATE), Bytes("20240101120000+0100"));
    EXPECT_EQ(Attr(key, CKA_END_DATE), der::Tlv(0x18, Bytes("20291231235959Z")));
    EXPECT_EQ(ToHex(Encode(file, key)), ToHex(record.Encode()));

    // A start date takes any bytes, such as the date form of PKCS#11.
    key.SetAttribute(CKA_START_DATE, "20240101", 8);
    // An attribute of length zero counts as no date, so the member is left out of the record and
    // not written empty.
    key.SetAttribute(CKA_END_DATE, nullptr, 0);
    record.startDate = Bytes("20240101");
    record.endDate.reset();
    EXPECT_EQ(ToHex(Encode(file, key)), ToHex(record.Encode()));
}

TEST(KeyDirectoryFiles, KeyWhoseEndDateOrSubjectIsNoCompleteEncodingIsNotWritten) {
    struct Case {
        const char* name;
        CK_ATTRIBUTE_TYPE type;
        ByteVector value;
    };
    // An end date or subject goes into the record as it stands, so it must be one complete
    // element. "20291231" read as one has tag 0x32 and length 0x30 = 48 with six bytes left. 30 05
    // promises five bytes and has three; in 30 03 31 05 00 the outer length fits, but the inner
    // element wants five bytes and has one.
    const std::vector<Case> cases = {
        {"end date in the date form of PKCS#11", CKA_END_DATE, Bytes("20291231")},
        {"subject cut short", CKA_SUBJECT, Hex("30 05 31 03 30")},
        {"subject with a bad inner element", CKA_SUBJECT, Hex("30 03 31 05 00")},
        {"subject of a header only", CKA_SUBJECT, Hex("30")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP15PrKDF file;
        CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, KeyRecord{}.Encode());
        key.SetAttribute(c.type, c.value.data(), c.value.size());
        // The marker byte shows that a failed encoding leaves the caller's buffer as it was. The
        // failure is told by a nonzero return value, not by an exception.
        ByteVector out = Hex("AA");
        EXPECT_NE(file.EncodeRecord(&key, out), 0);
        EXPECT_EQ(out, Hex("AA"));
    }
}

TEST(KeyDirectoryFiles, RecordsOfNeitherLayoutAreRefused) {
    KeyRecord withoutNative;
    withoutNative.native = false;
    KeyRecord velta;
    velta.velta = true;
    // The key reference must be an INTEGER; the same byte in an OCTET STRING makes the record
    // fail.
    velta.keyReference = der::OctetString({0x07});
    // The last three are an empty sequence, a record whose outer tag is not SEQUENCE, and a
    // sequence holding one integer only. Each gives false without an exception and leaves no
    // object behind.
    for (const ByteVector& record : {withoutNative.Encode(), velta.Encode(), Hex("30 00"),
                                     Hex("04 02 30 00"), Hex("30 03 02 01 01")}) {
        CP15PrKDF file;
        EXPECT_FALSE(file.DecodeRecord(record)) << ToHex(record);
        EXPECT_TRUE(file.objects.empty());
    }
}

TEST(KeyDirectoryFiles, KeyReferenceOfMoreThanFourBytesIsOutOfRange) {
    KeyRecord record;
    // The two-byte reference 01 07 is accepted elsewhere and cut to its low byte. Five bytes are
    // refused before that, by an exception and not by a false result.
    record.keyReference = RawInteger({0x01, 0x00, 0x00, 0x00, 0x07});
    CP15PrKDF file;
    EXPECT_EQ(ThrownCode([&] { file.DecodeRecord(record.Encode()); }), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(file.objects.empty());
}

TEST(KeyDirectoryFiles, VeltaRecordCutShortStillGivesAKey) {
    KeyRecord record;
    record.velta = true;
    ByteVector bytes = record.Encode();
    // The outer length now claims more bytes than there are. In this layout the members before the
    // cut are still taken, and the modulus length keeps 0.
    bytes.resize(bytes.size() - 4);  // inside the modulus length
    CP15PuKDF file;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, bytes);
    EXPECT_EQ(file.standardTypes, 0);
    EXPECT_EQ(key.keyReference, 0x07);
    EXPECT_EQ(key.modulusLength, 0);
}

TEST(KeyDirectoryFiles, ObjectWithoutABooleanItWritesIsRefusedWithItsCode) {
    CP15PrKDF file;
    CPKCS11KeyObject& key = DecodeOne<CPKCS11KeyObject>(file, KeyRecord{}.Encode());
    // Setting a null value of length zero leaves the attribute without a boolean. The writer
    // throws in that case and does not take it as false, which would silently drop the sign right.
    key.SetAttribute(CKA_SIGN, nullptr, 0);
    ByteVector out;
    EXPECT_EQ(ThrownCode([&] { file.EncodeRecord(&key, out); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // Only the vendor attribute may be missing: its bit is then clear.
    CP15PrKDF other;
    // This object was not read from a record, and nothing was decoded into the file either, so the
    // write relies on the defaults of both.
    CPKCS11PrivateKeyObject fresh;
    EXPECT_EQ(other.EncodeRecord(&fresh, out), 0);
}

}  // namespace
