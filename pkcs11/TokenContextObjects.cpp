// Object search and attributes of the token context, and the template helpers and object access
// rule that object creation, destruction and key generation share.
#include <cstring>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/TokenContext.h"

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

}  // namespace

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
