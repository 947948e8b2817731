// What a slot knows of the card in its reader: its card type by ATR, with the rule by which the
// two module flavours share national-eID cards, and the mechanisms of the card type.
#include <reader.h>

#include <algorithm>
#include <memory>
#include <new>

#include "channel/CardFiles.h"
#include "channel/CommQarn.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/CardChannelChoice.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/Slot.h"
#include "platform/NamedEvent.h"
#include "platform/Pcsc.h"
#include "token/Mech.h"

namespace {

constexpr const char* kUnsupported = "Unsupported";
constexpr const char* kNationalEidTypeName = "Qarn";
constexpr const char* kPrivateFlavourEvent = "LOCKED_PRI_";
constexpr const char* kPublicFlavourEvent = "LOCKED_PUB_";

bool PassesThrough(CK_RV rv) {
    return rv == CKR_HOST_MEMORY || rv == CKR_SLOT_ID_INVALID || rv == CKR_DEVICE_ERROR ||
           rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

}  // namespace

std::string CSlot::IdentifyCard() {
    std::lock_guard guard(mutex_);
    try {
        for (;;) {
            KnowledgeIsOfCardInReader();
            bool retry = false;
            std::string name = IdentifyOnce(retry);
            if (!retry) return name;
        }
    } catch (const Pkcs11Exception& e) {
        if (PassesThrough(e.rv)) throw;
        return {};
    } catch (const std::bad_alloc&) {
        throw Pkcs11Exception(CKR_HOST_MEMORY);
    } catch (...) {
        throw Pkcs11Exception(CKR_FUNCTION_FAILED);
    }
}

std::string CSlot::IdentifyOnce(bool& retry) {
    const bool wasConnected = hCard != 0;
    if (!wasConnected) ConnectLocked();

    unsigned char* atr = nullptr;
    DWORD atrLength = SCARD_AUTOALLOCATE;
    LONG result =
        Pcsc().GetAttrib(hCard, SCARD_ATTR_ATR_STRING, reinterpret_cast<LPBYTE>(&atr), &atrLength);
    // Readers that do not serve the attribute (the virtual reader driver) still report the ATR
    // with the card's status.
    ByteVector statusAtr;
    if (static_cast<unsigned long>(result) == SCARD_E_UNSUPPORTED_FEATURE) {
        atr = nullptr;
        unsigned char buffer[MAX_ATR_SIZE];
        DWORD length = sizeof buffer, state = 0, protocol = 0;
        result = Pcsc().Status(hCard, nullptr, nullptr, &state, &protocol, buffer, &length);
        if (result == SCARD_S_SUCCESS)
            statusAtr.assign(buffer, buffer + std::min<DWORD>(length, sizeof buffer));
    }
    const bool fromAttribute = atr != nullptr && result == SCARD_S_SUCCESS && statusAtr.empty();
    const ByteVector atrBytes = fromAttribute ? ByteVector(atr, atr + atrLength) : statusAtr;

    auto freeAtr = [&] {
        if (fromAttribute && Pcsc().FreeMemory(g_hSCardContext, atr) != SCARD_S_SUCCESS)
            throw Pkcs11Exception(CKR_HOST_MEMORY);
    };

    if (!wasConnected) {
        Pcsc().Disconnect(hCard, SCARD_LEAVE_CARD);
        hCard = 0;
    }
    if (result != SCARD_S_SUCCESS) {
        if (wasConnected && static_cast<unsigned long>(result) == SCARD_W_REMOVED_CARD) {
            DisconnectLocked(true);
            retry = true;
            return {};
        }
        if (static_cast<unsigned long>(result) == SCARD_E_NO_MEMORY)
            throw Pkcs11Exception(CKR_HOST_MEMORY);
        return {};
    }

    std::string name = kUnsupported;
    try {
        for (const auto& type : g_tokenTypesConfig->cardTypes) {
            const bool nationalEid = type->name == kNationalEidTypeName;
            if (g_tokenTypesConfig->privFlavour && !nationalEid) continue;
            if (!type->MatchAtr(atrBytes.data(), atrBytes.size())) continue;
            if (nationalEid &&
                (g_tokenTypesConfig->pubFlavour || g_tokenTypesConfig->privFlavour)) {
                const std::string other =
                    (g_tokenTypesConfig->pubFlavour ? kPrivateFlavourEvent : kPublicFlavourEvent) +
                    readerName;
                if (platform::NamedEvent::Exists(other)) break;
                if (!FlavourAccepts(wasConnected)) continue;
                lockEvent.reset();
                lockEvent = platform::NamedEvent::Create(
                    (g_tokenTypesConfig->pubFlavour ? kPublicFlavourEvent : kPrivateFlavourEvent) +
                    readerName);
            }
            cardType = type.get();
            name = type->name;
            break;
        }
    } catch (...) {
        freeAtr();
        throw;
    }
    freeAtr();
    return name;
}

bool CSlot::FlavourAccepts(bool wasConnected) {
    if (!wasConnected) {
        // The count runs on a channel of its own, connected for it and dropped after: the
        // national-eID one, as the rule concerns only national-eID cards.
        CComm_Qarn channel(this);
        publicFileCount = CountPublicObjectFiles(&channel);
    }
    // A card with more than one public object file belongs to the public flavour.
    return g_tokenTypesConfig->privFlavour ? publicFileCount <= 1 : publicFileCount > 1;
}

int CSlot::CountPublicObjectFiles(CCommunicator* channel) {
    CardTransaction transaction(*this);
    channel->SelectByName(kMasterFileName);
    channel->SelectFile(kPublicValueDfId);
    int count = 0;
    for (uint16_t fid = kFirstEidPublicObjectEfId; fid <= kLastEidPublicObjectEfId; ++fid) {
        try {
            channel->SelectFile(fid);
            ++count;
        } catch (const Pkcs11Exception&) {
        }
    }
    return count;
}

const CCardTokenType* CSlot::GetCardType() {
    std::lock_guard guard(mutex_);
    KnowledgeIsOfCardInReader();
    if (cardType == nullptr) IdentifyCard();
    if (cardType == nullptr) throw Pkcs11Exception(CKR_SLOT_ID_INVALID);
    return cardType;
}

bool CSlot::IsTokenPresent() {
    const std::string name = IdentifyCard();
    return !name.empty() && name != kUnsupported;
}

void CSlot::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    std::lock_guard guard(mutex_);
    KnowledgeIsOfCardInReader();
    if (cardType == nullptr) throw Pkcs11Exception(CKR_TOKEN_NOT_PRESENT);
    const auto& mechanisms = cardType->mechanisms;
    const CK_ULONG n = mechanisms.size();
    if (list != nullptr) {
        if (*count < n) {
            *count = n;
            throw Pkcs11Exception(CKR_BUFFER_TOO_SMALL);
        }
        std::copy(mechanisms.begin(), mechanisms.end(), list);
    }
    *count = n;
}

