#include "cardsim/NationalEid.h"

#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cardsim/Card.h"
#include "cardsim/Der.h"
#include "cardsim/KeyCommandParts.h"
#include "cardsim/KeyStore.h"
#include "cardsim/Random.h"
#include "support/TestDeployment.h"

namespace cardsim {

namespace {

constexpr unsigned char kClaIso = 0x00;
constexpr unsigned char kClaProprietary = 0x90;
constexpr unsigned char kSecureMessagingBits = 0x0C;
constexpr unsigned char kIns_Verify = 0x20;
constexpr unsigned char kIns_ManageSecurityEnvironment = 0x22;
constexpr unsigned char kIns_ChangePin = 0x24;
constexpr unsigned char kIns_PerformSecurityOperation = 0x2A;
constexpr unsigned char kIns_UnblockPin = 0x2C;
constexpr unsigned char kIns_ExternalAuthenticate = 0x82;
constexpr unsigned char kIns_InternalAuthenticate = 0x88;
constexpr unsigned char kIns_GetChipInfo = 0xB8;
constexpr unsigned char kIns_GetResponse = 0xC0;
constexpr unsigned char kIns_Envelope = 0xC2;
constexpr uint16_t kCaCertificateFid = 0x6020;
constexpr uint16_t kCardCertificateFid = 0x601F;
// Room the certificate EFs leave around their content.
constexpr size_t kCertificateFileSize = 1024;

// ISO/IEC 7816-4 status words of secure messaging.
constexpr uint16_t kSwSmObjectsIncorrect = 0x6988;
constexpr uint16_t kSwAuthenticationFailed = 0x6300;

// Key references of the card: the root key that checks the terminal CA's certificate, and the
// card's own authentication key.
const ByteVector kRootKeyReference = {0x02, 0x0F};
const ByteVector kCardKeyReference = {0x02, 0x1F};

constexpr size_t kKeyHalf = 32;
constexpr size_t kHash = 20;
// The bytes of an authentication message that are not random padding: 1 + 32 + 20 + 1 = 54. A
// 128-byte modulus thus leaves 74 bytes of padding.
constexpr size_t kFixed = 1 + kKeyHalf + kHash + 1;

// The 7 bytes of GET CHIP INFO.
const ByteVector kChipSerial = {0x51, 0x41, 0x52, 0x4E, 0x00, 0x00, 0x01};

using CryptoPP::Integer;

ByteVector Sha1(const ByteVector& data) {
    ByteVector digest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(digest.data(), data.data(), data.size());
    return digest;
}

ByteVector Encode(const Integer& value, size_t length) {
    ByteVector out(length);
    value.Encode(out.data(), out.size());
    return out;
}

// Adds at least one byte, so the padding can be removed without ambiguity: 4 bytes gain 80 00 00
// 00, and 8 bytes grow to 16.
void Pad(ByteVector& data) {
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
}

// Undoes Pad. On failure the trailing zeros are already gone, so the data must not be used
// further.
bool Unpad(ByteVector& data) {
    while (!data.empty() && data.back() == 0x00) data.pop_back();
    if (data.empty() || data.back() != 0x80) return false;
    data.pop_back();
    return true;
}

// Two-key triple DES in CBC mode with a zero IV, in place. The key is 16 bytes and the data must
// be a multiple of 8 long, which Pad ensures before encryption and Protected checks before
// decryption.
void TripleDes(ByteVector& data, const ByteVector& key, bool encrypt) {
    const unsigned char iv[8] = {};
    if (encrypt) {
        CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Encryption e(key.data(), key.size(), iv);
        e.ProcessData(data.data(), data.data(), data.size());
    } else {
        CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Decryption d(key.data(), key.size(), iv);
        d.ProcessData(data.data(), data.data(), data.size());
    }
}

// A TLV of a protected command: one-byte tag, DER length up to two bytes.
struct Tlv {
    unsigned char tag = 0;
    ByteVector value;
    // The object as it was sent, with tag and length, because the command MAC covers these bytes
    // too.
    ByteVector whole;
};

// Moves pos past the object read, so calls can be chained; a caller that expects no more compares
// pos with the size. After a failure pos may stand inside the object.
bool ReadTlv(const ByteVector& bytes, size_t& pos, Tlv& out) {
    if (pos + 2 > bytes.size()) return false;
    const size_t start = pos;
    out.tag = bytes[pos++];
    size_t length = bytes[pos++];
    // The low bits count the length bytes that follow: 81 90 means 144 bytes, 82 01 00 means 256.
    if (length == 0x81 || length == 0x82) {
        const size_t n = length - 0x80;
        if (pos + n > bytes.size()) return false;
        length = 0;
        for (size_t i = 0; i < n; ++i) length = (length << 8) | bytes[pos++];
    } else if (length > 0x80) {
        return false;
    }
    // Here pos is at most the size, so the subtraction cannot wrap.
    if (length > bytes.size() - pos) return false;
    out.value.assign(bytes.begin() + static_cast<long>(pos),
                     bytes.begin() + static_cast<long>(pos + length));
    pos += length;
    out.whole.assign(bytes.begin() + static_cast<long>(start),
                     bytes.begin() + static_cast<long>(pos));
    return true;
}

ByteVector Name(const std::string& commonName) {
    return der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::Utf8String(commonName)})})});
}

