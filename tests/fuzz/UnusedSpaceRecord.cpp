// Unused-space records from the card: the decoder and the readers of the raw bytes, which must
// stay within the record whatever its headers claim.
#include <cstdint>

#include "channel/Pkcs11Exception.h"
#include "token/P15UnusedSpace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that ASan sees any read past the record.
    const ByteVector record = BytesFromBuffer(size, data);
    CP15EFUS file;
    file.DecodeRecord(record);

    ByteVector path;
    const int found = GetUnusedSpacePath(record, path);
    if (found != 1 && found != -1) __builtin_trap();
    if (found == -1 && !path.empty()) __builtin_trap();
    const int length = GetUnusedSpaceLength(record);
    if (length < -1 || length > 0xFFFF) __builtin_trap();
    UnusedSpaceIsPrivate(record);

    // The choice among entries: never an entry without a length that exceeds the size.
    file.entries = {record, record};
    file.loaded = true;
    ByteVector chosen;
    const int index = file.FindUnusedSpace(nullptr, UnusedSpaceIsPrivate(record), 16, chosen);
    if (index != -1 && (index != 0 || length <= 16)) __builtin_trap();
    return 0;
}
