/*
 * Opens and closes a secure-messaging channel to a national-eID card by mutual RSA authentication,
 * and derives its session keys. The PIN operations open the channel on demand and then hand over
 * to CCommunicator. OpenSecureChannel decodes the card type's parameters, and OpenSteps runs the
 * exchange: certificates both ways, internal authentication, external authentication, key
 * derivation. The results land in kEnc, kMac, ssc and macLength, with channelOpen telling whether
 * they are valid. A channel that breaks sets lost_ and refusing_, which CheckPlainAllowed turns
 * into an error until the loss is collected or a new channel is opened.
 */
#include "channel/CommQarn.h"

#include <Qarn-channelParams.h>

#include <algorithm>

#include "asn1/Asn1Codec.h"
#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/CommunicatorApdu.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/Slot.h"

namespace {

constexpr unsigned char kGetChipInfoLe = 7;
// Counts the 8 random bytes plus the terminal's serial number, so snIfd has to be 8 bytes long.
constexpr unsigned char kInternalAuthenticateLc = 0x10;
constexpr size_t kRandomIfdLength = 8;
constexpr size_t kRandomIccLength = 8;
constexpr unsigned char kGetChallengeLe = static_cast<unsigned char>(kRandomIccLength);
constexpr size_t kKeyHalfLength = 32;
constexpr size_t kSha1Length = 20;
constexpr size_t kSessionKeyLength = 16;
// The authentication messages: 6A, the random filler, the 32-byte key half, the SHA-1 hash and
// BC. Everything but the filler is fixed, so a card modulus must give room for 54 bytes.
constexpr unsigned char kMessageHeader = 0x6A;
constexpr unsigned char kMessageTrailer = 0xBC;
constexpr size_t kMessageFixedLength = 1 + kKeyHalfLength + kSha1Length + 1;

using commandbytes::Command;
using commandbytes::ShortCommand;

ByteVector Content(const OCTET_STRING_t& member) {
    return BytesFromBuffer(static_cast<unsigned long>(member.size), member.buf);
}

// An absent or empty INTEGER becomes zero. The content is read as unsigned: 00 C1 and a bare C1
// both give 193, never -63.
CryptoPP::Integer Number(const INTEGER_t& member) {
    if (member.buf == nullptr || member.size <= 0) return CryptoPP::Integer::Zero();
    return CryptoPP::Integer(member.buf, static_cast<size_t>(member.size),
                             CryptoPP::Integer::UNSIGNED);
}

// Overwrites the decoded numbers and strings in place, leaving out only the MAC length. A new
// field that carries key material has to be added here and in QarnChannelParams::Wipe.
void WipeDecoded(Qarn_channelParams_t& p) {
    WipeAsn1Content(p.pk_RCAicc.n);
    WipeAsn1Content(p.pk_RCAicc.e);
    for (OCTET_STRING_t* s :
         {&p.pk_RCA_AUT_keyRef, &p.c_CV_CA_CS_AUT, &p.pk_CA_CS_AUT_keyRef, &p.c_CV_IFD_AUT,
          &p.ifd_keyRef, &p.sn_IFD, &p.pk_IFD_AUT_keyRef, &p.sk_ICC_AUT_keyRef})
        WipeAsn1Content(*s);
    WipeAsn1Content(p.sk_IFD_AUT.n);
    WipeAsn1Content(p.sk_IFD_AUT.e);
    WipeAsn1Content(p.sk_IFD_AUT.d);
}

// Whether M opens as 6A || filler || key half || SHA-1(filler || key half || suffix) || BC.
bool IsAuthenticationMessage(const ByteVector& m, const ByteVector& hashSuffix) {
    const size_t l = m.size();
    // The length test has to come first: it keeps the indexing and the iterator arithmetic below
    // inside m.
    if (l < kMessageFixedLength || m[0] != kMessageHeader || m[l - 1] != kMessageTrailer)
        return false;
    // The hashed part leaves out the header, the hash itself and the trailer. In a 128-byte
    // message that is bytes 1 to 106, with the hash at 107 to 126 and BC at 127.
    SecureBytes hashed(ByteVector(m.begin() + 1, m.end() - 1 - kSha1Length));
    AppendBytes(hashSuffix, hashed.get());
    const SecureBytes digest(Sha1Digest(hashed.get()));
    return std::equal(digest.get().begin(), digest.get().end(), m.end() - 1 - kSha1Length);
}

// The first 16 bytes of SHA-1(K || 00 00 00 counter).
ByteVector SessionKey(const ByteVector& k, unsigned char counter) {
    SecureBytes input(k);
    AppendBytes({0x00, 0x00, 0x00, counter}, input.get());
    SecureBytes digest(Sha1Digest(input.get()));
    return ByteVector(digest.get().begin(), digest.get().begin() + kSessionKeyLength);
}

SecureBytes RandomBytes(size_t n) {
    SecureBytes bytes{ByteVector(n)};
    GenerateRandomBytes(bytes.get().data(), n);
    return bytes;
}

}  // namespace