ByteVector IntegerBytes(const Integer& value) {
    ByteVector magnitude(value.MinEncodedSize());
    value.Encode(magnitude.data(), magnitude.size());
    return der::UnsignedInteger(magnitude);
}

// An X.509 v3 certificate of subjectKey, signed with sha1WithRSAEncryption by issuerKey.
ByteVector Certificate(const std::string& issuer, const std::string& subject, long serial,
                       const CryptoPP::RSAFunction& subjectKey,
                       const CryptoPP::InvertibleRSAFunction& issuerKey) {
    // X.509 wants the same algorithm identifier inside the signed part and beside the signature,
    // so one value serves both.
    const ByteVector algorithm = der::Sequence({der::Oid("1.2.840.113549.1.1.5"), der::Null()});
    const ByteVector publicKey = der::Sequence(
        {der::Sequence({der::Oid("1.2.840.113549.1.1.1"), der::Null()}),
         der::BitString(der::Sequence({IntegerBytes(subjectKey.GetModulus()),
                                       IntegerBytes(subjectKey.GetPublicExponent())}))});
    // Tag 0x17 is UTCTime, whose two-digit years below 50 are read as 20xx.
    const std::string from = "200101000000Z";
    const std::string to = "491231235959Z";
    // Version 3 is encoded as the number 2. The signature covers exactly these bytes, so the
    // finished certificate must embed them unchanged.
    const ByteVector tbs = der::Sequence(
        {der::Explicit(0, der::Integer(2)), der::Integer(serial), algorithm, Name(issuer),
         der::Sequence({der::Tlv(0x17, ByteVector(from.begin(), from.end())),
                        der::Tlv(0x17, ByteVector(to.begin(), to.end()))}),
         Name(subject), publicKey});
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(issuerKey);
    // The buffer has the largest possible size first and is then cut to what the signer reports.
    ByteVector signature(signer.MaxSignatureLength());
    signature.resize(signer.SignMessage(Rng(), tbs.data(), tbs.size(), signature.data()));
    return der::Sequence({tbs, algorithm, der::BitString(signature)});
}

// The test deployment and, per card type, the card's keys: built once per process, the same
// from one run to the next.
struct CardMaterial {
    // Signs the card's certificate; cardKey is the key that certificate speaks for.
    CryptoPP::InvertibleRSAFunction caKey;
    CryptoPP::InvertibleRSAFunction cardKey;
};

const testdeployment::TestDeployment& Deployment() {
    static const testdeployment::TestDeployment deployment = testdeployment::MakeTestDeployment();
    return deployment;
}

