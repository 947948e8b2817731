#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

// The text fields of the PKCS#11 structures: blank-padded, no terminating zero. A longer text
// is cut before any UTF-8 sequence it would split.
inline void FillBlankPadded(unsigned char* field, size_t width, std::string_view text) {
    size_t n = std::min(width, text.size());
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memset(field, ' ', width);
    // An empty view may carry no pointer at all, which memcpy must not be given.
    if (n > 0) std::memcpy(field, text.data(), n);
}
