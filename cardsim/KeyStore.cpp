/*
 * Keeps RSA key pairs as tagged big-endian byte strings and does raw RSA and PKCS#1 v1.5 padding
 * with them. Components arrive singly through Put or as a whole pair through Assign, and become
 * big integers again at the moment of use. The operations first ask whether their part of the key
 * is complete, so a half-written key yields nothing instead of a wrong number. KeyStore maps a
 * KeyId to such a pair and hands out pointers or references into its map.
 */
#include "cardsim/KeyStore.h"

#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/rsa.h>

#include <stdexcept>

namespace cardsim {

namespace {

constexpr unsigned char kPrivateTags[] = {keytag::kPrimeP, keytag::kPrimeQ, keytag::kCoefficient,
                                          keytag::kExponent1, keytag::kExponent2};
constexpr unsigned char kPublicTags[] = {keytag::kPublicExponent, keytag::kModulus};

CryptoPP::Integer ToInteger(const ByteVector& bytes) {
    return CryptoPP::Integer(bytes.data(), bytes.size());
}

// Encode right-aligns the value and fills the front with zeros, so 0x1234 in 4 bytes is 00 00 12
// 34. The length must be enough for the value, or its high bytes are lost.
ByteVector ToBytes(const CryptoPP::Integer& value, size_t length) {
    ByteVector out(length);
    value.Encode(out.data(), out.size());
    return out;
}

ByteVector Minimal(const CryptoPP::Integer& value) {
    return ToBytes(value, value.MinEncodedSize());
}

}  // namespace

bool IsPrivateComponent(unsigned char tag) {
    for (unsigned char t : kPrivateTags) {
        if (t == tag) return true;
    }
    return false;
}

bool IsPublicComponent(unsigned char tag) {
    return tag == keytag::kPublicExponent || tag == keytag::kModulus;
}

void KeyPair::Put(unsigned char tag, const ByteVector& value) {
    if (!IsPrivateComponent(tag) && !IsPublicComponent(tag)) {
        throw std::invalid_argument("no such key component");
    }
    components_[tag] = SecureBytes(value);
}

const ByteVector& KeyPair::Component(unsigned char tag) const {
    // One shared empty vector lets a missing component be returned by reference too. A reference
    // to a stored component dies when Assign clears the map.
    static const ByteVector kNone;
    const auto it = components_.find(tag);
    return it == components_.end() ? kNone : it->second.get();
}

bool KeyPair::HasPublicPart() const {
    for (unsigned char tag : kPublicTags) {
        // A component stored with an empty value counts as missing.
        if (Component(tag).empty()) return false;
    }
    return true;
}

bool KeyPair::HasPrivatePart() const {
    for (unsigned char tag : kPrivateTags) {
        if (Component(tag).empty()) return false;
    }
    return true;
}

size_t KeyPair::ModulusBytes() const {
    // The modulus of a private part alone is the product of its primes.
    if (!Component(keytag::kModulus).empty()) {
        // Counts from the value, so leading zero bytes do not add to the length: 00 80 01 gives 2.
        return ToInteger(Component(keytag::kModulus)).MinEncodedSize();
    }
    if (!HasPrivatePart()) return 0;
    return (ToInteger(Component(keytag::kPrimeP)) * ToInteger(Component(keytag::kPrimeQ)))
        .MinEncodedSize();
}

std::optional<PublicPart> KeyPair::Public() const {
    if (!HasPublicPart()) return std::nullopt;
    return PublicPart{Component(keytag::kModulus), Component(keytag::kPublicExponent)};
}

void KeyPair::Generate(unsigned bits, const ByteVector& publicExponent,
                       CryptoPP::RandomNumberGenerator& rng) {
    CryptoPP::InvertibleRSAFunction key;
    key.Initialize(rng, bits, ToInteger(publicExponent));
    Assign(key);
}

void KeyPair::Assign(const CryptoPP::InvertibleRSAFunction& key) {
    // Clearing first keeps no component of the old key beside the new ones; the uses bits are left
    // as they are.
    components_.clear();
    Put(keytag::kModulus, Minimal(key.GetModulus()));
    Put(keytag::kPublicExponent, Minimal(key.GetPublicExponent()));
    Put(keytag::kPrimeP, Minimal(key.GetPrime1()));
    Put(keytag::kPrimeQ, Minimal(key.GetPrime2()));
    Put(keytag::kExponent1, Minimal(key.GetModPrime1PrivateExponent()));
    Put(keytag::kExponent2, Minimal(key.GetModPrime2PrivateExponent()));
    Put(keytag::kCoefficient, Minimal(key.GetMultiplicativeInverseOfPrime2ModPrime1()));
}

std::optional<ByteVector> KeyPair::PrivateOperation(const ByteVector& input) const {
    if (!HasPrivatePart()) return std::nullopt;
    const CryptoPP::Integer p = ToInteger(Component(keytag::kPrimeP));
    const CryptoPP::Integer q = ToInteger(Component(keytag::kPrimeQ));
    // Computed from the primes, so a private part written without its modulus still works.
    const CryptoPP::Integer n = p * q;
    const size_t k = n.MinEncodedSize();
    const CryptoPP::Integer c = ToInteger(input);
    // A value of n or more would come back reduced mod n, so it is refused along with a wrong
    // length.
    if (input.size() != k || c >= n) return std::nullopt;
    // CRT, as the card computes it: m1 = c^dP mod p, m2 = c^dQ mod q, m = m2 + q (qInv (m1 - m2)
    // mod p).
    const CryptoPP::Integer m1 = a_exp_b_mod_c(c % p, ToInteger(Component(keytag::kExponent1)), p);
    const CryptoPP::Integer m2 = a_exp_b_mod_c(c % q, ToInteger(Component(keytag::kExponent2)), q);
    // m1 - m2 may be negative; Crypto++ gives a non-negative remainder for a positive modulus.
    // With p = 11, q = 3, qInv = 4, m1 = 0 and m2 = 2: -2 mod 11 = 9, h = 36 mod 11 = 3, and m = 2
    // + 3 * 3 = 11.
    const CryptoPP::Integer h = (ToInteger(Component(keytag::kCoefficient)) * ((m1 - m2) % p)) % p;
    return ToBytes(m2 + h * q, k);
}

std::optional<ByteVector> KeyPair::PublicOperation(const ByteVector& input) const {
    if (!HasPublicPart()) return std::nullopt;
    const CryptoPP::Integer n = ToInteger(Component(keytag::kModulus));
    const size_t k = n.MinEncodedSize();
    const CryptoPP::Integer s = ToInteger(input);
    if (input.size() != k || s >= n) return std::nullopt;
    return ToBytes(a_exp_b_mod_c(s, ToInteger(Component(keytag::kPublicExponent)), n), k);
}

KeyPair* KeyStore::Find(KeyId id) {
    const auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
}

const KeyPair* KeyStore::Find(KeyId id) const {
    const auto it = keys_.find(id);
    return it == keys_.end() ? nullptr : &it->second;
}

// The map's operator[] inserts an empty pair for an unknown id; use Find to look without creating.
KeyPair& KeyStore::At(KeyId id) { return keys_[id]; }

bool KeyStore::Erase(KeyId id) { return keys_.erase(id) != 0; }

ByteVector SigningBlock(const ByteVector& data, size_t k) {
    ByteVector block;
    block.reserve(k);
    // Everything before the data starts as FF, then three bytes are overwritten. For k = 128 and
    // 20 data bytes the prefix is 108 bytes: 00 01, 105 times FF, 00.
    block.assign(k - data.size(), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    AppendBytes(data, block);
    return block;
}

std::optional<ByteVector> UnpadEncryptionBlock(const ByteVector& block) {
    // 00 02, at least eight nonzero padding bytes, 00, the message.
    if (block.size() < 11 || block[0] != 0x00 || block[1] != 0x02) return std::nullopt;
    size_t i = 2;
    while (i < block.size() && block[i] != 0x00) ++i;
    // The padding starts at index 2, so a separator at index 10 is the earliest that leaves eight
    // padding bytes. In an 11-byte block that gives an empty message, which is a valid result.
    if (i == block.size() || i < 10) return std::nullopt;
    return ByteVector(block.begin() + static_cast<long>(i) + 1, block.end());
}

}  // namespace cardsim
