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

// Signing and decryption always use a private key; a private object needs the login too.
bool NeedsLogin(const CPKCS11Object& key) {
    return key.GetULongAttribute(CKA_CLASS) == CKO_PRIVATE_KEY ||
           StoredBool(key, CKA_PRIVATE, false);
}

// CKR_OK while the operation runs; otherwise what the call that would continue it answers, the
// reason for an end the module made itself given only once.
CK_RV RunningCheck(CryptoOperation& operation) {
    if (operation.mech) return CKR_OK;
    const CK_RV rv = operation.endedWith;
    operation.endedWith = CKR_OPERATION_NOT_INITIALIZED;
    return rv;
}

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

CryptoOperation::CryptoOperation() = default;
CryptoOperation::~CryptoOperation() = default;

SessionOperations::SessionOperations() = default;

SessionOperations::~SessionOperations() { WipeBytes(signature); }

void SessionOperations::End(CryptoOperation& operation, CK_RV endedWith) {
    operation.mech.reset();
    operation.endedWith = endedWith;
    if (&operation == &sign) WipeBytes(signature);
    if (&operation == &decrypt) WipeBytes(plaintext.get());
}

SessionOperations& CTokenContext::OperationsOf(CK_SESSION_HANDLE hSession) {
    const auto it = operations.find(hSession);
    if (it == operations.end()) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    return it->second;
}

void CTokenContext::EndOperationsWhere(const std::function<bool(const CPKCS11Object&)>& usesKey,
                                       CK_RV endedWith) {
    for (auto& [handle, session] : operations) {
        for (CryptoOperation* operation : {&session.sign, &session.verify, &session.decrypt}) {
            if (operation->mech && operation->mech->key != nullptr &&
                usesKey(*operation->mech->key)) {
                session.End(*operation, endedWith);
            }
        }
    }
}

void CTokenContext::EndOperationsWithKey(const CPKCS11Object& key) {
    EndOperationsWhere([&key](const CPKCS11Object& k) { return &k == &key; },
                       CKR_KEY_HANDLE_INVALID);
}

void CTokenContext::EndOperationsNeedingLogin() {
    EndOperationsWhere(NeedsLogin, CKR_USER_NOT_LOGGED_IN);
}

