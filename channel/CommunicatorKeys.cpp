// The signature, verification, decryption and key commands of the card channel.
#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/CommunicatorApdu.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "token/Mech.h"
#include "token/PKCS11Object.h"

namespace commandbytes {

// Turns a mechanism into its key object, or throws CKR_OPERATION_NOT_INITIALIZED. A null
// mechanism, a null key and a key of another class all end in the same null pointer, because
// dynamic_cast of null gives null. Sign and the other callers call it before they first
// dereference the mechanism, so it also serves as their null check.
CPKCS11KeyObject& KeyOfMechanism(CMech* mechanism) {
    auto* key = mechanism ? dynamic_cast<CPKCS11KeyObject*>(mechanism->key) : nullptr;
    if (key == nullptr) throw Pkcs11Exception(CKR_OPERATION_NOT_INITIALIZED);
    return *key;
}

// The modulus length in bytes, from a field that may hold bits or bytes: a value above 256 is
// taken as bits, any other as bytes. So 2048 gives 256, 1024 gives 128, and 128 stays 128. Zero or
// a negative length gives 0, which makes PadSignatureToKeyLength leave the signature alone.
size_t KeyBytes(const CPKCS11KeyObject& key) {
    if (key.modulusLength <= 0) return 0;
    const auto m = static_cast<size_t>(key.modulusLength);
    return m > 256 ? m / 8 : m;
}

// Fills the signature with zero bytes on the left, which keeps its value as a big-endian number:
// 127 bytes under a 128-byte key get one 00 in front. An empty signature stays empty instead of
// becoming a block of zeros.
void PadSignatureToKeyLength(ByteVector& signature, size_t keyBytes) {
    if (signature.empty() || signature.size() >= keyBytes) return;
    signature.insert(signature.begin(), keyBytes - signature.size(), 0x00);
}

// Both buffers are local, so the caller gets no answer bytes; a status other than kSwSuccess
// reaches it as an exception from TransmitData.
void LoadBlock(CCommunicator& channel, const ByteVector& block) {
    ByteVector header = Command(kHdrLoadBlock);
    ByteVector answer;
    channel.TransmitData(header, block, answer, kSwSuccess);
    WipeBytes(header);
    WipeBytes(answer);
}

// Does not return. Only the card's own rejection of a signature becomes CKR_SIGNATURE_INVALID;
// every other failure of Verify and VerifyFinal, a missing key included, becomes CKR_DATA_INVALID.
void ThrowSigningFailure(CK_RV caught) {
    if (caught == CardSwError(kSwSignatureRejected)) {
        throw Pkcs11Exception(CKR_SIGNATURE_INVALID);
    }
    throw Pkcs11Exception(CKR_DATA_INVALID);
}

}  // namespace commandbytes

namespace {

using commandbytes::Command;
using commandbytes::KeyOfMechanism;
using commandbytes::KeyUsageP1;
using commandbytes::kMaxLc;
using commandbytes::MapCardFailure;

// GENERATE KEY PAIR data: 80 02 bits (high byte first), 82 len exponent.
constexpr unsigned char kTagModulusBits = 0x80;
constexpr unsigned char kTagPublicExponent = 0x82;
// The bytes in front of the exponent: 80, 02, two bytes of modulus bits, 82 and the exponent's
// length. A three-byte exponent therefore gives an Lc of 9.
constexpr size_t kGenerateDataOverhead = 6;

// MANAGE SECURITY ENVIRONMENT for the key, then PERFORM SECURITY OPERATION over the block.
void SignIso(CCommunicator& channel, const CPKCS11KeyObject& key, const ByteVector& block,
             ByteVector& signature) {
    // The block length is checked before the first command goes out, so a block that is too long
    // leaves the card's security environment as it was.
    const unsigned char keyReference = key.keyReference;
    // Lc is one byte: a longer block would reach the card cut short.
    if (block.size() > kMaxLc) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    ByteVector mse = Command(kHdrMseSetSignature);
    // 04 is Lc and counts the four bytes after it: 84, 02 and the two-byte reference 01kk, the
    // same form as the id of the key file.
    mse.insert(mse.end(), {0x04, 0x84, 0x02, 0x01, keyReference});
    ByteVector answer;
    // This has to succeed before the signature is computed, since the next command names no key
    // and works with the one set here.
    channel.Transmit(mse.data(), mse.size(), answer, kSwSuccess);
    const ByteVector pso = commandbytes::ShortCommand(kHdrPsoComputeSignature, block);
    channel.Transmit(pso.data(), pso.size(), signature, kSwSuccess);
    // Callers can rely on a non-empty signature at least as long as the modulus, even when the
    // card answers with fewer bytes.
    commandbytes::PadSignatureToKeyLength(signature, commandbytes::KeyBytes(key));
}

// LOAD BLOCK of the padded block, then VERIFY SIGNATURE: returns when the card accepts it.
void VerifyLoadedBlock(CCommunicator& channel, unsigned char keyReference, const ByteVector& block,
                       const ByteVector& signature) {
    // The order matters: the second command carries only the signature, and the card compares it
    // with the block loaded just before.
    commandbytes::LoadBlock(channel, block);
    ByteVector answer;
    channel.TransmitData(Command(kClaProprietary, kInsVerifySignature, kKeyP1Signing, keyReference),
                         signature, answer, kSwSuccess);
}

// ACTIVATE of the selected file, whose warning "file deactivated" is accepted.
void ActivateSelectedFile(CCommunicator& channel) {
    ByteVector activate = Command(kHdrActivate);
    activate.push_back(0x00);
    ByteVector answer;
    // kSwAny keeps Transmit from throwing on the warning, so the status is judged here from
    // lastSw.
    channel.Transmit(activate.data(), activate.size(), answer, kSwAny);
    if (channel.lastSw != kSwSuccess && channel.lastSw != kSwFileDeactivated) {
        throw Pkcs11Exception(CardSwError(channel.lastSw));
    }
}

// SELECT of the key file EF 01kk, then ACTIVATE.
void SelectAndActivateKeyFile(CCommunicator& channel, unsigned char keyReference) {
    // ACTIVATE names no file and acts on the current one, so the selection must come first.
    channel.SelectFile(KeyFileId(keyReference));
    ActivateSelectedFile(channel);
}

}  // namespace

