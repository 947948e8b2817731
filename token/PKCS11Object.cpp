#include "token/PKCS11Object.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

// One counter serves all the classes, and it is atomic so that objects built on different threads
// get different handles. A destroyed object's handle is not given back.
std::atomic<CK_OBJECT_HANDLE> CPKCS11Object::nextHandle{kFirstObjectHandle};

namespace {

// How a caller's template value is stored. Numbers, dates, big integers and strings are all kept
// as given; booleans keep their first byte only; other types are refused.
enum class StorageClass { NotStored, Bool, AsGiven };

// A type in neither list falls to NotStored and is refused by ApplyAttribute, so a new attribute
// has to be added here as well as to the lists of its class. SetAttribute itself does not ask this
// function.
StorageClass StorageClassOf(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_SENSITIVE:
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
        case CKA_EXTRACTABLE:
        case CKA_LOCAL:
        case CKA_NEVER_EXTRACTABLE:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_MODIFIABLE:
        case CKA_ALWAYS_AUTHENTICATE:
            return StorageClass::Bool;
        // Numeric types keep the caller's length too; GetULongAttribute refuses, on reading, a
        // value whose size is not that of a CK_ULONG.
        case CKA_CLASS:
        case CKA_OBJECT_ID:
        case CKA_CERTIFICATE_TYPE:
        case CKA_SERIAL_NUMBER:
        case CKA_KEY_TYPE:
        case CKA_START_DATE:
        case CKA_END_DATE:
        case CKA_MODULUS:
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_PRIME:
        case CKA_SUBPRIME:
        case CKA_BASE:
        case CKA_VALUE_BITS:
        case CKA_VALUE_LEN:
        case CKA_LABEL:
        case CKA_APPLICATION:
        case CKA_VALUE:
        case CKA_ISSUER:
        case CKA_SUBJECT:
        case CKA_ID:
            return StorageClass::AsGiven;
        default:
            return StorageClass::NotStored;
    }
}

// A length no buffer can have, such as CK_UNAVAILABLE_INFORMATION left over from a
// C_GetAttributeValue, must not reach an allocation or a copy.
bool IsPossibleLength(CK_ULONG len) { return len <= ByteVector().max_size(); }

// An empty template passes even with a null pointer, while a null pointer with a count fails. Only
// the types are compared: values, lengths and duplicates are not looked at.
bool AllTypesIn(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                std::span<const CK_ATTRIBUTE_TYPE> allowed) {
    if (ulCount == 0) return true;
    if (pTemplate == nullptr) return false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (std::find(allowed.begin(), allowed.end(), pTemplate[i].type) == allowed.end()) {
            return false;
        }
    }
    return true;
}

// The lists come in pairs: the types a template of the class may name at all, and the smaller set
// it may name when an existing object is changed. Each modifiable list is a subset of its valid
// list.
constexpr CK_ATTRIBUTE_TYPE kCertificateValid[] = {
    CKA_CLASS,  CKA_TOKEN,         CKA_PRIVATE, CKA_LABEL, CKA_VALUE,      CKA_CERTIFICATE_TYPE,
    CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ID,    CKA_MODIFIABLE,
};
// CKA_VALUE and CKA_SUBJECT are absent, so a change that names either is refused as a whole.
constexpr CK_ATTRIBUTE_TYPE kCertificateModifiable[] = {CKA_LABEL, CKA_ISSUER, CKA_SERIAL_NUMBER,
                                                        CKA_ID};

constexpr CK_ATTRIBUTE_TYPE kDataValid[] = {CKA_CLASS,     CKA_TOKEN,       CKA_PRIVATE,
                                            CKA_LABEL,     CKA_APPLICATION, CKA_VALUE,
                                            CKA_OBJECT_ID, CKA_MODIFIABLE};
// Unlike a certificate, a data object may have its CKA_VALUE changed.
constexpr CK_ATTRIBUTE_TYPE kDataModifiable[] = {CKA_LABEL, CKA_APPLICATION, CKA_VALUE};

