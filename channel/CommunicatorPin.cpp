// The PIN commands of the card channel: VERIFY, CHANGE PIN, UNBLOCK PIN and the try count.
#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/CommunicatorApdu.h"
#include "channel/Pkcs11Exception.h"

namespace {

using commandbytes::Command;

constexpr unsigned long kMinPinLength = 4;
constexpr unsigned long kMaxPinLength = 16;
constexpr unsigned long kUnblockCodeLength = 16;
// The count GetPinTriesLeft reports when the card answers the query with 9000 (the PIN is
// verified and the card tells no count): the highest a 63Cx answer can carry, which no caller
// reads as a warning.
constexpr unsigned short kTriesLeftWhenVerified = 0x0F;

bool IsPinLength(unsigned long length) {
    return length >= kMinPinLength && length <= kMaxPinLength;
}

// VERIFY with a PIN and CHANGE PIN: a blocked PIN, a wrong PIN, and a device error for
// everything else.
CK_RV PinFailure(CK_RV rv) {
    if (rv == CardSwError(kSwPinBlocked)) return CKR_PIN_LOCKED;
    if (IsCardSwError(rv) && IsWrongPin(SwOfError(rv))) return CKR_PIN_INCORRECT;
    return CKR_DEVICE_ERROR;
}

// A command that will carry a secret: header and Lc, with room reserved for all its data so that
// no reallocation leaves a copy of the secret behind.
void StartSecretCommand(const ApduHeader& header, unsigned long dataLength, SecureBytes& command) {
    command.get().reserve(header.size() + 1 + dataLength);
    command.get().assign(header.begin(), header.end());
    command.get().push_back(static_cast<unsigned char>(dataLength));
}

void AppendSecret(const unsigned char* bytes, unsigned long length, ByteVector& command) {
    if (length != 0 && bytes == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    if (length != 0) command.insert(command.end(), bytes, bytes + length);
}

}  // namespace

void CCommunicator::VerifyPin(const unsigned char* pin, unsigned long length) {
    if (length != 0 && !IsPinLength(length)) throw Pkcs11Exception(CKR_PIN_LEN_RANGE);
    SecureBytes command;
    StartSecretCommand(kHdrVerify, length, command);
    AppendSecret(pin, length, command.get());
    try {
        ByteVector answer;
        Transmit(command.get().data(), command.get().size(), answer, kSwSuccess);
        WipeBytes(command.get());
    } catch (const Pkcs11Exception& e) {
        WipeBytes(command.get());
        // The query without a PIN leaves its answer to the caller.
        if (length == 0) throw;
        throw Pkcs11Exception(PinFailure(e.rv));
    }
}

void CCommunicator::ChangePin(const unsigned char* oldPin, unsigned long oldLength,
                              const unsigned char* newPin, unsigned long newLength,
                              unsigned char lead) {
    if (!IsPinLength(oldLength) || !IsPinLength(newLength)) {
        throw Pkcs11Exception(CKR_PIN_LEN_RANGE);
    }
    SecureBytes command;
    StartSecretCommand(kHdrChangePin, 3 + oldLength + newLength, command);
    command.get().insert(command.get().end(), {lead, static_cast<unsigned char>(oldLength)});
    AppendSecret(oldPin, oldLength, command.get());
    command.get().push_back(static_cast<unsigned char>(newLength));
    AppendSecret(newPin, newLength, command.get());
    try {
        SelectByName(kMasterFileName);
        SelectFile(kPinEfId);
        ByteVector answer;
        TransmitVector(command.get(), answer, kSwSuccess);
        WipeBytes(command.get());
    } catch (const Pkcs11Exception& e) {
        WipeBytes(command.get());
        throw Pkcs11Exception(PinFailure(e.rv));
    }
}

void CCommunicator::UnblockPin(const unsigned char* unblockCode, unsigned long codeLength,
                               const unsigned char* newPin, unsigned long newLength) {
    if (codeLength != kUnblockCodeLength) throw Pkcs11Exception(CKR_DATA_INVALID);
    const bool withNewPin = newPin != nullptr;
    if (withNewPin && !IsPinLength(newLength)) throw Pkcs11Exception(CKR_PIN_LEN_RANGE);
    const unsigned long dataLength = codeLength + (withNewPin ? 1 + newLength : 0);
    SecureBytes command;
    StartSecretCommand(kHdrUnblockPin, dataLength, command);
    AppendSecret(unblockCode, codeLength, command.get());
    if (withNewPin) {
        command.get().push_back(static_cast<unsigned char>(newLength));
        AppendSecret(newPin, newLength, command.get());
    }
    try {
        SelectByName(kMasterFileName);
        SelectFile(kPinEfId);
        ByteVector answer;
        Transmit(command.get().data(), command.get().size(), answer, kSwSuccess);
        WipeBytes(command.get());
    } catch (const Pkcs11Exception&) {
        WipeBytes(command.get());
        throw;
    }
}

unsigned short CCommunicator::GetPinTriesLeft() {
    // VERIFY without a PIN: the card answers with the state of its PIN.
    ByteVector command = Command(kHdrVerify);
    command.push_back(0x00);
    try {
        ByteVector answer;
        Transmit(command.data(), command.size(), answer, kSwSuccess);
        return kTriesLeftWhenVerified;
    } catch (const Pkcs11Exception& e) {
        if (!IsCardSwError(e.rv)) throw;
        const uint16_t status = SwOfError(e.rv);
        if (IsWrongPin(status)) return static_cast<unsigned short>(status & 0x0F);
        if (status == kSwPinBlocked) return 0;
        throw Pkcs11Exception(CKR_DEVICE_ERROR);
    }
}
