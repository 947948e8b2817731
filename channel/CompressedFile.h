#pragma once

// The compressed value file, the content of the EF that holds one object's value (integers
// little-endian):
//   0  4  full length, the length of the value
//   4  4  stored length, the number of bytes from offset 8 on
//   8  .  the value itself when both lengths are equal, else a zlib stream that inflates to it
// Its content is card data: every length is checked before anything is allocated or read.

#include <cstddef>
#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/CardCommands.h"

inline constexpr size_t kCompressedFileHeaderSize = 8;
// A card file is at most 64 KiB, and so is any value the module keeps in one; a header that
// claims more is refused before anything is allocated.
inline constexpr uint32_t kMaxCompressedValueLength = 0x10000;
// The header and the stored bytes must lie within the plain offsets of READ BINARY and
// UPDATE BINARY.
inline constexpr uint32_t kMaxStoredLength = kPlainOffsetLimit - kCompressedFileHeaderSize;

struct CompressedFileHeader {
    uint32_t fullLength;
    uint32_t storedLength;
};

// The header at the start of `header`; CKR_DATA_INVALID when it is shorter than 8 bytes or
// claims a length beyond the bounds above.
CompressedFileHeader ParseCompressedFileHeader(const ByteVector& header);

// The value from the stored bytes: as they are when both lengths are equal, else inflated.
// CKR_DATA_INVALID when the stored bytes are not exactly storedLength, when the stream is not
// zlib data, or when it inflates to anything but fullLength bytes (inflating stops as soon as
// the output outgrows fullLength). out changes only on success.
void DecodeCompressedValue(const CompressedFileHeader& header, const ByteVector& stored,
                           ByteVector& out);

// The value of a whole file content (header and stored bytes; bytes after them are ignored).
void DecodeCompressedFile(const ByteVector& content, ByteVector& out);

// The file content for a value, built without card access: deflate level 6 with a 32 KiB
// window, or the value itself when the stream would be exactly as long. A value above
// kMaxCompressedValueLength, or one whose stored bytes would exceed kMaxStoredLength, gives
// CKR_DATA_LEN_RANGE; a failure of the compressor CKR_DATA_INVALID.
void BuildCompressedFile(const ByteVector& value, ByteVector& out);
