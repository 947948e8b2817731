/*
 * Converts between hex text and bytes for the simulator, and turns plain text into its bytes; the
 * functions keep no state.
 */
#include "cardsim/Hex.h"

#include <stdexcept>

namespace cardsim {

namespace {

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

ByteVector Hex(std::string_view text) {
    ByteVector out;
    // Holds the first digit of a byte until its partner arrives; -1 means none is waiting.
    // Separators do not reset it, so "A 4" still gives A4, and a digit left over at the end is an
    // error.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\n' || c == '\t' || c == '\r') continue;
        const int n = Nibble(c);
        if (n < 0) throw std::invalid_argument("not a hex digit in byte text");
        if (high < 0) {
            high = n;
        } else {
            out.push_back(static_cast<unsigned char>((high << 4) | n));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string ToHex(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Two digits and a space per byte, one character more than needed.
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

ByteVector Text(std::string_view text) { return ByteVector(text.begin(), text.end()); }

}  // namespace cardsim
