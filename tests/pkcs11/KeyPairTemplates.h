#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string_view>

#include "cardsim/KeyStore.h"
#include "cardsim/Profile.h"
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

// The public and private components of a simulated card's key pair, as a client importing that
// private key gives them.
inline ObjectTemplate& WithRsaComponents(ObjectTemplate& t, const cardsim::KeyPair& key) {
    namespace keytag = cardsim::keytag;
    return t.Bytes(CKA_MODULUS, key.Component(keytag::kModulus))
        .Bytes(CKA_PUBLIC_EXPONENT, key.Component(keytag::kPublicExponent))
        .Bytes(CKA_PRIME_1, key.Component(keytag::kPrimeP))
        .Bytes(CKA_PRIME_2, key.Component(keytag::kPrimeQ))
        .Bytes(CKA_EXPONENT_1, key.Component(keytag::kExponent1))
        .Bytes(CKA_EXPONENT_2, key.Component(keytag::kExponent2))
        .Bytes(CKA_COEFFICIENT, key.Component(keytag::kCoefficient));
}

// A private signing key that a client imports onto the token, with every component of the pair.
inline ObjectTemplate PrivateKeyToImport(const cardsim::KeyPair& key, const ByteVector& id,
                                         std::string_view label = "Imported") {
    ObjectTemplate t;
    t.Class(CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SIGN, true)
        .Text(CKA_LABEL, label)
        .Bytes(CKA_ID, id);
    WithRsaComponents(t, key);
    return t;
}

// A 1024-bit key pair that a simulated card generated from `seed`, to import elsewhere: the same
// seed gives the same pair.
inline cardsim::KeyPair DonorKey(uint32_t seed) {
    const auto donor = cardsim::Profile(cardsim::CardType::kTcVork3).Key(1, 1024, seed).Build();
    return *donor->Keys().Find(cardsim::KeyId{1, 0});
}