constexpr CK_ATTRIBUTE_TYPE kPublicKeyValid[] = {
    CKA_CLASS,      CKA_TOKEN,    CKA_PRIVATE, CKA_LABEL,        CKA_KEY_TYPE,        CKA_SUBJECT,
    CKA_ID,         CKA_ENCRYPT,  CKA_WRAP,    CKA_VERIFY,       CKA_VERIFY_RECOVER,  CKA_DERIVE,
    CKA_START_DATE, CKA_END_DATE, CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_LOCAL,
    CKA_MODIFIABLE,
};
// The modulus, the public exponent and CKA_WRAP are valid in a template but fail this check.
constexpr CK_ATTRIBUTE_TYPE kPublicKeyModifiable[] = {
    CKA_LABEL,          CKA_SUBJECT, CKA_ID,         CKA_ENCRYPT,  CKA_VERIFY,
    CKA_VERIFY_RECOVER, CKA_DERIVE,  CKA_START_DATE, CKA_END_DATE,
};

constexpr CK_ATTRIBUTE_TYPE kPrivateKeyValid[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_DECRYPT,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
};
constexpr CK_ATTRIBUTE_TYPE kPrivateKeyModifiable[] = {
    CKA_LABEL, CKA_SUBJECT,      CKA_ID,     CKA_SENSITIVE,  CKA_DECRYPT,  CKA_UNWRAP,
    CKA_SIGN,  CKA_SIGN_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_EXTRACTABLE,
};
// The modulus and the public exponent are left out, being the public part of the key.
constexpr CK_ATTRIBUTE_TYPE kPrivateKeySensitive[] = {
    CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
};

// The attributes every class starts with.
void SetCommonDefaults(CPKCS11Object& object, CK_OBJECT_CLASS objectClass) {
    // These are starting values only: a template applied later may overwrite them, CKA_CLASS
    // included.
    object.SetULongAttribute(CKA_CLASS, objectClass);
    object.SetBoolAttribute(CKA_TOKEN, true);
    object.SetBoolAttribute(CKA_PRIVATE, false);
    object.SetBoolAttribute(CKA_MODIFIABLE, true);
    object.SetAttribute(CKA_LABEL, nullptr, 0);
}

// Present but empty is not the same as absent: a search for a zero-length value matches the first
// and not the second.
void SetEmpty(CPKCS11Object& object, std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
    for (const CK_ATTRIBUTE_TYPE type : types) object.SetAttribute(type, nullptr, 0);
}

void SetBools(CPKCS11Object& object, std::initializer_list<CK_ATTRIBUTE_TYPE> types, bool value) {
    for (const CK_ATTRIBUTE_TYPE type : types) object.SetBoolAttribute(type, value);
}

// 0x30 is a SEQUENCE and 0x31 a SET. An RDN is a SET that holds a SEQUENCE, so SetLabelFromSubject
// can use this one test at both levels. A position at the end gives false.
bool IsRdnStart(const ByteVector& s, size_t pos) {
    return pos < s.size() && (s[pos] == 0x30 || s[pos] == 0x31);
}

bool HasTagAt(const ByteVector& s, size_t pos, unsigned char tag) {
    return pos < s.size() && s[pos] == tag;
}

// Moves pos past the whole TLV that starts there.
void SkipElement(const ByteVector& s, size_t& pos) {
    // For an element 30 03 followed by three bytes at position 2, the header is 2 and the content
    // 3, so pos becomes 7. It may land at or past the end; IsRdnStart and HasTagAt check for that
    // before the next read.
    size_t length = 0;
    pos += ParseBerHeader(s, pos, &length);
    pos += length;
}

// Moves pos into the content of the TLV that starts there.
void EnterElement(const ByteVector& s, size_t& pos) { pos += ParseBerHeader(s, pos); }

}  // namespace

// fetch_add returns the value before the increment, so the first object gets kFirstObjectHandle
// itself.
CPKCS11Object::CPKCS11Object() : handle(nextHandle.fetch_add(1)) {}

