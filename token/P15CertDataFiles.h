#pragma once

#include "channel/ByteVector.h"
#include "token/P15File.h"

class CPKCS11Object;

// The certificate directory file (EF 6004): one record per X.509 certificate, read into
// CPKCS11CertificateObjects. Records are tried in the standard layout, then in the VELTA
// family's, which puts the issuer before the subject and tags both; they are written in the
// layout standardTypes names.
class CP15CDF final : public CP15File {
  public:
    CP15CDF();
    ~CP15CDF() = default;

    bool DecodeRecord(const ByteVector& record) override;
    int EncodeRecord(CPKCS11Object* object, ByteVector& record) override;
};

// The data-object directory file (EF 6005): one record per data object, read into
// CPKCS11DataObjects. Its record has one layout; standardTypes only chooses the string type of
// the label and the application name.
class CP15DODF final : public CP15File {
  public:
    CP15DODF();
    ~CP15DODF() = default;

    bool DecodeRecord(const ByteVector& record) override;
    int EncodeRecord(CPKCS11Object* object, ByteVector& record) override;
};
