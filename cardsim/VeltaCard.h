#pragma once

#include <cstdint>

#include "cardsim/P15Records.h"
#include "cardsim/Profile.h"
#include "channel/ByteVector.h"

namespace cardsim {

class CommandTable;

// The VELTA card family keeps its keys in four files of the key directory, one per key part
// and use: 3F73 private part of a signing key, 3F77 private part of another key, 3F74 public
// part of a signing key, 3F78 public part of another key.
inline constexpr uint16_t kVeltaSigningPrivateFile = 0x3F73;
inline constexpr uint16_t kVeltaOtherPrivateFile = 0x3F77;
inline constexpr uint16_t kVeltaSigningPublicFile = 0x3F74;
inline constexpr uint16_t kVeltaOtherPublicFile = 0x3F78;
// The key references the family's cards hold.
inline constexpr unsigned char kVeltaFirstKeyReference = 32;
inline constexpr unsigned char kVeltaLastKeyReference = 48;

// A card of the VELTA family: the standard file layout with the four key files, and the
// family's key commands (PUT KEY COMPONENT with one use per command and a one-byte length, 00
// for 256; GENERATE KEY PAIR with the public exponent alone; ERASE KEY of one use; SIGN, DECRYPT
// and READ PUBLIC KEY stay the plain ones); the keys it generates have `generatedKeyBits` bits.
Profile VeltaProfile(unsigned generatedKeyBits = 2048);

// The "velta1_0" card: a signing and decryption key pair at reference 32 with its public key
// and certificate, recorded in the family's layouts; it generates keys of `generatedKeyBits`.
Profile VeltaSampleProfile(unsigned generatedKeyBits = 2048);

// Directory records as a card of the family holds them: labels as T61String, the RSA and the
// certificate attributes tagged [1] IMPLICIT, the certificate's issuer before its subject, and
// paths as hex text ("\3F11\3F73") with index 0 and the length given. The rest of each record
// is the builder's default, for the caller to change.
p15::KeyRecord VeltaKeyRecord(bool isPrivate, unsigned char keyReference, uint16_t keyFile,
                              size_t keyFileSize = 0);

}  // namespace cardsim
