#include "channel/BuiltInTokenTypes.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "channel/QarnDeployment.h"

namespace {

struct BuiltInType {
    const char* name;
    const char* atr;   // hex
    const char* mask;  // hex
    int communicationsType;
    int asn1Flags;
    std::initializer_list<CK_MECHANISM_TYPE> mechanisms;
    // National-eID types only: the channel parameters' MAC length, 0 to leave it out.
    bool nationalEid;
    int macLen;
};

// The national-eID "Qarn" type offers no key-pair generation. Constant data: the table is built
// while the module's statics are, whatever the order of files in the program.
// clang-format off
constexpr BuiltInType kBuiltInTypes[] = {
    {"Qarn",        "3b7f000000006a5161726e000000000000009000",
                    "ffff00ffffffffffffffff00000000000000ffff",
     1, 3, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}, true, 0},
    {"VELTA1_0",    "3bef00004014802556454c54415705600102039000",
                    "ffffffffffffffffffffffffffff0000ff00ffffff",
     2, 0, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}, false, 0},
    {"VELTA",       "3b7f000000006a56454c5441022c340200039000",
                    "ffff00ffffffffffffffffff0000000000ffffff",
     0, 0, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}, false, 0},
    {"TC-VORK3",    "3b7f180000006a564f524b0302ac140380039000",
                    "ffff00ffffffffffffffff00000000ff00ffffff",
     0, 3, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}, false, 0},
    {"TC-VORK4",    "3b7f180000006a564f524b0302ac140404039000",
                    "ffff00ffffffffffffffff00000000ff00ffffff",
     1, 3, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}, true, 8},
    {"TC-VORK430r", "3b7f960000006a564f524b030411430430039000",
                    "ffff00ffffffffffffffffffff0000ff00ffffff",
     1, 3, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}, true, 8},
};
// clang-format on

// The card's own key references, the same for every national-eID card type: the root key that
// verifies the terminal CA's certificate, and the card's authentication key. Constant arrays, not
// vectors: the module's card-type table is built from them during static initialisation, which
// may reach this file before its own dynamic initialisers have run.
constexpr unsigned char kPkRcaAutKeyRef[] = {0x83, 0x02, 0x02, 0x0F};
constexpr unsigned char kSkIccAutKeyRef[] = {0x84, 0x02, 0x02, 0x1F};
// Headers that turn the deployment's holder reference and serial number into key references.
constexpr unsigned char kPkCaCsAutKeyRefHead[] = {0x83, 0x08};
constexpr unsigned char kPkIfdAutKeyRefHead[] = {0x83, 0x0C, 0x00, 0x00, 0x00, 0x00};

constexpr unsigned char kTagSet = 0x31;
constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagUtf8String = 0x0C;