CPKCS11Object::~CPKCS11Object() {
    // Imported private keys carry their components here.
    for (auto& entry : attributes) WipeBytes(entry.second);
}

// By default no attribute is sensitive; the private key class has its own answer.
bool CPKCS11Object::IsSensitiveAttribute(CK_ATTRIBUTE_TYPE) const { return false; }

void CPKCS11Object::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulValueLen) {
    // The new value is copied before the old one is wiped, so pValue may point into the very value
    // being replaced.
    ByteVector value = BytesFromBuffer(ulValueLen, static_cast<const unsigned char*>(pValue));
    ByteVector& stored = attributes[type];
    // The wipe must precede the assignment, which would otherwise release the old buffer with its
    // contents intact. For a new type this is just an empty vector.
    WipeBytes(stored);
    stored = std::move(value);
}

void CPKCS11Object::RemoveAttribute(CK_ATTRIBUTE_TYPE type) {
    const auto it = attributes.find(type);
    if (it == attributes.end()) return;
    WipeBytes(it->second);
    attributes.erase(it);
}

// The old values are wiped first because the move would release them as they are. The two must be
// different objects, or the wiped values would be the ones taken. Only attributes move: the handle
// and the path stay with each object.
void CPKCS11Object::TakeAttributesOf(CPKCS11Object& other) {
    for (auto& entry : attributes) WipeBytes(entry.second);
    attributes = std::move(other.attributes);
    other.attributes.clear();
}

bool CPKCS11Object::HasAttributesOf(const CPKCS11Object& other) const {
    return attributes == other.attributes;
}

// The number is stored in the machine's own width and byte order, the form in which callers pass a
// CK_ULONG, so MatchTemplate can compare bytes directly.
void CPKCS11Object::SetULongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    SetAttribute(type, &value, sizeof value);
}

void CPKCS11Object::SetBoolAttribute(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL byte = value ? CK_TRUE : CK_FALSE;
    SetAttribute(type, &byte, sizeof byte);
}

void CPKCS11Object::ApplyAttribute(const CK_ATTRIBUTE& attribute) {
    switch (StorageClassOf(attribute.type)) {
        case StorageClass::Bool:
            // Only the first byte counts, whatever the length says; but there must be one.
            if (attribute.pValue == nullptr || attribute.ulValueLen == 0) {
                throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
            }
            // GetBoolAttribute insists on a size of one, so a value given as 01 00 00 00 is stored
            // as 01.
            SetAttribute(attribute.type, attribute.pValue, 1);
            return;
        case StorageClass::AsGiven:
            // A null pointer with a zero length is accepted as an empty value; only a null pointer
            // that claims bytes is refused.
            if (!IsPossibleLength(attribute.ulValueLen) ||
                (attribute.pValue == nullptr && attribute.ulValueLen != 0)) {
                throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
            }
            SetAttribute(attribute.type, attribute.pValue, attribute.ulValueLen);
            return;
        case StorageClass::NotStored:
            break;
    }
    throw Pkcs11Exception(CKR_ATTRIBUTE_TYPE_INVALID);
}

// Attributes are applied in order, so the last of a repeated type wins. When one is refused, the
// exception leaves those before it stored; nothing is rolled back.
void CPKCS11Object::ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (ulCount == 0) return;
    if (pTemplate == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < ulCount; ++i) ApplyAttribute(pTemplate[i]);
}

// Null means absent, which differs from an empty value. The pointer leads into the object's own
// storage, so it must not be kept across a change to the attributes.
const ByteVector* CPKCS11Object::FindAttribute(CK_ATTRIBUTE_TYPE type) const {
    const auto it = attributes.find(type);
    return it == attributes.end() ? nullptr : &it->second;
}

CK_ULONG CPKCS11Object::GetULongAttribute(CK_ATTRIBUTE_TYPE type) const {
    const ByteVector* value = FindAttribute(type);
    if (value == nullptr || value->size() != sizeof(CK_ULONG)) {
        throw Pkcs11Exception(CKR_ATTRIBUTE_TYPE_INVALID);
    }
    CK_ULONG result = 0;
    // The bytes are copied out rather than read through a cast pointer, which alignment and
    // aliasing rules do not generally allow.
    std::memcpy(&result, value->data(), sizeof result);
    return result;
}

