// Secure messaging of the national-eID channel: protected commands and answers, the retail MAC,
// and the rule that any failure during a protected exchange closes the channel.
#include <cryptopp/des.h>

#include <algorithm>
#include <exception>

#include "channel/CardCommands.h"
#include "channel/CommQarn.h"
#include "channel/CommunicatorApdu.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"

namespace {

constexpr unsigned char kTagCryptogram = 0x87;
constexpr unsigned char kTagLe = 0x97;
constexpr unsigned char kTagStatus = 0x99;
constexpr unsigned char kTagMac = 0x8E;
constexpr unsigned char kPaddingIndicator = 0x01;
constexpr unsigned char kClaSecureMessaging = 0x0C;
constexpr size_t kHeaderLength = 4;
constexpr size_t kBlock = 8;
constexpr size_t kMacKeyLength = 16;
constexpr size_t kSscLength = 8;
constexpr size_t kStatusLength = 2;
// Data that a protected short command still carries: 230 bytes pad to 232, and with the
// objects 87 and 8E the body stays below 256 bytes.
constexpr size_t kMaxProtectedShortData = 230;

using commandbytes::High;
using commandbytes::kMaxLc;
using commandbytes::Low;

[[noreturn]] void Invalid() { throw Pkcs11Exception(CKR_DATA_INVALID); }

// One TLV of a protected answer that must lie wholly inside it.
struct Object {
    unsigned tag = 0;
    size_t value = 0;  // offset of the value
    size_t length = 0;
    size_t end = 0;
};

Object ReadObject(const ByteVector& bytes, size_t offset) {
    if (offset >= bytes.size()) Invalid();
    Object o;
    const size_t header = ParseBerHeader(bytes, offset, &o.length, &o.tag);
    o.value = offset + header;
    if (o.length > bytes.size() - o.value) Invalid();
    o.end = o.value + o.length;
    return o;
}

}  // namespace

void CComm_Qarn::Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                          unsigned short expectedSw) {
    if (!channelOpen) {
        CheckPlainAllowed();
        TransmitRaw(apdu, length, response, kSwAny);
        if (EndedAnotherChannel()) TransmitRaw(apdu, length, response, kSwAny);
        if (!IsExpectedSw(expectedSw, lastSw)) throw Pkcs11Exception(CardSwError(lastSw));
        return;
    }
    try {
        if (apdu == nullptr && length != 0) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
        SecureBytes command(BytesFromBuffer(length, apdu));
        WrapApdu(command.get());
        if (command.get()[4] == 0x00) {
            TransmitEnveloped(command.get(), response, kSwAny);
        } else {
            TransmitRaw(command.get().data(), command.get().size(), response, kSwAny);
        }
        if (!IsBytesAvailable(lastSw)) throw Pkcs11Exception(CardSwError(lastSw));
        GetResponse(response);
        UnwrapResponse(response);
    } catch (...) {
        LoseChannel();
        throw;
    }
    // A complete exchange whose inner status is not the expected one leaves the channel open;
    // 6100 stands for itself here.
    if (expectedSw != kSwAny && lastSw != expectedSw) throw Pkcs11Exception(CardSwError(lastSw));
}

void CComm_Qarn::TransmitData(const ByteVector& header, const ByteVector& data,
                              ByteVector& response, unsigned short expectedSw) {
    if (data.size() <= kMaxProtectedShortData) {
        SecureBytes command(header);
        command.get().push_back(Low(data.size()));
        AppendBytes(data, command.get());
        Transmit(command.get().data(), command.get().size(), response, expectedSw);
        return;
    }
    const bool wasOpen = channelOpen;
    if (!wasOpen) CheckPlainAllowed();
    try {
        SecureBytes command(header);
        command.get().insert(command.get().end(), {0x00, High(data.size()), Low(data.size())});
        AppendBytes(data, command.get());
        if (wasOpen) WrapApdu(command.get());
        // Refuses a command longer than the two ENVELOPE commands carry before sending.
        TransmitEnveloped(command.get(), response, kSwAny);
        if (!wasOpen && EndedAnotherChannel()) TransmitEnveloped(command.get(), response, kSwAny);
        if (IsBytesAvailable(lastSw)) {
            GetResponse(response);
        } else if (lastSw != kSwSuccess) {
            throw Pkcs11Exception(CardSwError(lastSw));
        }
        if (wasOpen) UnwrapResponse(response);
    } catch (...) {
        if (wasOpen) LoseChannel();
        throw;
    }
    if (expectedSw != kSwAny && lastSw != expectedSw) throw Pkcs11Exception(CardSwError(lastSw));
}

