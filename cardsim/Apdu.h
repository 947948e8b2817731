#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "channel/ByteVector.h"

namespace cardsim {

// One command APDU as the card reads it. `le` is the number of answer bytes asked for (a coded
// 00 reads as 256, or 65536 in extended form); empty when the command carries no Le.
struct Apdu {
    unsigned char cla = 0;
    unsigned char ins = 0;
    unsigned char p1 = 0;
    unsigned char p2 = 0;
    ByteVector data;
    std::optional<size_t> le;
    bool extended = false;

    // Offset addressing of READ BINARY / UPDATE BINARY and key references live in P1-P2.
    uint16_t P1P2() const { return static_cast<uint16_t>((p1 << 8) | p2); }
};

// Reads the bytes of a command. A malformed command yields no APDU and the status word the
// card answers (6700). `allowExtended` admits the extended-length form, which the card reads
// only inside an ENVELOPE chain; on the T=0 link every command is short.
struct ParsedApdu {
    std::optional<Apdu> apdu;
    uint16_t sw = 0;
};
ParsedApdu ParseApdu(const ByteVector& bytes, bool allowExtended);

// How many bytes a command of this start needs to be complete; 0 when the bytes cannot start
// a command of either form. Used to tell when an ENVELOPE chain holds a whole command.
size_t CompleteCommandLength(const ByteVector& bytes);

}  // namespace cardsim