// The returned reference outlives the lock: a std::map does not move its nodes, and entries are
// neither erased nor changed once added. The lock is held while the keys are made, so two threads
// asking for one name do not both build them.
const CardMaterial& MaterialFor(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, CardMaterial> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(name);
    if (it == cache.end()) {
        CardMaterial m;
        const std::string seed = testdeployment::kDefaultSeed;
        // The two keys of a card type use different labels under the same seed.
        m.caKey = testdeployment::MakeRsaKey(*testdeployment::SeededRng(seed, name + "/card-ca"));
        m.cardKey = testdeployment::MakeRsaKey(*testdeployment::SeededRng(seed, name + "/card"));
        it = cache.emplace(name, std::move(m)).first;
    }
    return it->second;
}

}  // namespace

// Builds a chain of two certificates: the deployment's root key signs the CA's, and the CA's key
// signs the card's. The keys are copied out of the shared material, so UseCardKey changes this
// card alone.
NationalEid::NationalEid(const std::string& cardTypeName)
    : terminal_(Deployment().For(cardTypeName)) {
    const CardMaterial& material = MaterialFor(cardTypeName);
    caKey_ = material.caKey;
    cardKey_ = material.cardKey;
    // Four MAC bytes unless the deployment names another length for this card type.
    macLength = terminal_.macLen.value_or(4);
    caCertificate_ = Certificate("Qarn root " + cardTypeName, "Qarn card CA " + cardTypeName, 1,
                                 caKey_, terminal_.rootKey);
    cardCertificate_ = Certificate("Qarn card CA " + cardTypeName,
                                   "Qarn card authentication " + cardTypeName, 2, cardKey_, caKey_);
}

NationalEid::~NationalEid() {
    EndSession();
    // Logged commands are in plain form and may hold PINs, since the PIN commands run inside
    // secure messaging.
    for (ByteVector& command : inner_) WipeBytes(command);
}

// Gives the card another authentication key under the same CA. The serial number 3 differs from
// the 2 of the first card certificate, as one issuer must not use a number twice.
void NationalEid::UseCardKey(Card& card, const CryptoPP::InvertibleRSAFunction& key) {
    cardKey_ = key;
    cardCertificate_ = Certificate("Qarn card CA " + terminal_.cardTypeName,
                                   "Qarn card authentication", 3, cardKey_, caKey_);
    // The file exists only once the certificates are installed; a copy already on the card has to
    // follow the new key, or a terminal would check signatures against the old one.
    if (CardFile* file = card.Files().FindChild(card.Files().Mf(), kCardCertificateFid)) {
        file->content = cardCertificate_;
        file->content.resize(kCertificateFileSize, 0x00);
    }
}

void NationalEid::ClearInnerCommands() {
    for (ByteVector& command : inner_) WipeBytes(command);
    inner_.clear();
}

// Takes back the session and the progress of the authentication, so a terminal has to begin again
// with the root key reference.
void NationalEid::Reset() {
    EndSession();
    verificationKey_ = VerificationKey::kNone;
    terminalCaVerified_ = terminalVerified_ = authenticationSet_ = false;
    WipeBytes(rndIfd_.get());
    WipeBytes(kIcc_.get());
}

// Closes secure messaging: Protected refuses commands once the flag is down. The keys and the
// counter go with it, as a new session derives its own.
void NationalEid::EndSession() {
    sessionOpen_ = false;
    WipeBytes(kEnc_.get());
    WipeBytes(kMac_.get());
    WipeBytes(ssc_);
}

void NationalEid::EndSession(Card& card) {
    // The PIN was verified inside the session and goes with it.
    if (sessionOpen_) card.Pin().verified = false;
    EndSession();
}

std::optional<Response> NationalEid::RefusePlain(Card& card, const Apdu& apdu) {
    if (!sessionOpen_ || inside_ || (apdu.cla & kSecureMessagingBits) == kSecureMessagingBits)
        return std::nullopt;
    const bool carrier = (apdu.cla == kClaIso && apdu.ins == kIns_GetResponse) ||
                         (apdu.cla == kClaProprietary && apdu.ins == kIns_Envelope);
    if (carrier) return std::nullopt;
    EndSession(card);
    return Response::Status(kSwSmObjectsIncorrect);
}

