// The token context's construction and destruction, its sessions, login and PINs.
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/CardChannelChoice.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotManager.h"
#include "pkcs11/TokenContext.h"
#include "token/Mech.h"

namespace {

// The card type of the slot's card; an empty reader holds no token at all.
const CCardTokenType* CardTypeOfToken(CSlot& slot) {
    try {
        return slot.GetCardType();
    } catch (const Pkcs11Exception& e) {
        if (e.rv == CKR_SLOT_ID_INVALID && slot.ReaderIsEmpty())
            throw Pkcs11Exception(CKR_TOKEN_NOT_PRESENT);
        throw;
    }
}

}  // namespace

CTokenContext::CTokenContext(CK_SLOT_ID id) : slot(g_slotManager->GetSlot(id)), slotId(id) {
    const CCardTokenType* cardType = CardTypeOfToken(*slot);
    standardTypes = cardType->asn1Flags & 1;
    binaryPaths = cardType->asn1Flags & 2;
    cardChannel = CreateCardChannel(*cardType, slot);
    cardGeneration = slot->CardGeneration();
}

void CTokenContext::CheckCardUnchanged() {
    slot->KnowledgeIsOfCardInReader();
    if (slot->CardGeneration() != cardGeneration) {
        throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    }
}

CTokenContext::~CTokenContext() {
    cardChannel.reset();
    // The operations hold keys that the directory files and the store free below.
    operations.clear();
    for (const auto& session : sessions) {
        try {
            g_sessionManager->RemoveSession(session.first);
        } catch (const Pkcs11Exception&) {
            // A session the registry no longer knows has nothing left to remove.
        }
    }
    // The members go in reverse order: the unused-space file, then the directory files, each
    // destroying its objects, then the session objects, then the store's index. The
    // mechanisms, which refer to keys, have gone already.
}

CK_RV CTokenContext::OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession) {
    CardTransaction transaction(*slot);
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (state == -1) {
        state = readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        sessionFlags = flags;
    } else {
        if (!readWrite && state == CKS_RW_SO_FUNCTIONS) {
            throw Pkcs11Exception(CKR_SESSION_READ_WRITE_SO_EXISTS);
        }
        if (readWrite && state == CKS_RO_PUBLIC_SESSION) state = CKS_RW_PUBLIC_SESSION;
        if (readWrite && state == CKS_RO_USER_FUNCTIONS) state = CKS_RW_USER_FUNCTIONS;
        sessionFlags &= flags;
    }

    // The token information is read at every open; the directory files once per context.
    slot->SetTokenNotRecognized(false);
    slot->TokenInfoFile().Load(cardChannel.get());
    for (CP15File* file : {static_cast<CP15File*>(&cdf), static_cast<CP15File*>(&prkdf),
                           static_cast<CP15File*>(&pukdf), static_cast<CP15File*>(&dodf)}) {
        if (file->loaded) continue;
        file->Load(cardChannel.get());
        file->RegisterObjects(objects);
        TakeRecordFormsOf(*file);
    }

    const CK_SESSION_HANDLE handle = g_sessionManager->RegisterSession(slotId);
    *phSession = handle;
    operations.try_emplace(handle);
    sessions[handle] = flags;
    return CKR_OK;
}

CK_RV CTokenContext::CloseSession(CK_SESSION_HANDLE hSession) {
    // The session's running operations go with it; other sessions keep theirs.
    operations.erase(hSession);
    return sessions.erase(hSession) == 0 ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

void CTokenContext::EndLoginLostWithChannel() {
    if (cardChannel->TakeLostSecureChannel()) EndLogin();
}

CK_RV CTokenContext::Login(CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen) {
    CardTransaction transaction(*slot);
    EndLoginLostWithChannel();
    const bool so = userType == CKU_SO;
    const bool userIn = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
    if ((state == CKS_RW_SO_FUNCTIONS && userType == CKU_USER) || (userIn && so)) {
        return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (userIn || state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
    if (state == CKS_RO_PUBLIC_SESSION && so) return CKR_SESSION_READ_ONLY_EXISTS;
    // Without PIN bytes the VERIFY command only asks the card whether it is verified, and the
    // card stays verified after a logout: an empty PIN would log in unchecked.
    if (ulPinLen == 0) return CKR_PIN_LEN_RANGE;

    // One card PIN serves both user types.
    cardChannel->VerifyPin(pPin, ulPinLen);
    if (so) {
        if (state == CKS_RW_PUBLIC_SESSION) state = CKS_RW_SO_FUNCTIONS;
    } else if (state == CKS_RO_PUBLIC_SESSION) {
        state = CKS_RO_USER_FUNCTIONS;
    } else if (state == CKS_RW_PUBLIC_SESSION) {
        state = CKS_RW_USER_FUNCTIONS;
    }
    return CKR_OK;
}

bool CTokenContext::EndLogin() {
    switch (state) {
        case CKS_RO_USER_FUNCTIONS:
            state = CKS_RO_PUBLIC_SESSION;
            break;
        case CKS_RW_USER_FUNCTIONS:
        case CKS_RW_SO_FUNCTIONS:
            state = CKS_RW_PUBLIC_SESSION;
            break;
        default:
            return false;
    }
    EndOperationsNeedingLogin();
    return true;
}

CK_RV CTokenContext::Logout() {
    // Nothing is sent: the card stays verified, so no private key may go on working from here.
    return EndLogin() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CK_RV CTokenContext::SetPIN(CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR* pNewPin,
                            CK_ULONG ulNewLen) {
    CardTransaction transaction(*slot);
    try {
        cardChannel->ChangePin(pOldPin, ulOldLen, pNewPin, ulNewLen, 1);
    } catch (const Pkcs11Exception& e) {
        // The card has compared the old PIN and refused it, which ends its verification.
        if (e.rv == CKR_PIN_INCORRECT || e.rv == CKR_PIN_LOCKED) EndLogin();
        throw;
    }
    return CKR_OK;
}

void CTokenContext::GetSessionInfo(CK_SESSION_INFO* info) const {
    info->slotID = slotId;
    info->state = static_cast<CK_STATE>(state);
    info->flags = sessionFlags;
    info->ulDeviceError = deviceError;
}