void QarnChannelParams::Wipe() {
    for (CryptoPP::Integer* number :
         {&pkRcaIcc.n, &pkRcaIcc.e, &skIfdAut.n, &skIfdAut.d, &skIfdAut.e})
        *number = CryptoPP::Integer::Zero();
    for (ByteVector* bytes : {&pkRcaAutKeyRef, &cCvCaCsAut, &pkCaCsAutKeyRef, &cCvIfdAut,
                              &ifdKeyRef, &snIfd, &pkIfdAutKeyRef, &skIccAutKeyRef})
        WipeBytes(*bytes);
}

CComm_Qarn::CComm_Qarn(CSlot* cardSlot) : CCommunicator(cardSlot) {}

CComm_Qarn::~CComm_Qarn() { CloseChannel(); }

// Leaves lost_ and refusing_ alone, so a deliberate close does not block plain commands the way
// LoseChannel does.
void CComm_Qarn::CloseChannel() {
    channelOpen = false;
    WipeBytes(kEnc);
    WipeBytes(kMac);
    WipeBytes(ssc);
}

void CComm_Qarn::LoseChannel() {
    // With no channel open there is nothing to lose, so a failure during the opening steps is not
    // reported as a lost channel.
    if (!channelOpen) return;
    CloseChannel();
    lost_ = true;
    refusing_ = true;
}

// Reports a loss once: reading it clears the flag and lets plain commands through again, so the
// caller takes on the handling of the lost session.
bool CComm_Qarn::TakeLostSecureChannel() {
    const bool lost = lost_;
    lost_ = false;
    refusing_ = false;
    return lost;
}

void CComm_Qarn::CheckPlainAllowed() const {
    // The operation that lost the channel would otherwise go on in plain, secrets included.
    if (refusing_) throw Pkcs11Exception(CKR_DEVICE_ERROR);
}

bool CComm_Qarn::EndedAnotherChannel() const {
    // Cards of this kind end a secure channel that a command without secure messaging meets,
    // whichever program opened it, and refuse that command; sent again, it reaches a card
    // without one.
    return lastSw == kSwSmObjectsIncorrect || lastSw == kSwSmObjectsMissing;
}

void CComm_Qarn::VerifyPin(const unsigned char* pin, unsigned long length) {
    // The channel comes first so that the PIN travels under it; if opening throws, the PIN is not
    // sent. The test matters because OpenSteps rejects a second opening.
    if (!channelOpen) OpenSecureChannel();
    CCommunicator::VerifyPin(pin, length);
}

void CComm_Qarn::ChangePin(const unsigned char* oldPin, unsigned long oldLength,
                           const unsigned char* newPin, unsigned long newLength,
                           unsigned char lead) {
    if (!channelOpen) OpenSecureChannel();
    CCommunicator::ChangePin(oldPin, oldLength, newPin, newLength, lead);
}

void CComm_Qarn::UnblockPin(const unsigned char* unblockCode, unsigned long codeLength,
                            const unsigned char* newPin, unsigned long newLength) {
    if (!channelOpen) OpenSecureChannel();
    CCommunicator::UnblockPin(unblockCode, codeLength, newPin, newLength);
}

unsigned short CComm_Qarn::GetPinTriesLeft() {
    if (!channelOpen) OpenSecureChannel();
    return CCommunicator::GetPinTriesLeft();
}

