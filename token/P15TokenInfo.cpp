/*
 * Decodes the card's token-information record and answers a token-info query from it. A record is
 * tried in the UTF8String layout first and in the T61String one second; the second is converted,
 * so that the rest of the code deals with one structure only. DecodeRecord fills tokenInfo and
 * FillTokenInfo reads it, so a record must have been accepted before the query can succeed.
 */
#include "token/P15TokenInfo.h"

#include <TokenInfo.h>
#include <TokenInfoT61.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "channel/CardFiles.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "pkcs11/TextField.h"

namespace {

// The PIN lengths every card of the families accepts.
constexpr CK_ULONG kMaxPinLength = 16;
constexpr CK_ULONG kMinPinLength = 4;

// PKCS#15 token flags in the first content byte of the BIT STRING (bit 0 is the byte's top bit).
constexpr unsigned char kTokenFlagReadOnly = 0x80;
constexpr unsigned char kTokenFlagLoginRequired = 0x40;
constexpr unsigned char kTokenFlagPrnGeneration = 0x20;

// The view borrows the string's buffer, so it must not outlive the structure that owns it. An
// absent or empty string gives an empty view.
std::string_view TextOf(const OCTET_STRING_t& text) {
    if (text.buf == nullptr || text.size <= 0) return {};
    return {reinterpret_cast<const char*>(text.buf), static_cast<size_t>(text.size)};
}

// A malloc'ed copy of a primitive value's bytes, for a structure that the runtime frees.
template <typename Primitive>
bool CopyPrimitive(const Primitive& from, Primitive& to) {
    // The target is emptied first, so that a failed allocation leaves no stale pointer or size in
    // it. An empty source counts as copied.
    to.buf = nullptr;
    to.size = 0;
    if (from.buf == nullptr || from.size <= 0) return true;
    to.buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(from.size)));
    if (to.buf == nullptr) return false;
    std::memcpy(to.buf, from.buf, static_cast<size_t>(from.size));
    to.size = from.size;
    return true;
}

bool CopyString(const OCTET_STRING_t& from, OCTET_STRING_t& to) {
    const std::string_view text = TextOf(from);
    // The size is given explicitly, so a zero byte inside the string does not cut the copy short.
    return OCTET_STRING_fromBuf(&to, text.data(), static_cast<int>(text.size())) == 0;
}

// The UTF8String layout built from the T61String one, member by member; the string bytes are
// taken over unchanged.
Asn1Struct<TokenInfo> FromT61(const TokenInfoT61& t61) {
    Asn1Struct<TokenInfo> info = MakeAsn1Struct<TokenInfo>(asn_DEF_TokenInfo);
    const bool copied = CopyPrimitive(t61.version, info->version) &&
                        CopyString(t61.serialNumber, info->serialNumber) &&
                        CopyString(t61.manufacturerID, info->manufacturerID) &&
                        CopyString(t61.label, info->label) &&
                        CopyPrimitive(t61.tokenflags, info->tokenflags);
    if (!copied) throw Pkcs11Exception(CKR_HOST_MEMORY);
    // CopyPrimitive knows only the buffer and size that both types share, so the count of unused
    // bits in the last byte is carried over here.
    info->tokenflags.bits_unused = t61.tokenflags.bits_unused;
    return info;
}

}  // namespace

CP15TokenInfo::CP15TokenInfo() : CP15File(kTokenInfoEfId) {}

CP15TokenInfo::~CP15TokenInfo() {
    tokenInfo.reset();
    loaded = false;
}

bool CP15TokenInfo::DecodeRecord(const ByteVector& record) {
    // A record that fails to decode therefore leaves no content, and FillTokenInfo then returns
    // false rather than answering from the record before it.
    if (tokenInfo) {
        tokenInfo.reset();
        loaded = false;
    }
    Asn1Decoded<TokenInfo> utf8 = DecodeBer<TokenInfo>(asn_DEF_TokenInfo, record);
    if (utf8.complete()) {
        tokenInfo = std::move(utf8.value);
        return true;
    }
    utf8.value.reset();
    Asn1Decoded<TokenInfoT61> t61 = DecodeBer<TokenInfoT61>(asn_DEF_TokenInfoT61, record);
    if (!t61.complete()) return false;
    // Running out of memory here leaves by exception, so it is not mistaken for an undecodable
    // record.
    tokenInfo = FromT61(*t61.value);
    return true;
}

bool CP15TokenInfo::FillTokenInfo(CK_TOKEN_INFO* info) const {
    if (info == nullptr) return false;
    // PKCS#11 text fields are padded with blanks and have no terminating zero. The model stays
    // blank, as nothing is taken from the record for it.
    std::memset(info->label, ' ', sizeof info->label);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
    std::memset(info->model, ' ', sizeof info->model);
    std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
    info->flags = 0;
    info->ulMaxSessionCount = 0;
    info->ulSessionCount = 0;
    info->ulMaxRwSessionCount = 0;
    info->ulRwSessionCount = 0;
    info->ulMaxPinLen = kMaxPinLength;
    info->ulMinPinLen = kMinPinLength;
    info->ulTotalPublicMemory = 0;
    info->ulFreePublicMemory = 0;
    info->ulTotalPrivateMemory = 0;
    info->ulFreePrivateMemory = 0;
    info->hardwareVersion = {0, 0};
    info->firmwareVersion = {0, 0};

    if (!tokenInfo) return false;

    // Two hex digits per byte: a serial number longer than the field keeps its leading bytes.
    const std::string_view serial = TextOf(tokenInfo->serialNumber);
    BytesToHex(reinterpret_cast<char*>(info->serialNumber), sizeof info->serialNumber,
               reinterpret_cast<const unsigned char*>(serial.data()), serial.size());
    FillBlankPadded(info->manufacturerID, sizeof info->manufacturerID,
                    TextOf(tokenInfo->manufacturerID));
    FillBlankPadded(info->label, sizeof info->label, TextOf(tokenInfo->label));

    info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    const BIT_STRING_t& tokenFlags = tokenInfo->tokenflags;
    // Without a flags byte only the two initialized flags stay set. A first byte of 0x60 adds
    // CKF_LOGIN_REQUIRED and CKF_RNG but not CKF_WRITE_PROTECTED.
    if (tokenFlags.buf != nullptr && tokenFlags.size > 0) {
        const unsigned char first = tokenFlags.buf[0];
        if ((first & kTokenFlagReadOnly) != 0) info->flags |= CKF_WRITE_PROTECTED;
        if ((first & kTokenFlagLoginRequired) != 0) info->flags |= CKF_LOGIN_REQUIRED;
        if ((first & kTokenFlagPrnGeneration) != 0) info->flags |= CKF_RNG;
    }
    return true;
}
