#pragma once

#include <string>
#include <string_view>

#include "channel/ByteVector.h"

namespace cardsim {

// "00 A4 04 00" or "00a40400" to bytes; spaces, colons and line breaks are ignored. Throws
// std::invalid_argument on any other character or an odd number of digits.
ByteVector Hex(std::string_view text);

// Upper-case hex, one space between bytes.
std::string ToHex(const ByteVector& bytes);

// The bytes of a text, without terminator.
ByteVector Text(std::string_view text);

}  // namespace cardsim
