#pragma once

#include <cryptopp/cryptlib.h>

#include <cstdint>
#include <map>
#include <optional>

#include "channel/ByteVector.h"

namespace CryptoPP {
class InvertibleRSAFunction;
}

namespace cardsim {

// The key directory and its key files EF 01kk, one per key reference 1 to 32.
inline constexpr const char* kKeyDirectoryName = "ICC.Crypto";
inline constexpr uint16_t kKeyDirectoryId = 0x3F11;
inline constexpr unsigned char kFirstKeyFile = 1;
inline constexpr unsigned char kLastKeyFile = 32;
inline constexpr uint16_t KeyFileId(unsigned char reference) {
    return static_cast<uint16_t>(0x0100 | reference);
}

// Key component tags, as PUT KEY COMPONENT and READ PUBLIC KEY name them.
namespace keytag {
constexpr unsigned char kPrimeP = 0x02;
constexpr unsigned char kPrimeQ = 0x04;
constexpr unsigned char kCoefficient = 0x06;  // q^-1 mod p
constexpr unsigned char kExponent1 = 0x08;    // d mod (p - 1)
constexpr unsigned char kExponent2 = 0x0A;    // d mod (q - 1)
constexpr unsigned char kPublicExponent = 0x12;
constexpr unsigned char kModulus = 0x14;
}  // namespace keytag

bool IsPrivateComponent(unsigned char tag);
bool IsPublicComponent(unsigned char tag);

// The key commands' P1 bits of a key's use.
namespace keyuse {
constexpr unsigned char kSigning = 0x80;
constexpr unsigned char kDecryption = 0x40;
}  // namespace keyuse

// Where the card keeps one key: its reference, and a selector that card variants use when they
// keep the keys of one reference apart (by usage, for instance); the plain card uses 0.
struct KeyId {
    unsigned char reference = 0;
    unsigned char selector = 0;
    auto operator<=>(const KeyId&) const = default;
};

struct PublicPart {
    ByteVector modulus;
    ByteVector exponent;
};

// One RSA key pair (or the part of it written so far), its components big-endian without
// leading zeros, as PUT KEY COMPONENT delivers them.
class KeyPair {
  public:
    // The uses (keyuse bits) the key was written or generated for; 0 allows every use.
    unsigned char uses = 0;

    void Put(unsigned char tag, const ByteVector& value);
    // Empty when the component is not there.
    const ByteVector& Component(unsigned char tag) const;
    bool HasPublicPart() const;
    bool HasPrivatePart() const;
    bool Allows(unsigned char use) const { return uses == 0 || (uses & use) != 0; }
    size_t ModulusBytes() const;
    std::optional<PublicPart> Public() const;

    // A fresh key of `bits` bits with the public exponent, from `rng`.
    void Generate(unsigned bits, const ByteVector& publicExponent,
                  CryptoPP::RandomNumberGenerator& rng);
    // Every component of a whole key pair, replacing what was there.
    void Assign(const CryptoPP::InvertibleRSAFunction& key);
    // Raw RSA of an input as long as the modulus and smaller than it; the result has the
    // modulus's length. Nothing when the input does not fit or a needed part is missing.
    std::optional<ByteVector> PrivateOperation(const ByteVector& input) const;
    std::optional<ByteVector> PublicOperation(const ByteVector& input) const;

  private:
    std::map<unsigned char, SecureBytes> components_;
};

// The card's key store: key pairs by where they are kept, and the block LOAD BLOCK leaves for
// the next SIGN or VERIFY SIGNATURE. Card variants reach it through Card::Keys() and keep their
// keys under their own selectors.
class KeyStore {
  public:
    KeyPair* Find(KeyId id);
    const KeyPair* Find(KeyId id) const;
    // The key kept there, made empty when there is none.
    KeyPair& At(KeyId id);
    // Whether there was a key to erase.
    bool Erase(KeyId id);

    // The block of LOAD BLOCK: belongs to the card session, lost at reset.
    void LoadBlock(const ByteVector& block) { loadedBlock_ = SecureBytes(block); }
    const ByteVector& LoadedBlock() const { return loadedBlock_.get(); }
    void ForgetBlock() { loadedBlock_ = SecureBytes(); }

  private:
    std::map<KeyId, KeyPair> keys_;
    SecureBytes loadedBlock_;
};

// PKCS#1 v1.5 type 1 (signature) padding of data into a block of k bytes, 00 01 FF ... FF 00
// data; the data is at most k - 11 bytes.
ByteVector SigningBlock(const ByteVector& data, size_t k);
// PKCS#1 v1.5 type 2 (encryption) padding removed from a block; nothing when it is malformed.
std::optional<ByteVector> UnpadEncryptionBlock(const ByteVector& block);

}  // namespace cardsim