Response NationalEid::GetChipInfo(Card&, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    // An absent Le differs from 7 as well, so the command must ask for exactly the 7 bytes.
    if (!apdu.data.empty() || apdu.le != kChipSerial.size())
        return Response::Status(sw::kWrongLength);
    return Response::Ok(kChipSerial);
}

// MSE:SET DST (81 B6) names the key that checks the next certificate; MSE:SET AT (C1 A4) names
// the terminal's key (83) and the card's (84) for the mutual authentication.
Response NationalEid::ManageSecurityEnvironment(Card& card, const Apdu& apdu) {
    size_t pos = 0;
    Tlv first;
    if (!ReadTlv(apdu.data, pos, first)) return Response::Status(sw::kWrongData);
    if (apdu.p1 == 0x81 && apdu.p2 == 0xB6) {
        // A new device authentication ends the session in force.
        EndSession(card);
        authenticationSet_ = false;
        if (first.tag != 0x83 || pos != apdu.data.size()) return Response::Status(sw::kWrongData);
        if (first.value == kRootKeyReference) {
            verificationKey_ = VerificationKey::kRoot;
            terminalCaVerified_ = terminalVerified_ = false;
        } else if (first.value == terminal_.caHolderReference && terminalCaVerified_) {
            verificationKey_ = VerificationKey::kTerminalCa;
        } else {
            verificationKey_ = VerificationKey::kNone;
            return Response::Status(sw::kReferenceNotFound);
        }
        return Response::Ok();
    }
    if (apdu.p1 == 0x41 && apdu.p2 == 0xB6) {
        // 84 02 01 kk: the private key of reference kk for the next signature.
        if (first.tag != 0x84 || first.value.size() != 2 || first.value[0] != 0x01 ||
            pos != apdu.data.size())
            return Response::Status(sw::kWrongData);
        signingKey_ = first.value[1];
        return Response::Ok();
    }
    if (apdu.p1 == 0xC1 && apdu.p2 == 0xA4) {
        Tlv second;
        if (first.tag != 0x83 || !ReadTlv(apdu.data, pos, second) || second.tag != 0x84 ||
            pos != apdu.data.size())
            return Response::Status(sw::kWrongData);
        const ByteVector terminalReference = der::Concat({ByteVector(4, 0x00), terminal_.snIfd});
        if (!terminalVerified_) return Response::Status(sw::kConditionsNotSatisfied);
        if (first.value != terminalReference || second.value != kCardKeyReference)
            return Response::Status(sw::kReferenceNotFound);
        EndSession(card);
        authenticationSet_ = true;
        return Response::Ok();
    }
    return Response::Status(sw::kWrongP1P2);
}

// The card knows the terminal's CV certificates as the deployment issued them: the CA's under
// the root key, then the terminal's under the CA's key.
Response NationalEid::VerifyCertificate(Card& card, const Apdu& apdu) {
    // Signature and certificate check share the instruction 2A, and the command table has one
    // handler per class and instruction, so P1-P2 decides here.
    if (apdu.p1 == 0x9E && apdu.p2 == 0x9A) return ComputeSignature(card, apdu);
    if (apdu.p1 != 0x00 || apdu.p2 != 0xAE) return Response::Status(sw::kWrongP1P2);
    // Acceptance is byte-for-byte equality with the issued certificate under the expected key; no
    // signature is computed. A differently encoded certificate fails.
    if (verificationKey_ == VerificationKey::kRoot && apdu.data == terminal_.caCvCertificate) {
        terminalCaVerified_ = true;
        return Response::Ok();
    }
    if (verificationKey_ == VerificationKey::kTerminalCa &&
        apdu.data == terminal_.ifdCvCertificate) {
        // MSE:SET AT demands this flag.
        terminalVerified_ = true;
        return Response::Ok();
    }
    // Tells a certificate sent before its key was named from one that does not match.
    if (verificationKey_ == VerificationKey::kNone)
        return Response::Status(sw::kConditionsNotSatisfied);
    return Response::Status(sw::kWrongData);
}