// Digests in place: what DigestData leaves in the caller's buffer is the block that SignIso sends,
// so data must not be counted on to hold the message afterwards. Failures pass to the caller
// unchanged, unlike in Verify.
void CCommunicator::Sign(CMech* mechanism, ByteVector& data, ByteVector& signature) {
    const CPKCS11KeyObject& key = KeyOfMechanism(mechanism);
    mechanism->DigestData(data);
    SignIso(*this, key, data, signature);
}

void CCommunicator::SignUpdate(CMech* mechanism, const ByteVector& part) {
    // An empty part adds nothing to the digest.
    if (part.empty()) return;
    // The mechanism reports by return value and the channel by exception; the code is passed on as
    // it is.
    const CK_RV rv = mechanism->SignUpdate(part.data(), part.size());
    if (rv != CKR_OK) throw Pkcs11Exception(rv);
}

// Ends a signature built up with SignUpdate. It differs from Sign only in where the block comes
// from: the mechanism's running digest instead of a buffer of the caller.
void CCommunicator::SignFinal(CMech* mechanism, ByteVector& signature) {
    const CPKCS11KeyObject& key = KeyOfMechanism(mechanism);
    SecureBytes block;
    mechanism->DigestFinal(block.get());
    SignIso(*this, key, block.get(), signature);
}

// Rebuilds the block the signature should stand for and lets the card compare the two. Returning
// normally means the card accepted the signature; every Pkcs11Exception is narrowed to two codes
// by ThrowSigningFailure. As in Sign, data is overwritten.
void CCommunicator::Verify(ByteVector& data, CMech* mechanism, const ByteVector& signature) {
    try {
        const unsigned char keyReference = KeyOfMechanism(mechanism).keyReference;
        mechanism->DigestData(data);
        // The signature's own length sets the block length, so a 128-byte signature asks for
        // padding to 128 bytes.
        mechanism->Pad(data, signature.size());
        VerifyLoadedBlock(*this, keyReference, data, signature);
    } catch (const Pkcs11Exception& e) {
        commandbytes::ThrowSigningFailure(e.rv);
    }
}

// Errors leave here with the mechanism's own code; the narrowing to two codes takes place only in
// Verify and VerifyFinal.
void CCommunicator::VerifyUpdate(const ByteVector& part, CMech* mechanism) {
    if (part.empty()) return;
    const CK_RV rv = mechanism->VerifyUpdate(part.data(), part.size());
    if (rv != CKR_OK) throw Pkcs11Exception(rv);
}

void CCommunicator::VerifyFinal(CMech* mechanism, const ByteVector& signature) {
    try {
        const unsigned char keyReference = KeyOfMechanism(mechanism).keyReference;
        ByteVector block;
        // The digest comes from the parts given to VerifyUpdate; from here on the steps are those
        // of Verify.
        mechanism->DigestFinal(block);
        mechanism->Pad(block, signature.size());
        VerifyLoadedBlock(*this, keyReference, block, signature);
    } catch (const Pkcs11Exception& e) {
        commandbytes::ThrowSigningFailure(e.rv);
    }
}

