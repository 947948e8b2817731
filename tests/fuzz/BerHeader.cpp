// TLV headers of card answers and records: never read past the bytes given, and what WrapTlv
// writes reads back.
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The exact buffer, so that ASan sees any read past its end.
    const ByteVector bytes = BytesFromBuffer(size, data);
    size_t offset = 0;
    while (offset < bytes.size()) {
        size_t length = 0;
        unsigned tag = 0;
        size_t header = 0;
        try {
            header = ParseBerHeader(bytes, offset, &length, &tag);
        } catch (const Pkcs11Exception& e) {
            if (e.rv != CKR_DATA_INVALID) __builtin_trap();
            break;
        }
        if (header < 2 || header > 5 || header > bytes.size() - offset) __builtin_trap();
        if (length > 0xFFFF || tag > 0xFFFF) __builtin_trap();
        offset += header;
    }

    if (size > 0 && (data[0] & 0x1F) != 0x1F) {
        ByteVector value = BytesFromBuffer(size - 1, data + 1);
        WrapTlv(data[0], value);
        size_t length = 0;
        unsigned tag = 0;
        const size_t header = ParseBerHeader(value.data(), value.size(), &length, &tag);
        if (tag != data[0] || length != size - 1 || header + length != value.size())
            __builtin_trap();
    }
    return 0;
}
