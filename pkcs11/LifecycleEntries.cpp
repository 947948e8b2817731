// The object creation and destruction entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until served, these answer through the frame.
CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                               CK_OBJECT_HANDLE_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
