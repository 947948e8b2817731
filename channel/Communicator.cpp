#include "channel/Communicator.h"

#include <algorithm>
#include <cstring>

#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/CommunicatorApdu.h"
#include "channel/FileControlInfo.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "pkcs11/Slot.h"

namespace {

// Bytes of an extended length: 00, then the length high byte first.
constexpr unsigned char kExtendedLengthMarker = 0x00;
// GET RESPONSE commands one answer may take; a card that keeps answering 61xx past them
// (far beyond any answer the module asks for) is refused.
constexpr size_t kMaxGetResponseRounds = 256;
// ReadDerObject looks at this many bytes first: the tag and a length of up to three bytes.
constexpr unsigned short kDerProbeLength = 4;
constexpr unsigned char kSequenceTag = 0x30;
constexpr unsigned char kCreateFileDataLength = 10;
constexpr unsigned char kReadPublicKeyDataLength = 1;

using commandbytes::Command;
using commandbytes::High;
using commandbytes::kMaxLc;
using commandbytes::Low;

// The card refused the offset or the length: the position lies outside the file. Offsets that
// plain READ BINARY and UPDATE BINARY cannot address count the same.
bool IsOutsideFile(CK_RV rv) {
    return rv == CardSwError(kSwWrongOffset) ||
           (rv & ~static_cast<CK_RV>(0xFF)) == CardSwError(kSwWrongLength) ||
           rv == CKR_DATA_LEN_RANGE;
}

// Appends without leaving a copy behind in freed memory: answers collected by GET RESPONSE
// may be decrypted data.
void AppendWiping(const ByteVector& piece, ByteVector& out) {
    if (out.capacity() - out.size() < piece.size()) {
        ByteVector larger;
        larger.reserve(2 * (out.size() + piece.size()));
        larger.insert(larger.end(), out.begin(), out.end());
        WipeBytes(out);
        out.swap(larger);
    }
    out.insert(out.end(), piece.begin(), piece.end());
}

}  // namespace

CCommunicator::CCommunicator(CSlot* cardSlot) : slot(cardSlot) { slot->Connect(); }

CCommunicator::~CCommunicator() { slot->Disconnect(false); }

unsigned short CCommunicator::GetKeyFilePath(unsigned long, unsigned char keyReference,
                                             ByteVector& path) {
    path = {High(kKeyDirectoryId), Low(kKeyDirectoryId), kKeyFileIdHigh, keyReference};
    SelectByName(kKeyDirectoryName);
    const unsigned short size = SelectFileAndSize(KeyFileId(keyReference));
    if (lastFci.size() < kMinSizedFciLength) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    return size;
}

unsigned char CCommunicator::GetFirstKeyReference() { return kFirstKeyReference; }

unsigned char CCommunicator::GetLastKeyReference() { return kLastKeyReference; }

void CCommunicator::TransmitData(const ByteVector& header, const ByteVector& data,
                                 ByteVector& response, unsigned short expectedSw) {
    // The data may be key components or a PIN: the assembled command is wiped.
    SecureBytes apdu(header);
    if (data.size() <= kMaxShortCommandData) {
        apdu.get().push_back(static_cast<unsigned char>(data.size()));
        AppendBytes(data, apdu.get());
        TransmitRaw(apdu.get().data(), apdu.get().size(), response, expectedSw);
        return;
    }
    // Data that do not fit the two ENVELOPE commands are refused there, before anything is sent.
    apdu.get().push_back(kExtendedLengthMarker);
    apdu.get().push_back(High(static_cast<unsigned>(data.size())));
    apdu.get().push_back(Low(static_cast<unsigned>(data.size())));
    AppendBytes(data, apdu.get());
    TransmitEnveloped(apdu.get(), response, expectedSw);
}

