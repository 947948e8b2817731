// The key-pair generation entry.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until served, these answer through the frame.
CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                                  CK_OBJECT_HANDLE_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
