#pragma once

#include <memory>

#include "token/Mech.h"
#include "token/PKCS11Object.h"

// A mechanism bound to a key of the card, as the token context hands it to the channel.
struct BoundMech {
    BoundMech(std::unique_ptr<CMech> m, unsigned char reference, int modulusLength)
        : mech(std::move(m)) {
        key.keyReference = reference;
        key.modulusLength = modulusLength;
        mech->key = &key;
    }
    BoundMech(const BoundMech&) = delete;
    BoundMech& operator=(const BoundMech&) = delete;

    CPKCS11PrivateKeyObject key;
    std::unique_ptr<CMech> mech;
};

inline BoundMech RawRsa(unsigned char reference, int modulusLength) {
    return BoundMech(std::make_unique<CMech_RSA_PKCS>(), reference, modulusLength);
}
inline BoundMech Sha1Rsa(unsigned char reference, int modulusLength) {
    return BoundMech(std::make_unique<CMech_SHA1_RSA_PKCS>(), reference, modulusLength);
}
