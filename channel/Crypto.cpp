#include "channel/Crypto.h"

#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include <exception>

#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

namespace {

using CryptoPP::byte;
using CryptoPP::Integer;

// Two DES keys of eight bytes each; the first is used again for the third pass.
constexpr size_t kTripleDesKeyBytes = 16;
constexpr size_t kDesBlockBytes = 8;
constexpr size_t kSha1Bytes = 20;
// A modulus of kMaxCertificateModulusBits may carry one leading zero byte in its DER INTEGER.
constexpr size_t kMaxModulusContentBytes = kMaxCertificateModulusBits / 8 + 1;
constexpr byte kConstructed = CryptoPP::CONSTRUCTED;
constexpr byte kSequenceTag = CryptoPP::SEQUENCE | kConstructed;
// [0] EXPLICIT
constexpr byte kVersionTag = CryptoPP::CONTEXT_SPECIFIC | kConstructed | 0;

// Runs work and reports any failure inside it, of the library or of the module, as
// CKR_DATA_INVALID: callers see one code for every malformed or unusable input.
template <typename Work>
auto Guarded(Work&& work) -> decltype(work()) {
    // Guarded calls may be nested, as in VerifyCertificate: the inner one already throws the code
    // the outer one would give.
    try {
        return work();
    } catch (const std::exception&) {
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
}

// One element of a structure read from a card. Its length must be definite and no longer than
// the bytes that really follow, so that nothing is ever allocated for content that is not there.
class CardElement : public CryptoPP::BERGeneralDecoder {
  public:
    // The base class reads the tag and length and throws when the tag is not the expected one. An
    // element that claims 200 bytes with only 50 left is refused here, before its content is
    // touched.
    CardElement(CryptoPP::BufferedTransformation& in, byte tag) : BERGeneralDecoder(in, tag) {
        if (!IsDefiniteLength() || MaxRetrievable() < RemainingLength()) CryptoPP::BERDecodeError();
    }
};

// Reads one INTEGER as a signed number. Without a second argument, the only upper bound on the
// length is the one CardElement sets.
Integer ReadInteger(CryptoPP::BufferedTransformation& in,
                    size_t maxContentBytes = static_cast<size_t>(-1)) {
    CardElement element(in, CryptoPP::INTEGER);
    const CryptoPP::lword length = element.RemainingLength();
    if (length == 0 || length > maxContentBytes) CryptoPP::BERDecodeError();
    Integer value;
    // DER integers are signed: 00 80 is 128, while 80 alone is -128. This is why a modulus with
    // its top bit set carries an extra zero byte.
    value.Decode(element, static_cast<size_t>(length), Integer::SIGNED);
    element.MessageEnd();
    return value;
}

// The content is not looked at, but the tag and length are still checked. MessageEnd throws if
// content is left over, so SkipAll has to come first.
void SkipElement(CryptoPP::BufferedTransformation& in, byte tag) {
    CardElement element(in, tag);
    element.SkipAll();
    element.MessageEnd();
}

CryptoPP::OID ReadAlgorithmOid(CryptoPP::BufferedTransformation& in) {
    CardElement algorithm(in, kSequenceTag);
    CryptoPP::OID oid(algorithm);
    // Passes over the algorithm's parameters, if there are any.
    algorithm.SkipAll();
    algorithm.MessageEnd();
    return oid;
}

Integer IntegerFromBytes(const unsigned char* data, size_t size) {
    // The library reads the first byte even of an empty buffer.
    if (size == 0) return Integer::Zero();
    // Reads the bytes as an unsigned big-endian number, so a high top bit does not make it
    // negative.
    return Integer(data, size);
}

// y = x ^ exponent mod modulus into exactly the modulus's byte count, right-aligned.
template <typename Output>
void ModularPower(const unsigned char* in, size_t inSize, const Integer& exponent,
                  const Integer& modulus, Output& out) {
    // A modulus must be positive and an exponent at least zero; both may come from card data, so
    // they are tested before the arithmetic.
    if (modulus.IsNegative() || modulus.IsZero() || exponent.IsNegative())
        throw Pkcs11Exception(CKR_DATA_INVALID);
    const Integer x = IntegerFromBytes(in, inSize);
    const Integer y = a_exp_b_mod_c(x, exponent, modulus);
    // The output length follows the modulus and not the result: a 1024-bit modulus always gives
    // 128 bytes, with zeros in front of a small result.
    const size_t length = modulus.ByteCount();
    // The input may be the output itself: it is fully read by now.
    out.assign(length, 0);
    y.Encode(out.data(), length);
}

// The CryptoPP secure block offers no assign(n, value).
struct SecBlockOutput {
    CryptoPP::SecByteBlock& block;
    // CleanNew zeroes the block itself, so the fill byte is ignored; ModularPower passes only 0.
    void assign(size_t n, byte) { block.CleanNew(n); }
    byte* data() { return block.data(); }
};

template <typename Cipher>
void TripleDesCbc(ByteVector& data, ByteVector key) {
    // The key is moved into SecureBytes before the first check, so it is held there on the failing
    // paths too.
    const SecureBytes keyCopy(std::move(key));
    // No padding is added or removed: 16 bytes of data are accepted and 20 are refused. A key of
    // the wrong length fails even when there is no data.
    if (keyCopy.get().size() != kTripleDesKeyBytes || data.size() % kDesBlockBytes != 0)
        throw Pkcs11Exception(CKR_DATA_INVALID);
    if (data.empty()) return;
    Guarded([&] {
        // Every call starts its chain from a fresh zero IV, so data split over two calls does not
        // encrypt to the same bytes as in one call.
        const byte iv[kDesBlockBytes] = {};
        Cipher cipher(keyCopy.get().data(), kTripleDesKeyBytes, iv);
        cipher.ProcessData(data.data(), data.data(), data.size());
    });
}

}  // namespace

// Adding 5 appends an arc to the pkcs-1 identifier, which gives 1.2.840.113549.1.1.5.
CryptoPP::OID Sha1WithRsaEncryptionOid() { return CryptoPP::ASN1::pkcs_1() + 5; }

// Walks the fields of a tbsCertificate in their fixed order up to the subject's RSA key. Each read
// consumes its element, so none can be dropped or moved. subjectKey is assigned only at the very
// end and keeps its old value on failure.
void ReadTbsSubjectKey(const ByteVector& tbsCertificate, RsaPublicKeyRecord& subjectKey) {
    Guarded([&] {
        CryptoPP::StringStore store(tbsCertificate.data(), tbsCertificate.size());
        CardElement tbs(store, kSequenceTag);
        {
            // The version element is required, so a certificate that leaves it out fails on the
            // tag.
            CardElement version(tbs, kVersionTag);
            // X.509 v3 is stored as 2.
            if (ReadInteger(version) != Integer::Two()) CryptoPP::BERDecodeError();
            version.MessageEnd();
        }
        ReadInteger(tbs);                // serialNumber
        SkipElement(tbs, kSequenceTag);  // signature
        SkipElement(tbs, kSequenceTag);  // issuer
        SkipElement(tbs, kSequenceTag);  // validity
        SkipElement(tbs, kSequenceTag);  // subject

        RsaPublicKeyRecord key;
        CardElement publicKeyInfo(tbs, kSequenceTag);
        ReadAlgorithmOid(publicKeyInfo);
        {
            CardElement bits(publicKeyInfo, CryptoPP::BIT_STRING);
            // The first byte of a BIT STRING counts the unused bits at its end. It must be 0 here,
            // since the content is a structure of whole bytes.
            byte unusedBits = 0xFF;
            if (!bits.Get(unusedBits) || unusedBits != 0) CryptoPP::BERDecodeError();
            {
                CardElement rsaKey(bits, kSequenceTag);
                key.n = ReadInteger(rsaKey, kMaxModulusContentBytes);
                key.e = ReadInteger(rsaKey, kMaxModulusContentBytes);
                rsaKey.SkipAll();
                rsaKey.MessageEnd();
            }
            // Refuses anything after the RSAPublicKey inside the bit string.
            bits.MessageEnd();
        }
        publicKeyInfo.SkipAll();
        publicKeyInfo.MessageEnd();
        // Whatever follows the key, such as extensions, is passed over.
        tbs.SkipAll();
        tbs.MessageEnd();

        // The limit in bytes leaves room for a leading sign byte, so the exact number of bits has
        // to be checked separately.
        if (key.n.BitCount() > kMaxCertificateModulusBits) CryptoPP::BERDecodeError();
        subjectKey = std::move(key);
    });
}

// Checks the issuer's signature and hands out the subject's key. Every check comes before the last
// step, so subjectKey is unchanged when any of them fails.
void VerifyCertificate(const ByteVector& certificate, const RsaPublicKeyRecord& issuerKey,
                       RsaPublicKeyRecord& subjectKey) {
    Guarded([&] {
        ByteVector tbsDer;
        CryptoPP::OID signatureAlgorithm;
        CryptoPP::SecByteBlock signature;
        {
            CryptoPP::StringStore store(certificate.data(), certificate.size());
            CardElement cert(store, kSequenceTag);
            {
                // The signed bytes are the tbsCertificate in DER: its content as read, behind a
                // tag 30 and a minimal length.
                CardElement tbs(cert, kSequenceTag);
                // Only the outer length is rewritten: one read as 82 00 80 is hashed as 81 80.
                CryptoPP::ByteQueue queue;
                CryptoPP::DERSequenceEncoder encoder(queue);
                tbs.TransferTo(encoder);
                // The encoder holds the content back until its length is known, so the queue is
                // complete only after this call.
                encoder.MessageEnd();
                tbs.MessageEnd();
                tbsDer.resize(static_cast<size_t>(queue.CurrentSize()));
                queue.Get(tbsDer.data(), tbsDer.size());
            }
            signatureAlgorithm = ReadAlgorithmOid(cert);
            {
                CardElement bits(cert, CryptoPP::BIT_STRING);
                // This byte belongs to the BIT STRING and not to the signature, so it is taken off
                // before the rest is measured.
                byte unusedBits = 0;
                if (!bits.Get(unusedBits)) CryptoPP::BERDecodeError();
                signature.New(static_cast<size_t>(bits.RemainingLength()));
                if (bits.Get(signature.data(), signature.size()) != signature.size())
                    CryptoPP::BERDecodeError();
                bits.MessageEnd();
            }
            cert.SkipAll();
            cert.MessageEnd();
        }

        if (signatureAlgorithm != Sha1WithRsaEncryptionOid())
            throw Pkcs11Exception(CKR_DATA_INVALID);
        const ByteVector hash = Sha1Digest(tbsDer);

        CryptoPP::SecByteBlock opened;
        RsaTransformBlock(issuerKey, signature, opened);
        StripPkcs1DigestInfo(opened);
        // The size is tested first because the comparison reads 20 bytes from both buffers.
        if (opened.size() != kSha1Bytes ||
            !CryptoPP::VerifyBufsEqual(opened, hash.data(), kSha1Bytes))
            throw Pkcs11Exception(CKR_DATA_INVALID);

        // Parses the very bytes that were hashed, so the key handed out is one the signature
        // covers.
        ReadTbsSubjectKey(tbsDer, subjectKey);
    });
}

// The public operation, with exponent e. The output is as long as the modulus and may be the same
// vector as the input.
void RsaTransform(const ByteVector& input, const RsaPublicKeyRecord& key, ByteVector& output) {
    Guarded([&] { ModularPower(input.data(), input.size(), key.e, key.n, output); });
}

// The private operation, computed from d and n alone.
void RsaTransform(const ByteVector& input, const RsaPrivateKeyRecord& key, ByteVector& output) {
    Guarded([&] { ModularPower(input.data(), input.size(), key.d, key.n, output); });
}

void RsaTransformBlock(const RsaPublicKeyRecord& key, const CryptoPP::SecByteBlock& input,
                       CryptoPP::SecByteBlock& output) {
    Guarded([&] {
        SecBlockOutput out{output};
        ModularPower(input.data(), input.size(), key.e, key.n, out);
    });
}

ByteVector Sha1Digest(const ByteVector& data) {
    return Guarded([&] {
        ByteVector digest(CryptoPP::SHA1::DIGESTSIZE);
        CryptoPP::SHA1().CalculateDigest(digest.data(), data.data(), data.size());
        return digest;
    });
}

// Gives the smaller of x and modulus - x: with modulus 35, an x of 30 gives 5 and an x of 3 stays
// 3. It expects x to be no larger than the modulus.
ByteVector SigMin(const CryptoPP::Integer& modulus, const ByteVector& x) {
    return Guarded([&] {
        const Integer value = IntegerFromBytes(x.data(), x.size());
        const Integer complement = modulus - value;
        const Integer& result = value < complement ? value : complement;
        // The shortest encoding, without leading zeros, so the result can be shorter than the
        // modulus; a value of zero still takes one byte.
        ByteVector out(result.MinEncodedSize());
        result.Encode(out.data(), out.size());
        return out;
    });
}

void TripleDesCbcEncrypt(ByteVector& data, ByteVector key) {
    TripleDesCbc<CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Encryption>(data, std::move(key));
}

void TripleDesCbcDecrypt(ByteVector& data, ByteVector key) {
    TripleDesCbc<CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Decryption>(data, std::move(key));
}

void GenerateRandomBytes(unsigned char* out, unsigned long length) {
    if (length == 0) return;
    Guarded([&] {
        // A pool keeps the last block it gave out as its state, and these bytes become key
        // halves and challenges of the secure channel: each draw seeds a pool of its own from
        // the operating system, which wipes its state when it goes at the end of the call.
        CryptoPP::AutoSeededRandomPool pool;
        pool.GenerateBlock(out, length);
    });
}
