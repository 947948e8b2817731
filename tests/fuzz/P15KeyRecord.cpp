// Private- and public-key directory records from the card, in either layout.
#include <cstdint>

#include "DirectoryRecordCheck.h"
#include "token/P15KeyFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVector record = BytesFromBuffer(size, data);
    CheckDirectoryRecord<CP15PrKDF>(record);
    CheckDirectoryRecord<CP15PuKDF>(record);
    return 0;
}
