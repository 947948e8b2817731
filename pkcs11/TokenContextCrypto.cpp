// Signing, verification, decryption and random numbers of the token context.
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/Slot.h"
#include "pkcs11/TokenContext.h"
#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "token/Mech.h"
#include "token/PKCS11Object.h"

namespace {

// The size of the buffers the warning texts are loaded into.
constexpr int kWarningTextSize = 200;
// The first CKA_ID byte of the keys whose use for a signature the user confirms first.
constexpr unsigned char kWarningKeyIdLead = 'F';

// A caller's data of `length` bytes that cannot be read: null is only acceptable for no data.
bool IsBadInput(const CK_BYTE* data, CK_ULONG length) { return data == nullptr && length != 0; }

bool IsWarningKey(const CPKCS11Object& key) {
    const ByteVector* id = key.FindAttribute(CKA_ID);
    return id != nullptr && !id->empty() && id->front() == kWarningKeyIdLead;
}

// Asks the user whether the key may sign: CKR_OK to go on, CKR_FUNCTION_CANCELED when no box
// could be shown, CKR_FUNCTION_FAILED for any answer but yes.
CK_RV ConfirmWarningKey() {
    char caption[kWarningTextSize];
    char text[kWarningTextSize];
    platform::LoadString(IDS_PIN_TITLE, caption, kWarningTextSize);
    platform::LoadString(IDS_PIN_SUBTITLE, text, kWarningTextSize);
    const int answer =
        platform::MessageBox(nullptr, text, caption, platform::MB_YESNO | platform::MB_ICONWARNING);
    if (answer == platform::IDYES || answer == platform::IDOK) return CKR_OK;
    return answer == 0 ? CKR_FUNCTION_CANCELED : CKR_FUNCTION_FAILED;
}

// The length protocol of an output buffer for a result of `result.size()` bytes: the result is
// delivered when CKR_OK comes back with a buffer. A null buffer only learns the length, a short
// one learns it with CKR_BUFFER_TOO_SMALL.
CK_RV Deliver(const ByteVector& result, CK_BYTE* pOut, CK_ULONG* pulOutLen) {
    const CK_ULONG room = *pulOutLen;
    *pulOutLen = result.size();
    if (pOut == nullptr) return CKR_OK;
    if (room < result.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(result.begin(), result.end(), pOut);
    return CKR_OK;
}

}  // namespace

CK_RV CTokenContext::StartOperation(CK_OBJECT_HANDLE hKey, CK_MECHANISM* pMechanism,
                                    std::unique_ptr<CMech>& mechanism, bool& active,
                                    void (CTokenContext::*endRunning)(), MechanismInit init,
                                    const std::function<CK_RV(CPKCS11Object&)>& checkKey) {
    CPKCS11Object* key = nullptr;
    try {
        key = objects.GetObjectByHandle(hKey);
    } catch (const Pkcs11Exception& e) {
        // An unknown key leaves a running operation as it is.
        return e.rv;
    }
    // From here the running operation of this kind is abandoned, whatever the answer.
    (this->*endRunning)();
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    try {
        CK_RV rv = checkKey(*key);
        if (rv != CKR_OK) return rv;
        mechanism = slot->CreateMechanism(pMechanism->mechanism);
        if (!mechanism) return CKR_MECHANISM_INVALID;
        rv = ((*mechanism).*init)(key, pMechanism->pParameter, pMechanism->ulParameterLen);
        if (rv != CKR_OK) {
            mechanism.reset();
            return rv;
        }
        active = true;
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        mechanism.reset();
        return e.rv;
    }
}

void CTokenContext::EndSign() {
    signActive = false;
    WipeBytes(signature);
    signMech.reset();
}

void CTokenContext::EndVerify() {
    verifyActive = false;
    verifyMech.reset();
}

void CTokenContext::EndDecrypt() {
    decryptActive = false;
    WipeBytes(plaintext.get());
    decryptMech.reset();
}

CK_RV CTokenContext::DeliverSignature(const std::function<void()>& computeSignature,
                                      CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
    // A signature the caller has not received yet is handed out without asking the card again.
    if (signature.empty()) {
        try {
            computeSignature();
        } catch (const Pkcs11Exception&) {
            // A failed signature keeps the operation but nothing of its result.
            WipeBytes(signature);
            throw;
        }
        if (signature.empty()) return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = Deliver(signature, pSignature, pulSignatureLen);
    if (rv == CKR_OK && pSignature != nullptr) EndSign();
    return rv;
}

CK_RV CTokenContext::SignInit(CK_OBJECT_HANDLE hKey, CK_MECHANISM* pMechanism) {
    return StartOperation(
        hKey, pMechanism, signMech, signActive, &CTokenContext::EndSign, &CMech::SignInit,
        [](CPKCS11Object& key) { return IsWarningKey(key) ? ConfirmWarningKey() : CKR_OK; });
}

CK_RV CTokenContext::Sign(CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                          CK_ULONG* pulSignatureLen) {
    CardTransaction transaction(*slot);
    try {
        if (!signActive || !signMech) return CKR_OPERATION_NOT_INITIALIZED;
        if (IsBadInput(pData, ulDataLen) || pulSignatureLen == nullptr) {
            EndSign();
            return CKR_ARGUMENTS_BAD;
        }
        // The data of a call that hands out a kept signature play no part.
        return DeliverSignature(
            [&] {
                SecureBytes data(BytesFromBuffer(ulDataLen, pData));
                cardChannel->Sign(signMech.get(), data.get(), signature);
            },
            pSignature, pulSignatureLen);
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::SignUpdate(CK_BYTE* pPart, CK_ULONG ulPartLen) {
    CardTransaction transaction(*slot);
    try {
        if (!signActive || !signMech) return CKR_OPERATION_NOT_INITIALIZED;
        if (IsBadInput(pPart, ulPartLen)) {
            EndSign();
            return CKR_ARGUMENTS_BAD;
        }
        SecureBytes part(BytesFromBuffer(ulPartLen, pPart));
        cardChannel->SignUpdate(signMech.get(), part.get());
        signActive = true;
        WipeBytes(signature);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::SignFinal(CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
    try {
        if (!signActive || !signMech) return CKR_OPERATION_NOT_INITIALIZED;
        if (pulSignatureLen == nullptr) {
            EndSign();
            return CKR_ARGUMENTS_BAD;
        }
        return DeliverSignature([&] { cardChannel->SignFinal(signMech.get(), signature); },
                                pSignature, pulSignatureLen);
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::VerifyInit(CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
    return StartOperation(hKey, pMechanism, verifyMech, verifyActive, &CTokenContext::EndVerify,
                          &CMech::VerifyInit, [](CPKCS11Object&) { return CKR_OK; });
}

CK_RV CTokenContext::VerifyStep(bool argumentsGood, bool lastStep,
                                const std::function<void()>& work) {
    CardTransaction transaction(*slot);
    try {
        if (!verifyActive || !verifyMech) return CKR_OPERATION_NOT_INITIALIZED;
        if (!argumentsGood) {
            EndVerify();
            return CKR_ARGUMENTS_BAD;
        }
        // A signature the card refuses leaves the verification running.
        work();
        if (lastStep) EndVerify();
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::Verify(CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
                            CK_ULONG ulSignatureLen) {
    return VerifyStep(!IsBadInput(pData, ulDataLen) && !IsBadInput(pSignature, ulSignatureLen),
                      true, [&] {
                          ByteVector data = BytesFromBuffer(ulDataLen, pData);
                          cardChannel->Verify(data, verifyMech.get(),
                                              BytesFromBuffer(ulSignatureLen, pSignature));
                      });
}

CK_RV CTokenContext::VerifyUpdate(CK_BYTE* pPart, CK_ULONG ulPartLen) {
    return VerifyStep(!IsBadInput(pPart, ulPartLen), false, [&] {
        cardChannel->VerifyUpdate(BytesFromBuffer(ulPartLen, pPart), verifyMech.get());
    });
}

CK_RV CTokenContext::VerifyFinal(CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
    return VerifyStep(!IsBadInput(pSignature, ulSignatureLen), true, [&] {
        cardChannel->VerifyFinal(verifyMech.get(), BytesFromBuffer(ulSignatureLen, pSignature));
    });
}

CK_RV CTokenContext::DecryptInit(CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey) {
    return StartOperation(hKey, pMechanism, decryptMech, decryptActive, &CTokenContext::EndDecrypt,
                          &CMech::DecryptInit, [](CPKCS11Object& key) {
                              // Only a key held by the card can decrypt on it.
                              return key.GetBoolAttribute(CKA_TOKEN) ? CKR_OK
                                                                     : CKR_KEY_HANDLE_INVALID;
                          });
}

CK_RV CTokenContext::Decrypt(CK_BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE* pData,
                             CK_ULONG* pulDataLen) {
    CardTransaction transaction(*slot);
    try {
        if (!decryptActive || !decryptMech) return CKR_OPERATION_NOT_INITIALIZED;
        if (IsBadInput(pEncryptedData, ulEncryptedDataLen) || pulDataLen == nullptr) {
            throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
        }
        if (plaintext.get().empty()) {
            auto* key = dynamic_cast<CPKCS11KeyObject*>(decryptMech->key);
            if (key == nullptr) throw Pkcs11Exception(CKR_OPERATION_NOT_INITIALIZED);
            cardChannel->Decrypt(BytesFromBuffer(ulEncryptedDataLen, pEncryptedData),
                                 key->keyReference, plaintext.get());
            if (plaintext.get().empty()) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        }
        const CK_RV rv = Deliver(plaintext.get(), pData, pulDataLen);
        // Only the length query keeps the decryption for a second call.
        if (pData != nullptr) EndDecrypt();
        return rv;
    } catch (const Pkcs11Exception& e) {
        EndDecrypt();
        return e.rv;
    }
}

CK_RV CTokenContext::GenerateRandom(CK_BYTE* pRandomData, CK_ULONG ulRandomLen) {
    CardTransaction transaction(*slot);
    return cardChannel->GetChallenge(ulRandomLen, pRandomData);
}

void CTokenContext::EndOperationsWithKey(const CPKCS11Object& key) {
    // The token's operations; a key that goes takes every one that signs, verifies or decrypts
    // with it along.
    if (signMech && signMech->key == &key) EndSign();
    if (verifyMech && verifyMech->key == &key) EndVerify();
    if (decryptMech && decryptMech->key == &key) EndDecrypt();
}
