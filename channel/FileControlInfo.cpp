#include "channel/FileControlInfo.h"

#include <cstddef>

#include "channel/Pkcs11Exception.h"

namespace {

// Where the size sits in an FCI whose first object is not a DF name.
constexpr size_t kSizeOffset = 7;
// First byte of an FCI that starts with the DF name object (84 L name).
constexpr unsigned char kDfNameTag = 0x84;
constexpr size_t kDfNameHeaderSize = 2;

uint16_t SizeAt(const ByteVector& fci, size_t at) {
    if (fci.size() < at + 2) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    return static_cast<uint16_t>((fci[at] << 8) | fci[at + 1]);
}

}  // namespace

uint16_t FileSizeFromFci(const ByteVector& fci) {
    if (!fci.empty() && fci[0] == kDfNameTag) {
        if (fci.size() < kDfNameHeaderSize) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        return SizeAt(fci, kSizeOffset + kDfNameHeaderSize + fci[1]);
    }
    return SizeAt(fci, kSizeOffset);
}

static_assert(kMinSizedFciLength == kSizeOffset + 2);
