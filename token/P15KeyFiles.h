#pragma once

#include "channel/ByteVector.h"
#include "token/P15File.h"

class CPKCS11Object;

// The private-key directory file (EF 6001): one record per RSA private key of the card, read
// into CPKCS11PrivateKeyObjects. Records are tried in the standard layout, then in the VELTA
// family's; they are written in the layout standardTypes names.
class CP15PrKDF final : public CP15File {
  public:
    CP15PrKDF();
    ~CP15PrKDF() = default;

    bool DecodeRecord(const ByteVector& record) override;
    int EncodeRecord(CPKCS11Object* object, ByteVector& record) override;
};

// The public-key directory file (EF 6002), the twin of the private-key one for
// CPKCS11PublicKeyObjects.
class CP15PuKDF final : public CP15File {
  public:
    CP15PuKDF();
    ~CP15PuKDF() = default;

    bool DecodeRecord(const ByteVector& record) override;
    int EncodeRecord(CPKCS11Object* object, ByteVector& record) override;
};
