/*
 * Derives three terminal identities from a seed and encodes them in two DER forms: the deployment
 * file and the channel parameters expected for each identity. The random values all come from
 * SeededRng streams, one for each key and one for an identity's certificates, so a change in how
 * much one stream is read leaves the others as they were. Within a stream the order of the draws
 * is part of the result: moving or adding one changes the bytes that follow for the same seed.
 */
#include "support/TestDeployment.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "asn1/DerBuilder.h"

namespace testdeployment {

namespace {

ByteVector Text(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// DER INTEGER contents are signed. A 1024-bit modulus has its top bit set and takes 129 bytes with
// the leading 00, while 65537 takes just 01 00 01.
ByteVector UnsignedInteger(const CryptoPP::Integer& value) {
    // One leading zero byte more than the magnitude needs keeps the number positive.
    ByteVector content(value.MinEncodedSize(CryptoPP::Integer::SIGNED));
    value.Encode(content.data(), content.size(), CryptoPP::Integer::SIGNED);
    return Tlv(0x02, content);
}

ByteVector RandomBytes(CryptoPP::RandomNumberGenerator& rng, size_t n) {
    ByteVector bytes(n);
    rng.GenerateBlock(bytes.data(), n);
    return bytes;
}

// A blob shaped like a card-verifiable certificate: signature (5F37), public-key remainder
// (5F38) and the issuing authority's reference (42). Its content is random: the card side
// recognises the blobs it was given, it does not verify them.
ByteVector CvCertificate(CryptoPP::RandomNumberGenerator& rng, size_t remainder,
                         const ByteVector& authorityReference) {
    // The braces evaluate their elements from left to right, so the signature is drawn before the
    // remainder; plain function arguments would leave that order open. With a remainder of 61 and
    // an 8-byte reference the elements take 132, 64 and 10 bytes, and the outer tag and length add
    // 4: 210.
    return Tlv(0x7F21,
               Cat({Tlv(0x5F37, RandomBytes(rng, 128)), Tlv(0x5F38, RandomBytes(rng, remainder)),
                    Tlv(0x42, authorityReference)}));
}

// The digit completes each reference to 8 characters and tells the identities apart. The terminal
// certificate names caHolderReference as its authority, which links it to the CA certificate.
TerminalIdentity MakeIdentity(const std::string& seed, const std::string& cardTypeName, char digit,
                              std::optional<int> macLen) {
    TerminalIdentity id;
    id.cardTypeName = cardTypeName;
    id.macLen = macLen;
    id.rootKey = MakeRsaKey(*SeededRng(seed, cardTypeName + "/root"));
    id.ifdKey = MakeRsaKey(*SeededRng(seed, cardTypeName + "/ifd"));
    // One generator serves snIfd, the CA certificate and the terminal certificate, in this order.
    const auto rng = SeededRng(seed, cardTypeName + "/certificates");
    id.caHolderReference = Text(std::string("QNCACS0") + digit);
    id.ifdKeyRef = Text(std::string("QNIFDK0") + digit);
    id.snIfd = RandomBytes(*rng, 8);
    // 210 and 209 bytes in all.
    id.caCvCertificate = CvCertificate(*rng, 61, Text(std::string("QNROOT0") + digit));
    id.ifdCvCertificate = CvCertificate(*rng, 60, id.caHolderReference);
    return id;
}

}  // namespace

std::unique_ptr<CryptoPP::RandomNumberGenerator> SeededRng(const std::string& seed,
                                                           const std::string& label) {
    // The zero byte keeps seed and label apart: without it, seed "a" with label "bc" and seed "ab"
    // with label "c" would give the same stream.
    const std::string material = seed + '\0' + label;
    unsigned char key[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(key, reinterpret_cast<const unsigned char*>(material.data()),
                                       material.size());
    const unsigned char iv[CryptoPP::AES::BLOCKSIZE] = {};
    // In Crypto++ an OFB cipher object is also a RandomNumberGenerator whose output is the key
    // stream, so the bytes depend on nothing but the key and the IV.
    auto rng = std::make_unique<CryptoPP::OFB_Mode<CryptoPP::AES>::Encryption>();
    rng->SetKeyWithIV(key, sizeof key, iv, sizeof iv);
    return rng;
}

// A rejected key has already advanced the generator, so the next round tries other primes, and the
// same seed still ends at the same key.
CryptoPP::InvertibleRSAFunction MakeRsaKey(CryptoPP::RandomNumberGenerator& rng) {
    for (;;) {
        CryptoPP::InvertibleRSAFunction key;
        key.Initialize(rng, 1024, 65537);
        const CryptoPP::Integer& d = key.GetPrivateExponent();
        // A modulus of exactly 1024 bits needs the leading 00 and encodes in 129 bytes. An
        // exponent of 1017 to 1023 bits fills 128 bytes and leaves the sign bit clear; one of 1024
        // bits would need 129.
        if (key.GetModulus().BitCount() == 1024 && d.BitCount() > 1016 && d.BitCount() < 1024)
            return key;
    }
}

// The reference points into identities, so it holds only while the deployment lives and the vector
// is not changed. An unknown name throws.
const TerminalIdentity& TestDeployment::For(const std::string& cardTypeName) const {
    for (const TerminalIdentity& identity : identities)
        if (identity.cardTypeName == cardTypeName) return identity;
    throw std::out_of_range("no terminal identity for " + cardTypeName);
}

// Qarn has no MAC length, so its expected channel parameters end with the private key; the other
// two carry one more INTEGER.
TestDeployment MakeTestDeployment(const std::string& seed) {
    TestDeployment deployment;
    deployment.identities.push_back(MakeIdentity(seed, "Qarn", '1', std::nullopt));
    deployment.identities.push_back(MakeIdentity(seed, "TC-VORK4", '2', 8));
    deployment.identities.push_back(MakeIdentity(seed, "TC-VORK430r", '3', 8));
    return deployment;
}

ByteVector RsaPublicKeyDer(const CryptoPP::RSAFunction& key) {
    return Tlv(0x30,
               Cat({UnsignedInteger(key.GetModulus()), UnsignedInteger(key.GetPublicExponent())}));
}

ByteVector RsaPrivateKeyDer(const CryptoPP::InvertibleRSAFunction& key) {
    return Tlv(0x30,
               Cat({UnsignedInteger(key.GetModulus()), UnsignedInteger(key.GetPublicExponent()),
                    UnsignedInteger(key.GetPrivateExponent())}));
}

ByteVector EncodeDeploymentFile(const TestDeployment& deployment) {
    ByteVector identities;
    for (const TerminalIdentity& id : deployment.identities) {
        // The fields are told apart by position, since five of them share the OCTET STRING tag 04.
        // macLen is not written to the file.
        const ByteVector entry =
            Tlv(0x30, Cat({Tlv(0x0C, Text(id.cardTypeName)), RsaPublicKeyDer(id.rootKey),
                           Tlv(0x04, id.caCvCertificate), Tlv(0x04, id.caHolderReference),
                           Tlv(0x04, id.ifdCvCertificate), Tlv(0x04, id.ifdKeyRef),
                           Tlv(0x04, id.snIfd), RsaPrivateKeyDer(id.ifdKey)}));
        identities.insert(identities.end(), entry.begin(), entry.end());
    }
    return Tlv(0x30, identities);
}

bool WriteDeploymentFile(const TestDeployment& deployment, const std::string& path) {
    const ByteVector bytes = EncodeDeploymentFile(deployment);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than it was given, so each round goes on from what is already
    // done.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that the descriptor is closed after a short write too,
    // and an error it reports counts as a failure.
    return close(fd) == 0 && done == bytes.size();
}

ByteVector ExpectedChannelParams(const TerminalIdentity& id) {
    // Four zeros and the 8 bytes of snIfd make up the 12 bytes that the length 0C announces below;
    // likewise 08 stands before the 8-byte holder reference.
    const ByteVector zeros(4, 0);
    ByteVector content = Cat({
        RsaPublicKeyDer(id.rootKey),
        Tlv(0x04, {0x83, 0x02, 0x02, 0x0F}),
        Tlv(0x04, id.caCvCertificate),
        Tlv(0x04, Cat({{0x83, 0x08}, id.caHolderReference})),
        Tlv(0x04, id.ifdCvCertificate),
        Tlv(0x04, id.ifdKeyRef),
        Tlv(0x04, id.snIfd),
        Tlv(0x04, Cat({{0x83, 0x0C}, zeros, id.snIfd})),
        Tlv(0x04, {0x84, 0x02, 0x02, 0x1F}),
        RsaPrivateKeyDer(id.ifdKey),
    });
    // The optional INTEGER comes last, so leaving it out does not move the fields before it. A
    // value below 128 fits the single content byte: 8 gives 02 01 08.
    if (id.macLen) {
        const ByteVector macLen = Tlv(0x02, {static_cast<unsigned char>(*id.macLen)});
        content.insert(content.end(), macLen.begin(), macLen.end());
    }
    return Tlv(0x30, content);
}

}  // namespace testdeployment
