// The certificate and data-object directory files: records to objects and back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P15Records.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"
#include "token/DirectoryFileChecks.h"
#include "token/P15CertDataFiles.h"
#include "token/PKCS11Object.h"

namespace {

using p15test::Bytes;
using p15test::CertificateRecord;
using p15test::DataRecord;
using p15test::RawInteger;
namespace der = cardsim::der;
using p15test::Attr;
using p15test::DecodeOne;
using p15test::Encode;

// The path is given as text with backslashes and comes out as four raw bytes, which the file notes
// by setting binaryPaths to 0. The length bytes 03 00 are read high byte first: 3 * 256 + 0 = 768.
TEST(CertificateDirectoryFile, RecordMembersBecomeCertificateAttributes) {
    CertificateRecord record;
    record.path = p15test::PathOf(Bytes("\\6081\\0012"), ByteVector{0x00}, ByteVector{0x03, 0x00});
    CP15CDF file;
    CPKCS11Object& certificate = DecodeOne(file, record.Encode());
    EXPECT_EQ(certificate.GetULongAttribute(CKA_CLASS), CKO_CERTIFICATE);
    EXPECT_EQ(certificate.GetULongAttribute(CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_EQ(Attr(certificate, CKA_LABEL), Bytes("My certificate"));
    EXPECT_FALSE(certificate.GetBoolAttribute(CKA_PRIVATE));
    EXPECT_TRUE(certificate.GetBoolAttribute(CKA_MODIFIABLE));
    EXPECT_EQ(Attr(certificate, CKA_ID), Hex("01 02"));
    EXPECT_EQ(Attr(certificate, CKA_SUBJECT), record.subject);
    EXPECT_EQ(Attr(certificate, CKA_ISSUER), record.issuer);
    // The attribute holds only the INTEGER's content: 02 01 05 in the record becomes 05.
    EXPECT_EQ(Attr(certificate, CKA_SERIAL_NUMBER), Hex("05"));
    EXPECT_EQ(certificate.path, Hex("6081 0012"));
    EXPECT_EQ(certificate.pathLength, 768);
    EXPECT_EQ(file.standardTypes, 1);
    EXPECT_EQ(file.binaryPaths, 0);
}

// Decoding a VELTA record sets standardTypes to 0, and EncodeRecord then follows that field. The
// same object can therefore be written in either layout, just by changing the field between two
// calls.
TEST(CertificateDirectoryFile, VeltaRecordsKeepIssuerAndSubjectApartInEitherLayout) {
    CertificateRecord velta;
    velta.velta = true;
    velta.common = p15test::CommonAttributes(p15test::T61String("Cert"), 0x40);
    CP15CDF file;
    CPKCS11Object& certificate = DecodeOne(file, velta.Encode());
    EXPECT_EQ(file.standardTypes, 0);
    EXPECT_EQ(Attr(certificate, CKA_ISSUER), velta.issuer);
    EXPECT_EQ(Attr(certificate, CKA_SUBJECT), velta.subject);

    // The VELTA layout writes the issuer into [0] and the subject into [1] after it...
    EXPECT_EQ(ToHex(Encode(file, certificate)), ToHex(velta.Encode()));
    // ... the standard one writes the subject untagged, then the issuer in [0].
    file.standardTypes = 1;
    // Only the layout and the string type of the label differ from the VELTA record; issuer and
    // subject must come out with the same bytes.
    CertificateRecord standard = velta;
    standard.velta = false;
    standard.common = p15test::CommonAttributes(der::Utf8String("Cert"), 0x40);
    const ByteVector written = Encode(file, certificate);
    EXPECT_EQ(ToHex(written), ToHex(standard.Encode()));
    CP15CDF again;
    EXPECT_EQ(Attr(DecodeOne(again, written), CKA_SUBJECT), velta.subject);
    EXPECT_EQ(again.standardTypes, 1);
}

// A leading 00 is dropped as long as the byte after it is below 80. In 00 85 it has to stay,
// because 85 alone would read as a negative INTEGER. An empty serial becomes an INTEGER without
// content and reads back as empty.
TEST(CertificateDirectoryFile, SerialNumberIsWrittenInMinimalForm) {
    struct Case {
        const char* attribute;
        const char* written;
        const char* readBack;
    };
    for (const Case c : {Case{"00 05", "02 01 05", "05"}, Case{"00 85", "02 02 00 85", "00 85"},
                         Case{"00 00 00 05", "02 01 05", "05"}, Case{"", "02 00", ""},
                         Case{"12 34 56", "02 03 12 34 56", "12 34 56"}}) {
        SCOPED_TRACE(c.attribute);
        CP15CDF file;
        // Each case starts from the default record and changes one attribute, so the comparison
        // below also shows that the other members are unaffected.
        CPKCS11Object& certificate = DecodeOne(file, CertificateRecord{}.Encode());
        const ByteVector serial = Hex(c.attribute);
        certificate.SetAttribute(CKA_SERIAL_NUMBER, serial.data(), serial.size());
        CertificateRecord expected;
        // This is the whole element with tag and length, unlike the attribute, which has the
        // content alone.
        expected.serial = Hex(c.written);
        const ByteVector written = Encode(file, certificate);
        EXPECT_EQ(ToHex(written), ToHex(expected.Encode()));
        CP15CDF again;
        EXPECT_EQ(Attr(DecodeOne(again, written), CKA_SERIAL_NUMBER), Hex(c.readBack));
    }
}

// A name is written if it is exactly one well-formed element, or if it is empty and has a tag
// around it that still marks its place. Refusal is a nonzero return value, not an exception.
TEST(CertificateDirectoryFile, NamesThatAreNoCompleteEncodingAreNotWritten) {
    struct Case {
        const char* name;
        int standardTypes;
        CK_ATTRIBUTE_TYPE type;
        const char* value;
        bool writable;
    };
    // In 30 05 31 03 the outer length promises five bytes and two follow. In 30 03 31 05 00 the
    // outer length is right, but the inner SET promises five bytes and has one. 30 00 30 00 is two
    // complete elements, where the layout has room for one.
    const std::vector<Case> cases = {
        // The untagged subject of the standard layout contributes no bytes at all.
        {"empty subject, standard", 1, CKA_SUBJECT, "", false},
        {"empty subject, VELTA", 0, CKA_SUBJECT, "", true},
        {"empty issuer", 1, CKA_ISSUER, "", true},
        {"two names as subject, standard", 1, CKA_SUBJECT, "30 00 30 00", false},
        {"subject cut short", 1, CKA_SUBJECT, "30 05 31 03", false},
        {"subject cut short, VELTA", 0, CKA_SUBJECT, "30 05 31 03", false},
        {"issuer with a bad inner element", 1, CKA_ISSUER, "30 03 31 05 00", false},
        {"text as issuer", 0, CKA_ISSUER, "43 4E 3D 41", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CP15CDF file;
        CPKCS11Object& certificate = DecodeOne(file, CertificateRecord{}.Encode());
        // The layout is set after decoding, because DecodeRecord sets this field itself from the
        // record it reads.
        file.standardTypes = c.standardTypes;
        const ByteVector value = Hex(c.value);
        certificate.SetAttribute(c.type, value.data(), value.size());
        // The byte put here beforehand shows that a refused object leaves the caller's buffer
        // untouched.
        ByteVector out = Hex("AA");
        const int result = file.EncodeRecord(&certificate, out);
        EXPECT_EQ(result == 0, c.writable);
        if (!c.writable) {
            EXPECT_EQ(out, Hex("AA"));
            continue;
        }
        CP15CDF again;
        // An accepted value must survive the round trip, the empty names included.
        EXPECT_EQ(Attr(DecodeOne(again, out), c.type), value);
    }
}

// The two shortened records lack their last two bytes, so the outer length runs past the end. 30
// 00 has correct lengths but no members. All three give false, and no half-filled object stays in
// the list.
TEST(CertificateDirectoryFile, RecordsThatDoNotDecodeCompletelyAreRefused) {
    ByteVector cut = CertificateRecord{}.Encode();
    cut.resize(cut.size() - 2);
    CertificateRecord veltaCut;
    veltaCut.velta = true;
    ByteVector veltaBytes = veltaCut.Encode();
    veltaBytes.resize(veltaBytes.size() - 2);
    for (const ByteVector& record : {cut, veltaBytes, Hex("30 00")}) {
        CP15CDF file;
        EXPECT_FALSE(file.DecodeRecord(record)) << ToHex(record);
        EXPECT_TRUE(file.objects.empty());
    }
}

// A missing flag is reported by an exception with its own code, whereas an unusable name makes
// EncodeRecord return nonzero. Callers have to handle both ways of failing.
TEST(CertificateDirectoryFile, ObjectWithoutPrivateOrModifiableIsRefusedWithItsCode) {
    CP15CDF file;
    CPKCS11Object& certificate = DecodeOne(file, CertificateRecord{}.Encode());
    certificate.SetAttribute(CKA_MODIFIABLE, nullptr, 0);
    ByteVector out;
    EXPECT_EQ(ThrownCode([&] { file.EncodeRecord(&certificate, out); }),
              CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST(DataObjectDirectoryFile, RecordMembersBecomeDataObjectAttributes) {
    DataRecord record;
    record.applicationOid = der::Oid("1.2.3.4");
    CP15DODF file;
    CPKCS11Object& data = DecodeOne(file, record.Encode());
    EXPECT_EQ(data.GetULongAttribute(CKA_CLASS), CKO_DATA);
    EXPECT_TRUE(data.GetBoolAttribute(CKA_TOKEN));
    EXPECT_EQ(Attr(data, CKA_LABEL), Bytes("Data"));
    EXPECT_EQ(Attr(data, CKA_APPLICATION), Bytes("App"));
    EXPECT_EQ(Attr(data, CKA_OBJECT_ID), Hex("2A 03 04"));
    EXPECT_EQ(data.path, Hex("6061 0006"));
    EXPECT_EQ(data.pathLength, 0x40);
    EXPECT_EQ(file.standardTypes, 1);
    EXPECT_EQ(ToHex(Encode(file, data)), ToHex(record.Encode()));
}

// One T61 string is enough, in the label or in the application name, to set standardTypes to 0. An
// absent application name does not count against the standard layout.
TEST(DataObjectDirectoryFile, AnyT61TextMarksTheVeltaLayout) {
    struct Case {
        ByteVector label;
        std::optional<ByteVector> application;
        int standardTypes;
    };
    const std::vector<Case> cases = {
        {der::Utf8String("L"), der::Utf8String("A"), 1},
        {der::Utf8String("L"), p15test::T61String("A"), 0},
        {p15test::T61String("L"), der::Utf8String("A"), 0},
        {der::Utf8String("L"), std::nullopt, 1},
    };
    for (const Case& c : cases) {
        DataRecord record;
        record.common = p15test::CommonAttributes(c.label, 0x00);
        record.applicationName = c.application;
        CP15DODF file;
        // The returned object is not needed here; the call matters for what it does to the file's
        // standardTypes.
        DecodeOne(file, record.Encode());
        EXPECT_EQ(file.standardTypes, c.standardTypes) << ToHex(record.Encode());
    }
}

TEST(DataObjectDirectoryFile, WhatARewriteKeepsAndDrops) {
    // No OID stays no OID; an empty application is still written; a subclass member is dropped;
    // the texts take the string type of the layout.
    DataRecord record;
    record.applicationName.reset();
    record.subClass = der::Sequence({});
    CP15DODF file;
    CPKCS11Object& data = DecodeOne(file, record.Encode());
    // A record without an OID gives no attribute at all, while a missing application name gives an
    // attribute with an empty value.
    EXPECT_EQ(data.FindAttribute(CKA_OBJECT_ID), nullptr);
    EXPECT_EQ(Attr(data, CKA_APPLICATION), ByteVector{});
    DataRecord written;
    written.applicationName = der::Utf8String("");
    EXPECT_EQ(ToHex(Encode(file, data)), ToHex(written.Encode()));

    // An OID attribute set to an empty value is left out of the record too, so the expected record
    // still has none.
    data.SetAttribute(CKA_OBJECT_ID, nullptr, 0);
    file.standardTypes = 0;
    written.common = p15test::CommonAttributes(p15test::T61String("Data"), 0x40);
    written.applicationName = p15test::T61String("");
    EXPECT_EQ(ToHex(Encode(file, data)), ToHex(written.Encode()));
}

// The data object decoder is more lenient than the certificate one: it keeps what it could read
// before the cut, here the label.
TEST(DataObjectDirectoryFile, RecordCutShortIsTakenButAnInvalidOneIsNot) {
    ByteVector cut = DataRecord{}.Encode();
    cut.resize(cut.size() - 3);  // inside the path
    CP15DODF file;
    EXPECT_EQ(Attr(DecodeOne(file, cut), CKA_LABEL), Bytes("Data"));

    CP15DODF invalid;
    // The lengths are right, but the only member is an OCTET STRING, so the record is refused.
    EXPECT_FALSE(invalid.DecodeRecord(Hex("30 03 04 01 00")));
    EXPECT_TRUE(invalid.objects.empty());
}

// The five-byte index makes DecodeRecord throw instead of returning false, and it does so before
// an object is added to the list.
TEST(DataObjectDirectoryFile, IndexOfMoreThanFourBytesIsOutOfRange) {
    DataRecord record;
    record.path = p15test::PathOf(Hex("6061 0006"), ByteVector{1, 2, 3, 4, 5});
    CP15DODF file;
    EXPECT_EQ(ThrownCode([&] { file.DecodeRecord(record.Encode()); }), CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(file.objects.empty());
}

}  // namespace
