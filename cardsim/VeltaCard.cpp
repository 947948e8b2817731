#include "cardsim/VeltaCard.h"

#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <cstdio>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/Der.h"

namespace cardsim {

namespace {

constexpr unsigned char kIns_PutPublicComponent = 0x50;
constexpr unsigned char kIns_PutPrivateComponent = 0x52;
constexpr unsigned char kIns_EraseKey = 0x54;
constexpr unsigned char kIns_GenerateKeyPair = 0x76;
constexpr unsigned char kBothUses = keyuse::kSigning | keyuse::kDecryption;
// One length byte: 00 stands for 256.
constexpr size_t kZeroLengthByteMeans = 256;
constexpr size_t kMaxExponentBytes = 8;

// The size the key files report; the keys themselves live in the card's key store, and no one
// reads or writes a key file's content.
constexpr size_t kKeyFileSize = 0x0200;
constexpr AccessBytes kKeyFileAccess{0xFF, 0xFF, 0x11, 0x11, 0xFF};

constexpr unsigned char kPrivateAndModifiable = 0xC0;
constexpr unsigned char kModifiable = 0x40;
// KeyAccessFlags of a key made on the card: sensitive, always sensitive, never extractable,
// local; of its public key: local.
constexpr unsigned char kOnCardKeyAccess = 0xB8;
constexpr unsigned char kLocal = 0x08;

bool IsOneUse(unsigned char p1) { return p1 == keyuse::kSigning || p1 == keyuse::kDecryption; }

bool HoldsReference(unsigned char reference) {
    return reference >= kVeltaFirstKeyReference && reference <= kVeltaLastKeyReference;
}

uint16_t KeyFileFor(bool privatePart, unsigned char use) {
    const bool signing = use == keyuse::kSigning;
    if (privatePart) return signing ? kVeltaSigningPrivateFile : kVeltaOtherPrivateFile;
    return signing ? kVeltaSigningPublicFile : kVeltaOtherPublicFile;
}

bool HasKeyFile(Card& card, uint16_t fid) {
    CardFile* keys = card.Files().FindByName(kKeyDirectoryName);
    return keys && card.Files().FindChild(*keys, fid);
}

// The uses a key serves; a key that names none serves both.
unsigned char UsesOf(const KeyPair& key) { return key.uses ? key.uses : kBothUses; }

// 90 50 (public part) or 90 52 (private part), P1 the one use, P2 the key reference; data: tag,
// one length byte, value. The component goes into the key file of its part and use.
Response PutKeyComponent(Card& card, const Apdu& apdu) {
    if (!IsOneUse(apdu.p1) || !HoldsReference(apdu.p2)) return Response::Status(sw::kWrongP1P2);
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    const ByteVector& d = apdu.data;
    if (d.size() < 3) return Response::Status(sw::kWrongData);
    const size_t length = d[1] ? d[1] : kZeroLengthByteMeans;
    if (d.size() != 2 + length) return Response::Status(sw::kWrongData);
    const unsigned char tag = d[0];
    const bool privatePart = apdu.ins == kIns_PutPrivateComponent;
    if (privatePart ? !IsPrivateComponent(tag) : !IsPublicComponent(tag)) {
        return Response::Status(sw::kWrongData);
    }
    if (!HasKeyFile(card, KeyFileFor(privatePart, apdu.p1))) {
        return Response::Status(sw::kFileNotFound);
    }
    KeyPair& key = card.Keys().At(KeyId{apdu.p2, 0});
    key.Put(tag, SecureBytes(ByteVector(d.begin() + 2, d.end())).get());
    key.uses = static_cast<unsigned char>(key.uses | apdu.p1);
    return Response::Ok();
}

// 90 76 P1 kk Lc exponent: a new key pair of the card's size for the uses of P1.
Response GenerateKeyPair(Card& card, const Apdu& apdu, unsigned bits) {
    if (apdu.p1 == 0 || (apdu.p1 & ~kBothUses) || !HoldsReference(apdu.p2)) {
        return Response::Status(sw::kWrongP1P2);
    }
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    const ByteVector& exponent = apdu.data;
    // An RSA public exponent is odd and above 1.
    const bool oddAboveOne =
        !exponent.empty() && (exponent.back() & 1) && !(exponent.size() == 1 && exponent[0] == 1);
    if (exponent.size() > kMaxExponentBytes || !oddAboveOne) {
        return Response::Status(sw::kWrongData);
    }
    static thread_local CryptoPP::AutoSeededRandomPool rng;
    KeyPair& key = card.Keys().At(KeyId{apdu.p2, 0});
    key.Generate(bits, exponent, rng);
    key.uses = apdu.p1;
    return Response::Ok();
}

// 90 54 P1 kk 00: the key of one use goes; 6A88 when the reference holds none for that use.
Response EraseKey(Card& card, const Apdu& apdu) {
    if (!IsOneUse(apdu.p1) || !HoldsReference(apdu.p2)) return Response::Status(sw::kWrongP1P2);
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    const KeyId id{apdu.p2, 0};
    KeyPair* key = card.Keys().Find(id);
    if (!key || !(UsesOf(*key) & apdu.p1)) return Response::Status(sw::kReferenceNotFound);
    const auto left = static_cast<unsigned char>(UsesOf(*key) & ~apdu.p1);
    if (left) {
        key->uses = left;
    } else {
        card.Keys().Erase(id);
    }
    return Response::Ok();
}

// The content octets of a small non-negative INTEGER.
ByteVector IntegerContent(long value) {
    const ByteVector integer = der::Integer(value);
    return ByteVector(integer.begin() + 2, integer.end());
}

ByteVector HexTextPathMember(uint16_t df, uint16_t ef, size_t length) {
    return p15::PathOf(HexTextPath(df, ef), IntegerContent(0),
                       IntegerContent(static_cast<long>(length)));
}

ByteVector CommonName(std::string_view name) {
    return der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString(name)})})});
}

