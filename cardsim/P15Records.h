#pragma once

// Directory records as the card holds them, built with the simulator's own DER writer so that a
// fault of the module's codecs cannot hide behind the same fault here. Card profiles and tests
// describe records with these.

#include <optional>
#include <string_view>

#include "cardsim/Der.h"
#include "channel/ByteVector.h"

namespace cardsim::p15 {

inline ByteVector Bytes(std::string_view text) { return ByteVector(text.begin(), text.end()); }
inline ByteVector T61String(std::string_view text) { return der::Tlv(0x14, Bytes(text)); }
inline ByteVector RawInteger(const ByteVector& content) { return der::Tlv(0x02, content); }

// A Path member; index and length when given, length as [0] IMPLICIT INTEGER content.
inline ByteVector PathOf(const ByteVector& path, std::optional<ByteVector> index = {},
                         std::optional<ByteVector> length = {}) {
    ByteVector content = der::OctetString(path);
    if (index) AppendBytes(RawInteger(*index), content);
    if (length) AppendBytes(der::Implicit(0, *length), content);
    return der::Tlv(0x30, content);
}

// CommonObjectAttributes with a label TLV (UTF8String or T61String) and one byte of flags.
inline ByteVector CommonAttributes(const ByteVector& label, unsigned char flags) {
    return der::Sequence({label, der::BitString({flags}, 6)});
}

// The members of a key record that tests vary; the defaults are a record as the system writes it.
struct KeyRecord {
    bool velta = false;
    ByteVector common = CommonAttributes(der::Utf8String("Signing key"), 0xC0);
    ByteVector id = {0x01, 0x02};
    ByteVector usage = der::BitString({0x20, 0x00}, 6);
    bool native = true;
    std::optional<ByteVector> access = der::BitString({0x80}, 3);
    ByteVector keyReference = RawInteger({0x07});
    std::optional<ByteVector> startDate;
    std::optional<ByteVector> endDate;
    std::optional<ByteVector> subject = ByteVector{};
    ByteVector path = PathOf({0x3F, 0x11, 0x01, 0x07}, ByteVector{0x00}, ByteVector{0x00});
    ByteVector modulus = der::Integer(1024);

    ByteVector Encode() const {
        ByteVector classAttributes = der::OctetString(id);
        AppendBytes(usage, classAttributes);
        if (native) AppendBytes(der::Boolean(true), classAttributes);
        if (access) AppendBytes(*access, classAttributes);
        AppendBytes(keyReference, classAttributes);
        if (startDate) AppendBytes(der::Tlv(0x18, *startDate), classAttributes);
        if (endDate) AppendBytes(der::Explicit(0, *endDate), classAttributes);
        ByteVector record = common;
        AppendBytes(der::Tlv(0x30, classAttributes), record);
        if (subject) AppendBytes(der::Explicit(0, *subject), record);
        const ByteVector rsa = der::Concat({path, modulus});
        // The VELTA family leaves out the SEQUENCE header of the RSA attributes.
        AppendBytes(velta ? der::Tlv(0xA1, rsa) : der::Explicit(1, der::Tlv(0x30, rsa)), record);
        return der::Tlv(0x30, record);
    }
};

// A certificate record; the VELTA layout puts the issuer first and tags both names.
struct CertificateRecord {
    bool velta = false;
    ByteVector common = CommonAttributes(der::Utf8String("My certificate"), 0x40);
    ByteVector id = {0x01, 0x02};
    ByteVector path = PathOf({0x60, 0x61, 0x00, 0x05}, ByteVector{0x00}, ByteVector{0x01, 0x2C});
    ByteVector subject = der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString("Subject Name")})})});
    ByteVector issuer = der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString("Issuing CA")})})});
    ByteVector serial = RawInteger({0x05});

    ByteVector Encode() const {
        ByteVector record = common;
        AppendBytes(der::Sequence({der::OctetString(id)}), record);
        if (velta) {
            AppendBytes(der::Tlv(0xA1, der::Concat({path, der::Explicit(0, issuer),
                                                    der::Explicit(1, subject), serial})),
                        record);
        } else {
            AppendBytes(
                der::Explicit(1, der::Sequence({path, subject, der::Explicit(0, issuer), serial})),
                record);
        }
        return der::Tlv(0x30, record);
    }
};

// A data-object record.
struct DataRecord {
    ByteVector common = CommonAttributes(der::Utf8String("Data"), 0x40);
    std::optional<ByteVector> applicationName = der::Utf8String("App");
    std::optional<ByteVector> applicationOid;
    std::optional<ByteVector> subClass;
    ByteVector path = PathOf({0x60, 0x61, 0x00, 0x06}, ByteVector{0x00}, ByteVector{0x40});

    ByteVector Encode() const {
        ByteVector classAttributes;
        if (applicationName) AppendBytes(*applicationName, classAttributes);
        if (applicationOid) AppendBytes(*applicationOid, classAttributes);
        ByteVector record = common;
        AppendBytes(der::Tlv(0x30, classAttributes), record);
        if (subClass) AppendBytes(der::Explicit(0, *subClass), record);
        AppendBytes(der::Explicit(1, path), record);
        return der::Tlv(0x30, record);
    }
};

}  // namespace cardsim::p15
