#pragma once

#include "channel/Communicator.h"

// The plain channel: commands travel to the card as they are.
class CComm_Plain : public CCommunicator {
  public:
    explicit CComm_Plain(CSlot* cardSlot) : CCommunicator(cardSlot) {}

    // The card family's signing: LOAD BLOCK of the padded block, then SIGN.
    void Sign(CMech* mechanism, ByteVector& data, ByteVector& signature) override;
    void SignFinal(CMech* mechanism, ByteVector& signature) override;
    void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                  unsigned short expectedSw) override;
};
