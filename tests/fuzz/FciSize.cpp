// The file size in an answer to SELECT: found inside the answer or refused, never read past it.
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/FileControlInfo.h"
#include "channel/Pkcs11Exception.h"

namespace {

template <typename Parse>
void Check(const ByteVector& fci, Parse parse) {
    try {
        parse(fci);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DEVICE_ERROR) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The exact buffer, so that ASan sees any read past its end.
    const ByteVector fci = BytesFromBuffer(size, data);
    Check(fci, FileSizeFromFci);
    if (size >= 9 && data[0] != 0x84) {
        if (FileSizeFromFci(fci) != ((data[7] << 8) | data[8])) __builtin_trap();
    }
    return 0;
}
