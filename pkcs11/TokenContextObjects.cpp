// Object search and attributes of the token context, and the template helpers and object access
// rule that object creation, destruction and key generation share.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/TokenContext.h"
#include "token/PKCS11Object.h"

namespace {

// Who may change, destroy or create an object. Rows: token private, token public, session
// private, session public; columns: the login states CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS,
// CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS, CKS_RW_SO_FUNCTIONS.
constexpr int kLoginStates = 5;
constexpr CK_RV kObjectAccess[4][kLoginStates] = {
    {CKR_USER_NOT_LOGGED_IN, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_OK},
    {CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY, CKR_OK, CKR_OK, CKR_OK},
    {CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN, CKR_OK, CKR_USER_NOT_LOGGED_IN},
    {CKR_OK, CKR_OK, CKR_OK, CKR_OK, CKR_OK},
};

bool HoldsValueFile(CK_OBJECT_CLASS objectClass) {
    return objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE;
}

bool IsKeyClass(CK_OBJECT_CLASS objectClass) {
    return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
}

bool IsKeyValueType(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_MODULUS || type == CKA_PUBLIC_EXPONENT;
}

// The attributes that live on the card rather than in a directory record, by class.
bool IsCardBacked(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type) {
    return (HoldsValueFile(objectClass) && type == CKA_VALUE) ||
           (IsKeyClass(objectClass) && IsKeyValueType(type));
}

// Private keys that say so never show their secret components.
bool IsProtected(const CPKCS11Object& object, CK_OBJECT_CLASS objectClass) {
    return objectClass == CKO_PRIVATE_KEY &&
           (StoredBool(object, CKA_SENSITIVE, true) || !StoredBool(object, CKA_EXTRACTABLE, false));
}

// What the card answers for a key's public part is card data: an RSA modulus is odd and not
// longer than the module's largest key; an exponent is not empty.
constexpr size_t kMaxModulusBytes = 512;

bool IsPlausibleKey(const ByteVector& exponent, const ByteVector& modulus) {
    if (exponent.empty() || modulus.empty() || modulus.size() > kMaxModulusBytes) return false;
    return (modulus.back() & 1) != 0;
}

// The card-backed values of the object's class: its value file, or the key's public values.
void LoadCardValues(CTokenContext& context, CPKCS11Object* object, CK_OBJECT_CLASS objectClass) {
    if (HoldsValueFile(objectClass)) {
        context.LoadObjectValue(object);
    } else {
        context.LoadKeyValues(object);
    }
}

// The attributes a change names (and the label, which a subject may replace) as they were, put
// back when the destructor runs before Keep: a refused change leaves the object unchanged.
class AttributeChange {
  public:
    AttributeChange(CPKCS11Object& object, const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
        : object_(object) {
        Remember(CKA_LABEL);
        for (CK_ULONG i = 0; i < ulCount; ++i) Remember(pTemplate[i].type);
    }
    ~AttributeChange() {
        if (kept_) return;
        for (auto& [type, value] : before_) {
            if (value.has_value()) {
                object_.SetAttribute(type, value->data(), value->size());
                WipeBytes(*value);
            } else {
                object_.RemoveAttribute(type);
            }
        }
    }
    AttributeChange(const AttributeChange&) = delete;
    AttributeChange& operator=(const AttributeChange&) = delete;
    void Keep() { kept_ = true; }

  private:
    void Remember(CK_ATTRIBUTE_TYPE type) {
        if (before_.count(type) != 0) return;
        const ByteVector* value = object_.FindAttribute(type);
        before_[type] = value == nullptr ? std::nullopt : std::optional<ByteVector>(*value);
    }

    CPKCS11Object& object_;
    std::map<CK_ATTRIBUTE_TYPE, std::optional<ByteVector>> before_;
    bool kept_ = false;
};

}  // namespace

bool IsLoggedIn(int32_t state) {
    return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS ||
           state == CKS_RW_SO_FUNCTIONS;
}

bool StoredBool(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type, bool fallback) {
    const ByteVector* value = object.FindAttribute(type);
    if (value == nullptr || value->size() != 1) return fallback;
    return (*value)[0] != 0;
}

bool TemplateHas(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
    return std::any_of(pTemplate, pTemplate + ulCount,
                       [type](const CK_ATTRIBUTE& a) { return a.type == type; });
}

CK_BBOOL GetTemplateBool(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type) {
    if (pTemplate == nullptr) return CK_FALSE;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type != type) continue;
        if (pTemplate[i].ulValueLen == 0 || pTemplate[i].pValue == nullptr) return CK_FALSE;
        return *static_cast<const CK_BBOOL*>(pTemplate[i].pValue);
    }
    return CK_FALSE;
}

