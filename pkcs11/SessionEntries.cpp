// The session and login entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until served, these answer through the frame.
CK_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
