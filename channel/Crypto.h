#pragma once

#include <cryptopp/asn.h>
#include <cryptopp/integer.h>
#include <cryptopp/secblock.h>

#include "channel/ByteVector.h"

// Host-side cryptography of the secure channel and of the SHA-1-with-RSA mechanism. Every failure,
// an exception of the cryptographic library included, leaves as Pkcs11Exception CKR_DATA_INVALID.

// Public half of an RSA key: raising to the second number modulo the first is the public
// operation. Integer wipes its storage when it goes away.
struct RsaPublicKeyRecord {
    CryptoPP::Integer n;
    CryptoPP::Integer e;
};

// The private half, used without the Chinese remainder theorem: the second number is d.
struct RsaPrivateKeyRecord {
    CryptoPP::Integer n;
    CryptoPP::Integer d;
    CryptoPP::Integer e;
};

// Largest RSA modulus the module accepts from a certificate, in bits.
inline constexpr unsigned kMaxCertificateModulusBits = 4096;

// 1.2.840.113549.1.1.5
CryptoPP::OID Sha1WithRsaEncryptionOid();

// Checks a DER X.509 v3 certificate signed with sha1WithRSAEncryption by the issuer key and
// delivers the RSA key it certifies. Validity, names and extensions are not examined: the issuer
// key alone decides. subjectKey is written only on success.
void VerifyCertificate(const ByteVector& certificate, const RsaPublicKeyRecord& issuerKey,
                       RsaPublicKeyRecord& subjectKey);
// The part of VerifyCertificate after the signature check: the RSA key of a DER tbsCertificate
// (version 3, any names, an RSAPublicKey of at most kMaxCertificateModulusBits bits). Bytes after
// the tbsCertificate are ignored. subjectKey is written only on success.
void ReadTbsSubjectKey(const ByteVector& tbsCertificate, RsaPublicKeyRecord& subjectKey);

// output = input ^ (second number) mod n, big-endian, exactly as long as the modulus. The input is
// not compared with the modulus. A modulus below 1 or a negative exponent is CKR_DATA_INVALID.
void RsaTransform(const ByteVector& input, const RsaPublicKeyRecord& key, ByteVector& output);
void RsaTransform(const ByteVector& input, const RsaPrivateKeyRecord& key, ByteVector& output);
void RsaTransformBlock(const RsaPublicKeyRecord& key, const CryptoPP::SecByteBlock& input,
                       CryptoPP::SecByteBlock& output);

// 20 bytes.
ByteVector Sha1Digest(const ByteVector& data);

// SIG_MIN of device authentication: min(x, N - x), in its own minimal byte count.
ByteVector SigMin(const CryptoPP::Integer& modulus, const ByteVector& x);

// Two-key triple DES (K1 = key bytes 0-7, K2 = 8-15) in CBC mode with a zero IV on every call,
// in place and without padding. A key of another length than 16 bytes, or data whose length is
// not a multiple of 8, is CKR_DATA_INVALID with the data untouched. The key copy is wiped.
void TripleDesCbcEncrypt(ByteVector& data, ByteVector key);
void TripleDesCbcDecrypt(ByteVector& data, ByteVector key);

// Fills length bytes at out from the process-wide random pool, seeded from the operating system
// on first use.
void GenerateRandomBytes(unsigned char* out, unsigned long length);
