/*
 * Turns RSA key records into PKCS#11 key objects and back, for the private-key and the public-key
 * directory alike: both classes pass their kind and record types to shared templates. Decoding
 * tries the standard layout, then the VELTA one, and notes the outcome in the file's
 * standardTypes; reading the path may also change binaryPaths. Encoding follows these two members,
 * so the records read last decide how later ones are written. One table of bits drives the usage
 * and access flags in both directions. An encoded record is decoded again before it is handed out.
 */
#include "token/P15KeyFiles.h"

#include <array>
#include <memory>
#include <optional>

#include "PrivateKeyObject.h"
#include "PrivateKeyObjectVELTA.h"
#include "PublicKeyObject.h"
#include "PublicKeyObjectVELTA.h"
#include "channel/CardFiles.h"
#include "channel/Pkcs11Exception.h"
#include "token/P15RecordFields.h"
#include "token/PKCS11Object.h"

namespace {

// Selects the class that NewKey makes, the column of kKeyBits used for writing, and the steps that
// only one kind needs: the sensitivity rule for private keys, CKA_MODULUS_BITS for public ones.
enum class KeyKind { Private, Public };

// Which BIT STRING of CommonKeyAttributes a bit lives in.
enum class KeyBits { Usage, Access };

// What a key directory file writes into a bit.
enum class BitSource {
    // Clear whatever the attribute says. A private key read from a record with the encrypt bit set
    // has CKA_ENCRYPT true, yet encodes without that bit.
    Zero,
    Attribute,
    // The vendor attribute: an object without it writes 0.
    AttributeIfPresent,
    // Needs both attributes, so a record cannot say "always sensitive" of a key that is not
    // sensitive now.
    SensitiveAndAlwaysSensitive,
    // Needs CKA_EXTRACTABLE false as well, so this bit and the extractable bit are not written
    // together.
    NotExtractableAndNeverExtractable,
};

// One row ties one bit of the record to one attribute. `byte` counts content bytes after the
// unused-bits octet and must stay inside the vectors that FillKeyRecord allots: 0 or 1 for usage,
// 0 for access.
struct KeyBit {
    KeyBits member;
    size_t byte;
    unsigned char mask;
    CK_ATTRIBUTE_TYPE attribute;
    // The two columns matter for writing only; ReadKeyRecord ignores them.
    BitSource privateWrites;
    BitSource publicWrites;
};

// The PKCS#15 KeyUsageFlags and KeyAccessFlags bits (X.690 numbering: bit n is mask 0x80 >> n%8
// in content byte n/8). Both files read every row into its attribute; each writes only the bits
// that make sense for its kind of key.
constexpr std::array<KeyBit, 15> kKeyBits = {{
    {KeyBits::Usage, 0, 0x80, CKA_ENCRYPT, BitSource::Zero, BitSource::Attribute},
    {KeyBits::Usage, 0, 0x40, CKA_DECRYPT, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Usage, 0, 0x20, CKA_SIGN, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Usage, 0, 0x10, CKA_SIGN_RECOVER, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Usage, 0, 0x08, CKA_WRAP, BitSource::Zero, BitSource::Attribute},
    {KeyBits::Usage, 0, 0x04, CKA_UNWRAP, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Usage, 0, 0x02, CKA_VERIFY, BitSource::Zero, BitSource::Attribute},
    {KeyBits::Usage, 0, 0x01, CKA_VERIFY_RECOVER, BitSource::Zero, BitSource::Attribute},
    {KeyBits::Usage, 1, 0x80, CKA_DERIVE, BitSource::Attribute, BitSource::Attribute},
    {KeyBits::Usage, 1, 0x40, CKA_VENDOR_NON_REPUDIATION, BitSource::AttributeIfPresent,
     BitSource::AttributeIfPresent},
    {KeyBits::Access, 0, 0x80, CKA_SENSITIVE, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Access, 0, 0x40, CKA_EXTRACTABLE, BitSource::Attribute, BitSource::Zero},
    {KeyBits::Access, 0, 0x20, CKA_ALWAYS_SENSITIVE, BitSource::SensitiveAndAlwaysSensitive,
     BitSource::Zero},
    {KeyBits::Access, 0, 0x10, CKA_NEVER_EXTRACTABLE, BitSource::NotExtractableAndNeverExtractable,
     BitSource::Zero},
    {KeyBits::Access, 0, 0x08, CKA_LOCAL, BitSource::Attribute, BitSource::Attribute},
}};

// The same masks as in the CKA_SENSITIVE and CKA_EXTRACTABLE rows of kKeyBits; the two places must
// agree.
constexpr unsigned char kAccessSensitive = 0x80;
constexpr unsigned char kAccessExtractable = 0x40;
// Usage is written as two bytes with its ten bits, access as one byte with its five.
constexpr int kUsageUnusedBits = 6;
// Both counts follow from the table: 16 - 10 = 6 for usage and 8 - 5 = 3 here. A new row must
// lower the count of its string, or its bit would lie among those declared unused.
constexpr int kAccessUnusedBits = 3;

bool WrittenBit(const CPKCS11Object& key, const KeyBit& bit, BitSource source) {
    switch (source) {
        case BitSource::Zero:
            return false;
        case BitSource::Attribute:
            return key.GetBoolAttribute(bit.attribute);
        case BitSource::AttributeIfPresent: {
            // Looked up directly so that a missing attribute is simply 0. A value that is not
            // exactly one byte long also counts as 0.
            const ByteVector* value = key.FindAttribute(bit.attribute);
            return value != nullptr && value->size() == 1 && (*value)[0] != 0;
        }
        case BitSource::SensitiveAndAlwaysSensitive:
            return key.GetBoolAttribute(CKA_SENSITIVE) &&
                   key.GetBoolAttribute(CKA_ALWAYS_SENSITIVE);
        case BitSource::NotExtractableAndNeverExtractable:
            return !key.GetBoolAttribute(CKA_EXTRACTABLE) &&
                   key.GetBoolAttribute(CKA_NEVER_EXTRACTABLE);
    }
    return false;
}

// A private key counts as sensitive unless its access flags say plainly that it is not: the
// sensitive bit clear and the extractable bit set. A record without access flags reads as
// sensitive.
bool PrivateKeyIsSensitive(const KeyAccessFlags_t* access) {
    if (access == nullptr || access->buf == nullptr || access->size <= 0) return true;
    // Only 0x40 without 0x80 means not sensitive: flags of 0x40 give false, while 0xC0, 0x80 and
    // 0x00 give true.
    const unsigned char flags = access->buf[0];
    return (flags & kAccessSensitive) != 0 || (flags & kAccessExtractable) == 0;
}

// Standard and VELTA records have the same members; only the tagging of typeAttributes differs.
template <typename Record>
void ReadKeyRecord(const Record& record, KeyKind kind, CPKCS11KeyObject& key, int& binaryPaths) {
    // The returned string type is not needed: the descriptor that decoded the record has already
    // settled the layout.
    ReadCommonObjectAttributes(record.commonObjectAttributes, key);
    key.SetULongAttribute(CKA_KEY_TYPE, CKK_RSA);

    const CommonKeyAttributes_t& common = record.classAttributes;
    const ByteVector id = ContentBytes(common.iD);
    key.SetAttribute(CKA_ID, id.data(), id.size());
    // A bit the record does not hold reads as false, and accessFlags may be null, so all fifteen
    // attributes are set on the key for any record.
    for (const KeyBit& bit : kKeyBits) {
        const BIT_STRING_t* bits =
            bit.member == KeyBits::Usage ? &common.usage : common.accessFlags;
        key.SetBoolAttribute(bit.attribute, BitIsSet(bits, bit.byte, bit.mask));
    }
    if (kind == KeyKind::Private) {
        // Must follow the loop, which has just set CKA_SENSITIVE from the bare bit. Access flags
        // of 0x00 give false there and true here.
        key.SetBoolAttribute(CKA_SENSITIVE, PrivateKeyIsSensitive(common.accessFlags));
    }
    // Only the low byte is kept, as FillKeyRecord writes one byte: 0x0181 becomes 0x81.
    key.keyReference = static_cast<unsigned char>(IntegerValue(common.keyReference) & 0xFF);
    // An absent date leaves the attribute unset, and FillKeyRecord then leaves the member out
    // again.
    if (common.startDate != nullptr) {
        const ByteVector date = ContentBytes(*common.startDate);
        key.SetAttribute(CKA_START_DATE, date.data(), date.size());
    }
    if (common.endDate != nullptr) {
        const ByteVector date = ContentBytes(*common.endDate);
        key.SetAttribute(CKA_END_DATE, date.data(), date.size());
    }
    if (record.subClassAttributes != nullptr) {
        const ByteVector subject = ContentBytes(*record.subClassAttributes);
        key.SetAttribute(CKA_SUBJECT, subject.data(), subject.size());
    }

    // Passes the file's own binaryPaths by reference, so one hex path here changes the form in
    // which the file's later records are written.
    ReadValuePath(record.typeAttributes.value, key, binaryPaths);
    // Empty content reads as 0, which FillKeyRecord turns back into empty content.
    const uint32_t modulusBits = IntegerValue(record.typeAttributes.modulusLength);
    key.modulusLength = static_cast<int>(modulusBits);
    if (kind == KeyKind::Public) key.SetULongAttribute(CKA_MODULUS_BITS, modulusBits);
}

std::unique_ptr<CPKCS11KeyObject> NewKey(KeyKind kind) {
    if (kind == KeyKind::Private) return std::make_unique<CPKCS11PrivateKeyObject>();
    return std::make_unique<CPKCS11PublicKeyObject>();
}

// Both members have the same type, so the compiler cannot notice a swap: each descriptor must
// belong to the record type given in the same position of the template arguments.
struct KeyRecordTypes {
    asn_TYPE_descriptor_t& standard;
    asn_TYPE_descriptor_t& velta;
};

template <typename Standard, typename Velta>
bool DecodeKeyRecord(CP15File& file, KeyRecordTypes types, KeyKind kind, const ByteVector& record) {
    std::unique_ptr<CPKCS11KeyObject> key;
    Asn1Decoded<Standard> standard = DecodeBer<Standard>(types.standard, record);
    // A partial result is not enough here: the layouts differ only in the tagging of
    // typeAttributes, so a VELTA record can match the standard type up to that point.
    if (standard.complete()) {
        file.standardTypes = 1;
        key = NewKey(kind);
        ReadKeyRecord(*standard.value, kind, *key, file.binaryPaths);
    } else {
        standard.value.reset();
        // A VELTA record cut short still gives a key: what was not reached reads as absent.
        Asn1Decoded<Velta> velta = DecodeBer<Velta>(types.velta, record);
        if (!velta.value) return false;
        file.standardTypes = 0;
        key = NewKey(kind);
        ReadKeyRecord(*velta.value, kind, *key, file.binaryPaths);
    }
    // Added last, so an exception while the fields are read, such as IntegerValue's for a number
    // that is too long, frees the key and leaves the list as it was.
    file.objects.push_back(std::move(key));
    return true;
}

template <typename Record>
void FillKeyRecord(Record& record, KeyKind kind, const CPKCS11KeyObject& key, int standardTypes,
                   int binaryPaths) {
    FillCommonObjectAttributes(record.commonObjectAttributes, key, standardTypes);

    CommonKeyAttributes_t& common = record.classAttributes;
    SetAsn1Content(common.iD, AttributeBytes(key, CKA_ID));
    // Sized by the highest `byte` in the table. A private key that may decrypt and sign gets usage
    // 0x40 | 0x20 = 60 00; one that is sensitive, always sensitive and never extractable gets
    // access 0x80 | 0x20 | 0x10 = B0.
    ByteVector usage{0, 0};
    ByteVector access{0};
    for (const KeyBit& bit : kKeyBits) {
        const BitSource source = kind == KeyKind::Private ? bit.privateWrites : bit.publicWrites;
        if (!WrittenBit(key, bit, source)) continue;
        (bit.member == KeyBits::Usage ? usage : access)[bit.byte] |= bit.mask;
    }
    SetBits(common.usage, usage, kUsageUnusedBits);
    // ReadKeyRecord does not keep this flag, so it is written as true for any key.
    common.native = 1;
    // Written even when no bit is set, because PrivateKeyIsSensitive takes missing flags for a
    // sensitive key.
    common.accessFlags = NewAsn1Member<KeyAccessFlags_t>();
    SetBits(*common.accessFlags, access, kAccessUnusedBits);
    // No leading 00 is added from 0x80 up: IntegerValue reads unsigned, so 0x81 comes back as
    // 0x81.
    SetAsn1Content(common.keyReference, {key.keyReference});
    const ByteVector startDate = AttributeBytes(key, CKA_START_DATE);
    if (!startDate.empty()) {
        common.startDate = NewAsn1Member<GeneralizedTime_t>();
        SetAsn1Content(*common.startDate, startDate);
    }
    const ByteVector endDate = AttributeBytes(key, CKA_END_DATE);
    if (!endDate.empty()) {
        // An ANY goes out as the ready encoding it holds, whereas the encoder itself adds the tag
        // of the start date.
        common.endDate = NewAsn1Member<ANY_t>();
        SetAsn1Content(*common.endDate, endDate);
    }
    // Unlike the dates, the subject member is made even when the key has no CKA_SUBJECT; its
    // content is then empty.
    record.subClassAttributes = NewAsn1Member<ANY_t>();
    SetAsn1Content(*record.subClassAttributes, AttributeBytes(key, CKA_SUBJECT));

    FillValuePath(record.typeAttributes.value, key, binaryPaths);
    // 2048 bits is 0x0800 and goes out as 08 00.
    SetAsn1Content(record.typeAttributes.modulusLength,
                   key.modulusLength == 0
                       ? ByteVector{}
                       : Uint16IntegerContent(static_cast<unsigned>(key.modulusLength)));
}

// The end date and the subject travel as raw encodings inside their [0] tags. Bytes that are not
// complete encodings would give a record that the next load rejects, or reads back with other
// values, and a rejected record makes the whole file unreadable: such a key is not written.
template <typename Record>
bool ReadsBackTheSame(asn_TYPE_descriptor_t& type, const ByteVector& encoded,
                      const CPKCS11Object& key) {
    const Asn1Decoded<Record> back = DecodeBer<Record>(type, encoded);
    if (!back.complete()) return false;
    const Record& record = *back.value;
    const ByteVector subject =
        record.subClassAttributes ? ContentBytes(*record.subClassAttributes) : ByteVector{};
    const ByteVector endDate = record.classAttributes.endDate
                                   ? ContentBytes(*record.classAttributes.endDate)
                                   : ByteVector{};
    // Absent and empty compare as equal, so a key without an end date passes.
    return subject == AttributeBytes(key, CKA_SUBJECT) &&
           endDate == AttributeBytes(key, CKA_END_DATE);
}

template <typename Record>
int EncodeKeyRecordAs(asn_TYPE_descriptor_t& type, KeyKind kind, const CPKCS11KeyObject& key,
                      int standardTypes, int binaryPaths, ByteVector& out) {
    std::optional<ByteVector> encoded;
    {
        // The block frees this structure before the check below decodes a second one.
        Asn1Struct<Record> record = MakeAsn1Struct<Record>(type);
        FillKeyRecord(*record, kind, key, standardTypes, binaryPaths);
        encoded = EncodeDer(type, record.get(), kDirectoryRecordBufferSize);
    }
    if (!encoded || !ReadsBackTheSame<Record>(type, *encoded, key)) return kRecordNotEncodable;
    // Reached only on success; a refused key leaves `out` untouched.
    out = std::move(*encoded);
    return kRecordEncoded;
}

template <typename Standard, typename Velta>
int EncodeKeyRecord(const CP15File& file, KeyRecordTypes types, KeyKind kind, CPKCS11Object* object,
                    ByteVector& out) {
    // The cast also yields null for a null object, so that is refused like an object that is not a
    // key.
    const auto* key = dynamic_cast<const CPKCS11KeyObject*>(object);
    if (key == nullptr) return kRecordNotEncodable;
    if (file.standardTypes == 1) {
        return EncodeKeyRecordAs<Standard>(types.standard, kind, *key, file.standardTypes,
                                           file.binaryPaths, out);
    }
    return EncodeKeyRecordAs<Velta>(types.velta, kind, *key, file.standardTypes, file.binaryPaths,
                                    out);
}

// Holds references, so the generated descriptors are not copied.
const KeyRecordTypes kPrivateKeyTypes{asn_DEF_PrivateKeyObject, asn_DEF_PrivateKeyObjectVELTA};
const KeyRecordTypes kPublicKeyTypes{asn_DEF_PublicKeyObject, asn_DEF_PublicKeyObjectVELTA};

}  // namespace