CK_OBJECT_CLASS GetTemplateClass(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr) throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& attribute = pTemplate[i];
        if (attribute.type != CKA_CLASS) continue;
        if (attribute.pValue == nullptr) throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);
        // A shorter value would make the read run past the caller's buffer.
        if (attribute.ulValueLen < sizeof(CK_OBJECT_CLASS)) {
            throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        CK_OBJECT_CLASS objectClass = 0;
        std::memcpy(&objectClass, attribute.pValue, sizeof objectClass);
        return objectClass;
    }
    throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);
}

void CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (ulCount == 0) return;
    if (pTemplate == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].pValue == nullptr) throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        for (CK_ULONG later = i + 1; later < ulCount; ++later) {
            if (pTemplate[later].type == pTemplate[i].type) {
                throw Pkcs11Exception(CKR_TEMPLATE_INCONSISTENT);
            }
        }
    }
}

CK_RV ObjectAccessCode(int32_t state, bool isToken, bool isPrivate) {
    // Without a session there is no state to grant anything.
    if (state < 0 || state >= kLoginStates) return CKR_USER_NOT_LOGGED_IN;
    const int row = (isToken ? 0 : 2) + (isPrivate ? 0 : 1);
    return kObjectAccess[row][state];
}

void CTokenContext::CheckObjectAccess(bool isToken, bool isPrivate) const {
    const CK_RV rv = ObjectAccessCode(state, isToken, isPrivate);
    if (rv != CKR_OK) throw Pkcs11Exception(rv);
}

CK_RV CTokenContext::PreloadSearchValues(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (ulCount == 0 || pTemplate == nullptr) return CKR_OK;
    bool wantsValue = false;
    bool wantsKeyValues = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].type == CKA_VALUE) wantsValue = true;
        if (IsKeyValueType(pTemplate[i].type)) wantsKeyValues = true;
    }
    if (!wantsValue && !wantsKeyValues) return CKR_OK;
    std::vector<CPKCS11Object*> all;
    objects.FindByTemplate(nullptr, 0, false, all);
    for (CPKCS11Object* object : all) {
        try {
            const CK_OBJECT_CLASS objectClass = object->GetULongAttribute(CKA_CLASS);
            if (HoldsValueFile(objectClass)) {
                if (wantsValue && object->FindAttribute(CKA_VALUE) == nullptr) {
                    LoadObjectValue(object);
                }
            } else if (IsKeyClass(objectClass)) {
                if (wantsKeyValues && object->GetULongAttribute(CKA_KEY_TYPE) == CKK_RSA &&
                    (object->FindAttribute(CKA_MODULUS) == nullptr ||
                     object->FindAttribute(CKA_PUBLIC_EXPONENT) == nullptr)) {
                    LoadKeyValues(object);
                }
            }
        } catch (const Pkcs11Exception&) {
            // An object whose value cannot be read simply does not match, unless the read lost
            // the secure channel: then the operation fails.
            if (cardChannel->SecureChannelLost()) throw;
        }
    }
    return CKR_OK;
}

