// The PKCS#15 record types: their encodings byte for byte, the two layouts of key and
// certificate records, and which malformed records fail.
#include <gtest/gtest.h>

#include <string>

#include "CertificateObject.h"
#include "CertificateObjectVELTA.h"
#include "CommonKeyAttributes.h"
#include "DataObject.h"
#include "DerBuilder.h"
#include "PKCS15UnusedSpace.h"
#include "Path.h"
#include "PrivateKeyObject.h"
#include "PrivateKeyObjectVELTA.h"
#include "PrivateRSAKeyAttributes.h"
#include "PublicKeyObject.h"
#include "PublicKeyObjectVELTA.h"
#include "TokenInfo.h"
#include "TokenInfoT61.h"
#include "asn1/Asn1Codec.h"
#include "channel/Tlv.h"
#include "support/Hex.h"

namespace {

// Works for any asn1c struct with buf and size. For a BIT STRING the result lacks the unused-bits
// octet, which the struct holds apart in bits_unused; for an ANY it includes identifier and
// length.
template <typename S>
ByteVector Bytes(const S& s) {
    return BytesFromBuffer(static_cast<unsigned long>(s.size), s.buf);
}

// Decoding as void lets one table run over descriptors whose C structs differ; only the result
// code survives the call.
Asn1DecodeCode CodeOf(asn_TYPE_descriptor_t& type, const ByteVector& bytes) {
    return DecodeBer<void>(type, bytes).code;
}

const ByteVector kPath = Hex("30 06 04 04 3F 00 50 15");
// The 12 content bytes are the 8 of kPath and the INTEGER 02 02 04 00, a modulus length of 1024.
const ByteVector kRsaAttributes = Hex("30 0C 30 06 04 04 3F 00 50 15 02 02 04 00");
const ByteVector kCommonObject = Seq({Utf8("Firma"), Tlv(0x03, Hex("06 40")), Octets(Hex("01"))});
// The usage bits 06 20 00 leave 6 of 16 bits unused, so ten bits with bit 2 set. The optional
// accessFlags between native and keyReference is left out.
const ByteVector kCommonKey =
    Seq({Octets(Hex("45 01")), Tlv(0x03, Hex("06 20 00")), Hex("01 01 FF"), Int({0x05})});
const ByteVector kName = Seq({Tlv(0x31, Seq({Tlv(0x06, Hex("55 04 03")), Tlv(0x13, Hex("41"))}))});

// A key record: the standard layout wraps the type attributes' SEQUENCE in A1, the VELTA
// layout puts its members into A1 directly.
ByteVector KeyRecord(bool standard) {
    // Offset 2 skips the header 30 0C, and 100 is more than the 12 bytes that follow, so all of
    // them are taken: A1 0E 30 0C 30 06 ... becomes A1 0C 30 06 ...
    const ByteVector typeAttributes =
        standard ? Tlv(0xA1, kRsaAttributes) : Tlv(0xA1, SubBytes(kRsaAttributes, 2, 100));
    return Seq({kCommonObject, kCommonKey, typeAttributes});
}

TEST(Pkcs15Records, PathEncodesAsWritten) {
    auto path = MakeAsn1Struct<Path_t>(asn_DEF_Path);
    SetAsn1Content(path->path, Hex("3F 00 50 15"));
    // Index and length are still null here, and a null optional member is left out of the
    // encoding.
    EXPECT_EQ(ToHex(EncodeDer(asn_DEF_Path, path.get(), 128).value()), ToHex(kPath));

    path->index = NewAsn1Member<INTEGER_t>();
    SetAsn1Content(*path->index, Hex("00"));
    path->length = NewAsn1Member<INTEGER_t>();
    // INTEGER content is set as raw two's complement bytes, so 128 needs the leading 00. The
    // length member carries the context tag 80 in place of 02, and the total is 6 + 3 + 4 = 13
    // bytes, hence 30 0D.
    SetAsn1Content(*path->length, Hex("00 80"));
    EXPECT_EQ(ToHex(EncodeDer(asn_DEF_Path, path.get(), 128).value()),
              "30 0D 04 04 3F 00 50 15 02 01 00 80 02 00 80");
}

TEST(Pkcs15Records, KeyTypeAttributesEncodeInEitherLayout) {
    // Generic because the two key records are unrelated C types that share these member names. The
    // common object attributes stay unset, which encodes as an empty SEQUENCE.
    const auto fill = [](auto& record) {
        SetAsn1Content(record.classAttributes.iD, Hex("45 01"));
        SetAsn1Content(record.classAttributes.usage, Hex("20"));
        // The count becomes the first content octet: 03 02 05 20 is the three bits 001.
        record.classAttributes.usage.bits_unused = 5;
        record.classAttributes.native = 1;
        SetAsn1Content(record.classAttributes.keyReference, Hex("05"));
        SetAsn1Content(record.typeAttributes.value.path, Hex("3F 00 50 15"));
        SetAsn1Content(record.typeAttributes.modulusLength, Hex("04 00"));
    };
    // Two finished members in one string: the empty 30 00, then 30 0E with 4 + 4 + 3 + 3 bytes of
    // class attributes. The BOOLEAN set to 1 above appears as FF, the DER form of true.
    const ByteVector head = Hex("30 00 30 0E 04 02 45 01 03 02 05 20 01 01 FF 02 01 05");

    auto privateKey = MakeAsn1Struct<PrivateKeyObject_t>(asn_DEF_PrivateKeyObject);
    fill(*privateKey);
    EXPECT_EQ(
        ToHex(EncodeDer(asn_DEF_PrivateKeyObject, privateKey.get(), kDirectoryRecordBufferSize)
                  .value()),
        ToHex(Seq({head, Hex("A1 0E 30 0C 30 06 04 04 3F 00 50 15 02 02 04 00")})));

    auto velta = MakeAsn1Struct<PrivateKeyObjectVELTA_t>(asn_DEF_PrivateKeyObjectVELTA);
    fill(*velta);
    EXPECT_EQ(
        ToHex(EncodeDer(asn_DEF_PrivateKeyObjectVELTA, velta.get(), kDirectoryRecordBufferSize)
                  .value()),
        ToHex(Seq({head, Hex("A1 0C 30 06 04 04 3F 00 50 15 02 02 04 00")})));

    // Encoded alone, the attributes give the same SEQUENCE that the standard record carries inside
    // A1.
    auto attributes = MakeAsn1Struct<PrivateRSAKeyAttributes_t>(asn_DEF_PrivateRSAKeyAttributes);
    SetAsn1Content(attributes->value.path, Hex("3F 00 50 15"));
    SetAsn1Content(attributes->modulusLength, Hex("04 00"));
    EXPECT_EQ(EncodeDer(asn_DEF_PrivateRSAKeyAttributes, attributes.get(), 128).value(),
              kRsaAttributes);
}

// Both layouts put a 30 first inside A1, so a mismatch shows only one level deeper. Read as VELTA,
// the standard record's 30 0C passes for the path, but 30 06 follows where the path needs an OCTET
// STRING. Read as standard, the VELTA record's 30 06 passes for the attributes, but 04 follows
// where the path's SEQUENCE belongs.
TEST(Pkcs15Records, EachKeyLayoutDecodesOnlyAsItsOwnType) {
    const struct {
        const char* what;
        asn_TYPE_descriptor_t* type;
        bool standardRecord;
        Asn1DecodeCode code;
    } cases[] = {
        {"private, standard record", &asn_DEF_PrivateKeyObject, true, Asn1DecodeCode::Complete},
        {"private, VELTA record", &asn_DEF_PrivateKeyObject, false, Asn1DecodeCode::Invalid},
        {"private VELTA, VELTA record", &asn_DEF_PrivateKeyObjectVELTA, false,
         Asn1DecodeCode::Complete},
        {"private VELTA, standard record", &asn_DEF_PrivateKeyObjectVELTA, true,
         Asn1DecodeCode::Invalid},
        {"public, standard record", &asn_DEF_PublicKeyObject, true, Asn1DecodeCode::Complete},
        {"public, VELTA record", &asn_DEF_PublicKeyObject, false, Asn1DecodeCode::Invalid},
        {"public VELTA, VELTA record", &asn_DEF_PublicKeyObjectVELTA, false,
         Asn1DecodeCode::Complete},
        {"public VELTA, standard record", &asn_DEF_PublicKeyObjectVELTA, true,
         Asn1DecodeCode::Invalid},
    };
    // Private and public types get identical bytes; only the descriptor changes.
    for (const auto& c : cases)
        EXPECT_EQ(CodeOf(*c.type, KeyRecord(c.standardRecord)), c.code) << c.what;
}

TEST(Pkcs15Records, KeyRecordMembersReadBack) {
    const ByteVector subClass = Seq({Octets(Hex("01"))});
    // Built by hand because KeyRecord has no A0 member.
    const ByteVector record =
        Seq({kCommonObject, kCommonKey, Tlv(0xA0, subClass), Tlv(0xA1, kRsaAttributes)});
    const auto decoded = DecodeBer<PrivateKeyObject_t>(asn_DEF_PrivateKeyObject, record);
    ASSERT_TRUE(decoded.complete());
    const PrivateKeyObject_t& key = *decoded.value;
    // Optional members are pointers, so each is asserted non-null before it is read; ASSERT stops
    // the test where EXPECT would go on to dereference null.
    ASSERT_NE(key.commonObjectAttributes.label, nullptr);
    EXPECT_EQ(key.commonObjectAttributes.label->present, LabelVELTA_PR_tipoutf8string);
    EXPECT_EQ(Bytes(key.classAttributes.iD), Hex("45 01"));
    EXPECT_EQ(key.classAttributes.usage.bits_unused, 6);
    EXPECT_TRUE(key.classAttributes.native);
    EXPECT_EQ(key.classAttributes.accessFlags, nullptr);
    ASSERT_NE(key.subClassAttributes, nullptr);
    // Only the A0 wrapper is gone: what remains is 30 03 04 01 01.
    EXPECT_EQ(Bytes(*key.subClassAttributes), subClass) << "an ANY keeps its whole TLV";
    EXPECT_EQ(Bytes(key.typeAttributes.value.path), Hex("3F 00 50 15"));
    EXPECT_EQ(Bytes(key.typeAttributes.modulusLength), Hex("04 00"));
}

TEST(Pkcs15Records, KeyAttributesNeedNativeAndKeyReference) {
    const ByteVector id = Octets(Hex("45 01")), usage = Tlv(0x03, Hex("06 20 00"));
    // A native of FALSE still counts as present. The struct holds it by value and cannot show its
    // absence, so the decoder has to reject a record that lacks it.
    const ByteVector native = Hex("01 01 00"), reference = Int({0x05});
    // The optional members sit at fixed places: access flags before keyReference, the times after
    // it. The time inside A0 is just the two characters "20" and still decodes, so these codes say
    // nothing about whether a time is well formed.
    const struct {
        const char* what;
        ByteVector attributes;
        Asn1DecodeCode code;
    } cases[] = {
        {"all mandatory members", Seq({id, usage, native, reference}), Asn1DecodeCode::Complete},
        {"with the optional members",
         Seq({id, usage, native, Tlv(0x03, Hex("03 B8")), reference,
              Tlv(0x18, ByteVector{'2', '0', '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0',
                                   '0', 'Z'}),
              Tlv(0xA0, Tlv(0x18, Hex("32 30")))}),
         Asn1DecodeCode::Complete},
        {"without native", Seq({id, usage, reference}), Asn1DecodeCode::Invalid},
        {"without keyReference", Seq({id, usage, native}), Asn1DecodeCode::Invalid},
        {"members out of order", Seq({usage, id, native, reference}), Asn1DecodeCode::Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodeOf(asn_DEF_CommonKeyAttributes, c.attributes), c.code) << c.what;
}

TEST(Pkcs15Records, CertificateRecordsInBothLayouts) {
    const ByteVector serial = Int({0x01, 0x23});
    const ByteVector common = Seq({Octets(Hex("45 01"))});
    // Standard order is path, subject, issuer under A0, serial number, all inside a SEQUENCE of
    // their own.
    const auto standard = [&](std::initializer_list<ByteVector> attributes) {
        return Seq({kCommonObject, common, Tlv(0xA1, Tlv(0x30, Cat(attributes)))});
    };
    // VELTA members lie directly in A1, with the issuer under A0 ahead of the subject under A1.
    const auto velta = [&](std::initializer_list<ByteVector> attributes) {
        return Seq({kCommonObject, common, Tlv(0xA1, Cat(attributes))});
    };
    // The untagged standard subject takes an element of any tag, so a UTF8String passes. With the
    // issuer left out, the serial number's 02 stands where A0 is required. The swapped layouts
    // fail as with keys: the first 30 is accepted, and the tag inside it does not fit.
    const struct {
        const char* what;
        asn_TYPE_descriptor_t* type;
        ByteVector record;
        Asn1DecodeCode code;
    } cases[] = {
        {"standard", &asn_DEF_CertificateObject, standard({kPath, kName, Tlv(0xA0, kName), serial}),
         Asn1DecodeCode::Complete},
        {"standard, subject of another tag", &asn_DEF_CertificateObject,
         standard({kPath, Utf8("CN=A"), Tlv(0xA0, kName), serial}), Asn1DecodeCode::Complete},
        {"standard without issuer", &asn_DEF_CertificateObject, standard({kPath, kName, serial}),
         Asn1DecodeCode::Invalid},
        {"standard without serial number", &asn_DEF_CertificateObject,
         standard({kPath, kName, Tlv(0xA0, kName)}), Asn1DecodeCode::Invalid},
        {"VELTA", &asn_DEF_CertificateObjectVELTA,
         velta({kPath, Tlv(0xA0, kName), Tlv(0xA1, kName), serial}), Asn1DecodeCode::Complete},
        {"VELTA record as standard", &asn_DEF_CertificateObject,
         velta({kPath, Tlv(0xA0, kName), Tlv(0xA1, kName), serial}), Asn1DecodeCode::Invalid},
        {"standard record as VELTA", &asn_DEF_CertificateObjectVELTA,
         standard({kPath, kName, Tlv(0xA0, kName), serial}), Asn1DecodeCode::Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeOf(*c.type, c.record), c.code) << c.what;

    // The issuer is a plain UTF8String, so it cannot be mistaken for the subject if the two were
    // swapped.
    const auto decoded = DecodeBer<CertificateObjectVELTA_t>(
        asn_DEF_CertificateObjectVELTA,
        velta({kPath, Tlv(0xA0, Utf8("issuer")), Tlv(0xA1, kName), serial}));
    ASSERT_TRUE(decoded.complete());
    EXPECT_EQ(Bytes(decoded.value->typeAttributes.issuer), Utf8("issuer"));
    EXPECT_EQ(Bytes(decoded.value->typeAttributes.subject), kName);
    // An INTEGER yields its content alone, while issuer and subject above keep their identifier
    // and length.
    EXPECT_EQ(Bytes(decoded.value->typeAttributes.serialNumber), Hex("01 23"));
}

TEST(Pkcs15Records, DataObjectTakesEitherStringTypeAsApplicationName) {
    const ByteVector record =
        Seq({Seq({T61("Etiqueta")}), Seq({T61("App"), Tlv(0x06, Hex("2A 03"))}),
             Tlv(0xA1, Hex("30 0D 04 04 3F 00 50 15 02 01 00 80 02 00 80"))});
    const auto decoded = DecodeBer<DataObject_t>(asn_DEF_DataObject, record);
    ASSERT_TRUE(decoded.complete());
    const DataObject_t& data = *decoded.value;
    ASSERT_NE(data.classAttributes.applicationName, nullptr);
    // The identifier 14 selects the T61 alternative; the application name shares its CHOICE type
    // with the label.
    EXPECT_EQ(data.classAttributes.applicationName->present, LabelVELTA_PR_tipot61string);
    EXPECT_EQ(Bytes(data.classAttributes.applicationName->choice.tipot61string),
              (ByteVector{'A', 'p', 'p'}));
    ASSERT_NE(data.typeAttributes.length, nullptr);
    // Read from 80 02 00 80 at the end of the path: the content comes back as stored, with its
    // leading 00.
    EXPECT_EQ(Bytes(*data.typeAttributes.length), Hex("00 80"));
}

TEST(Pkcs15Records, UnusedSpaceTakesAnyFollowingTlvAsAuthId) {
    const ByteVector path = Hex("30 0D 04 04 3F 00 50 15 02 01 00 80 02 00 80");
    const auto pathOnly = DecodeBer<PKCS15UnusedSpace_t>(asn_DEF_PKCS15UnusedSpace, Seq({path}));
    ASSERT_TRUE(pathOnly.complete());
    EXPECT_EQ(pathOnly.value->authID, nullptr);

    // The three elements differ in class and form: a universal string, a constructed context tag
    // and an INTEGER.
    for (const ByteVector& extra : {Octets(Hex("01")), Tlv(0xA5, Int({7})), Int({1})}) {
        const auto withAuth =
            DecodeBer<PKCS15UnusedSpace_t>(asn_DEF_PKCS15UnusedSpace, Seq({path, extra}));
        ASSERT_TRUE(withAuth.complete()) << ToHex(extra);
        ASSERT_NE(withAuth.value->authID, nullptr);
        // The whole element is compared, since its identifier is the only sign of which kind was
        // stored.
        EXPECT_EQ(Bytes(*withAuth.value->authID), extra);
    }
}

TEST(Pkcs15Records, TokenInfoLayoutsByIdentifierOctets) {
    const ByteVector version = Int({0}), serial = Octets(Hex("00 12 AB 7F"));
    const ByteVector flags = Tlv(0x03, Hex("02 40"));
    // The names list the identifier octets in order. A UTF8String label fits neither type:
    // TokenInfo wants 80 there, and TokenInfoT61 already fails at the manufacturer's 0C. That same
    // 0C fails TokenInfoT61 in the last case, so there only TokenInfo tests the extra member.
    const struct {
        const char* what;
        ByteVector record;
        Asn1DecodeCode asTokenInfo;
        Asn1DecodeCode asT61;
    } cases[] = {
        {"02 04 0C 80 03", Seq({version, serial, Utf8("VORK"), Tlv(0x80, Hex("41")), flags}),
         Asn1DecodeCode::Complete, Asn1DecodeCode::Invalid},
        {"02 04 14 14 03", Seq({version, serial, T61("VORK"), T61("A"), flags}),
         Asn1DecodeCode::Invalid, Asn1DecodeCode::Complete},
        {"label tagged 0C", Seq({version, serial, Utf8("VORK"), Utf8("A"), flags}),
         Asn1DecodeCode::Invalid, Asn1DecodeCode::Invalid},
        {"a member after tokenflags",
         Seq({version, serial, Utf8("VORK"), Tlv(0x80, Hex("41")), flags, Tlv(0xA2, Int({1}))}),
         Asn1DecodeCode::Invalid, Asn1DecodeCode::Invalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeOf(asn_DEF_TokenInfo, c.record), c.asTokenInfo) << c.what;
        EXPECT_EQ(CodeOf(asn_DEF_TokenInfoT61, c.record), c.asT61) << c.what;
    }
}

TEST(Pkcs15Records, T61StringsKeepTheirBytes) {
    // The final E9 is not valid UTF-8 by itself, so a conversion on the way would show.
    const ByteVector label = Hex("45 74 69 71 75 65 74 61 E9");
    const auto decoded = DecodeBer<TokenInfoT61_t>(
        asn_DEF_TokenInfoT61, Seq({Int({0}), Octets(Hex("00 12 AB 7F")), Tlv(0x14, Hex("C8")),
                                   Tlv(0x14, label), Tlv(0x03, Hex("00 60"))}));
    ASSERT_TRUE(decoded.complete());
    EXPECT_EQ(Bytes(decoded.value->label), label);
    EXPECT_EQ(Bytes(decoded.value->manufacturerID), Hex("C8"));
    // The 00 ahead of the 60 was the unused-bits count, not data.
    EXPECT_EQ(Bytes(decoded.value->tokenflags), Hex("60"));
}

TEST(Pkcs15Records, RecordsLongerThanTheirBufferCannotBeWritten) {
    // The 1100-byte string makes the whole record 1182 bytes, too long for the directory buffer
    // but well within 4096.
    const ByteVector longName =
        Seq({Tlv(0x31, Seq({Tlv(0x06, Hex("55 04 03")), Tlv(0x13, ByteVector(1100, 'A'))}))});
    const ByteVector record = Seq({kCommonObject, Seq({Octets(Hex("45 01"))}),
                                   Tlv(0xA1, Seq({kPath, longName, Tlv(0xA0, kName), Int({1})}))});
    auto decoded = DecodeBer<CertificateObject_t>(asn_DEF_CertificateObject, record);
    ASSERT_TRUE(decoded.complete());
    EXPECT_FALSE(
        EncodeDer(asn_DEF_CertificateObject, decoded.value.get(), kDirectoryRecordBufferSize));
    // The same struct encodes back to its input given room, so the failure above comes from the
    // size alone.
    EXPECT_EQ(EncodeDer(asn_DEF_CertificateObject, decoded.value.get(), 4096).value(), record);

    auto space = MakeAsn1Struct<PKCS15UnusedSpace_t>(asn_DEF_PKCS15UnusedSpace);
    // 123 path bytes encode to 125, then 127 with the path's SEQUENCE, then 129 with the outer
    // one: one byte more than the record buffer takes. The call with 1024 shows that the struct
    // itself encodes.
    SetAsn1Content(space->path.path, ByteVector(123, 0x5C));
    EXPECT_TRUE(EncodeDer(asn_DEF_PKCS15UnusedSpace, space.get(), 1024));
    EXPECT_FALSE(EncodeDer(asn_DEF_PKCS15UnusedSpace, space.get(), kUnusedSpaceRecordBufferSize));
    // One byte less gives exactly 128, which still fits.
    SetAsn1Content(space->path.path, ByteVector(122, 0x5C));
    EXPECT_EQ(
        EncodeDer(asn_DEF_PKCS15UnusedSpace, space.get(), kUnusedSpaceRecordBufferSize)->size(),
        128U);
}

TEST(Pkcs15Records, TruncatedVeltaKeyRecordKeepsWhatWasRead) {
    const ByteVector record = KeyRecord(false);
    // The record ends in 02 02 04 00, so cutting 3 of its 49 bytes leaves the modulus length with
    // only its tag, while the outer lengths still promise the rest. Running out of input gives
    // Truncated, not Invalid.
    const auto decoded = DecodeBer<PrivateKeyObjectVELTA_t>(asn_DEF_PrivateKeyObjectVELTA,
                                                            SubBytes(record, 0, record.size() - 3));
    ASSERT_EQ(decoded.code, Asn1DecodeCode::Truncated);
    // The value exists despite the incomplete code, and the members before the cut are filled in.
    EXPECT_EQ(Bytes(decoded.value->classAttributes.iD), Hex("45 01"));
    EXPECT_EQ(Bytes(decoded.value->typeAttributes.value.path), Hex("3F 00 50 15"));
}

}  // namespace
