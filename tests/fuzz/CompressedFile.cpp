// Compressed value files as the card holds them: any content either decodes to exactly the
// length its header gives or is refused as invalid data, within bounded memory; what decodes
// builds and decodes again to the same value.
#include "channel/CompressedFile.h"

#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Pkcs11Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVector content = BytesFromBuffer(size, data);
    ByteVector value;
    try {
        DecodeCompressedFile(content, value);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID) __builtin_trap();
        return 0;
    }
    const CompressedFileHeader header = ParseCompressedFileHeader(content);
    if (value.size() != header.fullLength) __builtin_trap();

    ByteVector rebuilt;
    try {
        BuildCompressedFile(value, rebuilt);
    } catch (const Pkcs11Exception& e) {
        // Only a value whose stream outgrows a card file may fail to build.
        if (e.rv != CKR_DATA_LEN_RANGE) __builtin_trap();
        return 0;
    }
    ByteVector again;
    DecodeCompressedFile(rebuilt, again);
    if (again != value) __builtin_trap();
    return 0;
}
