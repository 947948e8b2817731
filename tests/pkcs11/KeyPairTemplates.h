#pragma once

#include <p11-kit/pkcs11.h>

#include <string_view>

#include "pkcs11/ObjectTemplate.h"

// What a client asks for when the card generates a pair: a private signing key on the token and
// its public half, both under one label.
struct KeyPairTemplates {
    ObjectTemplate pub;
    ObjectTemplate priv;
};

inline KeyPairTemplates SigningPair(CK_ULONG bits = 2048, std::string_view label = "Generated") {
    KeyPairTemplates t;
    t.pub.Class(CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_VERIFY, true)
        .Text(CKA_LABEL, label)
        .ULong(CKA_MODULUS_BITS, bits)
        .Bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
    t.priv.Class(CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SIGN, true)
        .Text(CKA_LABEL, label);
    return t;
}
