#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "channel/ByteVector.h"

// A small DER writer of the simulator's own, for the content of simulated cards (directory
// records, token information, certificates). It shares nothing with the module's codecs, so a
// fault in those cannot hide itself behind the same fault here.
namespace cardsim::der {

// The definite length octets of a content length.
ByteVector Length(size_t length);
// tag: the identifier octets read as one big-endian number (0x30, 0xA1, 0xBF01 ...).
ByteVector Tlv(uint32_t tag, const ByteVector& content);

ByteVector Concat(std::initializer_list<ByteVector> parts);
ByteVector Sequence(std::initializer_list<ByteVector> members);
ByteVector Set(std::initializer_list<ByteVector> members);
// [n] with constructed content (A0 | n), or primitive (80 | n) for `Implicit`.
ByteVector Explicit(unsigned n, const ByteVector& content);
ByteVector Implicit(unsigned n, const ByteVector& content);

ByteVector Boolean(bool value);
// Minimal two's-complement form.
ByteVector Integer(int64_t value);
// An unsigned big-endian magnitude (a modulus, a serial number): leading zeros dropped, one
// 00 added when the top bit is set.
ByteVector UnsignedInteger(const ByteVector& magnitude);
ByteVector OctetString(const ByteVector& bytes);
ByteVector Utf8String(std::string_view text);
ByteVector PrintableString(std::string_view text);
ByteVector BitString(const ByteVector& bytes, unsigned unusedBits = 0);
ByteVector Null();
// Dotted text, "1.2.840.113549.1.1.1".
ByteVector Oid(std::string_view dotted);

}  // namespace cardsim::der
