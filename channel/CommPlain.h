#pragma once

#include "channel/Communicator.h"

// The plain channel: commands travel to the card as they are.
class CComm_Plain : public CCommunicator {
  public:
    explicit CComm_Plain(CSlot* cardSlot) : CCommunicator(cardSlot) {}

    void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                  unsigned short expectedSw) override;
};
