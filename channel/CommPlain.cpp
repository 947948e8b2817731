#include "channel/CommPlain.h"

void CComm_Plain::Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                           unsigned short expectedSw) {
    TransmitRaw(apdu, length, response, expectedSw);
}