// An X.509 v3 certificate of the key pair's public part, signed (SHA-1 with RSA) by the key.
ByteVector Certificate(const KeyPair& key, const ByteVector& issuer, const ByteVector& subject,
                       long serial) {
    const auto pub = key.Public();
    const ByteVector algorithm = der::Sequence({der::Oid("1.2.840.113549.1.1.5"), der::Null()});
    const ByteVector rsaKey =
        der::Sequence({der::UnsignedInteger(pub->modulus), der::UnsignedInteger(pub->exponent)});
    const ByteVector spki = der::Sequence(
        {der::Sequence({der::Oid("1.2.840.113549.1.1.1"), der::Null()}), der::BitString(rsaKey)});
    const auto time = [](std::string_view t) {
        return der::Tlv(0x17, ByteVector(t.begin(), t.end()));
    };
    const ByteVector tbs = der::Sequence(
        {der::Explicit(0, der::Integer(2)), der::Integer(serial), algorithm, issuer,
         der::Sequence({time("260101000000Z"), time("360101000000Z")}), subject, spki});
    // PKCS#1 v1.5: 00 01 FF ... 00, then the SHA-1 DigestInfo.
    ByteVector digestInfo =
        der::Sequence({der::Sequence({der::Oid("1.3.14.3.2.26"), der::Null()}),
                       der::OctetString(ByteVector(CryptoPP::SHA1::DIGESTSIZE))});
    CryptoPP::SHA1().CalculateDigest(
        digestInfo.data() + digestInfo.size() - CryptoPP::SHA1::DIGESTSIZE, tbs.data(), tbs.size());
    ByteVector block(key.ModulusBytes() - digestInfo.size(), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block.back() = 0x00;
    AppendBytes(digestInfo, block);
    return der::Sequence({tbs, algorithm, der::BitString(*key.PrivateOperation(block))});
}

}  // namespace

void RegisterVeltaKeyCommands(CommandTable& table, unsigned generatedKeyBits) {
    table.Set(0x90, kIns_PutPublicComponent, PutKeyComponent);
    table.Set(0x90, kIns_PutPrivateComponent, PutKeyComponent);
    table.Set(0x90, kIns_EraseKey, EraseKey);
    table.Set(0x90, kIns_GenerateKeyPair, [generatedKeyBits](Card& card, const Apdu& apdu) {
        return GenerateKeyPair(card, apdu, generatedKeyBits);
    });
}

