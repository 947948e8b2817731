/*
 * Checks the PKCS #11 object classes with no card involved: which attributes each class starts
 * with, which types it accepts, how values are stored, read back and matched, and how handles are
 * numbered. ClassCases is the table behind the class and handle tests, with a factory and the
 * expected type sets for each class. Templates are built with the Attr helpers, which point at the
 * caller's bytes. The last part builds DER subjects from the inside out, through Tlv, Rdn and
 * Subject, and damages them in single ways to show when a certificate's label is taken from them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel/Pkcs11Exception.h"
#include "support/ThrownCode.h"
#include "token/PKCS11Object.h"

namespace {

// The attribute numbers are written out here rather than taken from the header, so that a
// mistyped name in the code cannot hide behind the same name in the test.
using TypeSet = std::set<CK_ATTRIBUTE_TYPE>;

// The bytes have the platform's own order and width: with an eight-byte little-endian CK_ULONG, 1
// becomes 01 followed by seven zeros.
ByteVector ULongBytes(CK_ULONG v) {
    ByteVector out(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
    return out;
}

const ByteVector kEmpty;
const ByteVector kFalse{0};
const ByteVector kTrue{1};

struct ClassCase {
    const char* name;
    // This is a factory and not an object, because the handle test needs new objects on each call
    // and building the table must not use up handles.
    std::function<std::unique_ptr<CPKCS11Object>()> make;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, ByteVector>> defaults;
    // In each row the types in defaults, modifiable and sensitive are valid ones too, so
    // AllTypesOfInterest need collect no more than defaults and valid.
    TypeSet valid;
    TypeSet modifiable;
    TypeSet sensitive;
};

std::vector<ClassCase> ClassCases() {
    return {
        {"certificate",
         [] { return std::make_unique<CPKCS11CertificateObject>(); },
         {{0x0, ULongBytes(1)}, {0x1, kTrue}, {0x2, kFalse}, {0x170, kTrue}, {0x3, kEmpty}},
         {0x0, 0x1, 0x2, 0x3, 0x11, 0x80, 0x81, 0x82, 0x101, 0x102, 0x170},
         {0x3, 0x81, 0x82, 0x102},
         {}},
        {"public key",
         [] { return std::make_unique<CPKCS11PublicKeyObject>(); },
         {{0x0, ULongBytes(2)},
          {0x1, kTrue},
          {0x2, kFalse},
          {0x170, kTrue},
          {0x3, kEmpty},
          {0x101, kEmpty},
          {0x110, kEmpty},
          {0x111, kEmpty},
          {0x104, kFalse},
          {0x106, kFalse},
          {0x10A, kFalse},
          {0x10B, kFalse},
          {0x10C, kFalse},
          {0x163, kFalse}},
         {0x0, 0x1, 0x2, 0x3, 0x100, 0x101, 0x102, 0x104, 0x106, 0x10A, 0x10B, 0x10C, 0x110, 0x111,
          0x120, 0x121, 0x122, 0x163, 0x170},
         {0x3, 0x101, 0x102, 0x104, 0x10A, 0x10B, 0x10C, 0x110, 0x111},
         {}},
        {"private key",
         [] { return std::make_unique<CPKCS11PrivateKeyObject>(); },
         {{0x0, ULongBytes(3)},
          {0x1, kTrue},
          {0x2, kFalse},
          {0x170, kTrue},
          {0x3, kEmpty},
          {0x101, kEmpty},
          {0x110, kEmpty},
          {0x111, kEmpty},
          {0x103, kTrue},
          {0x165, kTrue},
          {0x164, kTrue},
          {0x105, kFalse},
          {0x107, kFalse},
          {0x108, kFalse},
          {0x109, kFalse},
          {0x10C, kFalse},
          {0x162, kFalse},
          {0x163, kFalse}},
         {0x0,   0x1,   0x2,   0x3,   0x100, 0x101, 0x102, 0x103, 0x105, 0x107,
          0x108, 0x109, 0x10C, 0x110, 0x111, 0x120, 0x122, 0x123, 0x124, 0x125,
          0x126, 0x127, 0x128, 0x162, 0x163, 0x164, 0x165, 0x170},
         {0x3, 0x101, 0x102, 0x103, 0x105, 0x107, 0x108, 0x109, 0x10C, 0x110, 0x111, 0x162},
         {0x123, 0x124, 0x125, 0x126, 0x127, 0x128}},
        {"data",
         [] { return std::make_unique<CPKCS11DataObject>(); },
         {{0x0, ULongBytes(0)},
          {0x1, kTrue},
          {0x2, kFalse},
          {0x170, kTrue},
          {0x3, kEmpty},
          {0x10, kEmpty}},
         {0x0, 0x1, 0x2, 0x3, 0x10, 0x11, 0x12, 0x170},
         {0x3, 0x10, 0x11},
         {}},
    };
}

// Every type any table names, some neighbours, and types no class knows.
TypeSet AllTypesOfInterest() {
    TypeSet all;
    for (const auto& c : ClassCases()) {
        for (const auto& [type, value] : c.defaults) all.insert(type);
        all.insert(c.valid.begin(), c.valid.end());
    }
    // Whole ranges are added so that types between the known ones are tried as well: a public key
    // accepts 0x104 but must refuse its neighbour 0x105.
    for (CK_ATTRIBUTE_TYPE t = 0; t <= 0x20; ++t) all.insert(t);
    for (CK_ATTRIBUTE_TYPE t = 0x80; t <= 0x90; ++t) all.insert(t);
    for (CK_ATTRIBUTE_TYPE t = 0x100; t <= 0x210; ++t) all.insert(t);
    all.insert(CKA_VENDOR_NON_REPUDIATION);
    all.insert(0x80000000UL);
    return all;
}

// CK_ATTRIBUTE has a plain void pointer, hence the const_cast. No bytes are copied, so the value
// must outlive the attribute; a temporary passed within a call lasts just to the end of that full
// expression.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const ByteVector& value) {
    return Attr(type, value.data(), value.size());
}

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    return Attr(type, value.data(), value.size());
}

TEST(ObjectClasses, StartWithTheirAttributesAndAcceptOnlyTheirTypes) {
    const TypeSet universe = AllTypesOfInterest();
    for (const auto& c : ClassCases()) {
        SCOPED_TRACE(c.name);
        const auto object = c.make();
        std::map<CK_ATTRIBUTE_TYPE, ByteVector> expected(c.defaults.begin(), c.defaults.end());
        for (const CK_ATTRIBUTE_TYPE type : universe) {
            SCOPED_TRACE("type 0x" + std::to_string(type));
            const ByteVector* stored = object->FindAttribute(type);
            const auto want = expected.find(type);
            if (want == expected.end()) {
                EXPECT_EQ(stored, nullptr);
            } else {
                ASSERT_NE(stored, nullptr);
                EXPECT_EQ(*stored, want->second);
            }
            const CK_ATTRIBUTE one = Attr(type, nullptr, 0);
            EXPECT_EQ(object->IsValidTemplate(&one, 1), c.valid.count(type) == 1);
            EXPECT_EQ(object->IsModifiableTemplate(&one, 1), c.modifiable.count(type) == 1);
            EXPECT_EQ(object->IsSensitiveAttribute(type), c.sensitive.count(type) == 1);
        }

        // Whole templates: all accepted types together pass, one stranger among them fails.
        std::vector<CK_ATTRIBUTE> valid;
        for (const CK_ATTRIBUTE_TYPE type : c.valid) valid.push_back(Attr(type, nullptr, 0));
        EXPECT_TRUE(object->IsValidTemplate(valid.data(), valid.size()));
        // One type that no class accepts, put last, must spoil a template whose other entries are
        // all fine, so the check has to go through to the end.
        valid.push_back(Attr(CKA_VENDOR_NON_REPUDIATION, nullptr, 0));
        EXPECT_FALSE(object->IsValidTemplate(valid.data(), valid.size()));
        EXPECT_TRUE(object->IsValidTemplate(nullptr, 0));
        EXPECT_TRUE(object->IsModifiableTemplate(nullptr, 0));
        // Null with a count of 0 is an empty template and passes. Null with a count of 3 announces
        // attributes that cannot be read, and is refused.
        EXPECT_FALSE(object->IsValidTemplate(nullptr, 3));
        EXPECT_FALSE(object->IsModifiableTemplate(nullptr, 3));
    }
}

TEST(ObjectClasses, KeyFieldsStartAtZeroAndKeyTypeIsAbsent) {
    CPKCS11PublicKeyObject pub;
    CPKCS11PrivateKeyObject priv;
    EXPECT_EQ(pub.keyReference, 0);
    EXPECT_EQ(pub.modulusLength, 0);
    EXPECT_EQ(priv.keyReference, 0);
    EXPECT_TRUE(priv.path.empty());
    EXPECT_EQ(priv.pathIndex, 0);
    EXPECT_EQ(priv.pathLength, 0);
    // An absent key type must throw and not read as 0, because 0 is a real key type in PKCS #11,
    // CKK_RSA.
    EXPECT_EQ(ThrownCode([&] { pub.GetULongAttribute(CKA_KEY_TYPE); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_TRUE(priv.GetBoolAttribute(CKA_SENSITIVE));
    EXPECT_FALSE(priv.GetBoolAttribute(CKA_SIGN));
    EXPECT_EQ(priv.GetULongAttribute(CKA_CLASS), CKO_PRIVATE_KEY);
}

TEST(ObjectHandles, FirstObjectOfTheProcessGetsTheFirstHandle) {
    // The threadsafe style runs the statement in a freshly started copy of this program, where
    // no object has been built yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports by its exit code: 0 when two objects of different classes get 0x200000 and
    // 0x200001, otherwise 1. std::exit ends just the child. In the parent process earlier tests
    // may already have used up the first numbers.
    EXPECT_EXIT(
        {
            CPKCS11DataObject first;
            CPKCS11PrivateKeyObject second;
            std::exit(first.handle == 0x200000 && second.handle == 0x200001 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ObjectHandles, CountUpAcrossClassesAndAreNeverReused) {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (int round = 0; round < 2; ++round) {
        // Each object is destroyed at the end of its own statement, so numbers would repeat here
        // if freed handles were taken up again. The steps of exactly one also require that nothing
        // else builds an object during this test.
        for (const auto& c : ClassCases()) handles.push_back(c.make()->handle);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_GE(handles[i], 0x200000UL);
        if (i > 0) {
            EXPECT_EQ(handles[i], handles[i - 1] + 1);
        }
    }
}

TEST(ApplyAttribute, StoresEachTypeByItsStorageClass) {
    const unsigned char token4[] = {0x02, 0x00, 0x00, 0x00};
    CPKCS11DataObject object;
    // A boolean keeps the first of the bytes given, here 02, without turning it into 01. It reads
    // as true because it is not zero, yet a search for 01 misses it, since matching compares
    // bytes.
    object.ApplyAttribute(Attr(CKA_TOKEN, token4, 4));
    EXPECT_EQ(*object.FindAttribute(CKA_TOKEN), ByteVector{0x02});
    EXPECT_TRUE(object.GetBoolAttribute(CKA_TOKEN));
    const ByteVector one{1};
    const CK_ATTRIBUTE search = Attr(CKA_TOKEN, one);
    EXPECT_FALSE(object.MatchTemplate(&search, 1));

    object.ApplyAttribute(Attr(CKA_LABEL, "abc", 0));
    EXPECT_EQ(*object.FindAttribute(CKA_LABEL), kEmpty);
    const ByteVector big(300, 0xA5);
    object.ApplyAttribute(Attr(CKA_VALUE, big));
    EXPECT_EQ(*object.FindAttribute(CKA_VALUE), big);
    // The shorter value replaces the 300 bytes entirely. Null with length 0 is accepted after that
    // and leaves the attribute present but empty.
    object.ApplyAttribute(Attr(CKA_VALUE, ByteVector{1, 2}));
    EXPECT_EQ(*object.FindAttribute(CKA_VALUE), (ByteVector{1, 2}));
    object.ApplyAttribute(Attr(CKA_VALUE, nullptr, 0));
    EXPECT_EQ(*object.FindAttribute(CKA_VALUE), kEmpty);
}

TEST(ApplyAttribute, RefusesUnknownTypesAndUnreadableValues) {
    const unsigned char byte = 1;
    // The first three rows fail on the type, although their byte is readable. The others have an
    // accepted type and a bad value: null with a length, a boolean of no bytes, or
    // CK_UNAVAILABLE_INFORMATION as the length, which has to be refused before that many bytes are
    // copied.
    struct Case {
        CK_ATTRIBUTE attribute;
        CK_RV rv;
    } const cases[] = {
        {Attr(CKA_VENDOR_NON_REPUDIATION, &byte, 1), CKR_ATTRIBUTE_TYPE_INVALID},
        {Attr(CKA_CERTIFICATE_CATEGORY, &byte, 1), CKR_ATTRIBUTE_TYPE_INVALID},
        {Attr(0x80000000UL, &byte, 1), CKR_ATTRIBUTE_TYPE_INVALID},
        {Attr(CKA_TOKEN, nullptr, 1), CKR_ATTRIBUTE_VALUE_INVALID},
        {Attr(CKA_SIGN, &byte, 0), CKR_ATTRIBUTE_VALUE_INVALID},
        {Attr(CKA_LABEL, nullptr, 12), CKR_ATTRIBUTE_VALUE_INVALID},
        {Attr(CKA_VALUE, &byte, CK_UNAVAILABLE_INFORMATION), CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const auto& c : cases) {
        CPKCS11DataObject object;
        EXPECT_EQ(ThrownCode([&] { object.ApplyAttribute(c.attribute); }), c.rv)
            << "type 0x" << std::hex << c.attribute.type;
        // A refused value leaves the object as built. A data object starts with CKA_TOKEN and
        // CKA_LABEL, and the other types tried must still be absent.
        EXPECT_EQ(object.FindAttribute(c.attribute.type) != nullptr,
                  c.attribute.type == CKA_TOKEN || c.attribute.type == CKA_LABEL);
    }
}

TEST(ApplyTemplate, KeepsWhatWasStoredBeforeAFailureAndTheLastOfRepeatedTypes) {
    const unsigned char f = 0;
    const std::string first = "first";
    const std::string second = "second";
    CK_ATTRIBUTE tmpl[] = {Attr(CKA_LABEL, first), Attr(CKA_PRIVATE, &f, 1),
                           Attr(CKA_LABEL, second), Attr(CKA_VENDOR_NON_REPUDIATION, &f, 1),
                           Attr(CKA_ID, "x", 1)};
    CPKCS11CertificateObject object;
    object.SetBoolAttribute(CKA_PRIVATE, true);
    // Entries are applied one by one and nothing is undone. The third entry overwrites the first
    // label, the fourth throws, and CKA_ID in the fifth is not reached. CKA_PRIVATE was set to
    // true beforehand so that the false from the second entry shows.
    EXPECT_EQ(ThrownCode([&] { object.ApplyTemplate(tmpl, 5); }), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(*object.FindAttribute(CKA_LABEL), (ByteVector{'s', 'e', 'c', 'o', 'n', 'd'}));
    EXPECT_FALSE(object.GetBoolAttribute(CKA_PRIVATE));
    EXPECT_EQ(object.FindAttribute(CKA_ID), nullptr);

    EXPECT_EQ(ThrownCode([&] { object.ApplyTemplate(nullptr, 0); }), CKR_OK);
    EXPECT_EQ(ThrownCode([&] { object.ApplyTemplate(nullptr, 2); }), CKR_ARGUMENTS_BAD);
}

TEST(TypedReads, RefuseAbsentValuesAndValuesOfTheWrongSize) {
    CPKCS11DataObject object;
    // Four bytes are the wrong size where CK_ULONG has eight, as on 64-bit Linux. With a four-byte
    // CK_ULONG this value would have the right size.
    object.SetAttribute(CKA_VALUE_LEN, "\x01\x00\x00\x00", 4);
    object.SetAttribute(CKA_EXTRACTABLE, "\x01\x01", 2);
    object.SetAttribute(CKA_SENSITIVE, "\x00", 1);
    object.SetULongAttribute(CKA_KEY_TYPE, 0x12345678UL);
    EXPECT_EQ(object.GetULongAttribute(CKA_KEY_TYPE), 0x12345678UL);
    EXPECT_EQ(object.FindAttribute(CKA_KEY_TYPE)->size(), sizeof(CK_ULONG));
    EXPECT_FALSE(object.GetBoolAttribute(CKA_SENSITIVE));
    // These are a value of the wrong size, an absent one and an empty one. The caller gets the
    // same code for all three and cannot tell them apart by it.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_VALUE_LEN, CKA_MODULUS_BITS, CKA_LABEL}) {
        EXPECT_EQ(ThrownCode([&] { object.GetULongAttribute(type); }), CKR_ATTRIBUTE_TYPE_INVALID);
    }
    // A boolean read wants exactly one byte: two bytes, an absent value and a whole CK_ULONG are
    // refused alike. SetAttribute stored the two bytes as given, without the cut that
    // ApplyAttribute makes for CKA_TOKEN.
    for (const CK_ATTRIBUTE_TYPE type : {CKA_EXTRACTABLE, CKA_SIGN, CKA_CLASS}) {
        EXPECT_EQ(ThrownCode([&] { object.GetBoolAttribute(type); }), CKR_ATTRIBUTE_TYPE_INVALID);
    }
}

TEST(MatchTemplate, ComparesExactLengthsAndBytes) {
    CPKCS11CertificateObject object;
    object.SetAttribute(CKA_ID, "\x01\x02\x03", 3);
    const unsigned char id[] = {1, 2, 3, 4};
    const unsigned char other[] = {1, 2, 9};
    const unsigned char trueByte = 1;
    const CK_BBOOL* none = nullptr;
    const ByteVector ulongOne = ULongBytes(1);
    const ByteVector certificateClass = ULongBytes(CKO_CERTIFICATE);
    // Lengths must be equal before bytes are compared, or the huge length would send the
    // comparison far past id. The null row has the stored length of 3, so the pointer needs a
    // check of its own. CKA_TOKEN holds one byte, so a true given as a CK_ULONG does not match.
    struct Case {
        const char* what;
        std::vector<CK_ATTRIBUTE> tmpl;
        bool matches;
    } const cases[] = {
        {"empty template", {}, true},
        {"same bytes", {Attr(CKA_ID, id, 3)}, true},
        {"prefix", {Attr(CKA_ID, id, 2)}, false},
        {"longer", {Attr(CKA_ID, id, 4)}, false},
        {"other bytes", {Attr(CKA_ID, other, 3)}, false},
        {"huge length", {Attr(CKA_ID, id, CK_UNAVAILABLE_INFORMATION)}, false},
        {"null value with a length", {Attr(CKA_ID, none, 3)}, false},
        {"empty label by null", {Attr(CKA_LABEL, none, 0)}, true},
        {"bool as one byte", {Attr(CKA_TOKEN, &trueByte, 1)}, true},
        {"bool as a ulong", {Attr(CKA_TOKEN, ulongOne)}, false},
        {"class as a ulong", {Attr(CKA_CLASS, certificateClass)}, true},
        {"absent type", {Attr(CKA_VALUE, id, 3)}, false},
        {"all must match", {Attr(CKA_ID, id, 3), Attr(CKA_TOKEN, ulongOne)}, false},
        {"repeated type", {Attr(CKA_ID, id, 3), Attr(CKA_ID, id, 3)}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(object.MatchTemplate(c.tmpl.data(), c.tmpl.size()), c.matches) << c.what;
    }
    EXPECT_FALSE(object.MatchTemplate(nullptr, 1));
}

TEST(SetPath, KeepsShortPathsAndConvertsHexText) {
    const unsigned char binary[] = {0x60, 0x81, 0x00, 0x01};
    const std::string text = "\\6081\\0001";
    CPKCS11CertificateObject object;
    object.SetPath(4, binary, 3, 120);
    EXPECT_EQ(object.path, (ByteVector{0x60, 0x81, 0x00, 0x01}));
    EXPECT_EQ(object.pathIndex, 3);
    EXPECT_EQ(object.pathLength, 120);

    // The ten characters give the same four bytes as the binary path above: the backslashes go and
    // each pair of hex digits becomes one byte.
    object.SetPath(text.size(), reinterpret_cast<const unsigned char*>(text.data()), 0, 7);
    EXPECT_EQ(object.path, (ByteVector{0x60, 0x81, 0x00, 0x01}));
    EXPECT_EQ(object.pathLength, 7);

    const std::string longer = "\\3F00\\5015\\4401";
    object.SetPathFromVector(ByteVector(longer.begin(), longer.end()), 1, 2);
    EXPECT_EQ(object.path, (ByteVector{0x3F, 0x00, 0x50, 0x15, 0x44, 0x01}));
    object.SetPathFromVector(ByteVector{0x3F, 0x00}, 0, 0);
    EXPECT_EQ(object.path, (ByteVector{0x3F, 0x00}));
    // Null with a length of 6 clears the path of the call before and does not throw.
    object.SetPath(6, nullptr, 0, 0);
    EXPECT_TRUE(object.path.empty());
}

TEST(LabelHasThreeDashes, CountsDashesOfTheFirstLabel) {
    const std::string three = "a-b-c-d";
    const std::string two = "a-b-c";
    const std::string five = "-----";
    // Three dashes or more are enough, as "-----" shows. Cut to four bytes, three is "a-b-" with
    // two dashes, so counting must stop at the given length and not at the terminator. The first
    // CKA_LABEL decides even when a later one has more dashes.
    struct Case {
        const char* what;
        std::vector<CK_ATTRIBUTE> tmpl;
        bool expected;
    } const cases[] = {
        {"no attributes", {}, false},
        {"no label", {Attr(CKA_ID, three)}, false},
        {"three dashes", {Attr(CKA_ID, two), Attr(CKA_LABEL, three)}, true},
        {"only dashes", {Attr(CKA_LABEL, five)}, true},
        {"two dashes", {Attr(CKA_LABEL, two)}, false},
        {"dashes past the length", {Attr(CKA_LABEL, three.data(), 4)}, false},
        {"first label decides", {Attr(CKA_LABEL, two), Attr(CKA_LABEL, five)}, false},
        {"null label", {Attr(CKA_LABEL, nullptr, 9)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LabelHasThreeDashes(c.tmpl.size(), c.tmpl.data()), c.expected) << c.what;
    }
    EXPECT_FALSE(LabelHasThreeDashes(4, nullptr));
}

// DER helpers for building subjects.
ByteVector Tlv(unsigned char tag, const ByteVector& content) {
    ByteVector out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

ByteVector Text(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// The OID bytes 55 04 stand for 2.5.4, the X.500 attribute types, where 3 is the common name. Tag
// 0x13 is a PrintableString and 0x0C a UTF8String. Rdn(3, 0x13, "ABCDEFGH") gives 31 11 30 0F 06
// 03 55 04 03 13 08 and then the eight letters.
ByteVector Rdn(unsigned char oidLast, unsigned char stringTag, const std::string& value,
               unsigned char setTag = 0x31) {
    const ByteVector oid{0x55, 0x04, oidLast};
    return Tlv(setTag, Tlv(0x30, ConcatBytes(Tlv(0x06, oid), Tlv(stringTag, Text(value)))));
}

ByteVector Subject(const std::vector<ByteVector>& rdns) {
    ByteVector content;
    for (const auto& rdn : rdns) AppendBytes(rdn, content);
    return Tlv(0x30, content);
}

// There are exactly four, so that the next one pushed is the fifth, where the label comes from.
// The second is a UTF8String, which is accepted in that place.
std::vector<ByteVector> FourRdns() {
    return {Rdn(6, 0x13, "ES"), Rdn(10, 0x0C, "Org"), Rdn(11, 0x13, "Unit"),
            Rdn(5, 0x13, "12345678Z")};
}

TEST(SetLabelFromSubject, TakesTheFifthRdnsPrintableString) {
    std::vector<ByteVector> rdns = FourRdns();
    rdns.push_back(Rdn(3, 0x13, "ABCDEFGH"));
    rdns.push_back(Rdn(4, 0x13, "ignored"));
    CPKCS11CertificateObject object;
    object.SetAttribute(CKA_LABEL, "old", 3);
    const ByteVector subject = Subject(rdns);
    object.SetAttribute(CKA_SUBJECT, subject.data(), subject.size());
    EXPECT_TRUE(object.SetLabelFromSubject());
    EXPECT_EQ(*object.FindAttribute(CKA_LABEL), Text("ABCDEFGH"));

    // SEQUENCE instead of SET is taken as well, and a long value needs a long-form length.
    rdns = FourRdns();
    // The string's length becomes 81 C8, and the whole subject has 276 bytes of content, so its
    // own length takes the 82 form. Both long forms are read this way.
    rdns.push_back(Rdn(3, 0x13, std::string(200, 'L'), 0x30));
    const ByteVector longSubject = Subject(rdns);
    object.SetAttribute(CKA_SUBJECT, longSubject.data(), longSubject.size());
    EXPECT_TRUE(object.SetLabelFromSubject());
    EXPECT_EQ(*object.FindAttribute(CKA_LABEL), Text(std::string(200, 'L')));
}

TEST(SetLabelFromSubject, LeavesTheLabelForAnyOtherShape) {
    auto withFifth = [](const ByteVector& fifth) {
        std::vector<ByteVector> rdns = FourRdns();
        rdns.push_back(fifth);
        return Subject(rdns);
    };
    // The content has 81 bytes, so the outer length is the single byte 0x51 at index 1. The
    // changes to index 1 below rely on that.
    const ByteVector good = withFifth(Rdn(3, 0x13, "ABCDEFGH"));
    ByteVector trailing = good;
    trailing.push_back(0x00);
    ByteVector shortened = good;
    // One byte less in both the buffer and the outer length keeps those two in agreement, but the
    // fifth RDN still claims the byte that is gone.
    shortened.pop_back();
    shortened[1] = static_cast<unsigned char>(shortened[1] - 1);
    // The outer length claims the whole buffer, the string's length runs past it.
    ByteVector overlong = good;
    // The last eight bytes are the text, so the ninth from the end is its length byte, raised here
    // from 8 to 127.
    overlong[overlong.size() - 9] = 0x7F;
    ByteVector hugeLengthForm = good;
    hugeLengthForm[1] = 0x83;
    std::vector<ByteVector> thirdNotRdn = FourRdns();
    // Just the tag changes and the lengths stay right, so this fails only if the elements before
    // the fifth are checked as well.
    thirdNotRdn[2][0] = 0x04;
    thirdNotRdn.push_back(Rdn(3, 0x13, "ABCDEFGH"));

    struct Case {
        const char* what;
        ByteVector subject;
    } const cases[] = {
        {"four RDNs", Subject(FourRdns())},
        {"UTF8String value", withFifth(Rdn(3, 0x0C, "ABCDEFGH"))},
        {"fifth is no RDN", withFifth(Tlv(0x04, Text("ABCDEFGH")))},
        {"no OID", withFifth(Tlv(0x31, Tlv(0x30, Tlv(0x13, Text("ABCDEFGH")))))},
        {"empty attribute", withFifth(Tlv(0x31, Tlv(0x30, {})))},
        {"empty RDN", withFifth(Tlv(0x31, {}))},
        {"third element no RDN", Subject(thirdNotRdn)},
        {"trailing byte", trailing},
        {"outer length short", shortened},
        {"string past the end", overlong},
        {"length form 83", hugeLengthForm},
        {"not a SEQUENCE", ConcatBytes({0x31}, SubBytes(good, 1, good.size()))},
        {"empty", {}},
        {"one byte", {0x30}},
        {"empty SEQUENCE", {0x30, 0x00}},
    };
    for (const auto& c : cases) {
        CPKCS11CertificateObject object;
        object.SetAttribute(CKA_LABEL, "old", 3);
        object.SetAttribute(CKA_SUBJECT, c.subject.data(), c.subject.size());
        EXPECT_FALSE(object.SetLabelFromSubject()) << c.what;
        EXPECT_EQ(*object.FindAttribute(CKA_LABEL), Text("old")) << c.what;
    }
    // An object with no CKA_SUBJECT at all gives false and does not throw.
    CPKCS11DataObject noSubject;
    EXPECT_FALSE(noSubject.SetLabelFromSubject());
}

}  // namespace
