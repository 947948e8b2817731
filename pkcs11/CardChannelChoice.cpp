#include "pkcs11/CardChannelChoice.h"

#include "channel/CommPlain.h"
#include "channel/CommQarn.h"
#include "channel/CommVelta1_0.h"
#include "channel/TokenTypesConfig.h"

namespace {

constexpr int kNationalEidChannel = 1;
constexpr int kVeltaChannel = 2;

}  // namespace

std::unique_ptr<CCommunicator> CreateCardChannel(const CCardTokenType& cardType, CSlot* slot) {
    switch (cardType.communicationsType) {
        case kNationalEidChannel:
            return std::make_unique<CComm_Qarn>(slot);
        case kVeltaChannel:
            return std::make_unique<CComm_Velta1_0>(slot);
        default:
            return std::make_unique<CComm_Plain>(slot);
    }
}

std::unique_ptr<CCommunicator> CreateReadingChannel(const CCardTokenType* cardType, CSlot* slot) {
    if (cardType != nullptr && cardType->communicationsType == kNationalEidChannel)
        return std::make_unique<CComm_Qarn>(slot);
    return std::make_unique<CComm_Plain>(slot);
}

bool CardIsToldTheModulusLength(const CCommunicator& channel) {
    return !CardKeepsAKeyPerUse(channel);
}

bool CardKeepsAKeyPerUse(const CCommunicator& channel) {
    return dynamic_cast<const CComm_Velta1_0*>(&channel) != nullptr;
}

unsigned long UsageErasingTheReference(const CCommunicator& channel, unsigned long usage) {
    return CardKeepsAKeyPerUse(channel) ? (kUsageSigningKey | kUsageDecryptionKey) : usage;
}
