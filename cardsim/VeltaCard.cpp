#include "cardsim/VeltaCard.h"

#include <cstdio>

#include "cardsim/Der.h"

namespace cardsim {

namespace {

constexpr size_t kKeyFileSize = 0x0200;
constexpr unsigned char kPrivateAndModifiable = 0xC0;
constexpr unsigned char kModifiable = 0x40;
// KeyAccessFlags of a key made on the card: sensitive, always sensitive, never extractable,
// local.
constexpr unsigned char kOnCardKeyAccess = 0xB8;
constexpr unsigned char kLocal = 0x08;

ByteVector T61String(std::string_view text) {
    return der::Tlv(0x14, ByteVector(text.begin(), text.end()));
}

// The content octets of a small non-negative INTEGER.
ByteVector IntegerContent(long value) {
    const ByteVector integer = der::Integer(value);
    return ByteVector(integer.begin() + 2, integer.end());
}

// A Path with index 0 and the length of the object in the file.
ByteVector PathMember(uint16_t df, uint16_t ef, size_t length) {
    return der::Sequence({der::OctetString(HexTextPath(df, ef)), der::Integer(0),
                          der::Implicit(0, IntegerContent(static_cast<long>(length)))});
}

}  // namespace

Profile VeltaProfile() {
    Profile profile(CardType::kVelta1_0);
    for (uint16_t fid : {kVeltaSigningPrivateFile, kVeltaOtherPrivateFile}) {
        char path[16];
        std::snprintf(path, sizeof path, "3F11/%04X", fid);
        profile.File(path, {}, kPrivateAccess, kKeyFileSize);
    }
    for (uint16_t fid : {kVeltaSigningPublicFile, kVeltaOtherPublicFile}) {
        char path[16];
        std::snprintf(path, sizeof path, "3F11/%04X", fid);
        profile.File(path, {}, kPublicAccess, kKeyFileSize);
    }
    return profile;
}

ByteVector HexTextPath(uint16_t df, uint16_t ef) {
    char text[16];
    std::snprintf(text, sizeof text, "\\%04X\\%04X", df, ef);
    return ByteVector(text, text + 10);
}

ByteVector VeltaKeyRecord::Encode() const {
    const ByteVector common = der::Sequence(
        {T61String(label), der::BitString({isPrivate ? kPrivateAndModifiable : kModifiable}, 6)});
    const ByteVector classAttributes = der::Sequence(
        {der::OctetString(id), der::BitString(usage, 6), der::Boolean(true),
         der::BitString({isPrivate ? kOnCardKeyAccess : kLocal}, 3), der::Integer(keyReference)});
    ByteVector record = der::Concat({common, classAttributes});
    if (!subject.empty()) AppendBytes(der::Explicit(0, subject), record);
    AppendBytes(der::Tlv(0xA1, der::Concat({PathMember(0x3F11, keyFile, keyFileSize),
                                            der::Integer(modulusBits)})),
                record);
    return der::Tlv(0x30, record);
}

ByteVector VeltaCertificateRecord::Encode() const {
    const ByteVector common = der::Sequence({T61String(label), der::BitString({kModifiable}, 6)});
    const ByteVector type = der::Tlv(
        0xA1, der::Concat({PathMember(valueDf, valueFile, valueLength), der::Explicit(0, issuer),
                           der::Explicit(1, subject), der::Integer(serial)}));
    return der::Sequence({common, der::Sequence({der::OctetString(id)}), type});
}

}  // namespace cardsim