CK_RV CTokenContext::FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    CardTransaction transaction(*slot);
    if (findActive) return CKR_OPERATION_ACTIVE;
    PreloadSearchValues(pTemplate, ulCount);
    std::vector<CPKCS11Object*> found;
    objects.FindByTemplate(pTemplate, ulCount, !IsLoggedIn(state), found);
    findResults.clear();
    for (const CPKCS11Object* object : found) findResults.push_back(object->handle);
    findActive = true;
    return CKR_OK;
}

CK_RV CTokenContext::FindObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                                 CK_ULONG* pulObjectCount) {
    if (pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (!findActive) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_ULONG n = std::min<CK_ULONG>(ulMaxObjectCount, findResults.size());
    *pulObjectCount = n;
    // Without a buffer only the count was asked for.
    if (phObject == nullptr) return CKR_OK;
    std::copy_n(findResults.begin(), n, phObject);
    findResults.erase(findResults.begin(), findResults.begin() + static_cast<std::ptrdiff_t>(n));
    return CKR_OK;
}

CK_RV CTokenContext::FindObjectsFinal() {
    if (!findActive) return CKR_OPERATION_NOT_INITIALIZED;
    findActive = false;
    return CKR_OK;
}

CK_RV CTokenContext::GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                       CK_ULONG ulCount) {
    CPKCS11Object* object = objects.GetObjectByHandle(hObject);
    // A private object is out of reach until the user or the SO logs in, as the search hides it.
    if (!IsLoggedIn(state) && StoredBool(*object, CKA_PRIVATE, false)) {
        throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    }
    const CK_OBJECT_CLASS objectClass = object->GetULongAttribute(CKA_CLASS);
    const bool isProtected = IsProtected(*object, objectClass);
    if (ulCount == 0) return CKR_OK;
    if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    // The key's two values come in one read: a key without them is asked once per call.
    bool keyValuesAsked = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& attribute = pTemplate[i];
        if (isProtected && object->IsSensitiveAttribute(attribute.type)) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        const ByteVector* value = object->FindAttribute(attribute.type);
        if (value == nullptr && IsCardBacked(objectClass, attribute.type) && !keyValuesAsked) {
            try {
                CardTransaction transaction(*slot);
                keyValuesAsked = IsKeyClass(objectClass);
                LoadCardValues(*this, object, objectClass);
            } catch (const Pkcs11Exception& e) {
                // A card that went away ends the call, so that the frame drops the token. Any
                // other failure is this attribute's: the others are still delivered.
                if (e.rv == CKR_SESSION_HANDLE_INVALID) throw;
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = e.rv;
                continue;
            }
            value = object->FindAttribute(attribute.type);
        }
        if (value == nullptr) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (attribute.pValue == nullptr) {
            attribute.ulValueLen = value->size();
        } else if (attribute.ulValueLen >= value->size()) {
            if (!value->empty()) std::memcpy(attribute.pValue, value->data(), value->size());
            attribute.ulValueLen = value->size();
        } else {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        }
    }
    return result;
}

