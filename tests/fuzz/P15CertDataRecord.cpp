// Certificate and data-object directory records from the card.
#include <cstdint>

#include "DirectoryRecordCheck.h"
#include "token/P15CertDataFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVector record = BytesFromBuffer(size, data);
    CheckDirectoryRecord<CP15CDF>(record);
    CheckDirectoryRecord<CP15DODF>(record);
    return 0;
}
