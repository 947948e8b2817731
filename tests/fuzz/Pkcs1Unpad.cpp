// PKCS#1 v1.5 blocks opened from card answers and signatures: malformed blocks are refused
// with CKR_DATA_INVALID, and what PadPkcs1Type1 writes unpads back.
#include <cryptopp/secblock.h>

#include <cstdint>

#include "channel/ByteVector.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteVector block = BytesFromBuffer(size, data);
    // A known byte in out shows whether a refused block left it alone, which the handler checks.
    ByteVector out = {0xEE};
    try {
        UnpadPkcs1(block, out);
        if (out.size() + 2 > block.size()) __builtin_trap();
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID || out != ByteVector{0xEE}) __builtin_trap();
    }

    CryptoPP::SecByteBlock opened(data, size);
    try {
        StripPkcs1DigestInfo(opened);
        // The header taken off must count for at least 18 bytes, so a 20-byte block may keep at
        // most 2.
        if (opened.size() + 18 > size) __builtin_trap();
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID || opened.size() != size) __builtin_trap();
    }

    if (size > 0) {
        const size_t k = data[0];
        ByteVector padded = BytesFromBuffer(size - 1, data + 1);
        try {
            PadPkcs1Type1(k, padded);
        } catch (const Pkcs11Exception& e) {
            // A refusal is accepted only while k is at most three more than the message length:
            // with 10 message bytes, k = 13 may be refused but k = 14 must be padded.
            if (e.rv != CKR_DATA_INVALID || k >= size - 1 + 4) __builtin_trap();
            return 0;
        }
        if (padded.size() != k) __builtin_trap();
        // out may still hold the result of the first step, so the unpadding must replace it, not
        // append.
        UnpadPkcs1(padded, out);
        if (out != BytesFromBuffer(size - 1, data + 1)) __builtin_trap();
    }
    return 0;
}
