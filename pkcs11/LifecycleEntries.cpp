// The object creation and destruction entries. Both operations return every failure after their
// card transaction has begun, so only a card gone before it drops the token context.
#include "pkcs11/Exports.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/TokenContext.h"

CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.CreateObject(pTemplate, ulCount, phObject);
    });
}

CK_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return SessionCall(hSession, CardGone::kDropContext,
                       [&](CTokenContext& context) { return context.DestroyObject(hObject); });
}
