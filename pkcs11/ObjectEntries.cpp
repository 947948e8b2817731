// The object search and attribute entries.
#include "pkcs11/Exports.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/TokenContext.h"

// hSession only picks the token context; the method is given no session handle and so cannot tell
// which session is asking.
CK_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.GetAttributeValue(hObject, pTemplate, ulCount);
    });
}

// Only a transaction that cannot begin leaves the method: every later failure is its result.
CK_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.SetAttributeValue(hObject, pTemplate, ulCount);
    });
}

// Begins the search that C_FindObjects and C_FindObjectsFinal carry on. They pass no search
// handle, so its state has to live in the context, and dropping the context ends the search too.
CK_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.FindObjectsInit(pTemplate, ulCount);
    });
}

CK_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                              CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    // Keeps the context, unlike the init: after an exception here the caller still has its session
    // and can end the search with C_FindObjectsFinal.
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
    });
}

CK_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return SessionCall(hSession, CardGone::kKeepContext,
                       [](CTokenContext& context) { return context.FindObjectsFinal(); });
}
