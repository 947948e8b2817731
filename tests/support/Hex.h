/*
 * Converts between byte vectors and hex text for test fixtures. Hex throws std::invalid_argument
 * on malformed text instead of returning shortened bytes, and ToHex writes upper-case pairs with
 * one blank between them, a form that Hex reads back to the same bytes.
 */
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "channel/ByteVector.h"

// Test fixtures write bytes as hex text; blanks between the digits are ignored.
inline ByteVector Hex(std::string_view text) {
    ByteVector out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in fixture");
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        // high is -1 between pairs and holds the first digit inside one, so blanks may split a
        // pair: "3 0" gives the single byte 30.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in fixture");
    return out;
}

inline std::string ToHex(const ByteVector& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}
