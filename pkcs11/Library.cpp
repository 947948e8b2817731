// The library functions, the function list and the entries the module does not offer.
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SCardError.h"
#include "pkcs11/SlotManager.h"
#include "pkcs11/TextField.h"
#include "platform/Pcsc.h"

namespace {

// C_Initialize and C_Finalize one at a time.
std::mutex g_libraryMutex;

// The PC/SC context lives from C_Initialize to C_Finalize: pcscd serves every context with a
// thread of its own and refuses new contexts, for every program on the machine, past its limit.
void ReleasePcscContext() {
    const SCARDCONTEXT context = g_hSCardContext;
    if (context == 0) return;
    // A waiter still inside a PC/SC wait is woken, and the context stays until it has left:
    // pcsc-lite frees what a released context's calls still use.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_slotEventWaiters > 0 && std::chrono::steady_clock::now() < deadline) {
        g_slotManager->CancelWaits();
        Pcsc().Cancel(context);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Card handles belong to the context; a slot connects afresh after the next C_Initialize.
    g_slotManager->DisconnectAll();
    g_hSCardContext = 0;
    // A waiter that has not left yet may still be on it: the context is then left to the
    // process rather than freed under that waiter.
    if (g_slotEventWaiters == 0) Pcsc().ReleaseContext(context);
}

// A child made by fork() starts uninitialised: it calls C_Initialize itself and gets a PC/SC
// context of its own, the parent's being the parent's. (The card lock's mutexes make themselves
// the child's own.)
void ForgetParentInChild() {
    g_initialized = 0;
    g_hSCardContext = 0;
    g_slotEventWaiters = 0;
}

}  // namespace

CK_EXPORT CK_RV C_Initialize(CK_VOID_PTR /*pInitArgs: never read*/) {
    [[maybe_unused]] static const int forkHandler =
        pthread_atfork(nullptr, nullptr, ForgetParentInChild);
    const std::lock_guard guard(g_libraryMutex);
    if (ModuleInitialized()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    SCARDCONTEXT context = 0;
    const LONG result = Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    g_hSCardContext = result == SCARD_S_SUCCESS ? context : 0;
    const CK_RV rv = SCardErrorToCKR(result);
    g_initialized |= 1U;
    return rv;
}

CK_EXPORT CK_RV C_Finalize(CK_VOID_PTR /*pReserved: never read*/) {
    const std::lock_guard guard(g_libraryMutex);
    if (!ModuleInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_initialized &= ~1U;
    ++g_finalizations;
    // A waiting C_WaitForSlotEvent looks at the flag after each one-second PC/SC wait. A waiter
    // counts itself before it looks at the flag, so one that is just starting is seen here or
    // sees the flag cleared.
    if (g_slotEventWaiters > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Sessions and their login end here; nothing is sent to the card.
    EndEveryTokenContext();
    ReleasePcscContext();
    return CKR_OK;
}

// Needs neither the card lock nor a token: it fills the structure from constants, so it can answer
// while another call is busy with a card.
CK_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    if (!ModuleInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // The same version as at the head of the function list; the two have to change together.
    pInfo->cryptokiVersion = {2, 20};
    // PKCS#11 text fields have a fixed size and no terminating zero. This one has 32 bytes, so the
    // 8 characters are followed by 24 blanks.
    FillBlankPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "VORK-ZEW");
    pInfo->flags = 0;
    FillBlankPadded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "VORK-ZEW");
    // Major number first, then minor: this reads as version 0.1.
    pInfo->libraryVersion = {0, 1};
    return CKR_OK;
}

// params is a whole parameter list in its own parentheses, which keep its commas from splitting
// the macro's arguments. The parameters stay unnamed because the body reads none of them.
#define VORKZEW_UNSUPPORTED(name, params) \
    CK_EXPORT CK_RV name params { return UnsupportedFunction(); }

// Each parameter list has to agree with the standard's declaration of that function, or the entry
// would not fit its place in the function list below.
VORKZEW_UNSUPPORTED(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
VORKZEW_UNSUPPORTED(C_InitPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG))
VORKZEW_UNSUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_SetOperationState,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
VORKZEW_UNSUPPORTED(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                                   CK_OBJECT_HANDLE_PTR))
VORKZEW_UNSUPPORTED(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_EncryptInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VORKZEW_UNSUPPORTED(C_Encrypt,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_EncryptUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DecryptUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
VORKZEW_UNSUPPORTED(C_Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VORKZEW_UNSUPPORTED(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
VORKZEW_UNSUPPORTED(C_DigestFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VORKZEW_UNSUPPORTED(C_SignRecover,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VORKZEW_UNSUPPORTED(C_VerifyRecover,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DigestEncryptUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DecryptDigestUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_SignEncryptUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_DecryptVerifyUpdate,
                    (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                    CK_OBJECT_HANDLE_PTR))
VORKZEW_UNSUPPORTED(C_WrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VORKZEW_UNSUPPORTED(C_UnwrapKey,
                    (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                     CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VORKZEW_UNSUPPORTED(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                  CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VORKZEW_UNSUPPORTED(C_GetFunctionStatus, (CK_SESSION_HANDLE))
VORKZEW_UNSUPPORTED(C_CancelFunction, (CK_SESSION_HANDLE))

#undef VORKZEW_UNSUPPORTED

namespace {

// Version 2.20, then the 68 entries in the standard's order.
const CK_FUNCTION_LIST g_functionList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};

}  // namespace

// Makes no initialised test, because a caller that loads the module at run time gets the address
// of C_Initialize from this very list.
CK_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
    *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&g_functionList);
    // Each call hands out the same static table: the caller frees nothing and must not write to
    // it, as the object is const and the cast only satisfies the standard's pointer type.
    return CKR_OK;
}
