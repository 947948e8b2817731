#pragma once

#include "channel/CommPlain.h"

// The channel of the VELTA card family. It speaks the plain commands, but the card keeps its
// keys otherwise: one key file per key part (public or private) and use (signing or not),
// chosen by the usage flags, with the key reference carried only in the commands (32 to 48);
// and a key component is written, and a key erased, with one command per use.
class CComm_Velta1_0 : public CComm_Plain {
  public:
    using CComm_Plain::CComm_Plain;

    // keyReference plays no part: the file depends on the usage flags alone.
    unsigned short GetKeyFilePath(unsigned long usage, unsigned char keyReference,
                                  ByteVector& path) override;
    // One PUT KEY COMPONENT per use, the decryption key first; the component's length travels
    // in one byte, so a component of more than 256 bytes is refused before anything is sent.
    CK_RV PutKeyComponent(unsigned long usage, unsigned char tag, const ByteVector& value,
                          unsigned char keyReference) override;
    // The card chooses the key's size: only the public exponent is sent, in one command for
    // both uses. modulusBits plays no part.
    CK_RV GenerateKeyPair(unsigned long usage, unsigned long modulusBits,
                          const ByteVector& publicExponent, unsigned char keyReference) override;
    // One ERASE KEY per use, the signing key first; a key the card does not hold is no error.
    CK_RV EraseKey(unsigned long usage, unsigned char keyReference) override;
    unsigned char GetFirstKeyReference() override;
    unsigned char GetLastKeyReference() override;
};
