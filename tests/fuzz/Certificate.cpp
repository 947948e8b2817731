// Certificates read from a card: any bytes end in the key or in CKR_DATA_INVALID, never in a
// crash, another exception or an allocation beyond the input. The first byte chooses the whole
// check (which stops at the signature for fuzzed input) or the reading of a tbsCertificate.
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Crypto.h"
#include "channel/Pkcs11Exception.h"

namespace {

const RsaPublicKeyRecord& IssuerKey() {
    static const RsaPublicKeyRecord key{CryptoPP::Integer::Power2(1023) + CryptoPP::Integer(0x1d),
                                        CryptoPP::Integer(3)};
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The exact buffer, so that ASan sees any read past its end.
    const ByteVector bytes = BytesFromBuffer(size - 1, data + 1);
    RsaPublicKeyRecord subject;
    try {
        if (data[0] & 1)
            ReadTbsSubjectKey(bytes, subject);
        else
            VerifyCertificate(bytes, IssuerKey(), subject);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID) __builtin_trap();
        if (!subject.n.IsZero() || !subject.e.IsZero()) __builtin_trap();
        return 0;
    }
    if (subject.n.BitCount() > kMaxCertificateModulusBits) __builtin_trap();
    return 0;
}