// PSO: COMPUTE DIGITAL SIGNATURE: the data (a DigestInfo, or what the terminal padded to less
// than the key) in a PKCS#1 type 1 block, raised with the key that MSE:SET named.
Response NationalEid::ComputeSignature(Card& card, const Apdu& apdu) {
    if (apdu.data.empty() || apdu.le) return Response::Status(sw::kWrongLength);
    uint16_t status = sw::kOk;
    const KeyPair* key = PrivateKeyFor(card, KeyId{signingKey_, 0}, keyuse::kSigning, status);
    // Missing access rights are reported ahead of a missing key reference, so the order of these
    // checks decides which status a terminal sees.
    if (status == sw::kSecurityNotSatisfied) return Response::Status(status);
    // Before any MSE:SET there is no key to sign with.
    if (signingKey_ == 0) return Response::Status(sw::kReferenceNotFound);
    if (!key) return Response::Status(status);
    const size_t k = key->ModulusBytes();
    // The 11 bytes are 00 01, eight FF and 00, so a 128-byte key takes at most 117 bytes of data.
    // This also keeps the subtraction in SigningBlock from wrapping.
    if (apdu.data.size() + 11 > k) return Response::Status(sw::kWrongLength);
    const SecureBytes block(SigningBlock(apdu.data, k));
    auto signature = key->PrivateOperation(block.get());
    if (!signature) return Response::Status(sw::kWrongData);
    return Response::Ok(std::move(*signature));
}

// RND.IFD || SN.IFD in; out: the card's signature of 6A || PRND1 || K.ICC || hash || BC (the
// smaller of SIG and N.ICC - SIG), encrypted for the terminal's public key.
Response NationalEid::InternalAuthenticate(Card&, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (!authenticationSet_) return Response::Status(sw::kConditionsNotSatisfied);
    if (apdu.data.size() != 16) return Response::Status(sw::kWrongLength);
    const ByteVector rnd(apdu.data.begin(), apdu.data.begin() + 8);
    const ByteVector sn(apdu.data.begin() + 8, apdu.data.end());
    if (sn != terminal_.snIfd) return Response::Status(sw::kWrongData);
    const Integer& n = cardKey_.GetModulus();
    const size_t l = n.ByteCount();
    // Without this the length of the random padding, l - 54, would wrap around.
    if (l < kFixed) return Response::Status(sw::kConditionsNotSatisfied);

    const CryptoPP::RSAFunction& terminalKey = terminal_.ifdKey;
    // Two of the settings ask for a particular side of the signature. A new K.ICC and new padding
    // are drawn until the outcome falls on it; with the other settings the first pass returns.
    for (;;) {
        SecureBytes kIcc(Random(kKeyHalf));
        const ByteVector prnd1 = Random(l - kFixed);
        // The hash also covers RND.IFD and SN.IFD, which are not in the message. The terminal adds
        // its own copies when it checks, which ties the answer to this exchange.
        ByteVector hash = Sha1(der::Concat({prnd1, kIcc.get(), rnd, sn}));
        // One flipped bit spoils the hash while the frame and the signature stay well formed.
        if (internalAuthAnswer == InternalAuthAnswer::kBroken) hash[0] ^= 0x01;
        // Adds up to exactly l bytes: 1 + (l - 54) + 32 + 20 + 1.
        SecureBytes m(der::Concat({{0x6A}, prnd1, kIcc.get(), hash, {0xBC}}));
        const Integer sig = cardKey_.CalculateInverse(Rng(), Integer(m.get().data(), l));
        // With an odd exponent, n - sig opens to n - m instead of m. The terminal is not told
        // which of the two was sent and has to try both.
        const Integer complement = n - sig;
        const bool sigSmaller = sig < complement;
        if ((internalAuthAnswer == InternalAuthAnswer::kSig && !sigSmaller) ||
            (internalAuthAnswer == InternalAuthAnswer::kComplement && sigSmaller))
            continue;
        // The smaller value lies below n / 2, so it stays under a terminal modulus of the same bit
        // length.
        const Integer sigMin = sigSmaller ? sig : complement;
        const Integer r = terminalKey.ApplyFunction(sigMin);
        // Kept for EXTERNAL AUTHENTICATE, which mixes K.ICC into the session keys and RND.IFD into
        // the counter.
        rndIfd_ = SecureBytes(rnd);
        kIcc_ = std::move(kIcc);
        return Response::Ok(Encode(r, terminalKey.GetModulus().ByteCount()));
    }
}

