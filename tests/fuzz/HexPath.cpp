// Card paths in text form (from directory records): any text converts without reading past
// its length, and the text form of a binary path converts back.
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` characters with no terminator, so ASan sees any overread.
    const ByteVector text = BytesFromBuffer(size, data);
    ByteVector path;
    HexPathToBytes(reinterpret_cast<const char*>(text.data()), text.size(), path);
    if (path.size() % 2 != 0 || path.size() > 2 * size) __builtin_trap();

    ByteVector binary = BytesFromBuffer(size, data);
    const ByteVector asText = BytesToHexPath(binary);
    if (binary.size() % 2 != 0 || asText.size() != binary.size() / 2 * 5) __builtin_trap();
    ByteVector back;
    HexPathToBytes(reinterpret_cast<const char*>(asText.data()), asText.size(), back);
    // The conversion stops at the first 0000 group; everything before it comes back.
    size_t expected = 0;
    while (expected < binary.size() && (binary[expected] | binary[expected + 1]) != 0)
        expected += 2;
    if (back != SubBytes(binary, 0, expected)) __builtin_trap();

    char hex[64];
    const size_t n = size < 40 ? size : 40;
    if (BytesToHex(hex, sizeof hex, data, n) != hex + (n < 32 ? 2 * n : 64)) __builtin_trap();
    return 0;
}