CK_RV CTokenContext::SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate,
                                       CK_ULONG ulCount) {
    CardTransaction transaction(*slot);
    if (pTemplate == nullptr || ulCount == 0) return CKR_ATTRIBUTE_TYPE_INVALID;
    try {
        CheckTemplate(pTemplate, ulCount);
        CPKCS11Object* object = objects.GetObjectByHandle(hObject);
        const auto check = [&](const CPKCS11Object& candidate) -> CK_RV {
            if (!candidate.GetBoolAttribute(CKA_MODIFIABLE)) return CKR_ATTRIBUTE_READ_ONLY;
            CheckObjectAccess(candidate.GetBoolAttribute(CKA_TOKEN),
                              candidate.GetBoolAttribute(CKA_PRIVATE));
            if (!candidate.IsValidTemplate(pTemplate, ulCount)) return CKR_ATTRIBUTE_TYPE_INVALID;
            if (!candidate.IsModifiableTemplate(pTemplate, ulCount)) return CKR_ATTRIBUTE_READ_ONLY;
            return CKR_OK;
        };
        CK_RV rv = check(*object);
        if (rv != CKR_OK) return rv;
        const bool isToken = object->GetBoolAttribute(CKA_TOKEN);
        CP15File* file = nullptr;
        if (isToken) {
            const CK_OBJECT_CLASS objectClass = object->GetULongAttribute(CKA_CLASS);
            file = DirectoryFileOf(objectClass);
            // The file is rewritten from what the card holds now; another program may have
            // changed or destroyed the object meanwhile.
            if (HoldsValueFile(objectClass)) {
                RefreshFromCard({&cdf, &dodf, &efus});
            } else {
                RefreshFromCard({file});
            }
            object = objects.GetObjectByHandle(hObject);
            rv = check(*object);
            if (rv != CKR_OK) return rv;
        }
        const bool isPrivate = object->GetBoolAttribute(CKA_PRIVATE);
        // The change is tried first: one the directory file cannot encode (a name that is no
        // DER name) is refused with the object as it was, as creation refuses such a record.
        AttributeChange change(*object, pTemplate, ulCount);
        object->ApplyTemplate(pTemplate, ulCount);
        if (LabelHasThreeDashes(ulCount, pTemplate)) object->SetLabelFromSubject();
        if (!isToken) {
            change.Keep();
            return CKR_OK;
        }
        file->binaryPaths = binaryPaths;
        file->standardTypes = standardTypes;
        ByteVector record;
        if (file->EncodeRecord(object, record) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        // From here the change is made in memory; a failure writing it back does not undo it.
        change.Keep();
        LoadValuesForTemplate(object, pTemplate, ulCount);
        // A change that leaves the value alone keeps the object's value file. A new value goes
        // to another file, and the old one is given back only once the record naming the new
        // one is saved: a card that leaves in between loses at most that one file's space.
        const ByteVector oldPath = object->path;
        const int oldPathIndex = object->pathIndex;
        if (TemplateHas(pTemplate, ulCount, CKA_VALUE) || oldPath.empty()) {
            WriteObjectValue(object, isPrivate);
        }
        SaveDirectoryFile(*file);
        if (!oldPath.empty() && object->path != oldPath) {
            try {
                GiveBackValueFile(oldPath, oldPathIndex, cardChannel->SelectPathAndSize(oldPath));
            } catch (const Pkcs11Exception&) {
                // The change is made; the old file's space is what is lost.
            }
        }
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

void CTokenContext::LoadObjectValue(CPKCS11Object* object) {
    ByteVector value;
    cardChannel->ReadCompressedFile(object->path, value);
    object->SetAttribute(CKA_VALUE, value.data(), value.size());
}

void CTokenContext::LoadKeyValues(CPKCS11Object* object) {
    auto* key = dynamic_cast<CPKCS11KeyObject*>(object);
    if (key == nullptr) return;
    try {
        ByteVector exponent;
        ByteVector modulus;
        cardChannel->ReadPublicKey(key->keyReference, exponent, modulus);
        if (!IsPlausibleKey(exponent, modulus)) return;
        object->SetAttribute(CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size());
        object->SetAttribute(CKA_MODULUS, modulus.data(), modulus.size());
    } catch (const Pkcs11Exception&) {
        // The key's public values are simply not known, unless the read lost the secure
        // channel: then the operation fails.
        if (cardChannel->SecureChannelLost()) throw;
    }
}

void CTokenContext::LoadValuesForTemplate(CPKCS11Object* object, CK_ATTRIBUTE* pTemplate,
                                          CK_ULONG ulCount) {
    if (ulCount == 0) return;
    if (pTemplate == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    const CK_OBJECT_CLASS objectClass = object->GetULongAttribute(CKA_CLASS);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE_TYPE type = pTemplate[i].type;
        if (object->FindAttribute(type) != nullptr || !IsCardBacked(objectClass, type)) continue;
        LoadCardValues(*this, object, objectClass);
        if (object->FindAttribute(type) == nullptr) {
            throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        }
    }
}
