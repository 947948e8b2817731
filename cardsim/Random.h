#pragma once

#include <cryptopp/osrng.h>

#include <cstddef>

#include "channel/ByteVector.h"

namespace cardsim {

// The simulated card's random source (challenges, generated keys, session keys), one per thread.
inline CryptoPP::AutoSeededRandomPool& Rng() {
    static thread_local CryptoPP::AutoSeededRandomPool rng;
    return rng;
}

// `n` random bytes.
inline ByteVector Random(size_t n) {
    ByteVector out(n);
    Rng().GenerateBlock(out.data(), n);
    return out;
}

}  // namespace cardsim
