#pragma once

// The file size in the answer to SELECT (the FCI). Card data: a short FCI throws
// CKR_DEVICE_ERROR, never reads past its end.

#include <cstddef>
#include <cstdint>

#include "channel/ByteVector.h"

// The shortest answer to SELECT that holds a file size at its fixed place.
inline constexpr size_t kMinSizedFciLength = 9;

// Bytes 7 and 8, high byte first; when the FCI starts with a DF name object (84 L ...), the
// size sits L + 2 bytes further, at bytes L + 9 and L + 10.
uint16_t FileSizeFromFci(const ByteVector& fci);