void CCommunicator::TransmitRaw(const unsigned char* apdu, unsigned long length,
                                ByteVector& response, unsigned short expectedSw) {
    slot->Transmit(apdu, length, response);
    if (response.size() < 2) {
        response.clear();
        throw Pkcs11Exception(CKR_DEVICE_ERROR);
    }
    const size_t n = response.size();
    lastSw = static_cast<unsigned short>((response[n - 2] << 8) | response[n - 1]);
    response.resize(n - 2);
    if (!IsExpectedSw(expectedSw, lastSw)) throw Pkcs11Exception(CardSwError(lastSw));
}

void CCommunicator::TransmitEnveloped(const ByteVector& apdu, ByteVector& response,
                                      unsigned short expectedSw) {
    // Two ENVELOPE commands carry at most 500 bytes; the rest would be lost on the way.
    if (apdu.size() > kMaxEnvelopedApdu) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    const size_t firstCount = std::min(apdu.size(), kEnvelopePiece);
    const size_t secondCount = apdu.size() - firstCount;

    SecureBytes envelope(Command(kHdrEnvelope));
    envelope.get().push_back(static_cast<unsigned char>(firstCount));
    envelope.get().insert(envelope.get().end(), apdu.begin(), apdu.begin() + firstCount);
    TransmitRaw(envelope.get().data(), envelope.get().size(), response, kSwSuccess);

    envelope = SecureBytes(Command(kHdrEnvelope));
    envelope.get().push_back(static_cast<unsigned char>(secondCount));
    envelope.get().insert(envelope.get().end(), apdu.begin() + firstCount, apdu.end());
    TransmitRaw(envelope.get().data(), envelope.get().size(), response, expectedSw);
}

void CCommunicator::TransmitVector(const ByteVector& apdu, ByteVector& response,
                                   unsigned short expectedSw) {
    Transmit(apdu.data(), apdu.size(), response, expectedSw);
}

void CCommunicator::GetResponse(ByteVector& response) {
    response.clear();
    for (size_t rounds = 0; IsBytesAvailable(lastSw); ++rounds) {
        if (rounds == kMaxGetResponseRounds) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        // Le = SW2; 00 asks for 256 bytes. Always sent as it is, never wrapped by a channel.
        ByteVector command = Command(kHdrGetResponse);
        command.push_back(Low(lastSw));
        SecureBytes piece;
        TransmitRaw(command.data(), command.size(), piece.get(), kSwAny);
        AppendWiping(piece.get(), response);
    }
    if (lastSw != kSwSuccess) throw Pkcs11Exception(CardSwError(lastSw));
}

void CCommunicator::Select(const ByteVector& apdu) {
    lastFci.clear();
    lastFci = TransmitForData(apdu);
}

ByteVector CCommunicator::TransmitForData(const ByteVector& apdu) {
    ByteVector answer;
    Transmit(apdu.data(), apdu.size(), answer, kSwAny);
    if (IsBytesAvailable(lastSw)) {
        GetResponse(answer);
    } else if (lastSw != kSwSuccess) {
        throw Pkcs11Exception(CKR_DEVICE_ERROR);
    }
    return answer;
}

void CCommunicator::SelectFile(unsigned short fileId) {
    ByteVector apdu = Command(kHdrSelectByFileId);
    apdu.insert(apdu.end(), {2, High(fileId), Low(fileId)});
    Select(apdu);
}

void CCommunicator::SelectByName(std::string_view dfName) {
    if (dfName.size() > kMaxLc) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    ByteVector apdu = Command(kHdrSelectByDfName);
    apdu.push_back(static_cast<unsigned char>(dfName.size()));
    apdu.insert(apdu.end(), dfName.begin(), dfName.end());
    Select(apdu);
}

void CCommunicator::SelectPath(const ByteVector& path) {
    // A path is whole 2-byte identifiers; a stray last byte names no file.
    if (path.size() % 2 != 0) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    SelectByName(kMasterFileName);
    for (size_t i = 0; i < path.size(); i += 2) {
        SelectFile(static_cast<unsigned short>((path[i] << 8) | path[i + 1]));
    }
}

