#pragma once

#include <memory>

class CCardTokenType;
class CCommunicator;
class CSlot;

// The card channel a token context speaks through, chosen by the card type's communications
// type; the channel connects to the slot's card as it is built. CKR_TOKEN_NOT_RECOGNIZED for a
// communications type whose channel the module does not offer.
std::unique_ptr<CCommunicator> CreateCardChannel(const CCardTokenType& cardType, CSlot* slot);
