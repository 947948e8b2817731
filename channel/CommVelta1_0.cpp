/*
 * Locates, writes, generates and erases RSA keys in the card's key directory. Each operation
 * selects that directory first; usage bits, and in the writing operations a key reference, pick
 * the key. Card failures in the writing operations come back as mapped return codes, while a key
 * component or exponent too long for its length byte is thrown as an exception before anything is
 * sent.
 */
#include "channel/CommVelta1_0.h"

#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/CommunicatorApdu.h"
#include "channel/FileControlInfo.h"
#include "channel/Pkcs11Exception.h"

namespace {

// The one length byte of a key component carries the length modulo 256: 256 bytes (a 2048-bit
// modulus) travel as 00, which the card reads as 256. Anything longer would reach the card
// with a wrong length.
constexpr size_t kMaxComponentLength = 256;

using commandbytes::Command;
using commandbytes::High;
using commandbytes::KeyUsageP1;
using commandbytes::kMaxLc;
using commandbytes::Low;

// The key file of a key part: the public part wins when both are named; with neither the file
// identifier keeps a low byte of 00.
uint16_t KeyFileId(unsigned long usage) {
    // A public signing key gives 3F74, for example. The argument type matters: an unsigned char
    // would pick the overload in CardFiles.h, which builds 01kk instead.
    const bool signing = (usage & kUsageSigningKey) != 0;
    if (usage & kUsagePublicPart) {
        return signing ? kVeltaSigningPublicKeyEfId : kVeltaOtherPublicKeyEfId;
    }
    if (usage & kUsagePrivatePart) {
        return signing ? kVeltaSigningPrivateKeyEfId : kVeltaOtherPrivateKeyEfId;
    }
    return static_cast<uint16_t>(kVeltaSigningPrivateKeyEfId & 0xFF00);
}

}  // namespace

unsigned short CComm_Velta1_0::GetKeyFilePath(unsigned long usage, unsigned char,
                                              ByteVector& path) {
    const uint16_t fileId = KeyFileId(usage);
    // The path is for the caller; the selection itself goes by directory name and file identifier.
    // A private key not used for signing yields 3F 11 3F 77.
    path = {High(kKeyDirectoryId), Low(kKeyDirectoryId), High(fileId), Low(fileId)};
    SelectByName(kKeyDirectoryName);
    const unsigned short size = SelectFileAndSize(fileId);
    if (lastFci.size() < kMinSizedFciLength) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    return size;
}

CK_RV CComm_Velta1_0::PutKeyComponent(unsigned long usage, unsigned char tag,
                                      const ByteVector& value, unsigned char keyReference) {
    if (value.size() > kMaxComponentLength) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    try {
        SelectByName(kKeyDirectoryName);
        const unsigned char ins = commandbytes::PutKeyComponentIns(usage);
        // A 128-byte value gets length byte 80. With 256 bytes the data total 258, too long for a
        // one-byte Lc, so they need the long form that TransmitData offers.
        SecureBytes data(ByteVector{tag, static_cast<unsigned char>(value.size())});
        AppendBytes(value, data.get());
        const auto put = [&](unsigned char p1) {
            const ByteVector header = Command(kClaProprietary, ins, p1, keyReference);
            SecureBytes answer;
            TransmitData(header, data.get(), answer.get(), kSwSuccess);
        };
        // A key with both uses is written twice, once per P1; if the second write fails, the first
        // is not undone here.
        if (usage & kUsageDecryptionKey) put(kKeyP1Decryption);
        if (usage & kUsageSigningKey) put(kKeyP1Signing);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapPutKeyComponentFailure(e.rv);
    }
}

CK_RV CComm_Velta1_0::GenerateKeyPair(unsigned long usage, unsigned long,
                                      const ByteVector& publicExponent,
                                      unsigned char keyReference) {
    // Lc is one byte.
    if (publicExponent.size() > kMaxLc) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    try {
        SelectByName(kKeyDirectoryName);
        // One command for both uses.
        const ByteVector apdu = commandbytes::ShortCommand(
            {kClaProprietary, kInsGenerateKeyPair, KeyUsageP1(usage), keyReference},
            publicExponent);
        ByteVector answer;
        Transmit(apdu.data(), apdu.size(), answer, kSwSuccess);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapGenerateKeyPairFailure(e.rv);
    }
}

CK_RV CComm_Velta1_0::EraseKey(unsigned long usage, unsigned char keyReference) {
    try {
        SelectByName(kKeyDirectoryName);
        const auto erase = [&](unsigned char p1) {
            const unsigned char apdu[] = {kClaProprietary, kInsEraseKey, p1, keyReference, 0x00};
            ByteVector answer;
            // Any status is accepted here so that the check below can let a missing key pass.
            Transmit(apdu, sizeof apdu, answer, kSwAny);
            // Nothing to erase under this reference is as good as erased.
            if (lastSw != kSwSuccess && lastSw != kSwReferencedDataNotFound) {
                throw Pkcs11Exception(CardSwError(lastSw));
            }
        };
        // The uses are erased one by one, and an error on signing leaves the decryption key
        // untouched; with neither bit set the result is CKR_OK.
        if (usage & kUsageSigningKey) erase(kKeyP1Signing);
        if (usage & kUsageDecryptionKey) erase(kKeyP1Decryption);
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return commandbytes::MapEraseKeyFailure(e.rv);
    }
}

// Both ends count, so 32 to 48 gives 17 references.
unsigned char CComm_Velta1_0::GetFirstKeyReference() { return kVeltaFirstKeyReference; }

unsigned char CComm_Velta1_0::GetLastKeyReference() { return kVeltaLastKeyReference; }