Profile VeltaProfile(unsigned generatedKeyBits) {
    Profile profile(CardType::kVelta1_0);
    for (uint16_t fid : {kVeltaSigningPrivateFile, kVeltaOtherPrivateFile, kVeltaSigningPublicFile,
                         kVeltaOtherPublicFile}) {
        char path[16];
        std::snprintf(path, sizeof path, "3F11/%04X", fid);
        profile.File(path, {}, kKeyFileAccess, kKeyFileSize);
    }
    RegisterVeltaKeyCommands(profile.Build()->Commands(), generatedKeyBits);
    return profile;
}

Profile VeltaSampleProfile() {
    constexpr unsigned char kReference = kVeltaFirstKeyReference;
    constexpr unsigned kBits = 1024;
    constexpr uint32_t kSeed = 0x7E17A;
    Profile profile = VeltaProfile();
    profile.Key(kReference, kBits, kSeed);
    const KeyPair& key = *profile.Build()->Keys().Find(KeyId{kReference, 0});
    const ByteVector issuer = CommonName("VELTA Test CA");
    const ByteVector subject = CommonName("VELTA Holder");
    const ByteVector certificate = Certificate(key, issuer, subject, 1);

    p15::KeyRecord privateKey =
        VeltaKeyRecord(true, kReference, kVeltaSigningPrivateFile, kKeyFileSize);
    privateKey.common = p15::CommonAttributes(p15::T61String("VELTA key"), kPrivateAndModifiable);
    privateKey.id = {0x45};
    privateKey.usage = der::BitString({0x60, 0x00}, 6);
    privateKey.modulus = der::Integer(kBits);
    privateKey.subject = subject;
    p15::KeyRecord publicKey =
        VeltaKeyRecord(false, kReference, kVeltaSigningPublicFile, kKeyFileSize);
    publicKey.common = p15::CommonAttributes(p15::T61String("VELTA public key"), kModifiable);
    publicKey.id = privateKey.id;
    publicKey.usage = der::BitString({0x82, 0x00}, 6);
    publicKey.modulus = privateKey.modulus;
    publicKey.subject = subject;
    p15::CertificateRecord record = VeltaCertificateRecord(0x6061, 0x0001, certificate.size());
    record.common = p15::CommonAttributes(p15::T61String("VELTA certificate"), kModifiable);
    record.id = privateKey.id;
    record.issuer = issuer;
    record.subject = subject;
    record.serial = der::Integer(1);

    profile.Records("5015/6001", {privateKey.Encode()});
    profile.Records("5015/6002", {publicKey.Encode()});
    profile.Records("5015/6004", {record.Encode()});
    profile.Value("6061/0001", certificate, false);
    profile.LastValueFile(0x0001);
    return profile;
}

ByteVector HexTextPath(uint16_t df, uint16_t ef) {
    char text[16];
    std::snprintf(text, sizeof text, "\\%04X\\%04X", df, ef);
    return ByteVector(text, text + 10);
}

p15::KeyRecord VeltaKeyRecord(bool isPrivate, unsigned char keyReference, uint16_t keyFile,
                              size_t keyFileSize) {
    p15::KeyRecord record;
    record.velta = true;
    record.common = p15::CommonAttributes(p15::T61String(isPrivate ? "Key" : "Public key"),
                                          isPrivate ? kPrivateAndModifiable : kModifiable);
    record.access = der::BitString({isPrivate ? kOnCardKeyAccess : kLocal}, 3);
    record.keyReference = der::Integer(keyReference);
    record.subject.reset();
    record.path = HexTextPathMember(kKeyDirectoryId, keyFile, keyFileSize);
    return record;
}

p15::CertificateRecord VeltaCertificateRecord(uint16_t valueDf, uint16_t valueFile,
                                              size_t valueLength) {
    p15::CertificateRecord record;
    record.velta = true;
    record.common = p15::CommonAttributes(p15::T61String("Certificate"), kModifiable);
    record.path = HexTextPathMember(valueDf, valueFile, valueLength);
    return record;
}

}  // namespace cardsim
