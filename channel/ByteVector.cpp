/*
 * Slices, joins, XORs and wipes byte vectors; AppendBytes and WipeBytes change their target in
 * place, the others leave their inputs untouched.
 */
#include "channel/ByteVector.h"

#include <algorithm>
#include <cstring>

ByteVector BytesFromBuffer(unsigned long len, const unsigned char* data) {
    // A null pointer yields an empty result even when len is not zero.
    if (len == 0 || data == nullptr) return {};
    return ByteVector(data, data + len);
}

void AppendBytes(const ByteVector& src, ByteVector& dst) {
    if (src.empty()) return;
    // Growing dst may reallocate it and invalidate iterators into itself, so a self-append goes
    // through a copy.
    if (&src == &dst) {
        const ByteVector copy = src;
        dst.insert(dst.end(), copy.begin(), copy.end());
        return;
    }
    dst.insert(dst.end(), src.begin(), src.end());
}

ByteVector SubBytes(const ByteVector& src, long start, unsigned long count) {
    const auto size = static_cast<long>(src.size());
    // With 10 bytes, -4 becomes 6, while -12 becomes -2 and is clamped to 0.
    if (start < 0) {
        start += size;
        if (start < 0) start = 0;
    }
    if (start >= size) return {};
    const auto available = static_cast<unsigned long>(size - start);
    // Clipping count, not start + count, avoids overflow: size 10, start 6 and a huge count give 4
    // bytes.
    count = std::min(count, available);
    return ByteVector(src.begin() + start, src.begin() + start + static_cast<long>(count));
}

ByteVector ConcatBytes(const ByteVector& a, const ByteVector& b) {
    ByteVector out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

ByteVector XorBytes(const ByteVector& a, const ByteVector& b) {
    ByteVector out = a;
    if (out.size() < b.size()) out.resize(b.size(), 0);
    for (size_t i = 0; i < b.size(); ++i) out[i] ^= b[i];
    return out;
}

void WipeBytes(ByteVector& v) {
    if (!v.empty()) {
        // A volatile pointer keeps the stores from being optimised away.
        volatile unsigned char* p = v.data();
        for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
    }
    // Must follow the loop, since clear sets the size to 0.
    v.clear();
}

const ByteVector& Sha1DigestInfoPrefix() {
    // Built on the first call, so other static initialisers can use it.
    static const ByteVector prefix = [] {
        static const char hex[] = "3021300906052b0e03021a05000414";
        ByteVector bytes;
        auto nibble = [](char c) {
            // Handles lower-case digits only: 'e' gives 14.
            return static_cast<unsigned char>(c <= '9' ? c - '0' : c - 'a' + 10);
        };
        for (size_t i = 0; hex[i] != '\0'; i += 2)
            bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
        return bytes;
    }();
    return prefix;
}
