#pragma once

#include <cstddef>
#include <vector>

#include "platform/WipingAllocator.h"

// Every APDU, card answer, file content, path, key and attribute value of the module.
// Growing it fills the new bytes with zero. Its storage is zeroed whenever it is given back
// (the vector goes away, or grows and moves), so a secret passed through it leaves no copy in
// freed memory; WipeBytes still clears one that stays.
using ByteVector = platform::WipedBytes;

ByteVector BytesFromBuffer(unsigned long len, const unsigned char* data);
void AppendBytes(const ByteVector& src, ByteVector& dst);
// A negative start counts from the end; the result is clipped to the vector.
ByteVector SubBytes(const ByteVector& src, long start, unsigned long count);
ByteVector ConcatBytes(const ByteVector& a, const ByteVector& b);
// A copy of a, zero-extended to b's length, with its first b.size() bytes XORed with b.
ByteVector XorBytes(const ByteVector& a, const ByteVector& b);
// Zeroes every byte (in a way the optimiser keeps), then empties the vector.
void WipeBytes(ByteVector& v);

// The 15-byte DER prefix of a SHA-1 DigestInfo.
const ByteVector& Sha1DigestInfoPrefix();

// A byte vector for secrets (PINs, session keys, key material): wiped when it goes away.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(ByteVector v) : bytes_(std::move(v)) {}
    SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}
    SecureBytes& operator=(const SecureBytes& other) {
        if (this != &other) {
            WipeBytes(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecureBytes& operator=(SecureBytes&& other) noexcept {
        if (this != &other) {
            WipeBytes(bytes_);
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }
    ~SecureBytes() { WipeBytes(bytes_); }

    ByteVector& get() { return bytes_; }
    const ByteVector& get() const { return bytes_; }

private:
    ByteVector bytes_;
};
