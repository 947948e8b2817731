/*
 * Splits the raw bytes of a command into header, data and expected answer length, choosing the
 * form by the fifth byte and the total size. ParseApdu demands a size that fits the chosen layout
 * exactly. CompleteCommandLength instead looks at a growing prefix, so a collector can tell when
 * to hand its bytes to ParseApdu.
 */
#include "cardsim/Apdu.h"

#include "cardsim/StatusWords.h"

namespace cardsim {

namespace {

ParsedApdu Fail() { return ParsedApdu{std::nullopt, sw::kWrongLength}; }

}  // namespace

ParsedApdu ParseApdu(const ByteVector& bytes, bool allowExtended) {
    if (bytes.size() < 4) return Fail();
    Apdu apdu;
    apdu.cla = bytes[0];
    apdu.ins = bytes[1];
    apdu.p1 = bytes[2];
    apdu.p2 = bytes[3];
    const size_t n = bytes.size();
    if (n == 4) return ParsedApdu{apdu, 0};
    if (n == 5) {
        apdu.le = bytes[4] ? bytes[4] : 256;
        return ParsedApdu{apdu, 0};
    }
    if (bytes[4] != 0) {
        const size_t lc = bytes[4];
        // With Lc 2, 7 bytes carry no Le and 8 bytes end in one; another size is malformed.
        if (n != 5 + lc && n != 6 + lc) return Fail();
        apdu.data.assign(bytes.begin() + 5, bytes.begin() + 5 + static_cast<long>(lc));
        if (n == 6 + lc) apdu.le = bytes[n - 1] ? bytes[n - 1] : 256;
        return ParsedApdu{apdu, 0};
    }
    // A first length byte 00 followed by more bytes is the extended form.
    if (!allowExtended || n < 7) return Fail();
    apdu.extended = true;
    const size_t lc = static_cast<size_t>((bytes[5] << 8) | bytes[6]);
    if (lc == 0) {
        // 00 Le-high Le-low: an extended Le without data.
        if (n != 7) return Fail();
        apdu.le = 65536;
        return ParsedApdu{apdu, 0};
    }
    // An extended Le takes two bytes: Lc 01 00 is 256, so 263 or 265 bytes fit, 264 do not.
    if (n != 7 + lc && n != 9 + lc) return Fail();
    apdu.data.assign(bytes.begin() + 7, bytes.begin() + 7 + static_cast<long>(lc));
    if (n == 9 + lc) {
        const size_t le = static_cast<size_t>((bytes[n - 2] << 8) | bytes[n - 1]);
        apdu.le = le ? le : 65536;
    }
    return ParsedApdu{apdu, 0};
}

// A trailing Le is not counted: Lc 10 gives 15, although 16 bytes parse as well.
size_t CompleteCommandLength(const ByteVector& bytes) {
    if (bytes.size() < 5) return 4;
    if (bytes[4] != 0) return 5 + bytes[4];
    if (bytes.size() < 7) return 7;
    const size_t lc = static_cast<size_t>((bytes[5] << 8) | bytes[6]);
    return 7 + lc;
}

}  // namespace cardsim
