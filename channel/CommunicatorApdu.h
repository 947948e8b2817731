#pragma once

// Small builders of command APDUs shared by the channel's source files.

#include "channel/ByteVector.h"
#include "channel/CardCommands.h"

namespace commandbytes {

inline unsigned char High(unsigned value) { return static_cast<unsigned char>(value >> 8); }
inline unsigned char Low(unsigned value) { return static_cast<unsigned char>(value); }

inline ByteVector Command(const ApduHeader& header) {
    return ByteVector(header.begin(), header.end());
}

inline ByteVector Command(unsigned char cla, unsigned char ins, unsigned char p1,
                          unsigned char p2) {
    return ByteVector{cla, ins, p1, p2};
}

// Most data bytes of a short command: Lc is one byte.
inline constexpr size_t kMaxLc = 255;

}  // namespace commandbytes