bool CPKCS11Object::GetBoolAttribute(CK_ATTRIBUTE_TYPE type) const {
    const ByteVector* value = FindAttribute(type);
    if (value == nullptr || value->size() != 1) throw Pkcs11Exception(CKR_ATTRIBUTE_TYPE_INVALID);
    // Any nonzero byte counts as true, because ApplyAttribute keeps the caller's byte without
    // reducing it to CK_TRUE.
    return (*value)[0] != 0;
}

// Every attribute of the template must be present and equal in length and bytes; an empty template
// matches any object. A CKA_CLASS given in 4 bytes does not match one stored in 8, even when the
// numbers agree.
bool CPKCS11Object::MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    if (ulCount == 0) return true;
    if (pTemplate == nullptr) return false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& wanted = pTemplate[i];
        const ByteVector* value = FindAttribute(wanted.type);
        if (value == nullptr || value->size() != wanted.ulValueLen) return false;
        // Both lengths are zero here, so the values are equal, and pValue may be null.
        if (value->empty()) continue;
        if (wanted.pValue == nullptr ||
            std::memcmp(value->data(), wanted.pValue, value->size()) != 0) {
            return false;
        }
    }
    return true;
}

void CPKCS11Object::SetPath(CK_ULONG len, const unsigned char* bytes, int index, int length) {
    if (bytes == nullptr) len = 0;
    // The length alone decides the form. The binary path 3F 00 50 15 takes four bytes, while the
    // same path as text takes ten characters.
    if (len <= 4) {
        path = BytesFromBuffer(len, bytes);
    } else {
        // Some cards write the path as text: \3F00\5015.
        HexPathToBytes(reinterpret_cast<const char*>(bytes), len, path);
    }
    pathIndex = index;
    pathLength = length;
}

void CPKCS11Object::SetPathFromVector(const ByteVector& newPath, int index, int length) {
    SetPath(newPath.size(), newPath.data(), index, length);
}

// Takes the label from the first attribute of the subject's fifth RDN. With a fifth RDN of 31 0D
// 30 0B 06 03 55 04 03 13 04 43 61 72 64 the label becomes "Card". On false the label is
// unchanged, since storing it is the last step.
bool CPKCS11Object::SetLabelFromSubject() {
    const ByteVector* stored = FindAttribute(CKA_SUBJECT);
    if (stored == nullptr) return false;
    // A copy, so that storing the label cannot disturb the bytes being read.
    const ByteVector s = *stored;
    try {
        size_t length = 0;
        size_t pos = ParseBerHeader(s, 0, &length);
        // The name must be a SEQUENCE that spans the stored value exactly: one cut short or
        // followed by further bytes is refused.
        if (s[0] != 0x30 || pos + length != s.size()) return false;
        // The first RDN may be of any shape; the next three must look like RDNs.
        if (pos >= s.size()) return false;
        SkipElement(s, pos);
        for (int rdn = 2; rdn <= 4; ++rdn) {
            if (!IsRdnStart(s, pos)) return false;
            SkipElement(s, pos);
        }
        // Into the fifth RDN, then into its first attribute.
        for (int level = 0; level < 2; ++level) {
            if (!IsRdnStart(s, pos)) return false;
            EnterElement(s, pos);
        }
        // 0x06 is an OBJECT IDENTIFIER. It is stepped over unread, so the attribute need not be a
        // common name.
        if (!HasTagAt(s, pos, 0x06)) return false;
        SkipElement(s, pos);
        // 0x13 is a PrintableString; a value of another string type, such as UTF8String (0x0C),
        // gives no label.
        if (!HasTagAt(s, pos, 0x13)) return false;
        const size_t header = ParseBerHeader(s, pos, &length);
        // The claimed length is held against the bytes that exist before the value is copied.
        if (pos + header + length > s.size()) return false;
        SetAttribute(CKA_LABEL, s.data() + pos + header, length);
        return true;
    } catch (const Pkcs11Exception&) {
        return false;
    }
}