// The terminal's cryptogram: the card's private operation gives SIG_MIN, the terminal's public
// operation on it (or on N.IFD - SIG_MIN) the message 6A || PRND2 || K.IFD || hash || BC.
Response NationalEid::ExternalAuthenticate(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    const ByteVector& rndIcc = card.LastChallenge();
    if (!authenticationSet_ || kIcc_.get().empty() || rndIcc.size() != 8)
        return Response::Status(sw::kConditionsNotSatisfied);
    const Integer c(apdu.data.data(), apdu.data.size());
    if (apdu.data.empty() || c >= cardKey_.GetModulus()) return Response::Status(sw::kWrongData);
    const Integer sigMin = cardKey_.CalculateInverse(Rng(), c);
    const CryptoPP::RSAFunction& terminalKey = terminal_.ifdKey;
    const Integer& nIfd = terminalKey.GetModulus();
    const size_t l = nIfd.ByteCount();
    const ByteVector snIcc = der::Concat({{0x00}, kChipSerial});
    for (const Integer& candidate : {sigMin, nIfd - sigMin}) {
        if (candidate.IsNegative() || candidate >= nIfd) continue;
        SecureBytes m(Encode(terminalKey.ApplyFunction(candidate), l));
        const ByteVector& b = m.get();
        if (l < kFixed || b[0] != 0x6A || b[l - 1] != 0xBC) continue;
        const ByteVector hashed =
            der::Concat({ByteVector(b.begin() + 1, b.end() - 1 - kHash), rndIcc, snIcc});
        if (!std::equal(b.end() - 1 - kHash, b.end() - 1, Sha1(hashed).begin())) continue;
        const ByteVector kIfd(b.end() - 1 - kHash - kKeyHalf, b.end() - 1 - kHash);
        SecureBytes k(kIcc_.get());
        for (size_t i = 0; i < kKeyHalf; ++i) k.get()[i] ^= kIfd[i];
        const auto derive = [&](unsigned char counter) {
            ByteVector digest = Sha1(der::Concat({k.get(), {0x00, 0x00, 0x00, counter}}));
            digest.resize(16);
            return digest;
        };
        kEnc_ = SecureBytes(derive(0x01));
        kMac_ = SecureBytes(derive(0x02));
        keyHalves_ = SecureBytes(der::Concat({kIcc_.get(), kIfd}));
        ssc_ = der::Concat({ByteVector(rndIcc.begin() + 4, rndIcc.end()),
                            ByteVector(rndIfd_.get().begin() + 4, rndIfd_.get().end())});
        sessionOpen_ = true;
        authenticationSet_ = false;
        WipeBytes(kIcc_.get());
        return Response::Ok();
    }
    return Response::Status(kSwAuthenticationFailed);
}