ByteVector FromHex(const char* hex) {
    auto nibble = [](char c) {
        return static_cast<unsigned char>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    ByteVector bytes;
    for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        bytes.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

// Writes BER with definite lengths into a buffer that may hold key material: growing moves the
// bytes into a larger buffer and wipes the old one, so no copy is left in freed memory.
class SecretWriter {
  public:
    void Append(const unsigned char* data, size_t n) {
        ByteVector& b = bytes_.get();
        if (b.capacity() - b.size() < n) {
            ByteVector grown;
            grown.reserve(std::max({b.size() + n, 2 * b.capacity(), size_t{256}}));
            grown.insert(grown.end(), b.begin(), b.end());
            WipeBytes(b);
            b.swap(grown);
        }
        b.insert(b.end(), data, data + n);
    }
    void Append(const ByteVector& v) { Append(v.data(), v.size()); }
    void Append(const SecretWriter& w) { Append(w.bytes_.get()); }

    void Header(unsigned char tag, size_t length) {
        unsigned char header[2 + sizeof(size_t)] = {tag};
        size_t n = 1;
        if (length < 0x80) {
            header[n++] = static_cast<unsigned char>(length);
        } else {
            size_t count = 0;
            for (size_t v = length; v != 0; v >>= 8) ++count;
            header[n++] = static_cast<unsigned char>(0x80 | count);
            for (size_t i = count; i-- > 0;)
                header[n++] = static_cast<unsigned char>(length >> (8 * i));
        }
        Append(header, n);
    }
    void Tlv(unsigned char tag, const ByteVector& content) {
        Header(tag, content.size());
        Append(content);
    }
    void Tlv(unsigned char tag, const SecretWriter& content) { Tlv(tag, content.bytes_.get()); }
    template <size_t N>
    void Tlv(unsigned char tag, const unsigned char (&content)[N]) {
        Header(tag, N);
        Append(content, N);
    }
    template <size_t N>
    void Tlv(unsigned char tag, const unsigned char (&head)[N], const ByteVector& rest) {
        Header(tag, N + rest.size());
        Append(head, N);
        Append(rest);
    }
    // An INTEGER of a non-negative value, in the fewest content bytes.
    void Integer(unsigned long value) {
        unsigned char content[sizeof value + 1];
        size_t n = 0;
        do {
            content[sizeof content - 1 - n++] = static_cast<unsigned char>(value);
            value >>= 8;
        } while (value != 0);
        if (content[sizeof content - n] & 0x80) content[sizeof content - 1 - n++] = 0;
        Header(kTagInteger, n);
        Append(content + sizeof content - n, n);
    }

    SecureBytes Take() { return std::move(bytes_); }

  private:
    SecureBytes bytes_;
};

SecretWriter CardTokenType(const BuiltInType& type, const CQarnDeployment& deployment) {
    SecretWriter pattern;
    pattern.Tlv(kTagOctetString, FromHex(type.atr));
    pattern.Tlv(kTagOctetString, FromHex(type.mask));
    SecretWriter atr;
    atr.Tlv(kTagSequence, pattern);

    SecretWriter mechanisms;
    for (CK_MECHANISM_TYPE mechanism : type.mechanisms) mechanisms.Integer(mechanism);

    SecretWriter content;
    content.Tlv(kTagUtf8String, ByteVector(type.name, type.name + std::strlen(type.name)));
    content.Tlv(kTagSet, atr);
    content.Integer(static_cast<unsigned long>(type.communicationsType));
    content.Integer(static_cast<unsigned long>(type.asn1Flags));
    content.Tlv(kTagSet, mechanisms);
    if (type.nationalEid) {
        if (const QarnTerminalIdentity* identity = deployment.Find(type.name))
            content.Tlv(kTagOctetString, QarnChannelParams(*identity, type.macLen).get());
    }
    SecretWriter element;
    element.Tlv(kTagSequence, content);
    return element;
}

}  // namespace

SecureBytes QarnChannelParams(const QarnTerminalIdentity& identity, int macLen) {
    SecretWriter content;
    content.Append(identity.pkRcaIcc);
    content.Tlv(kTagOctetString, kPkRcaAutKeyRef);
    content.Tlv(kTagOctetString, identity.cCvCaCsAut);
    content.Tlv(kTagOctetString, kPkCaCsAutKeyRefHead, identity.caHolderReference);
    content.Tlv(kTagOctetString, identity.cCvIfdAut);
    content.Tlv(kTagOctetString, identity.ifdKeyRef);
    content.Tlv(kTagOctetString, identity.snIfd);
    content.Tlv(kTagOctetString, kPkIfdAutKeyRefHead, identity.snIfd);
    content.Tlv(kTagOctetString, kSkIccAutKeyRef);
    content.Append(identity.skIfdAut.get());
    if (macLen != 0) content.Integer(static_cast<unsigned long>(macLen));
    SecretWriter params;
    params.Tlv(kTagSequence, content);
    return params.Take();
}

SecureBytes BuiltInTokenTypesTable(const CQarnDeployment& deployment) {
    SecretWriter elements;
    for (const BuiltInType& type : kBuiltInTypes) elements.Append(CardTokenType(type, deployment));
    SecretWriter table;
    table.Tlv(kTagSet, elements);
    return table.Take();
}
