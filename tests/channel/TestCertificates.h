/*
 * Turns a description of a certificate into DER bytes with a real RSA signature, so that a test
 * can change one detail and leave the rest valid. BuildCertificate has BuildTbs encode the part to
 * be signed, signs those exact bytes with the issuer's key and wraps both in the outer sequence.
 * The encoders are nested, and each must be ended before the one around it, because an encoder
 * passes its tag, length and content outward only at MessageEnd. Nothing checks the shape, so
 * contradictory or malformed values are encoded as given.
 */
#pragma once

// X.509 certificates built and signed in the test, in the shapes a card may hold and in the
// shapes the module must refuse.

#include <cryptopp/asn.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>
#include <string>

#include "channel/ByteVector.h"

namespace testcert {

// Context-specific and constructed: [n] EXPLICIT.
inline constexpr CryptoPP::byte kContext = static_cast<CryptoPP::byte>(CryptoPP::CONTEXT_SPECIFIC) |
                                           static_cast<CryptoPP::byte>(CryptoPP::CONSTRUCTED);

// The defaults describe a well-formed X.509 v3 certificate, since the version field counts from
// zero and 2 stands for v3. A test sets only the fields it wants to differ.
struct CertificateShape {
    // Absent: no [0] version field at all (X.509 v1).
    std::optional<unsigned> version = 2;
    // Selects SHA-256 instead of SHA-1 for the signature and for both algorithm identifiers, so
    // the three agree.
    bool sha256 = false;
    // UTCTime text, YYMMDDhhmmssZ with a two-digit year. It is written unchecked, so a test can
    // also pass a malformed time.
    std::string notBefore = "010101000000Z";
    std::string notAfter = "020101000000Z";
    // Only the count written at the head of the key's bit string. The key bytes are not shifted to
    // match, so a value other than 0 contradicts the content.
    unsigned keyUnusedBits = 0;
    // Bytes after the RSAPublicKey inside the key's bit string.
    ByteVector afterRsaKey;
    // Bytes inside the RSAPublicKey after the exponent.
    ByteVector afterExponent;
    bool extensions = true;
    // Subject key; the test key pair's public half when unset.
    std::optional<CryptoPP::Integer> subjectModulus;
    // Independent of the modulus: setting one alone pairs it with the other half of the subject
    // key passed in.
    std::optional<CryptoPP::Integer> subjectExponent;
};

// Empties the queue. The size has to be taken first, because Get removes what it reads.
inline ByteVector QueueBytes(CryptoPP::ByteQueue& queue) {
    ByteVector out(static_cast<size_t>(queue.CurrentSize()));
    queue.Get(out.data(), out.size());
    return out;
}

// Skips empty input, for which data() may be null.
inline void PutBytes(CryptoPP::BufferedTransformation& out, const ByteVector& bytes) {
    if (!bytes.empty()) out.Put(bytes.data(), bytes.size());
}

// Writes the identifier with an explicit NULL as its parameters, the form that PKCS #1 prescribes
// for these RSA algorithms.
inline void EncodeAlgorithm(CryptoPP::BufferedTransformation& out, const CryptoPP::OID& oid) {
    CryptoPP::DERSequenceEncoder algorithm(out);
    oid.DEREncode(algorithm);
    CryptoPP::DEREncodeNull(algorithm);
    algorithm.MessageEnd();
}

inline void EncodeName(CryptoPP::BufferedTransformation& out, const std::string& commonName) {
    CryptoPP::DERSequenceEncoder name(out);
    CryptoPP::DERSetEncoder rdn(name);
    CryptoPP::DERSequenceEncoder attribute(rdn);
    (CryptoPP::ASN1::joint_iso_ccitt() + 5 + 4 + 3).DEREncode(attribute);
    CryptoPP::DEREncodeTextString(attribute, commonName, CryptoPP::PRINTABLE_STRING);
    attribute.MessageEnd();
    rdn.MessageEnd();
    name.MessageEnd();
}

inline ByteVector BuildTbs(const CertificateShape& shape, const CryptoPP::Integer& modulus,
                           const CryptoPP::Integer& exponent) {
    // The same choice is made again for the outer identifier in BuildCertificate. X.509 requires
    // the two to be equal, so they must be changed together.
    const CryptoPP::OID signatureOid = shape.sha256 ? CryptoPP::ASN1::sha256WithRSAEncryption()
                                                    : CryptoPP::ASN1::sha1WithRSAEncryption();
    CryptoPP::ByteQueue queue;
    CryptoPP::DERSequenceEncoder tbs(queue);
    // With no version the whole [0] field is left out, which is how a v1 certificate looks. A
    // version of 0 would still write the field.
    if (shape.version) {
        CryptoPP::DERGeneralEncoder version(tbs,
                                            CryptoPP::CONTEXT_SPECIFIC | CryptoPP::CONSTRUCTED | 0);
        CryptoPP::DEREncodeUnsigned<unsigned>(version, *shape.version);
        version.MessageEnd();
    }
    // A fixed serial number, so certificates from this builder cannot be told apart by it.
    CryptoPP::Integer(0x1234567).DEREncode(tbs);
    EncodeAlgorithm(tbs, signatureOid);
    EncodeName(tbs, "Test Root");
    {
        CryptoPP::DERSequenceEncoder validity(tbs);
        CryptoPP::DEREncodeTextString(validity, shape.notBefore, CryptoPP::UTC_TIME);
        CryptoPP::DEREncodeTextString(validity, shape.notAfter, CryptoPP::UTC_TIME);
        validity.MessageEnd();
    }
    EncodeName(tbs, "Test Card");
    {
        CryptoPP::DERSequenceEncoder publicKeyInfo(tbs);
        EncodeAlgorithm(publicKeyInfo, CryptoPP::ASN1::rsaEncryption());
        CryptoPP::DERGeneralEncoder bits(publicKeyInfo, CryptoPP::BIT_STRING);
        // The first content byte of a DER bit string gives the number of unused bits in its last
        // byte. The key follows it directly.
        bits.Put(static_cast<CryptoPP::byte>(shape.keyUnusedBits));
        {
            CryptoPP::DERSequenceEncoder rsaKey(bits);
            modulus.DEREncode(rsaKey);
            exponent.DEREncode(rsaKey);
            // Written before the sequence ends, so these bytes count in its length and look like
            // an extra element of the key.
            PutBytes(rsaKey, shape.afterExponent);
            rsaKey.MessageEnd();
        }
        // Written after the key sequence has ended: they lie outside its length but still inside
        // the bit string.
        PutBytes(bits, shape.afterRsaKey);
        bits.MessageEnd();
        publicKeyInfo.MessageEnd();
    }
    if (shape.extensions) {
        // [3] { SEQUENCE { basicConstraints } }, not examined by the module.
        CryptoPP::DERGeneralEncoder tagged(tbs,
                                           CryptoPP::CONTEXT_SPECIFIC | CryptoPP::CONSTRUCTED | 3);
        CryptoPP::DERSequenceEncoder list(tagged);
        CryptoPP::DERSequenceEncoder extension(list);
        (CryptoPP::ASN1::joint_iso_ccitt() + 5 + 29 + 19).DEREncode(extension);
        // An empty sequence, which for basicConstraints means that every field has its default.
        const CryptoPP::byte value[] = {0x30, 0x00};
        CryptoPP::DEREncodeOctetString(extension, value, sizeof value);
        extension.MessageEnd();
        list.MessageEnd();
        tagged.MessageEnd();
    }
    tbs.MessageEnd();
    return QueueBytes(queue);
}

// A certificate of the given shape for the subject key, signed by the issuer.
inline ByteVector BuildCertificate(const CertificateShape& shape,
                                   const CryptoPP::InvertibleRSAFunction& issuer,
                                   const CryptoPP::RSAFunction& subject) {
    // The overrides change only the key written into the certificate. The signature still comes
    // from the issuer, so it stays valid over an odd key.
    const ByteVector tbs = BuildTbs(shape, shape.subjectModulus.value_or(subject.GetModulus()),
                                    shape.subjectExponent.value_or(subject.GetPublicExponent()));
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::SecByteBlock signature;
    if (shape.sha256) {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(issuer);
        // Room for the longest possible signature is made first, then the block is cut to the
        // length SignMessage returns, which keeps the bytes already written.
        signature.New(signer.MaxSignatureLength());
        signature.resize(signer.SignMessage(rng, tbs.data(), tbs.size(), signature));
    } else {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(issuer);
        signature.New(signer.MaxSignatureLength());
        signature.resize(signer.SignMessage(rng, tbs.data(), tbs.size(), signature));
    }
    CryptoPP::ByteQueue queue;
    CryptoPP::DERSequenceEncoder cert(queue);
    // The signed bytes are copied in as they are. Encoding them a second time could differ from
    // what was signed and break the signature.
    PutBytes(cert, tbs);
    EncodeAlgorithm(cert, shape.sha256 ? CryptoPP::ASN1::sha256WithRSAEncryption()
                                       : CryptoPP::ASN1::sha1WithRSAEncryption());
    CryptoPP::DEREncodeBitString(cert, signature, signature.size());
    cert.MessageEnd();
    return QueueBytes(queue);
}

}  // namespace testcert
