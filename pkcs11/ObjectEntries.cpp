// The object search and attribute entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until served, these answer through the frame.
CK_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                                    CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                                    CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
