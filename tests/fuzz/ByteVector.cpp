// SubBytes and XorBytes on arbitrary sizes and offsets.
#include <cstdint>
#include <cstring>

#include "channel/ByteVector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An input of exactly this size passes and leaves rest empty; a shorter one would wrap the
    // size subtraction below.
    if (size < sizeof(long) + sizeof(unsigned long)) return 0;
    long start;
    unsigned long count;
    // Copied bytewise since data may be unaligned; start can be negative and count far larger than
    // rest.
    std::memcpy(&start, data, sizeof start);
    std::memcpy(&count, data + sizeof start, sizeof count);
    const ByteVector rest = BytesFromBuffer(size - sizeof start - sizeof count,
                                            data + sizeof start + sizeof count);
    const ByteVector sub = SubBytes(rest, start, count);
    if (sub.size() > rest.size()) __builtin_trap();
    // sub may be shorter than rest, yet the result must keep the length of rest.
    const ByteVector x = XorBytes(sub, rest);
    if (x.size() != rest.size()) __builtin_trap();
    return 0;
}