void CComm_Qarn::LoadChannelParams(QarnChannelParams& params) {
    const CCardTokenType* type = slot->GetCardType();
    // A card type may come without channel parameters, as when the deployment has no identity for
    // it; no channel can be opened then.
    if (type->params.empty()) throw Pkcs11Exception(CKR_GENERAL_ERROR);
    Asn1Decoded<Qarn_channelParams_t> decoded =
        DecodeBer<Qarn_channelParams_t>(asn_DEF_Qarn_channelParams, type->params);
    if (!decoded.value) throw Pkcs11Exception(CKR_GENERAL_ERROR);
    Qarn_channelParams_t& p = *decoded.value;
    // A decode that stopped midway may already have filled in parts of the private key, hence the
    // wipe before the throw.
    if (!decoded.complete()) {
        WipeDecoded(p);
        throw Pkcs11Exception(CKR_GENERAL_ERROR);
    }
    params.pkRcaIcc.n = Number(p.pk_RCAicc.n);
    params.pkRcaIcc.e = Number(p.pk_RCAicc.e);
    params.pkRcaAutKeyRef = Content(p.pk_RCA_AUT_keyRef);
    params.cCvCaCsAut = Content(p.c_CV_CA_CS_AUT);
    params.pkCaCsAutKeyRef = Content(p.pk_CA_CS_AUT_keyRef);
    params.cCvIfdAut = Content(p.c_CV_IFD_AUT);
    params.ifdKeyRef = Content(p.ifd_keyRef);
    params.snIfd = Content(p.sn_IFD);
    params.pkIfdAutKeyRef = Content(p.pk_IFD_AUT_keyRef);
    params.skIccAutKeyRef = Content(p.sk_ICC_AUT_keyRef);
    params.skIfdAut.n = Number(p.sk_IFD_AUT.n);
    params.skIfdAut.d = Number(p.sk_IFD_AUT.d);
    params.skIfdAut.e = Number(p.sk_IFD_AUT.e);
    // 4 applies when the optional MAC length is absent. Otherwise its first content byte is taken,
    // so 02 01 08 gives 8; this fits values up to 127, which DER holds in one byte.
    params.macLen = 4;
    if (p.mac_Len != nullptr && p.mac_Len->buf != nullptr && p.mac_Len->size > 0)
        params.macLen = p.mac_Len->buf[0];
    // The runtime frees without wiping, and the structure holds the terminal's private key.
    WipeDecoded(p);
}

void CComm_Qarn::OpenSecureChannel() {
    // The parameters hold the terminal's private key; they wipe themselves on every way out.
    QarnChannelParams params;
    // Loading precedes the clearing of refusing_, so if the parameters cannot be read after a
    // loss, plain commands stay refused.
    LoadChannelParams(params);
    // A new channel protects again what follows; its opening goes plain by design.
    refusing_ = false;
    try {
        OpenSteps(params);
    } catch (const Pkcs11Exception& e) {
        // Callers asked for a PIN operation, not for these steps, so a card status word from the
        // opening reaches them as a general device error. Other exceptions pass unchanged.
        if (IsCardSwError(e.rv)) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        throw;
    }
}