void NationalEid::IncrementSsc() {
    // Big-endian with carry: a last byte FF becomes 00 and the byte before it goes up by one. A
    // counter of all FF wraps to zero.
    for (size_t i = ssc_.size(); i-- > 0;) {
        if (++ssc_[i] != 0) break;
    }
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES over SSC || data, after the counter moved on.
ByteVector NationalEid::Mac(const ByteVector& paddedData) {
    // Each call moves the counter, so call this exactly once per message, command or answer; an
    // extra call would put the card out of step with the terminal. The data must already be padded
    // to whole blocks.
    IncrementSsc();
    const ByteVector& key = kMac_.get();
    CryptoPP::DES::Encryption k1(key.data(), 8);
    CryptoPP::DES::Decryption k2(key.data() + 8, 8);
    // CBC from a zero start over the counter and the data, then the two last DES steps.
    ByteVector input = der::Concat({ssc_, paddedData});
    ByteVector state(8, 0x00);
    // Single DES with the first key half chains through the blocks. The 8-byte counter is the
    // first block, so equal commands get different MACs.
    for (size_t at = 0; at < input.size(); at += 8) {
        for (size_t i = 0; i < 8; ++i) state[i] ^= input[at + i];
        k1.ProcessBlock(state.data());
    }
    // Decrypting with the second half and encrypting again with the first makes the last block a
    // triple DES step.
    k2.ProcessBlock(state.data());
    k1.ProcessBlock(state.data());
    // A negative length gives an empty MAC, and beyond 8 bytes the rest stays zero: a length of 10
    // yields the 8 state bytes and 00 00.
    ByteVector mac(static_cast<size_t>(std::max(macLength, 0)), 0x00);
    std::copy_n(state.begin(), std::min<size_t>(mac.size(), 8), mac.begin());
    return mac;
}

// A protected command: [87 01 cryptogram | 97 Le] 8E MAC, and no Le of its own. The card checks
// the MAC, runs the plain command inside, and answers [87 01 cryptogram] 99 SW 8E MAC.
Response NationalEid::Protected(Card& card, const Apdu& apdu) {
    if (!sessionOpen_) return Response::Status(sw::kSecurityNotSatisfied);
    const auto refuse = [&] {
        EndSession(card);
        return Response::Status(kSwSmObjectsIncorrect);
    };
    AnswerTamper tamper = AnswerTamper::kNone;
    if (tamper_ != AnswerTamper::kNone && tamperSkips_-- == 0) {
        tamper = tamper_;
        tamper_ = AnswerTamper::kNone;
    }
    if (tamper == AnswerTamper::kRefuse) return refuse();
    if (apdu.le) return refuse();
    size_t pos = 0;
    Tlv object;
    Tlv dataObject;
    if (!ReadTlv(apdu.data, pos, object)) return refuse();
    if (object.tag == 0x87 || object.tag == 0x97) {
        dataObject = object;
        if (!ReadTlv(apdu.data, pos, object)) return refuse();
    }
    if (object.tag != 0x8E || pos != apdu.data.size() ||
        object.value.size() != static_cast<size_t>(macLength))
        return refuse();
    ByteVector macInput = {apdu.cla, apdu.ins, apdu.p1, apdu.p2};
    Pad(macInput);
    if (!dataObject.whole.empty()) {
        AppendBytes(dataObject.whole, macInput);
        Pad(macInput);
    }
    if (Mac(macInput) != object.value) return refuse();

    Apdu inner;
    inner.cla = static_cast<unsigned char>(apdu.cla & ~kSecureMessagingBits);
    inner.ins = apdu.ins;
    inner.p1 = apdu.p1;
    inner.p2 = apdu.p2;
    if (dataObject.tag == 0x97) {
        if (dataObject.value.size() != 1) return refuse();
        inner.le = dataObject.value[0] ? dataObject.value[0] : 256;
    } else if (dataObject.tag == 0x87) {
        const ByteVector& v = dataObject.value;
        if (v.size() < 9 || v[0] != 0x01 || (v.size() - 1) % 8 != 0) return refuse();
        SecureBytes plain(ByteVector(v.begin() + 1, v.end()));
        TripleDes(plain.get(), kEnc_.get(), false);
        if (!Unpad(plain.get())) return refuse();
        inner.data = plain.get();
        WipeBytes(plain.get());
    }
    ByteVector logged = {inner.cla, inner.ins, inner.p1, inner.p2};
    if (!inner.data.empty()) {
        logged.push_back(static_cast<unsigned char>(inner.data.size()));
        AppendBytes(inner.data, logged);
    }
    if (inner.le) logged.push_back(static_cast<unsigned char>(*inner.le));
    inner_.push_back(std::move(logged));

    inside_ = true;
    Response answer = card.Dispatch(inner);
    inside_ = false;
    WipeBytes(inner.data);
    // A command inside may have ended the session (a new authentication).
    if (!sessionOpen_) return answer;

    ByteVector objects;
    if (!answer.data.empty()) {
        SecureBytes data(answer.data);
        Pad(data.get());
        TripleDes(data.get(), kEnc_.get(), true);
        data.get().insert(data.get().begin(), 0x01);
        AppendBytes(der::Tlv(0x87, data.get()), objects);
        WipeBytes(answer.data);
    }
    const ByteVector status = der::Tlv(
        0x99, {static_cast<unsigned char>(answer.sw >> 8), static_cast<unsigned char>(answer.sw)});
    if (tamper != AnswerTamper::kNoStatusObject) AppendBytes(status, objects);
    ByteVector padded = objects;
    Pad(padded);
    ByteVector mac = Mac(padded);
    if (tamper == AnswerTamper::kBadMac && !mac.empty()) mac[0] ^= 0xFF;
    AppendBytes(der::Tlv(0x8E, mac), objects);
    return Response::Ok(objects);
}

// Creates the card's NationalEid, writes its certificates and redirects the commands to it. The
// handlers keep a plain pointer, so the object must live as long as they can be called; the card
// receives the owning pointer at the end.
void InstallNationalEid(Card& card, const std::string& cardTypeName) {
    auto side = std::make_shared<NationalEid>(cardTypeName);
    FileSystem& files = card.Files();
    for (const auto& [fid, certificate] :
         {std::pair{kCaCertificateFid, side->CaCertificate()},
          std::pair{kCardCertificateFid, side->CardCertificate()}}) {
        ByteVector content = certificate;
        content.resize(kCertificateFileSize, 0x00);
        // A file that is already there keeps its place and gets new content; otherwise one is
        // added under the master file.
        if (CardFile* existing = files.FindChild(files.Mf(), fid)) {
            existing->content = std::move(content);
        } else {
            files.AddEf(files.Mf(), fid, std::move(content));
        }
    }

    CommandTable& table = card.Commands();
    NationalEid* eid = side.get();
    const auto bind = [eid](Response (NationalEid::*handler)(Card&, const Apdu&)) {
        return [eid, handler](Card& c, const Apdu& a) { return (eid->*handler)(c, a); };
    };
    table.Set(kClaProprietary, kIns_GetChipInfo, bind(&NationalEid::GetChipInfo));
    table.Set(kClaIso, kIns_ManageSecurityEnvironment,
              bind(&NationalEid::ManageSecurityEnvironment));
    table.Set(kClaIso, kIns_PerformSecurityOperation, bind(&NationalEid::VerifyCertificate));
    table.Set(kClaIso, kIns_InternalAuthenticate, bind(&NationalEid::InternalAuthenticate));
    table.Set(kClaIso, kIns_ExternalAuthenticate, bind(&NationalEid::ExternalAuthenticate));
    // Secure messaging: the classes 00 and 90 with the bits 0C set, every instruction.
    for (unsigned ins = 0; ins <= 0xFF; ++ins) {
        for (unsigned char cla : {kClaIso, kClaProprietary}) {
            // 256 instructions in two classes give 512 entries, so an instruction the card does
            // not know is also unwrapped first and gets its error status inside a protected
            // answer.
            table.Set(static_cast<unsigned char>(cla | kSecureMessagingBits),
                      static_cast<unsigned char>(ins), bind(&NationalEid::Protected));
        }
    }
    // The PIN commands (the card's own, there from the start) answer only inside secure
    // messaging, 6982 otherwise.
    for (const auto& [cla, ins] :
         {std::pair{kClaIso, kIns_Verify}, std::pair{kClaProprietary, kIns_ChangePin},
          std::pair{kClaProprietary, kIns_UnblockPin}}) {
        // Copied before the entry is replaced, as the wrapper calls it. Find must succeed here, so
        // the card's PIN commands have to be in the table before this function runs.
        CommandHandler plain = *table.Find(cla, ins);
        table.Set(cla, ins, [eid, plain](Card& c, const Apdu& a) {
            if (!eid->InsideSecureMessaging()) return Response::Status(sw::kSecurityNotSatisfied);
            return plain(c, a);
        });
    }
    card.SetNationalEidSide(std::move(side));
}

}  // namespace cardsim
