#pragma once

#include <cryptopp/secblock.h>

#include <cstddef>
#include <cstdint>

#include "channel/ByteVector.h"

// Stateless conversions shared by the card channel, the secure channel, the mechanisms and the
// PKCS#15 files. Every malformed input throws Pkcs11Exception; outputs change only on success.

// Reads the tag (one byte, or two when the low five bits of the first are 1F) and the length
// (up to 80 as such, 81 xx, 82 xx xx) of the TLV at data. Returns the header size (2 to 5).
// Card bytes are never trusted: a header that runs past `available` bytes, or a length form 83
// and above, throws CKR_DATA_INVALID. The content itself is not checked against `available`.
size_t ParseBerHeader(const unsigned char* data, size_t available, size_t* length = nullptr,
                      unsigned* tag = nullptr);
// The same on the TLV that starts at `offset` of `bytes`.
size_t ParseBerHeader(const ByteVector& bytes, size_t offset, size_t* length = nullptr,
                      unsigned* tag = nullptr);

// value becomes tag || DER length || value. A value of 65536 bytes or more has no two-byte
// length and throws CKR_DATA_LEN_RANGE, leaving value as it was.
void WrapTlv(unsigned char tag, ByteVector& value);

// data becomes the k-byte block 00 01 FF.. 00 data; CKR_DATA_INVALID when k < size + 4.
void PadPkcs1Type1(size_t k, ByteVector& data);

// Appends 80 and zeros up to the next multiple of 8 (a whole block when already aligned).
void PadIso7816(ByteVector& data);
// Removes trailing zeros and the 80 before them; CKR_DATA_INVALID when there is no 80.
void UnpadIso7816(ByteVector& data);

// An opened SHA-1 signature (00 01 FF.. 00 DigestInfo-prefix hash) becomes the bytes after the
// prefix; CKR_DATA_INVALID for any other shape. The old content is zeroed.
void StripPkcs1DigestInfo(CryptoPP::SecByteBlock& block);

// out receives the message of a PKCS#1 v1.5 block of type 0, 1 or 2; CKR_DATA_INVALID otherwise.
// The copy of the block is wiped before it goes away: it may hold decrypted data.
void UnpadPkcs1(ByteVector block, ByteVector& out);

// The content bytes of an ASN.1 INTEGER as an unsigned big-endian number; more than 4 bytes
// throws CKR_DATA_LEN_RANGE.
uint32_t AsnIntegerToInt(const unsigned char* content, size_t count);

// Text like \3F00\5015 into its binary path. Conversion ends at the end of the text, at any
// character that is neither a backslash nor a hex digit, or at an all-zero group.
void HexPathToBytes(const char* text, size_t length, ByteVector& out);

// Two upper-case hex digits per byte, no separator or terminator, into out; writes only the
// whole byte pairs that fit into `capacity` characters. Returns the position after the last
// digit written.
char* BytesToHex(char* out, size_t capacity, const unsigned char* data, size_t len);

// The text form of a binary path, a backslash and four hex digits per two bytes. An odd path
// first gets a 00 byte appended (the caller's vector grows by one).
ByteVector BytesToHexPath(ByteVector& path);
