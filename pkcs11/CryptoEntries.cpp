// The signing, verification, decryption and random-number entries.
//
// The inits and C_SignFinal open no card transaction and turn every failure into their result;
// the others return what happens on the card, so only a transaction that cannot begin (the card
// went away between calls) leaves the method and drops the token. Random numbers let every
// failure out.
#include "pkcs11/Exports.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/TokenContext.h"

// The context takes the key before the mechanism here, the reverse of VerifyInit and DecryptInit.
// kKeepContext leaves the token context in place, and its sessions with it.
CK_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.SignInit(hSession, hKey, pMechanism);
    });
}

// A null pSignature is how a PKCS#11 caller asks for the length alone, so no pointer is rejected
// here; each goes to the context as it came.
CK_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                       CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen);
    });
}

// Drops the context where C_SignFinal keeps it, because this step begins a card transaction and so
// can find the card gone.
CK_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.SignUpdate(hSession, pPart, ulPartLen);
    });
}

CK_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                            CK_ULONG_PTR pulSignatureLen) {
    // With the context kept, a failure here costs the caller no session; a lost card is noticed by
    // the next call that begins a transaction.
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.SignFinal(hSession, pSignature, pulSignatureLen);
    });
}

CK_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.VerifyInit(hSession, pMechanism, hKey);
    });
}

// The signature is input here, so its length comes by value, where C_Sign needs a pointer to write
// the length back through.
CK_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen);
    });
}

CK_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.VerifyUpdate(hSession, pPart, ulPartLen);
    });
}

// Not the mirror of C_SignFinal: this one works in a card transaction, so it needs kDropContext to
// get rid of a context whose card has left.
CK_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG ulSignatureLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.VerifyFinal(hSession, pSignature, ulSignatureLen);
    });
}

CK_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.DecryptInit(hSession, pMechanism, hKey);
    });
}

// By the PKCS#11 convention pulDataLen carries the size of the caller's buffer in and the length
// of the plaintext out.
CK_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                          CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
    });
}

CK_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                 CK_ULONG ulRandomLen) {
    // Since failures leave the method as exceptions, a card lost halfway drops the context as
    // well, not only one lost before the start.
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.GenerateRandom(pRandomData, ulRandomLen);
    });
}

// Seeding is not offered, in any state; no initialised test and no lock.
CK_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) {
    // The other entries that are not offered differ before C_Initialize, where they return
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
