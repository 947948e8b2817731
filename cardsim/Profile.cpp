#include "cardsim/Profile.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <cryptopp/zlib.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>

#include "cardsim/Der.h"
#include "cardsim/Hex.h"
#include "cardsim/KeyCommandParts.h"
#include "cardsim/NationalEid.h"
#include "cardsim/SampleObjects.h"
#include "cardsim/VeltaCard.h"

namespace cardsim {

namespace {

// This size is also the room for all DER records of one directory file, since Records refuses
// content longer than the EF.
constexpr size_t kDirectoryFileSize = 1024;
constexpr size_t kTokenInfoSize = 256;
constexpr size_t kUnusedSpaceSize = 512;
constexpr unsigned kDeflateLevel = 6;
// The size the key files report; the keys themselves live in the card's key store.
constexpr size_t kKeyFileSize = 0x0100;

// Looks up everything but the last identifier: "5015/6001" searches for 5015, and "5015" searches
// with an empty path, which stands for the MF. Missing DFs on the way are not created, and an EF
// in the parent's place is refused.
CardFile& ParentOf(Card& card, const std::vector<uint16_t>& ids) {
    if (ids.empty()) throw std::invalid_argument("a path needs a file below the MF");
    CardFile* parent = card.Files().Find({ids.begin(), ids.end() - 1});
    if (!parent || !parent->isDf) throw std::invalid_argument("the parent DF does not exist");
    return *parent;
}

}  // namespace

// Lays out the tree from the outside in, because Dir and File throw when the parent is absent. The
// national-eID content comes last, on top of the finished standard layout.
Profile::Profile(CardType type) : card_(std::make_shared<Card>(AtrOf(type))) {
    Pin(kDefaultPin);
    UnblockCode(kDefaultUnblockCode);
    Dir("5015");
    for (const char* ef : {"5015/6001", "5015/6002", "5015/6004", "5015/6005"}) {
        File(ef, {}, kPublicAccess, kDirectoryFileSize);
    }
    File("5015/5032", {}, kPublicAccess, kTokenInfoSize);
    File("5015/5033", {}, kPublicAccess, kUnusedSpaceSize);
    File("0000", {0x00, 0x00});
    LastValueFile(0x0000);
    Dir("6081");
    Dir("6061");
    Dir("3F11", kKeyDirectoryName);
    // The result is dereferenced unchecked, which holds only because the Dir call just above
    // created a DF with this very name.
    CardFile& keys = *card_->Files().FindByName(kKeyDirectoryName);
    for (unsigned reference = kFirstKeyFile; reference <= kLastKeyFile; ++reference) {
        CardFile& file =
            card_->Files().AddEf(keys, KeyFileId(static_cast<unsigned char>(reference)),
                                 ByteVector(kKeyFileSize, 0x00), kKeyFileAccess);
        // A deactivated key file marks a reference without a key; the Key methods clear the flag
        // once they have stored a pair.
        file.deactivated = true;
    }
    if (type == CardType::kQarn || type == CardType::kTcVork4 || type == CardType::kTcVork430r)
        InstallNationalEid(*card_, std::string(NameOf(type)));
}

// Uses the private constructor, which adds no files. TokenInformation therefore throws on such a
// profile until DF 5015 and EF 5032 have been added.
Profile Profile::Bare(ByteVector atr) {
    Profile p(std::make_shared<Card>(std::move(atr)));
    p.Pin(kDefaultPin);
    p.UnblockCode(kDefaultUnblockCode);
    return p;
}

// Sets the limit and the remaining tries together, so calling it again also refills a counter that
// was partly used up.
Profile& Profile::Pin(std::string_view pin, int tries) {
    PinState& state = card_->Pin();
    state.pin = SecureBytes(Text(pin));
    state.maxTries = state.triesLeft = tries;
    return *this;
}

Profile& Profile::UnblockCode(std::string_view code, int tries) {
    PinState& state = card_->Pin();
    state.unblockCode = SecureBytes(Text(code));
    state.maxUnblockTries = state.unblockTriesLeft = tries;
    return *this;
}

Profile& Profile::Fci(FciStyle style) {
    card_->Settings().fciStyle = style;
    return *this;
}

// Keeps the chunk within 1 to 256 bytes: 100 stays 100, 300 becomes 256, and 0 means the full 256.
Profile& Profile::ResponseChunk(size_t bytes) {
    card_->Settings().responseChunk = bytes ? std::min<size_t>(bytes, 256) : 256;
    return *this;
}

// Only stores the limit; files already in the profile are not measured against it here.
Profile& Profile::Memory(size_t bytes) {
    card_->Settings().memorySize = bytes;
    return *this;
}

Profile& Profile::Decrypts(DecryptAnswer answer) {
    card_->Settings().decryptAnswer = answer;
    return *this;
}

Profile& Profile::Key(unsigned char reference, unsigned bits, uint32_t seed, unsigned char uses,
                      const ByteVector& publicExponent) {
    // A key stream keyed by a hash of the seed: the same seed gives the same primes.
    unsigned char seedBytes[4];
    // The seed is written least significant byte first, so the key does not depend on the host's
    // byte order: 0x21 becomes 21 00 00 00.
    for (int i = 0; i < 4; ++i) seedBytes[i] = static_cast<unsigned char>(seed >> (8 * i));
    unsigned char key[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(key, seedBytes, sizeof seedBytes);
    const unsigned char iv[CryptoPP::AES::BLOCKSIZE] = {};
    // The 32-byte digest selects AES-256, and the fixed zero IV leaves the stream a function of
    // the seed alone. Changing the hash, the byte order or the IV changes every key generated from
    // a seed.
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption stream(key, sizeof key, iv);
    KeyPair& pair = card_->Keys().At(KeyId{reference, 0});
    pair.Generate(bits, publicExponent, stream);
    pair.uses = uses;
    ActivateKeyFile(reference);
    return *this;
}

Profile& Profile::Key(unsigned char reference, const CryptoPP::InvertibleRSAFunction& key,
                      unsigned char uses) {
    KeyPair& pair = card_->Keys().At(KeyId{reference, 0});
    pair.Assign(key);
    pair.uses = uses;
    ActivateKeyFile(reference);
    return *this;
}

// A missing key file is not an error: the pair is already in the key store by then, so a card
// without the key directory can still hold it.
void Profile::ActivateKeyFile(unsigned char reference) {
    if (CardFile* file = FindKeyFile(card_->Files(), KeyFileId(reference))) {
        file->deactivated = false;
    }
}

Profile& Profile::Dir(std::string_view path, std::string_view dfName) {
    const auto ids = ParsePath(path);
    card_->Files().AddDf(ParentOf(*card_, ids), ids.back(), std::string(dfName));
    return *this;
}

Profile& Profile::File(std::string_view path, ByteVector content, AccessBytes access, size_t size) {
    const auto ids = ParsePath(path);
    CardFile& parent = ParentOf(*card_, ids);
    // The size can only enlarge the file: 2 bytes with size 1024 are padded to 1024, while content
    // longer than the size is kept whole.
    if (size > content.size()) content.resize(size, 0x00);
    if (CardFile* existing = card_->Files().FindChild(parent, ids.back())) {
        if (existing->isDf) throw std::invalid_argument("a DF has that identifier");
        // The existing node is kept and only its content and access change, so its other state,
        // such as the deactivated flag, survives. This path is what lets LastValueFile be called
        // repeatedly.
        existing->content = std::move(content);
        existing->access = access;
    } else {
        card_->Files().AddEf(parent, ids.back(), std::move(content), access);
    }
    return *this;
}

Profile& Profile::Records(std::string_view path, std::initializer_list<ByteVector> records) {
    CardFile* ef = card_->Files().Find(ParsePath(path));
    if (!ef || ef->isDf) throw std::invalid_argument("records go into an existing EF");
    ByteVector content;
    for (const auto& r : records) AppendBytes(r, content);
    // Checked before anything is overwritten, so a call that throws here leaves the EF as it was.
    if (content.size() > ef->content.size()) throw std::invalid_argument("records exceed the EF");
    // The EF keeps its size, and clearing it first removes the tail of longer earlier records: 300
    // bytes of records in a 1024-byte EF leave 724 zeros. A second call thus replaces the records
    // instead of appending to them.
    std::fill(ef->content.begin(), ef->content.end(), 0x00);
    std::copy(content.begin(), content.end(), ef->content.begin());
    return *this;
}

Profile& Profile::Value(std::string_view path, const ByteVector& value, bool isPrivate,
                        bool compress) {
    return File(path, ValueFileContent(value, compress),
                isPrivate ? kPrivateAccess : kPublicAccess);
}

Profile& Profile::LastValueFile(uint16_t fid) {
    // Four hexadecimal digits and the terminator; a 16-bit identifier never needs more, as 0x1004
    // gives "1004".
    char text[5];
    std::snprintf(text, sizeof text, "%04X", fid);
    return File("60A1", Text(text));
}

std::optional<PublicPart> PublicKeyOf(const Card& card, unsigned char reference) {
    const KeyPair* pair = card.Keys().Find(KeyId{reference, 0});
    if (!pair) return std::nullopt;
    return pair->Public();
}

ByteVector ValueFileContent(const ByteVector& value, bool compress) {
    ByteVector stored = value;
    if (compress) {
        std::string stream;
        // The compressor owns the sink, which writes into the string; the stream is complete only
        // after MessageEnd.
        CryptoPP::ZlibCompressor zlib(new CryptoPP::StringSink(stream), kDeflateLevel);
        zlib.Put(value.data(), value.size());
        zlib.MessageEnd();
        // The header carries nothing but two lengths, so a stream exactly as long as the value
        // could not be told from an uncompressed one; the plain value is stored then. A stream
        // longer than the value, as short input can give, is still stored.
        if (stream.size() != value.size()) stored.assign(stream.begin(), stream.end());
    }
    ByteVector out;
    // A value of 300 bytes stored in 250 starts with 2C 01 00 00 FA 00 00 00.
    for (size_t n : {value.size(), stored.size()}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    AppendBytes(stored, out);
    return out;
}

// Goes through Records, so the encoded record, label included, has to fit the existing EF 5032,
// which the standard layout makes 256 bytes long; a longer one throws.
Profile& Profile::TokenInformation(std::string_view label) {
    return Records("5015/5032",
                   {der::Sequence({der::Integer(0), der::OctetString(Hex("56 5A 00 01")),
                                   der::Utf8String("VORK-ZEW"),
                                   der::Implicit(0, ByteVector(label.begin(), label.end())),
                                   der::BitString({0x40}, 5)})});
}

std::shared_ptr<Card> NamedProfile(std::string_view name) {
    // National-eID cards that the public and the private module flavour tell apart by how many
    // public object files (EFs 7004 to 7008 in DF 6061) the card holds; both hold the
    // SampleObjects.
    const struct {
        std::string_view name;
        std::initializer_list<const char*> publicFiles;
    } kQarnVariants[] = {{"qarn-pub", {"6061/7004", "6061/7005"}}, {"qarn-priv", {"6061/7004"}}};
    const auto variant = std::find_if(std::begin(kQarnVariants), std::end(kQarnVariants),
                                      [&](const auto& v) { return v.name == name; });
    const bool isVariant = variant != std::end(kQarnVariants);
    // A card in use: certificates, key pairs and data objects.
    const bool withObjects = name == "tc-vork3-objects";
    // ... with orphan keys besides, for the orphan-key wizard: "orphans" on a "TC-VORK3" card,
    // "<card type>-orphans" on a card of another type.
    constexpr std::string_view kOrphansSuffix = "-orphans";
    const bool typedOrphans = name.ends_with(kOrphansSuffix);
    // ... and its certificate directory as a removal during a rewrite of it leaves it: a zero
    // where the first record began, the records behind it.
    const bool hiddenCertificates = name == "orphans-certificates-hidden";
    const bool withOrphans = name == "orphans" || typedOrphans || hiddenCertificates;
    const auto type = isVariant ? CardType::kQarn
                      : typedOrphans
                          ? CardTypeByName(name.substr(0, name.size() - kOrphansSuffix.size()))
                      : withObjects || withOrphans ? CardType::kTcVork3
                                                   : CardTypeByName(name);
    if (!type) throw std::invalid_argument("no such card profile: " + std::string(name));
    // The VELTA family's card holds a key pair and its certificate in the family's layouts.
    Profile profile = *type == CardType::kVelta1_0 ? VeltaSampleProfile() : Profile(*type);
    // A token-information record, so that a client sees the card's label and serial number.
    profile.TokenInformation(withObjects   ? std::string("Simulated card with objects")
                             : withOrphans ? std::string("Simulated card with orphan keys")
                                           : "Simulated " + std::string(NameOf(*type)));
    if (isVariant) {
        for (const char* ef : variant->publicFiles) profile.File(ef, Hex("30 00"));
    }
    // The national-eID cards are in use too, so that a client can log in and sign on them.
    if (withObjects || isVariant) SampleObjects::AddTo(profile);
    if (withOrphans) SampleObjects::AddWithOrphansTo(profile);
    std::shared_ptr<Card> card = profile.Build();
    if (hiddenCertificates) card->Files().Find({0x5015, 0x6004})->content.at(0) = 0x00;
    return card;
}

}  // namespace cardsim