CP15PrKDF::CP15PrKDF() : CP15File(kPrivateKeyDirectoryEfId) {}

bool CP15PrKDF::DecodeRecord(const ByteVector& record) {
    return DecodeKeyRecord<PrivateKeyObject_t, PrivateKeyObjectVELTA_t>(*this, kPrivateKeyTypes,
                                                                        KeyKind::Private, record);
}

int CP15PrKDF::EncodeRecord(CPKCS11Object* object, ByteVector& record) {
    return EncodeKeyRecord<PrivateKeyObject_t, PrivateKeyObjectVELTA_t>(
        *this, kPrivateKeyTypes, KeyKind::Private, object, record);
}

CP15PuKDF::CP15PuKDF() : CP15File(kPublicKeyDirectoryEfId) {}

// Private-key bits found in the record, such as decrypt, are set on the public key too, but
// EncodeRecord does not write them.
bool CP15PuKDF::DecodeRecord(const ByteVector& record) {
    return DecodeKeyRecord<PublicKeyObject_t, PublicKeyObjectVELTA_t>(*this, kPublicKeyTypes,
                                                                      KeyKind::Public, record);
}

// The access byte is 08 or 00 here, CKA_LOCAL being the one access row that public keys write.
int CP15PuKDF::EncodeRecord(CPKCS11Object* object, ByteVector& record) {
    return EncodeKeyRecord<PublicKeyObject_t, PublicKeyObjectVELTA_t>(
        *this, kPublicKeyTypes, KeyKind::Public, object, record);
}