bool CSlot::IsMechanismSupported(CK_MECHANISM_TYPE type) {
    std::lock_guard guard(mutex_);
    KnowledgeIsOfCardInReader();
    if (cardType == nullptr) return false;
    const auto& mechanisms = cardType->mechanisms;
    return std::find(mechanisms.begin(), mechanisms.end(), type) != mechanisms.end();
}

std::unique_ptr<CMech> CSlot::CreateMechanism(CK_MECHANISM_TYPE type) {
    if (!IsMechanismSupported(type)) return nullptr;
    switch (type) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN:
            return std::make_unique<CMech_RSA_PKCS_KEY_PAIR_GEN>();
        case CKM_RSA_PKCS:
            return std::make_unique<CMech_RSA_PKCS>();
        case CKM_SHA1_RSA_PKCS:
            return std::make_unique<CMech_SHA1_RSA_PKCS>();
        default:
            return nullptr;
    }
}

void CSlot::GetTokenInfo(CK_TOKEN_INFO* info) {
    std::lock_guard guard(mutex_);
    // Read once per card: a file read from a card that has left is forgotten here, and a token
    // context of that card ends with its sessions, as when the PIN flags' update finds the card
    // gone.
    KnowledgeIsOfCardInReader();
    ContextOfSlot(slotId);
    if (!tokenInfo.loaded && IsTokenPresent()) {
        BeginTransaction();
        try {
            // The channel's construction resets the card; its destruction disconnects it, which
            // ends the transaction with it.
            const std::unique_ptr<CCommunicator> channel = CreateReadingChannel(cardType, this);
            tokenNotRecognized = false;
            tokenInfo.Load(channel.get());
        } catch (...) {
            EndTransaction();
            throw;
        }
        EndTransaction();
    }
    if (!tokenInfo.loaded) {
        throw Pkcs11Exception(IdentifyCard().empty() ? CKR_TOKEN_NOT_PRESENT
                                                     : CKR_TOKEN_NOT_RECOGNIZED);
    }
    if (tokenNotRecognized) throw Pkcs11Exception(CKR_TOKEN_NOT_RECOGNIZED);
    if (!tokenInfo.FillTokenInfo(info)) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    // The versions come from the ATR bytes of the stored reader state, whatever its length.
    const SCARD_READERSTATE stored = StoredReaderState();
    info->hardwareVersion = {stored.rgbAtr[13], stored.rgbAtr[14]};
    info->firmwareVersion = {stored.rgbAtr[15], stored.rgbAtr[16]};
    UpdatePinFlags(info);
}
