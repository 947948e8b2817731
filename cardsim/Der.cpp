/*
 * Builds DER encodings from the inside out: the typed writers other than Null prepare their
 * content octets and hand them to Tlv, which puts the tag and the length in front. Each result is
 * a complete byte string, so callers nest structures by passing one writer's output as a member of
 * another. No state is kept between calls, and arguments that fail a check raise
 * std::invalid_argument.
 */
#include "cardsim/Der.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace cardsim::der {

namespace {

// Skips leading zero bytes but keeps zeros after the first byte written: 0x30 gives 30, 0xBF01
// gives BF 01. The shift == 0 case lets tag 0 still yield one byte.
ByteVector TagBytes(uint32_t tag) {
    ByteVector out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto b = static_cast<unsigned char>((tag >> shift) & 0xFF);
        if (b || started || shift == 0) {
            out.push_back(b);
            started = true;
        }
    }
    return out;
}

ByteVector Join(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 7-bit groups come out lowest first, so tmp holds them and they are written in reverse, with
// the top bit set on all but the last: 840 is 6 * 128 + 72 and gives 86 48. Ten groups cover 70
// bits, enough for a uint64_t.
void Base128(uint64_t value, ByteVector& out) {
    unsigned char tmp[10];
    int n = 0;
    do {
        tmp[n++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value);
    while (n > 1) out.push_back(static_cast<unsigned char>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
}

}  // namespace

// From 128 on, the first byte is 80 plus the number of length bytes that follow: 300 is 0x012C and
// gives 82 01 2C.
ByteVector Length(size_t length) {
    if (length < 0x80) return {static_cast<unsigned char>(length)};
    ByteVector digits;
    for (size_t v = length; v; v >>= 8)
        digits.insert(digits.begin(), static_cast<unsigned char>(v));
    ByteVector out{static_cast<unsigned char>(0x80 | digits.size())};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

ByteVector Tlv(uint32_t tag, const ByteVector& content) {
    ByteVector out = TagBytes(tag);
    const ByteVector len = Length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

ByteVector Concat(std::initializer_list<ByteVector> parts) { return Join(parts); }
ByteVector Sequence(std::initializer_list<ByteVector> members) { return Tlv(0x30, Join(members)); }
ByteVector Set(std::initializer_list<ByteVector> members) { return Tlv(0x31, Join(members)); }

ByteVector Explicit(unsigned n, const ByteVector& content) {
    // 31 in the low five bits of an identifier octet announces a longer tag, so 30 is the last
    // number that fits one byte.
    if (n > 30) throw std::invalid_argument("context tag number too large");
    return Tlv(0xA0 | n, content);
}

ByteVector Implicit(unsigned n, const ByteVector& content) {
    if (n > 30) throw std::invalid_argument("context tag number too large");
    return Tlv(0x80 | n, content);
}

ByteVector Boolean(bool value) { return Tlv(0x01, {static_cast<unsigned char>(value ? 0xFF : 0)}); }

// Starts from all eight bytes and trims: 127 ends as 7F, but 128 keeps 00 80, since a lone 80
// would read as -128. One byte always stays, so 0 is 00.
ByteVector Integer(int64_t value) {
    ByteVector content;
    for (int shift = 56; shift >= 0; shift -= 8) {
        content.push_back(
            static_cast<unsigned char>((static_cast<uint64_t>(value) >> shift) & 0xFF));
    }
    // Drop leading bytes that only repeat the sign.
    while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) ||
                                  (content[0] == 0xFF && (content[1] & 0x80)))) {
        content.erase(content.begin());
    }
    return Tlv(0x02, content);
}

ByteVector UnsignedInteger(const ByteVector& magnitude) {
    size_t start = 0;
    while (start + 1 < magnitude.size() && magnitude[start] == 0) ++start;
    // A leading zero keeps the number positive (and stands for an empty magnitude).
    const bool needsZero = start >= magnitude.size() || (magnitude[start] & 0x80) != 0;
    // 00 80 stays 00 80, 00 7F shrinks to 7F, and an empty magnitude becomes 00.
    ByteVector content(needsZero ? 1 : 0, 0);
    content.insert(content.end(), magnitude.begin() + static_cast<long>(start), magnitude.end());
    return Tlv(0x02, content);
}

ByteVector OctetString(const ByteVector& bytes) { return Tlv(0x04, bytes); }

ByteVector Utf8String(std::string_view text) {
    return Tlv(0x0C, ByteVector(text.begin(), text.end()));
}

ByteVector PrintableString(std::string_view text) {
    return Tlv(0x13, ByteVector(text.begin(), text.end()));
}

ByteVector BitString(const ByteVector& bytes, unsigned unusedBits) {
    if (unusedBits > 7) throw std::invalid_argument("unused bits above 7");
    ByteVector content{static_cast<unsigned char>(unusedBits)};
    content.insert(content.end(), bytes.begin(), bytes.end());
    return Tlv(0x03, content);
}

ByteVector Null() { return {0x05, 0x00}; }

ByteVector Oid(std::string_view dotted) {
    std::vector<uint64_t> arcs;
    uint64_t current = 0;
    bool digit = false;
    for (char c : dotted) {
        if (c == '.') {
            if (!digit) throw std::invalid_argument("empty arc in object identifier");
            arcs.push_back(current);
            current = 0;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            current = current * 10 + static_cast<uint64_t>(c - '0');
            digit = true;
        } else {
            throw std::invalid_argument("bad character in object identifier");
        }
    }
    // Catches empty text and a trailing dot, which the loop lets through.
    if (!digit) throw std::invalid_argument("empty arc in object identifier");
    arcs.push_back(current);
    if (arcs.size() < 2 || arcs[0] > 2) throw std::invalid_argument("object identifier too short");
    ByteVector content;
    // The first two arcs share one number: 1.2 gives 42, the byte 2A.
    Base128(arcs[0] * 40 + arcs[1], content);
    for (size_t i = 2; i < arcs.size(); ++i) Base128(arcs[i], content);
    return Tlv(0x06, content);
}

}  // namespace cardsim::der