unsigned short CCommunicator::SelectFileAndSize(unsigned short fileId) {
    SelectFile(fileId);
    return FileSizeFromFci(lastFci);
}

unsigned short CCommunicator::SelectPathAndSize(const ByteVector& path) {
    SelectPath(path);
    // The size sits where every other SELECT answer holds it, behind a leading DF name too.
    return FileSizeFromFci(lastFci);
}

void CCommunicator::ReadBinary(unsigned short offset, unsigned short length, ByteVector& out) {
    out.clear();
    // After a first command by SFI the EF is current, and the read goes on at plain offsets:
    // adding to an SFI offset would carry into the SFI and read another file.
    const unsigned long plainStart = PlainOffset(offset);
    bool first = true;
    size_t lastAsked = 0;
    size_t lastReceived = 0;
    while (out.size() < length) {
        if (lastReceived < lastAsked) break;
        const unsigned long at = first ? offset : plainStart + out.size();
        if (!first && at >= kPlainOffsetLimit) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
        const size_t asked = std::min<size_t>(length - out.size(), kReadBinaryPiece);
        const unsigned char apdu[] = {kClaIso, kInsReadBinary, High(static_cast<unsigned>(at)),
                                      Low(static_cast<unsigned>(at)),
                                      static_cast<unsigned char>(asked)};
        ByteVector answer;
        Transmit(apdu, sizeof apdu, answer, kSwSuccess);
        if (answer.empty()) break;
        // A card never owes more than was asked; anything beyond would overrun the length.
        if (answer.size() > asked) answer.resize(asked);
        AppendBytes(answer, out);
        lastAsked = asked;
        lastReceived = answer.size();
        first = false;
    }
}

