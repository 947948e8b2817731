/*
 * Builds encoded test input by nesting calls: the string and integer helpers make leaf elements,
 * Cat joins finished elements in the order given, and Seq and SetOf wrap the joined bytes. Each
 * element's identifier and length come from Tlv.
 */
#pragma once

#include <initializer_list>

#include "channel/ByteVector.h"

// A small DER writer of the tests' own, so that fixtures never depend on the codec under test.
inline ByteVector Tlv(unsigned tag, const ByteVector& content) {
    ByteVector out;
    // A two-byte identifier goes out high byte first, so 0x5F20 becomes 5F 20.
    if (tag > 0xFF) out.push_back(static_cast<unsigned char>(tag >> 8));
    out.push_back(static_cast<unsigned char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        // 300 bytes of content give the length field 82 01 2C.
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline ByteVector Cat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline ByteVector Seq(std::initializer_list<ByteVector> members) { return Tlv(0x30, Cat(members)); }
inline ByteVector SetOf(std::initializer_list<ByteVector> members) {
    return Tlv(0x31, Cat(members));
}
// Takes the content as encoded, sign included: 128 needs 00 80, since 80 alone reads as -128.
inline ByteVector Int(std::initializer_list<unsigned char> content) {
    return Tlv(0x02, ByteVector(content));
}
inline ByteVector Octets(const ByteVector& content) { return Tlv(0x04, content); }
inline ByteVector Utf8(const char* text) {
    return Tlv(0x0C, ByteVector(text, text + std::char_traits<char>::length(text)));
}
inline ByteVector T61(const char* text) {
    return Tlv(0x14, ByteVector(text, text + std::char_traits<char>::length(text)));
}