// Sends the cryptogram and returns the message in out, which is written only after the status and
// the length of the answer have been checked.
void CCommunicator::Decrypt(const ByteVector& cryptogram, unsigned char keyReference,
                            ByteVector& out) {
    try {
        SecureBytes answer;
        TransmitData(Command(kClaProprietary, kInsDecrypt, kKeyP1Decryption, keyReference),
                     cryptogram, answer.get(), kSwAny);
        // More bytes may be waiting on the card. They are fetched before lastSw is compared with
        // kSwSuccess, because the status that announces them would fail that test.
        if (IsBytesAvailable(lastSw)) GetResponse(answer.get());
        if (lastSw != kSwSuccess) throw Pkcs11Exception(CardSwError(lastSw));
        // The message is never longer than its cryptogram: such an answer is no decryption.
        if (answer.get().size() > cryptogram.size()) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        // The length tells whether the padding is still there. For a 128-byte cryptogram, an
        // answer of 128 bytes is a full block and is unpadded, while one of 20 bytes is taken as
        // the message itself.
        if (answer.get().size() == cryptogram.size()) {
            UnpadPkcs1(answer.get(), out);
        } else {
            out = answer.get();
        }
    } catch (const Pkcs11Exception& e) {
        // Handled ahead of the table below, whose entries are keyed by card status words and not
        // by CKR codes.
        if (e.rv == CKR_DATA_INVALID) throw Pkcs11Exception(CKR_ENCRYPTED_DATA_INVALID);
        MapCardFailure(e.rv,
                       {{kSwFileNotFound, CKR_DEVICE_ERROR, false},
                        {kSwReferencedDataNotFound, CKR_DEVICE_ERROR, false},
                        {kSwWrongData, CKR_ENCRYPTED_DATA_INVALID, false}},
                       std::nullopt);
    }
}

// Stores one component of a key, wrapped in its tag. A Pkcs11Exception raised on the way is
// returned as a mapped CK_RV and not thrown.
CK_RV CCommunicator::PutKeyComponent(unsigned long usage, unsigned char tag,
                                     const ByteVector& value, unsigned char keyReference) {
    try {
        SelectByName(kKeyDirectoryName);
        // The usage selects the instruction as well as P1, so both must be derived from the same
        // value.
        const unsigned char ins = commandbytes::PutKeyComponentIns(usage);
        const ByteVector header = Command(kClaProprietary, ins, KeyUsageP1(usage), keyReference);
        // Room for the tag and length first, so that wrapping leaves no copy of the key behind.
        SecureBytes data;
        // Four spare bytes are enough for the one-byte tag and a three-byte length, such as 82 01
        // 00 for 256 bytes.
        data.get().reserve(value.size() + 4);
        data.get().assign(value.begin(), value.end());
        WrapTlv(tag, data.get());
        SecureBytes answer;
        TransmitData(header, data.get(), answer.get(), kSwSuccess);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapPutKeyComponentFailure(e.rv);
    }
}

// Reports failure in two ways: an exponent that is too long throws before the card is touched,
// while a Pkcs11Exception from the later steps comes back as a return value. Callers must handle
// both.
CK_RV CCommunicator::GenerateKeyPair(unsigned long usage, unsigned long modulusBits,
                                     const ByteVector& publicExponent, unsigned char keyReference) {
    // Lc is one byte: the exponent and its five bytes of framing must fit it.
    if (publicExponent.size() + kGenerateDataOverhead > kMaxLc) {
        throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    }
    try {
        SelectByName(kKeyDirectoryName);
        SelectAndActivateKeyFile(*this, keyReference);
        ByteVector apdu =
            Command(kClaProprietary, kInsGenerateKeyPair, KeyUsageP1(usage), keyReference);
        // With 2048 bits and the exponent 01 00 01, the bytes after the header are 09, 80 02 08
        // 00, 82 03 01 00 01.
        apdu.insert(apdu.end(),
                    {static_cast<unsigned char>(publicExponent.size() + kGenerateDataOverhead),
                     kTagModulusBits, 0x02, commandbytes::High(static_cast<unsigned>(modulusBits)),
                     commandbytes::Low(static_cast<unsigned>(modulusBits)), kTagPublicExponent,
                     static_cast<unsigned char>(publicExponent.size())});
        AppendBytes(publicExponent, apdu);
        ByteVector answer;
        Transmit(apdu.data(), apdu.size(), answer, kSwSuccess);
        // Acts on the key file, still selected from above. A status other than success or "file
        // deactivated" makes the whole call fail, although the key pair has been generated by
        // then.
        ActivateSelectedFile(*this);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapGenerateKeyPairFailure(e.rv);
    }
}

// Selects and activates the key file just as GenerateKeyPair does before its command, but does not
// activate it again afterwards. Pkcs11Exceptions are returned as mapped codes.
CK_RV CCommunicator::EraseKey(unsigned long usage, unsigned char keyReference) {
    try {
        SelectByName(kKeyDirectoryName);
        SelectAndActivateKeyFile(*this, keyReference);
        const unsigned char apdu[] = {kClaProprietary, kInsEraseKey, KeyUsageP1(usage),
                                      keyReference, 0x00};
        ByteVector answer;
        Transmit(apdu, sizeof apdu, answer, kSwSuccess);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapEraseKeyFailure(e.rv);
    }
}
