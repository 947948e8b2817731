// The slot and token entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"
#include "pkcs11/ModuleState.h"

// Until slots are served, these answer through the frame.
CK_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    if (!ModuleInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return CKR_FUNCTION_NOT_SUPPORTED;
}
