#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "cardsim/Card.h"
#include "cardsim/CardTypes.h"
#include "channel/ByteVector.h"

namespace cardsim {

// The PIN and unblock code of a card built from a profile unless the profile says otherwise.
inline constexpr std::string_view kDefaultPin = "1234";
inline constexpr std::string_view kDefaultUnblockCode = "0123456789ABCDEF";

// A card's content in a few lines. It starts from the file layout the module expects:
//   MF "Master.File": EF 0000, DF 5015 (EF 6001, 6002, 6004, 6005, 5032, 5033), EF 60A1 holding
//   "0000", DF 6081, DF 6061, DF 3F11 "ICC.Crypto" with the key files EF 0101 to 0120 (deactivated,
//   no key in them);
// and the given card type's ATR, PIN "1234" with 3 tries, unblock code "0123456789ABCDEF".
// Paths are identifiers below the MF: "5015/6001".
class Profile {
  public:
    explicit Profile(CardType type);
    // A card of this ATR with only the MF.
    static Profile Bare(ByteVector atr);

    Profile& Pin(std::string_view pin, int tries = 3);
    Profile& UnblockCode(std::string_view code, int tries = 10);
    Profile& Fci(FciStyle style);
    Profile& ResponseChunk(size_t bytes);
    Profile& Decrypts(DecryptAnswer answer);

    // An RSA key pair of `bits` bits at a key reference, made from `seed` (the same seed gives
    // the same key), for the uses given (keyuse bits); its key file is active.
    Profile& Key(unsigned char reference, unsigned bits, uint32_t seed,
                 unsigned char uses = keyuse::kSigning | keyuse::kDecryption,
                 const ByteVector& publicExponent = {0x01, 0x00, 0x01});
    // A given RSA key pair at a key reference, for the uses given; its key file is active.
    Profile& Key(unsigned char reference, const CryptoPP::InvertibleRSAFunction& key,
                 unsigned char uses = keyuse::kSigning | keyuse::kDecryption);
    // Bytes of EF content the card holds at most, its files included; CREATE FILE beyond
    // answers 6A84.
    Profile& Memory(size_t bytes);

    Profile& Dir(std::string_view path, std::string_view dfName = {});
    // An EF of the content's size (or `size`, content zero-padded); replaces one that exists.
    Profile& File(std::string_view path, ByteVector content, AccessBytes access = kPublicAccess,
                  size_t size = 0);
    // DER records back to back from offset 0 of an existing EF; the rest of it zeroed.
    Profile& Records(std::string_view path, std::initializer_list<ByteVector> records);
    // The module's compressed value file of `value` in a new EF.
    Profile& Value(std::string_view path, const ByteVector& value, bool isPrivate,
                   bool compress = true);
    // EF 5032: one token-information record with this label, serial number 565A0001 and the
    // manufacturer "VORK-ZEW".
    Profile& TokenInformation(std::string_view label);
    // EF 60A1: the identifier of the last value file created.
    Profile& LastValueFile(uint16_t fid);

    std::shared_ptr<Card> Build() { return card_; }

  private:
    void ActivateKeyFile(unsigned char reference);
    explicit Profile(std::shared_ptr<Card> card) : card_(std::move(card)) {}
    std::shared_ptr<Card> card_;
};

// The public part of the key pair at a key reference, as the card holds it; nothing when the
// card has no public part there.
std::optional<PublicPart> PublicKeyOf(const Card& card, unsigned char reference);

// Content of a compressed value file: full length and stored length (4 bytes each, least
// significant first), then a zlib stream, or the value itself when not compressed.
ByteVector ValueFileContent(const ByteVector& value, bool compress = true);

// The profiles the vorkzew-cardsim program offers by name: one per card type (its name in
// lower case: "tc-vork3", "qarn", "unknown" ...) with the standard layout, and the "Qarn" cards
// "qarn-pub" (EFs 7004 and 7005 in DF 6061) and "qarn-priv" (EF 7004 only), which the public and
// the private module flavour take (both hold the SampleObjects); "tc-vork3-objects" is a
// "TC-VORK3" card holding the SampleObjects; "orphans" one holding them with orphan keys
// (SampleObjects::AddWithOrphansTo), and "qarn-orphans", "tc-vork4-orphans" ... a card of that
// type holding the same; "orphans-certificates-hidden" is "orphans" with a zero in place of the
// first byte of its certificate directory; "velta1_0" is the VELTA family's card of
// VeltaSampleProfile.
std::shared_ptr<Card> NamedProfile(std::string_view name);

}  // namespace cardsim
