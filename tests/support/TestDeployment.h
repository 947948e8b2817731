#pragma once

// A national-eID deployment for the tests, generated from a fixed seed: the same seed always
// gives the same keys, certificates and references. The module side reads it as its deployment
// file; the simulated card takes its side of the same identities (the root key signs the card's
// CA certificate, the terminal's public key checks the terminal) from this API.

#include <cryptopp/rsa.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/ByteVector.h"

namespace testdeployment {

inline constexpr char kDefaultSeed[] = "vorkzew test deployment 1";

// A deterministic random generator for one purpose (label) of one seed.
std::unique_ptr<CryptoPP::RandomNumberGenerator> SeededRng(const std::string& seed,
                                                           const std::string& label);

// An RSA key of 1024 bits, public exponent 65537, whose modulus and private exponent have the
// sizes the channel parameters expect (129- and 128-byte INTEGER contents).
CryptoPP::InvertibleRSAFunction MakeRsaKey(CryptoPP::RandomNumberGenerator& rng);

struct TerminalIdentity {
    std::string cardTypeName;
    // The card side's root: pk-RCAicc is its public half; its private half signs the card's CA
    // certificate.
    CryptoPP::InvertibleRSAFunction rootKey;
    ByteVector caCvCertificate;              // c-CV-CA-CS-AUT, 210 bytes
    ByteVector caHolderReference;            // 8 bytes, behind 83 08 in pk-CA-CS-AUT-keyRef
    ByteVector ifdCvCertificate;             // c-CV-IFD-AUT, 209 bytes
    ByteVector ifdKeyRef;                    // 8 bytes
    ByteVector snIfd;                        // 8 bytes
    CryptoPP::InvertibleRSAFunction ifdKey;  // sk-IFD-AUT
    // The MAC length the module's table gives this card type; none: absent.
    std::optional<int> macLen;
};

struct TestDeployment {
    std::vector<TerminalIdentity> identities;  // "Qarn", "TC-VORK4", "TC-VORK430r"
    const TerminalIdentity& For(const std::string& cardTypeName) const;
};

TestDeployment MakeTestDeployment(const std::string& seed = kDefaultSeed);

// The deployment file the module reads (DER).
ByteVector EncodeDeploymentFile(const TestDeployment& deployment);
// Writes it, readable by its owner only; false when the file cannot be written.
bool WriteDeploymentFile(const TestDeployment& deployment, const std::string& path);

// The DER RSApublicKey { n, e } and RSAprivateKey { n, e, d } of a key.
ByteVector RsaPublicKeyDer(const CryptoPP::RSAFunction& key);
ByteVector RsaPrivateKeyDer(const CryptoPP::InvertibleRSAFunction& key);

// The channel parameters (DER Qarn-channelParams) a card type of this identity must carry,
// written here independently of the module.
ByteVector ExpectedChannelParams(const TerminalIdentity& identity);

}  // namespace testdeployment
