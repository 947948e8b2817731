#pragma once

#include <cstdint>

#include "cardsim/FileSystem.h"
#include "cardsim/KeyStore.h"
#include "channel/ByteVector.h"

namespace cardsim {

class Card;

// The pieces the key commands of the plain card and of its variants share; each family keeps
// its own P1-P2, its own data layout and its own order of checks.

// Instruction bytes (class 90) both the plain card and its variants answer.
inline constexpr unsigned char kIns_PutPublicComponent = 0x50;
inline constexpr unsigned char kIns_PutPrivateComponent = 0x52;
inline constexpr unsigned char kIns_EraseKey = 0x54;
inline constexpr unsigned char kIns_GenerateKeyPair = 0x76;

// Every keyuse bit.
inline constexpr unsigned char kAllUses = keyuse::kSigning | keyuse::kDecryption;

// The access bytes of a key file: no one reads or writes a key file's content.
inline constexpr AccessBytes kKeyFileAccess{0xFF, 0xFF, 0x11, 0x11, 0xFF};

// The key file `fid` in the key directory; nullptr when the directory or the file is missing.
CardFile* FindKeyFile(FileSystem& files, uint16_t fid);

// Whether a component of `tag` belongs to the part, private or public, that a command writes.
bool TagFitsPart(bool privatePart, unsigned char tag);

// A public exponent the card generates keys with: at most 8 bytes, odd and above 1.
bool IsUsableExponent(const ByteVector& exponent);

// A fresh key pair of `bits` bits with the public exponent at `id`, for `uses` (keyuse bits).
void GenerateInto(Card& card, KeyId id, unsigned bits, const ByteVector& exponent,
                  unsigned char uses);

// The private key of a use command: 6982 before the PIN, 6A88 when there is none, 6985 when the
// key is not for this use; nullptr with `status` set then.
const KeyPair* PrivateKeyFor(Card& card, KeyId id, unsigned char use, uint16_t& status);

}  // namespace cardsim