void CCommunicator::UpdateBinary(unsigned short offset, const unsigned char* data,
                                 unsigned long length) {
    if (length == 0) return;
    if (data == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    // Every piece after the first must start at a plain offset: one past 7FFF would be taken
    // for an SFI and write into another file. Checked before anything is written.
    const unsigned long lastPieceStart =
        PlainOffset(offset) + (length - 1) / kUpdateBinaryPiece * kUpdateBinaryPiece;
    if (length > kUpdateBinaryPiece && lastPieceStart >= kPlainOffsetLimit) {
        throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    }
    unsigned long at = offset;
    unsigned long done = 0;
    while (done < length) {
        const unsigned long count = std::min<unsigned long>(length - done, kUpdateBinaryPiece);
        ByteVector apdu{kClaIso, kInsUpdateBinary, High(static_cast<unsigned>(at)),
                        Low(static_cast<unsigned>(at)), static_cast<unsigned char>(count)};
        apdu.insert(apdu.end(), data + done, data + done + count);
        ByteVector answer;
        Transmit(apdu.data(), apdu.size(), answer, kSwSuccess);
        at = PlainOffset(static_cast<unsigned short>(at)) + count;
        done += count;
    }
}

void CCommunicator::ReadDerObject(ByteVector& out, unsigned short offset) {
    try {
        ByteVector object;
        ReadBinary(offset, kDerProbeLength, object);
        if (object.empty() || object[0] != kSequenceTag) throw Pkcs11Exception(CKR_DATA_INVALID);
        size_t contentLength = 0;
        const size_t headerLength = ParseBerHeader(object.data(), object.size(), &contentLength);
        const size_t total = headerLength + contentLength;
        const unsigned long start = PlainOffset(offset);
        // The rest follows the bytes already read; an object shorter than them keeps them all.
        unsigned long at = start + object.size();
        while (at < start + total) {
            if (at >= kPlainOffsetLimit) throw Pkcs11Exception(CKR_DATA_INVALID);
            const auto asked = static_cast<unsigned short>(
                std::min<unsigned long>(start + total - at, kReadBinaryPiece));
            ByteVector piece;
            ReadBinary(static_cast<unsigned short>(at), asked, piece);
            // An object cut off by the end of the file is not the object.
            if (piece.size() != asked) throw Pkcs11Exception(CKR_DATA_INVALID);
            AppendBytes(piece, object);
            at += asked;
        }
        out = std::move(object);
    } catch (const Pkcs11Exception& e) {
        if (IsOutsideFile(e.rv)) throw Pkcs11Exception(CKR_DATA_INVALID);
        throw;
    }
}

void CCommunicator::WriteDerObject(const ByteVector& object, unsigned short offset) {
    if (object.empty() || object[0] != kSequenceTag) throw Pkcs11Exception(CKR_DATA_INVALID);
    size_t contentLength = 0;
    const size_t headerLength = ParseBerHeader(object.data(), object.size(), &contentLength);
    if (headerLength + contentLength != object.size()) throw Pkcs11Exception(CKR_DATA_INVALID);
    try {
        UpdateBinary(offset, object.data(), object.size());
    } catch (const Pkcs11Exception& e) {
        if (IsOutsideFile(e.rv)) throw Pkcs11Exception(CKR_DATA_INVALID);
        throw;
    }
}

void CCommunicator::ReadCompressedFile(const ByteVector& path, ByteVector& out) {
    if (path.size() % 2 != 0) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    SelectPath(path);
    ByteVector headerBytes;
    ReadBinary(0, kCompressedFileHeaderSize, headerBytes);
    const CompressedFileHeader header = ParseCompressedFileHeader(headerBytes);
    ByteVector stored;
    ReadBinary(kCompressedFileHeaderSize, static_cast<unsigned short>(header.storedLength), stored);
    DecodeCompressedValue(header, stored, out);
}

void CCommunicator::CreateEf(bool isPrivate, const ByteVector& path, unsigned short size) {
    // The DF under the master file and the new EF, nothing else.
    if (path.size() != 4) throw Pkcs11Exception(CKR_DEVICE_ERROR);
    SelectByName(kMasterFileName);
    SelectFile(static_cast<unsigned short>((path[0] << 8) | path[1]));
    const AccessBytes& access = isPrivate ? kPrivateEfAccess : kPublicEfAccess;
    ByteVector apdu = Command(kHdrCreateFile);
    apdu.insert(apdu.end(), {kCreateFileDataLength, kTransparentEfDescriptor, path[2], path[3],
                             High(size), Low(size)});
    apdu.insert(apdu.end(), access.begin(), access.end());
    ByteVector answer;
    Transmit(apdu.data(), apdu.size(), answer, kSwSuccess);
}

CK_RV CCommunicator::GetChallenge(unsigned long length, unsigned char* out) {
    if (out == nullptr) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    ByteVector command = Command(kHdrGetChallenge);
    command.push_back(static_cast<unsigned char>(kChallengePiece));
    unsigned long done = 0;
    while (done < length) {
        // Random bytes may become key material.
        SecureBytes answer;
        Transmit(command.data(), command.size(), answer.get(), kSwSuccess);
        const size_t count = std::min<unsigned long>(length - done, kChallengePiece);
        // A card that hands out fewer bytes than asked leaves the buffer unfilled.
        if (answer.get().size() < count) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        std::memcpy(out + done, answer.get().data(), count);
        done += count;
    }
    return CKR_OK;
}

void CCommunicator::ReadPublicKey(unsigned char keyReference, ByteVector& exponent,
                                  ByteVector& modulus) {
    SelectByName(kKeyDirectoryName);
    const auto readComponent = [&](unsigned char tag, ByteVector& component) {
        ByteVector apdu =
            Command(kClaProprietary, kInsReadPublicKey, kReadPublicKeyP1, keyReference);
        apdu.insert(apdu.end(), {kReadPublicKeyDataLength, tag});
        component = TransmitForData(apdu);
    };
    readComponent(kKeyTagPublicExponent, exponent);
    readComponent(kKeyTagModulus, modulus);
}