// CKA_VALUE, CKA_ID and CKA_CERTIFICATE_TYPE get no default, so until they are set a search that
// names one does not match.
CPKCS11CertificateObject::CPKCS11CertificateObject() { SetCommonDefaults(*this, CKO_CERTIFICATE); }

// True says only that the types are allowed; a required attribute that is missing is not reported.
bool CPKCS11CertificateObject::IsValidTemplate(const CK_ATTRIBUTE* pTemplate,
                                               CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kCertificateValid);
}

bool CPKCS11CertificateObject::IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate,
                                                    CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kCertificateModifiable);
}

CPKCS11DataObject::CPKCS11DataObject() {
    SetCommonDefaults(*this, CKO_DATA);
    SetEmpty(*this, {CKA_APPLICATION});
}

bool CPKCS11DataObject::IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kDataValid);
}

bool CPKCS11DataObject::IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate,
                                             CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kDataModifiable);
}

// CKA_KEY_TYPE, CKA_ID and the key material have no default, and GetULongAttribute throws for the
// key type until it is set.
CPKCS11PublicKeyObject::CPKCS11PublicKeyObject() {
    SetCommonDefaults(*this, CKO_PUBLIC_KEY);
    SetEmpty(*this, {CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE});
    SetBools(*this, {CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_LOCAL},
             false);
}

bool CPKCS11PublicKeyObject::IsValidTemplate(const CK_ATTRIBUTE* pTemplate,
                                             CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kPublicKeyValid);
}

bool CPKCS11PublicKeyObject::IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate,
                                                  CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kPublicKeyModifiable);
}

CPKCS11PrivateKeyObject::CPKCS11PrivateKeyObject() {
    SetCommonDefaults(*this, CKO_PRIVATE_KEY);
    SetEmpty(*this, {CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE});
    // The four protection attributes start out consistent: sensitive and always so, not
    // extractable and never so. The setters do not link them, so changing one leaves the others as
    // they are.
    SetBools(*this, {CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}, true);
    SetBools(*this,
             {CKA_DECRYPT, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_EXTRACTABLE,
              CKA_LOCAL},
             false);
}

// The private components may be named here, but CKA_MODULUS_BITS, valid for a public key, may not.
bool CPKCS11PrivateKeyObject::IsValidTemplate(const CK_ATTRIBUTE* pTemplate,
                                              CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kPrivateKeyValid);
}

bool CPKCS11PrivateKeyObject::IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate,
                                                   CK_ULONG ulCount) const {
    return AllTypesIn(pTemplate, ulCount, kPrivateKeyModifiable);
}

// Answers by type alone. The object's CKA_SENSITIVE and CKA_EXTRACTABLE values play no part, so a
// caller has to weigh those itself.
bool CPKCS11PrivateKeyObject::IsSensitiveAttribute(CK_ATTRIBUTE_TYPE type) const {
    return std::find(std::begin(kPrivateKeySensitive), std::end(kPrivateKeySensitive), type) !=
           std::end(kPrivateKeySensitive);
}

// The first CKA_LABEL in the template decides, and later ones are not looked at. Dashes count
// wherever they stand: "a-b-c-d" has enough, "a--b" does not, and more than three also pass.
bool LabelHasThreeDashes(CK_ULONG ulCount, const CK_ATTRIBUTE* pTemplate) {
    if (pTemplate == nullptr) return false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& attribute = pTemplate[i];
        if (attribute.type != CKA_LABEL) continue;
        if (attribute.pValue == nullptr || !IsPossibleLength(attribute.ulValueLen)) return false;
        const auto* label = static_cast<const unsigned char*>(attribute.pValue);
        return std::count(label, label + attribute.ulValueLen, '-') >= 3;
    }
    return false;
}
