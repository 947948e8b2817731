// The session entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until sessions are served, these answer through the frame.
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
CK_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                               CK_OBJECT_HANDLE_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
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
CK_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                                  CK_OBJECT_HANDLE_PTR) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}
CK_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Seeding is not offered, in any state; no initialised test and no lock.
CK_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
