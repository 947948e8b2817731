#include "cardsim/VeltaCard.h"

#include <cryptopp/sha.h>

#include <cstdio>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/Der.h"
#include "cardsim/KeyCommandParts.h"

namespace cardsim {

namespace {

// One length byte: 00 stands for 256.
constexpr size_t kZeroLengthByteMeans = 256;

// The size the key files report; the keys themselves live in the card's key store, and no one
// reads or writes a key file's content.
constexpr size_t kKeyFileSize = 0x0200;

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

// The uses a key serves; a key that names none serves both.
unsigned char UsesOf(const KeyPair& key) { return key.uses ? key.uses : kAllUses; }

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
    if (!TagFitsPart(privatePart, tag)) return Response::Status(sw::kWrongData);
    if (!FindKeyFile(card.Files(), KeyFileFor(privatePart, apdu.p1))) {
        return Response::Status(sw::kFileNotFound);
    }
    KeyPair& key = card.Keys().At(KeyId{apdu.p2, 0});
    key.Put(tag, SecureBytes(ByteVector(d.begin() + 2, d.end())).get());
    key.uses = static_cast<unsigned char>(key.uses | apdu.p1);
    return Response::Ok();
}

// 90 76 P1 kk Lc exponent: a new key pair of the card's size for the uses of P1.
Response GenerateKeyPair(Card& card, const Apdu& apdu, unsigned bits) {
    if (apdu.p1 == 0 || (apdu.p1 & ~kAllUses) || !HoldsReference(apdu.p2)) {
        return Response::Status(sw::kWrongP1P2);
    }
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    if (!IsUsableExponent(apdu.data)) return Response::Status(sw::kWrongData);
    GenerateInto(card, KeyId{apdu.p2, 0}, bits, apdu.data, apdu.p1);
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

// "\3F11\3F73": the hex text a VELTA card writes for a path.
ByteVector HexTextPath(uint16_t df, uint16_t ef) {
    char text[16];
    std::snprintf(text, sizeof text, "\\%04X\\%04X", df, ef);
    return ByteVector(text, text + 10);
}

ByteVector HexTextPathMember(uint16_t df, uint16_t ef, size_t length) {
    return p15::PathOf(HexTextPath(df, ef), IntegerContent(0),
                       IntegerContent(static_cast<long>(length)));
}

// A certificate's directory record in the family's layout (see VeltaKeyRecord).
p15::CertificateRecord VeltaCertificateRecord(uint16_t valueDf, uint16_t valueFile,
                                              size_t valueLength) {
    p15::CertificateRecord record;
    record.velta = true;
    record.common = p15::CommonAttributes(p15::T61String("Certificate"), kModifiable);
    record.path = HexTextPathMember(valueDf, valueFile, valueLength);
    return record;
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
    // PKCS#1 v1.5 type 1 of the SHA-1 DigestInfo.
    ByteVector digestInfo =
        der::Sequence({der::Sequence({der::Oid("1.3.14.3.2.26"), der::Null()}),
                       der::OctetString(ByteVector(CryptoPP::SHA1::DIGESTSIZE))});
    CryptoPP::SHA1().CalculateDigest(
        digestInfo.data() + digestInfo.size() - CryptoPP::SHA1::DIGESTSIZE, tbs.data(), tbs.size());
    const ByteVector block = SigningBlock(digestInfo, key.ModulusBytes());
    return der::Sequence({tbs, algorithm, der::BitString(*key.PrivateOperation(block))});
}

// The family's key commands in place of the plain ones: PUT KEY COMPONENT with one use per
// command and a one-byte length (00 for 256), GENERATE KEY PAIR with the public exponent alone
// and a key of the card's own size, ERASE KEY of one use. A key of one reference serves the
// uses it was written or generated for; SIGN, DECRYPT and READ PUBLIC KEY stay the plain ones.
void RegisterVeltaKeyCommands(CommandTable& table, unsigned generatedKeyBits) {
    table.Set(0x90, kIns_PutPublicComponent, PutKeyComponent);
    table.Set(0x90, kIns_PutPrivateComponent, PutKeyComponent);
    table.Set(0x90, kIns_EraseKey, EraseKey);
    table.Set(0x90, kIns_GenerateKeyPair, [generatedKeyBits](Card& card, const Apdu& apdu) {
        return GenerateKeyPair(card, apdu, generatedKeyBits);
    });
}

}  // namespace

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

Profile VeltaSampleProfile(unsigned generatedKeyBits) {
    constexpr unsigned char kReference = kVeltaFirstKeyReference;
    constexpr unsigned kBits = 1024;
    constexpr uint32_t kSeed = 0x7E17A;
    Profile profile = VeltaProfile(generatedKeyBits);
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

}  // namespace cardsim