void CComm_Qarn::WrapApdu(ByteVector& apdu) {
    if (apdu.size() < kHeaderLength + 1) Invalid();
    const unsigned char p3 = apdu[kHeaderLength];
    const size_t bodyLength = apdu.size() - kHeaderLength - 1;
    const auto body = apdu.begin() + kHeaderLength + 1;

    SecureBytes dataObject;
    if (bodyLength == 0) {
        // A fifth byte without a body is Le and travels in object 97; a value of 00 adds no
        // object, so the command is protected by its MAC alone.
        if (p3 != 0) dataObject.get() = {kTagLe, 0x01, p3};
    } else {
        size_t skip = 0;
        // Two length forms are accepted: 05 before five bytes, or 00 01 00 before 256 bytes, where
        // two length bytes are skipped. Anything else, such as data followed by Le, is refused.
        if (p3 == bodyLength) {
            skip = 0;
        } else if (p3 == 0 && bodyLength > 2 &&
                   static_cast<size_t>((body[0] << 8) | body[1]) == bodyLength - 2) {
            skip = 2;
        } else {
            Invalid();
        }
        ByteVector& data = dataObject.get();
        data.assign(body + static_cast<long>(skip), apdu.end());
        PadIso7816(data);
        TripleDesCbcEncrypt(data, kEnc);
        // The indicator goes in front after encryption because it travels in clear: five data
        // bytes pad to eight, and object 87 then has length nine.
        data.insert(data.begin(), kPaddingIndicator);
        WrapTlv(kTagCryptogram, data);
    }

    // The class byte is changed first because the MAC covers it. The header is padded to a block
    // of its own: 0C A4 00 00 becomes 0C A4 00 00 80 00 00 00.
    apdu[0] = static_cast<unsigned char>(apdu[0] | kClaSecureMessaging);
    ByteVector macInput(apdu.begin(), apdu.begin() + kHeaderLength);
    PadIso7816(macInput);
    // Without a data object the header block is already complete; padding again would add a block.
    if (!dataObject.get().empty()) {
        AppendBytes(dataObject.get(), macInput);
        PadIso7816(macInput);
    }
    ByteVector mac;
    ComputeMac(macInput, mac);
    WrapTlv(kTagMac, mac);

    ByteVector protectedBody = ConcatBytes(dataObject.get(), mac);
    // The plain data go: only the cryptogram leaves this function.
    WipeBytes(apdu);
    apdu.assign(macInput.begin(), macInput.begin() + kHeaderLength);
    // 230 data bytes give a cryptogram of 232, an object 87 of 236 and, with a four-byte MAC, a
    // body of 242, which still fits a one-byte Lc.
    if (protectedBody.size() <= kMaxLc) {
        apdu.push_back(Low(protectedBody.size()));
    } else {
        apdu.insert(apdu.end(), {0x00, High(protectedBody.size()), Low(protectedBody.size())});
    }
    AppendBytes(protectedBody, apdu);
}

void CComm_Qarn::UnwrapResponse(ByteVector& response) {
    Object object = ReadObject(response, 0);
    bool hasCryptogram = false;
    size_t cryptogramStart = 0;
    size_t cryptogramEnd = 0;
    if (object.tag == kTagCryptogram) {
        // The indicator plus whole blocks leaves remainder 1: a length of 17 is one indicator byte
        // and 16 cipher bytes.
        if (object.length % kBlock != 1 || response[object.value] != kPaddingIndicator) Invalid();
        hasCryptogram = true;
        cryptogramStart = object.value + 1;
        cryptogramEnd = object.end;
        object = ReadObject(response, object.end);
    }
    if (object.tag != kTagStatus || object.length != kStatusLength) Invalid();
    const auto sw =
        static_cast<unsigned short>((response[object.value] << 8) | response[object.value + 1]);

    // The MAC covers the objects before 8E: a lone status object, 99 02 90 00, is four bytes and
    // pads to one block.
    ByteVector macInput(response.begin(), response.begin() + static_cast<long>(object.end));
    PadIso7816(macInput);
    const Object macObject = ReadObject(response, object.end);
    if (macObject.tag != kTagMac || macObject.length != static_cast<size_t>(macLength)) Invalid();
    // The MAC is checked before anything is decrypted.
    ByteVector mac;
    // Checking advances the counter again, so each completed exchange moves it by two.
    ComputeMac(macInput, mac);
    if (!std::equal(mac.begin(), mac.end(), response.begin() + static_cast<long>(macObject.value)))
        Invalid();

    if (hasCryptogram) {
        SecureBytes plain(ByteVector(response.begin() + static_cast<long>(cryptogramStart),
                                     response.begin() + static_cast<long>(cryptogramEnd)));
        TripleDesCbcDecrypt(plain.get(), kEnc);
        UnpadIso7816(plain.get());
        WipeBytes(response);
        response = plain.get();
    } else {
        WipeBytes(response);
    }
    // Callers see the card's inner status rather than the outer one, and only once the MAC has
    // matched.
    lastSw = sw;
}

void CComm_Qarn::ComputeMac(const ByteVector& data, ByteVector& mac) {
    if (data.size() % kBlock != 0 || ssc.size() != kSscLength || kMac.size() != kMacKeyLength)
        Invalid();
    // The increment carries from the last byte: 00 FF becomes 01 00, and all FF wraps to zero. It
    // happens once a call, before the value is used, so a command and its answer get different
    // values.
    for (size_t i = kSscLength; i-- > 0;) {
        if (++ssc[i] != 0) break;
    }
    SecureBytes y(ssc);
    try {
        CryptoPP::DES::Encryption k1(kMac.data(), CryptoPP::DES::DEFAULT_KEYLENGTH);
        CryptoPP::DES::Decryption k2(kMac.data() + kBlock, CryptoPP::DES::DEFAULT_KEYLENGTH);
        unsigned char* block = y.get().data();
        for (size_t at = 0; at < data.size(); at += kBlock) {
            // The counter acts as the first block. Each round encrypts and then XORs in the next
            // data block, which leaves the last one for the final three steps.
            k1.ProcessBlock(block);
            for (size_t i = 0; i < kBlock; ++i) block[i] ^= data[at + i];
        }
        k1.ProcessBlock(block);
        k2.ProcessBlock(block);
        k1.ProcessBlock(block);
    } catch (const std::exception&) {
        Invalid();
    }
    const size_t length = static_cast<size_t>(std::max(macLength, 0));
    // Only the leftmost bytes are kept, four by default; a length above eight is filled with
    // zeros.
    mac.assign(length, 0x00);
    std::copy_n(y.get().begin(), std::min(length, kBlock), mac.begin());
}
