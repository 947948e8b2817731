// Secure-messaging plaintext padding: unpadding never reads outside the data, refuses data
// without the 80 marker, and undoes PadIso7816.
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVector original = BytesFromBuffer(size, data);
    ByteVector unpadded = original;
    try {
        UnpadIso7816(unpadded);
        if (unpadded.size() >= size || original[unpadded.size()] != 0x80) __builtin_trap();
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID || unpadded != original) __builtin_trap();
    }

    ByteVector padded = original;
    PadIso7816(padded);
    if (padded.size() % 8 != 0 || padded.size() <= size || padded.size() > size + 8)
        __builtin_trap();
    UnpadIso7816(padded);
    if (padded != original) __builtin_trap();
    return 0;
}