CK_RV CTokenContext::StartOperation(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                                    CK_MECHANISM* pMechanism,
                                    CryptoOperation SessionOperations::*kind, MechanismInit init,
                                    const std::function<CK_RV(CPKCS11Object&)>& checkKey) {
    CPKCS11Object* key = nullptr;
    SessionOperations* session = nullptr;
    try {
        session = &OperationsOf(hSession);
        key = objects.GetObjectByHandle(hKey);
    } catch (const Pkcs11Exception& e) {
        // An unknown key leaves a running operation as it is.
        return e.rv;
    }
    CryptoOperation& operation = session->*kind;
    // From here the session's running operation of this kind is abandoned, whatever the answer.
    session->End(operation);
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    // The card stays verified after a logout: the module alone keeps private keys from a public
    // session.
    if (!IsLoggedIn(state) && NeedsLogin(*key)) return CKR_USER_NOT_LOGGED_IN;
    try {
        CK_RV rv = checkKey(*key);
        if (rv != CKR_OK) return rv;
        std::unique_ptr<CMech> mechanism = slot->CreateMechanism(pMechanism->mechanism);
        if (!mechanism) return CKR_MECHANISM_INVALID;
        rv = ((*mechanism).*init)(key, pMechanism->pParameter, pMechanism->ulParameterLen);
        // The operation runs once its mechanism is bound to the key.
        if (rv == CKR_OK) operation.mech = std::move(mechanism);
        return rv;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::DeliverSignature(
    SessionOperations& session, const std::function<void(CMech&, ByteVector&)>& computeSignature,
    CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
    ByteVector& signature = session.signature;
    // A signature the caller has not received yet is handed out without asking the card again.
    if (signature.empty()) {
        try {
            computeSignature(*session.sign.mech, signature);
        } catch (const Pkcs11Exception&) {
            // A failed signature keeps the operation but nothing of its result.
            WipeBytes(signature);
            throw;
        }
        if (signature.empty()) return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = Deliver(signature, pSignature, pulSignatureLen);
    if (rv == CKR_OK && pSignature != nullptr) session.End(session.sign);
    return rv;
}

CK_RV CTokenContext::SignInit(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                              CK_MECHANISM* pMechanism) {
    return StartOperation(
        hSession, hKey, pMechanism, &SessionOperations::sign, &CMech::SignInit,
        [](CPKCS11Object& key) { return IsWarningKey(key) ? ConfirmWarningKey() : CKR_OK; });
}

CK_RV CTokenContext::Sign(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                          CK_BYTE* pSignature, CK_ULONG* pulSignatureLen) {
    CardTransaction transaction(*slot);
    try {
        SessionOperations& session = OperationsOf(hSession);
        if (const CK_RV rv = RunningCheck(session.sign); rv != CKR_OK) return rv;
        if (IsBadInput(pData, ulDataLen) || pulSignatureLen == nullptr) {
            session.End(session.sign);
            return CKR_ARGUMENTS_BAD;
        }
        // The data of a call that hands out a kept signature play no part.
        return DeliverSignature(
            session,
            [&](CMech& mechanism, ByteVector& signature) {
                SecureBytes data(BytesFromBuffer(ulDataLen, pData));
                cardChannel->Sign(&mechanism, data.get(), signature);
            },
            pSignature, pulSignatureLen);
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen) {
    CardTransaction transaction(*slot);
    try {
        SessionOperations& session = OperationsOf(hSession);
        if (const CK_RV rv = RunningCheck(session.sign); rv != CKR_OK) return rv;
        if (IsBadInput(pPart, ulPartLen)) {
            session.End(session.sign);
            return CKR_ARGUMENTS_BAD;
        }
        SecureBytes part(BytesFromBuffer(ulPartLen, pPart));
        cardChannel->SignUpdate(session.sign.mech.get(), part.get());
        WipeBytes(session.signature);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                               CK_ULONG* pulSignatureLen) {
    try {
        SessionOperations& session = OperationsOf(hSession);
        if (const CK_RV rv = RunningCheck(session.sign); rv != CKR_OK) return rv;
        if (pulSignatureLen == nullptr) {
            session.End(session.sign);
            return CKR_ARGUMENTS_BAD;
        }
        return DeliverSignature(
            session,
            [&](CMech& mechanism, ByteVector& signature) {
                cardChannel->SignFinal(&mechanism, signature);
            },
            pSignature, pulSignatureLen);
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                CK_OBJECT_HANDLE hKey) {
    return StartOperation(hSession, hKey, pMechanism, &SessionOperations::verify,
                          &CMech::VerifyInit, [](CPKCS11Object&) { return CKR_OK; });
}

CK_RV CTokenContext::VerifyStep(CK_SESSION_HANDLE hSession, bool argumentsGood, bool lastStep,
                                const std::function<void(CMech&)>& work) {
    CardTransaction transaction(*slot);
    try {
        SessionOperations& session = OperationsOf(hSession);
        if (const CK_RV rv = RunningCheck(session.verify); rv != CKR_OK) return rv;
        if (!argumentsGood) {
            session.End(session.verify);
            return CKR_ARGUMENTS_BAD;
        }
        // A signature the card refuses leaves the verification running.
        work(*session.verify.mech);
        if (lastStep) session.End(session.verify);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::Verify(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                            CK_BYTE* pSignature, CK_ULONG ulSignatureLen) {
    return VerifyStep(
        hSession, !IsBadInput(pData, ulDataLen) && !IsBadInput(pSignature, ulSignatureLen), true,
        [&](CMech& mechanism) {
            ByteVector data = BytesFromBuffer(ulDataLen, pData);
            cardChannel->Verify(data, &mechanism, BytesFromBuffer(ulSignatureLen, pSignature));
        });
}

CK_RV CTokenContext::VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen) {
    return VerifyStep(hSession, !IsBadInput(pPart, ulPartLen), false, [&](CMech& mechanism) {
        cardChannel->VerifyUpdate(BytesFromBuffer(ulPartLen, pPart), &mechanism);
    });
}

CK_RV CTokenContext::VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature,
                                 CK_ULONG ulSignatureLen) {
    return VerifyStep(
        hSession, !IsBadInput(pSignature, ulSignatureLen), true, [&](CMech& mechanism) {
            cardChannel->VerifyFinal(&mechanism, BytesFromBuffer(ulSignatureLen, pSignature));
        });
}

CK_RV CTokenContext::DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
    return StartOperation(hSession, hKey, pMechanism, &SessionOperations::decrypt,
                          &CMech::DecryptInit, [](CPKCS11Object& key) {
                              // Only a key held by the card can decrypt on it.
                              return key.GetBoolAttribute(CKA_TOKEN) ? CKR_OK
                                                                     : CKR_KEY_HANDLE_INVALID;
                          });
}

CK_RV CTokenContext::Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedData,
                             CK_ULONG ulEncryptedDataLen, CK_BYTE* pData, CK_ULONG* pulDataLen) {
    CardTransaction transaction(*slot);
    SessionOperations* session = nullptr;
    try {
        session = &OperationsOf(hSession);
        if (const CK_RV rv = RunningCheck(session->decrypt); rv != CKR_OK) return rv;
        if (IsBadInput(pEncryptedData, ulEncryptedDataLen) || pulDataLen == nullptr) {
            throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
        }
        ByteVector& plaintext = session->plaintext.get();
        if (plaintext.empty()) {
            auto* key = dynamic_cast<CPKCS11KeyObject*>(session->decrypt.mech->key);
            if (key == nullptr) throw Pkcs11Exception(CKR_OPERATION_NOT_INITIALIZED);
            cardChannel->Decrypt(BytesFromBuffer(ulEncryptedDataLen, pEncryptedData),
                                 key->keyReference, plaintext);
            if (plaintext.empty()) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        }
        const CK_RV rv = Deliver(plaintext, pData, pulDataLen);
        // The length query and a short buffer keep the decryption and its result for the next
        // call; only delivery ends it.
        if (rv == CKR_OK && pData != nullptr) session->End(session->decrypt);
        return rv;
    } catch (const Pkcs11Exception& e) {
        if (session != nullptr) session->End(session->decrypt);
        return e.rv;
    }
}

CK_RV CTokenContext::GenerateRandom(CK_BYTE* pRandomData, CK_ULONG ulRandomLen) {
    CardTransaction transaction(*slot);
    return cardChannel->GetChallenge(ulRandomLen, pRandomData);
}