// Any step may throw. The members are written only after the last one succeeds, so a failed
// opening leaves channelOpen false.
void CComm_Qarn::OpenSteps(QarnChannelParams& params) {
    if (channelOpen) throw Pkcs11Exception(CKR_GENERAL_ERROR);

    ByteVector caCertificate;
    ByteVector cardCertificate;
    SelectByName(kMasterFileName);
    SelectFile(kCardCaCertificateEfId);
    ReadDerObject(caCertificate, 0);
    SelectFile(kCardCertificateEfId);
    ReadDerObject(cardCertificate, 0);

    ByteVector chipInfo = Command(kHdrGetChipInfo);
    chipInfo.push_back(kGetChipInfoLe);
    ByteVector snIcc;
    TransmitVector(chipInfo, snIcc, kSwSuccess);
    // The leading zero widens the 7-byte chip serial to the 8 bytes that enter the external
    // authentication hash.
    snIcc.insert(snIcc.begin(), 0x00);

    // The card checks the terminal's certificates: first the terminal CA's under the root key,
    // then the terminal's own under the CA's key.
    ByteVector answer;
    TransmitVector(ShortCommand(kHdrMseSetVerification, params.pkRcaAutKeyRef), answer, kSwSuccess);
    TransmitVector(ShortCommand(kHdrPsoVerifyCertificate, params.cCvCaCsAut), answer, kSwSuccess);
    TransmitVector(ShortCommand(kHdrMseSetVerification, params.pkCaCsAutKeyRef), answer,
                   kSwSuccess);
    TransmitVector(ShortCommand(kHdrPsoVerifyCertificate, params.cCvIfdAut), answer, kSwSuccess);

    RsaPublicKeyRecord caKey;
    RsaPublicKeyRecord iccKey;
    // The terminal's half of the check: the root key yields the CA key, which in turn yields the
    // card's key. Nothing is encrypted for iccKey before both certificates have passed.
    VerifyCertificate(caCertificate, params.pkRcaIcc, caKey);
    VerifyCertificate(cardCertificate, caKey, iccKey);
    const size_t iccLength = iccKey.n.ByteCount();
    // Both authentication messages are as long as the card's modulus.
    if (iccLength < kMessageFixedLength) throw Pkcs11Exception(CKR_DATA_INVALID);

    TransmitVector(ShortCommand(kHdrMseSetAuthentication,
                                ConcatBytes(params.pkIfdAutKeyRef, params.skIccAutKeyRef)),
                   answer, kSwSuccess);

    // Internal authentication: the card proves its key and hands over its key half.
    const SecureBytes rndIfd = RandomBytes(kRandomIfdLength);
    ByteVector internal = Command(kHdrInternalAuthenticate);
    internal.push_back(kInternalAuthenticateLc);
    AppendBytes(rndIfd.get(), internal);
    AppendBytes(params.snIfd, internal);
    SecureBytes r;
    // The answer is announced by a 61xx status, which the expected 6100 matches, and is then
    // fetched by GetResponse.
    TransmitVector(internal, r.get(), kSwBytesAvailable);
    GetResponse(r.get());

    const ByteVector hashSuffix = ConcatBytes(rndIfd.get(), params.snIfd);
    SecureBytes sig;
    SecureBytes m;
    // Undoes the card's two layers in reverse: the terminal's private key removes the encryption,
    // then the card's public key opens the signature.
    RsaTransform(r.get(), params.skIfdAut, sig.get());
    RsaTransform(sig.get(), iccKey, m.get());
    if (!IsAuthenticationMessage(m.get(), hashSuffix)) {
        // The card sends the smaller of SIG and N.ICC - SIG.
        const CryptoPP::Integer value(sig.get().data(), sig.get().size());
        if (value > iccKey.n) throw Pkcs11Exception(CKR_DATA_INVALID);
        // With N = 55 and SIG = 40 the card sends 15, and 55 - 15 gives back 40. The check above
        // keeps the difference from going negative.
        const CryptoPP::Integer complement = iccKey.n - value;
        // Encode writes exactly the given width and would drop high bytes of a longer number.
        if (complement.MinEncodedSize() > sig.get().size()) throw Pkcs11Exception(CKR_DATA_INVALID);
        complement.Encode(sig.get().data(), sig.get().size());
        RsaTransform(sig.get(), iccKey, m.get());
        if (!IsAuthenticationMessage(m.get(), hashSuffix)) throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    const size_t l = m.get().size();
    // The key half ends 21 bytes before the end (20 of hash, 1 of trailer), so it starts at l -
    // 53: offset 75 of 128.
    const SecureBytes kIcc(SubBytes(m.get(), static_cast<long>(l - 53), kKeyHalfLength));

    ByteVector challenge = Command(kHdrGetChallenge);
    challenge.push_back(kGetChallengeLe);
    ByteVector rndIcc;
    TransmitVector(challenge, rndIcc, kSwSuccess);
    if (rndIcc.size() < kRandomIccLength) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    rndIcc.resize(kRandomIccLength);

    // External authentication: the terminal proves its key and hands over its key half.
    const SecureBytes prnd2 = RandomBytes(iccLength - kMessageFixedLength);
    const SecureBytes kIfd = RandomBytes(kKeyHalfLength);
    // Mirrors the card's message: each side hashes the other's fresh random number and serial, so
    // an earlier answer cannot be replayed.
    SecureBytes hashed(ConcatBytes(prnd2.get(), kIfd.get()));
    AppendBytes(rndIcc, hashed.get());
    AppendBytes(snIcc, hashed.get());
    const SecureBytes hash(Sha1Digest(hashed.get()));
    SecureBytes message(ByteVector{kMessageHeader});
    AppendBytes(prnd2.get(), message.get());
    AppendBytes(kIfd.get(), message.get());
    AppendBytes(hash.get(), message.get());
    message.get().push_back(kMessageTrailer);
    SecureBytes signature;
    RsaTransform(message.get(), params.skIfdAut, signature.get());
    const SecureBytes sigMin(SigMin(params.skIfdAut.n, signature.get()));
    ByteVector cryptogram;
    RsaTransform(sigMin.get(), iccKey, cryptogram);
    TransmitVector(ShortCommand(kHdrExternalAuthenticate, cryptogram), answer, kSwSuccess);

    // Both halves are 32 bytes and enter the key by XOR, so neither side alone determines it.
    const SecureBytes k(XorBytes(kIcc.get(), kIfd.get()));
    ByteVector enc = SessionKey(k.get(), 0x01);
    ByteVector mac = SessionKey(k.get(), 0x02);
    // The send sequence counter joins the last four bytes of each random number, the card's first:
    // 01..08 and 11..18 give 05 06 07 08 15 16 17 18.
    ByteVector counter(rndIcc.begin() + 4, rndIcc.end());
    counter.insert(counter.end(), rndIfd.get().begin() + 4, rndIfd.get().end());
    WipeBytes(rndIcc);

    // Reached only once the card has accepted the external authentication. Moving hands over the
    // buffers without leaving second copies of the keys.
    kEnc = std::move(enc);
    kMac = std::move(mac);
    ssc = std::move(counter);
    channelOpen = true;
    macLength = params.macLen;
}
