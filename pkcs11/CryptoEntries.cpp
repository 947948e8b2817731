// The signing, verification, decryption and random-number entries.
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"

// Until served, these answer through the frame.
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
CK_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CallFrame([] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// Seeding is not offered, in any state; no initialised test and no lock.
CK_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
