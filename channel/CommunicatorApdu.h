#pragma once

// Small builders of command APDUs, and the mapping of card failures, shared by the channel's
// source files.

#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <optional>

#include "channel/ByteVector.h"
#include "channel/CardCommands.h"
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"

class CPKCS11KeyObject;

namespace commandbytes {

inline unsigned char High(unsigned value) { return static_cast<unsigned char>(value >> 8); }
inline unsigned char Low(unsigned value) { return static_cast<unsigned char>(value); }

inline ByteVector Command(const ApduHeader& header) {
    return ByteVector(header.begin(), header.end());
}

inline ByteVector Command(unsigned char cla, unsigned char ins, unsigned char p1,
                          unsigned char p2) {
    return ByteVector{cla, ins, p1, p2};
}

// Most data bytes of a short command: Lc is one byte.
inline constexpr size_t kMaxLc = 255;

// header || Lc || data; CKR_DATA_LEN_RANGE for data that one Lc byte cannot count.
inline ByteVector ShortCommand(const ApduHeader& header, const ByteVector& data) {
    if (data.size() > kMaxLc) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    ByteVector apdu = Command(header);
    apdu.push_back(static_cast<unsigned char>(data.size()));
    AppendBytes(data, apdu);
    return apdu;
}

// PUT KEY COMPONENT's instruction for the key part the usage flags name.
inline unsigned char PutKeyComponentIns(unsigned long usage) {
    unsigned char ins = 0x00;
    if (usage & kUsagePublicPart) ins = kInsPutPublicKeyComponent;
    if (usage & kUsagePrivatePart) ins = kInsPutPrivateKeyComponent;
    return ins;
}

// P1 of the key commands for the usage flags: 0x80 for a signing key, or-ed with 0x40 for a
// decryption key.
inline unsigned char KeyUsageP1(unsigned long usage) {
    unsigned char p1 = 0x00;
    if (usage & kUsageDecryptionKey) p1 |= kKeyP1Decryption;
    if (usage & kUsageSigningKey) p1 |= kKeyP1Signing;
    return p1;
}

// What a command makes of a card status word: a new exception, or a CK_RV returned in place of
// one.
struct StatusRule {
    uint16_t sw;
    CK_RV rv;
    bool returned;
};

// Maps a caught failure by its rules: the first rule of its status word throws or returns its
// code; every other failure becomes `otherwise`, or leaves unchanged when there is none.
inline CK_RV MapCardFailure(CK_RV caught, std::initializer_list<StatusRule> rules,
                            std::optional<CK_RV> otherwise) {
    for (const StatusRule& rule : rules) {
        if (caught != CardSwError(rule.sw)) continue;
        if (rule.returned) return rule.rv;
        throw Pkcs11Exception(rule.rv);
    }
    throw Pkcs11Exception(otherwise.value_or(caught));
}

// The failures of the key commands, the same for every channel's form of them: thrown, or a
// CK_RV returned for the status words that say the card has no room or no key there.
inline CK_RV MapPutKeyComponentFailure(CK_RV caught) {
    return MapCardFailure(caught,
                          {{kSwWrongData, CKR_DATA_INVALID, false},
                           {kSwSecurityNotSatisfied, CKR_USER_NOT_LOGGED_IN, false},
                           {kSwFileNotFound, CKR_DEVICE_MEMORY, false},
                           {kSwReferencedDataNotFound, CKR_DEVICE_MEMORY, true},
                           {kSwConditionsNotSatisfied, CKR_DEVICE_MEMORY, true}},
                          std::nullopt);
}
inline CK_RV MapGenerateKeyPairFailure(CK_RV caught) {
    return MapCardFailure(caught,
                          {{kSwFileNotFound, CKR_DEVICE_ERROR, false},
                           {kSwNotEnoughMemory, CKR_DEVICE_MEMORY, false},
                           {kSwReferencedDataNotFound, CKR_DEVICE_MEMORY, true}},
                          CKR_DEVICE_ERROR);
}
inline CK_RV MapEraseKeyFailure(CK_RV caught) {
    return MapCardFailure(caught,
                          {{kSwNotEnoughMemory, CKR_DEVICE_MEMORY, false},
                           {kSwFileNotFound, CKR_DEVICE_ERROR, false},
                           {kSwReferencedDataNotFound, CKR_DEVICE_MEMORY, true}},
                          std::nullopt);
}

// The key of a mechanism's operation; CKR_OPERATION_NOT_INITIALIZED when it has none.
::CPKCS11KeyObject& KeyOfMechanism(CMech* mechanism);

// The key length in bytes: a modulus length above 256 counts bits, one up to 256 bytes.
size_t KeyBytes(const ::CPKCS11KeyObject& key);

// A signature is an integer below the modulus, written as exactly as many bytes as the key has:
// an answer that a card gave without its leading zero bytes gets them back. An empty answer is
// left as it is (no signature), and so is one that is not shorter than the key.
void PadSignatureToKeyLength(ByteVector& signature, size_t keyBytes);

// LOAD BLOCK: the padded block that the next SIGN or VERIFY SIGNATURE works on. The header and
// the answer are wiped.
void LoadBlock(CCommunicator& channel, const ByteVector& block);

// Maps a failure of the card family's signing and verification: a rejected signature, and
// invalid data for everything else.
[[noreturn]] void ThrowSigningFailure(CK_RV caught);

}  // namespace commandbytes
