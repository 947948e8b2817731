#pragma once

// The card's command set and the status words the module acts on, in one place: every channel
// builds its APDUs from these names. Class 0x00 marks the ISO/IEC 7816-4 and 7816-8
// interindustry commands, class 0x90 the card family's proprietary ones.

#include <array>
#include <cstddef>
#include <cstdint>

// CLA INS P1 P2 of a command whose four header bytes are fixed.
using ApduHeader = std::array<unsigned char, 4>;

inline constexpr unsigned char kClaIso = 0x00;
inline constexpr unsigned char kClaProprietary = 0x90;

// Instruction bytes.
inline constexpr unsigned char kInsSelect = 0xA4;
inline constexpr unsigned char kInsGetResponse = 0xC0;
inline constexpr unsigned char kInsReadBinary = 0xB0;
inline constexpr unsigned char kInsUpdateBinary = 0xD6;
inline constexpr unsigned char kInsGetChallenge = 0x84;
inline constexpr unsigned char kInsVerify = 0x20;
inline constexpr unsigned char kInsManageSecurityEnvironment = 0x22;
inline constexpr unsigned char kInsPerformSecurityOperation = 0x2A;
inline constexpr unsigned char kInsInternalAuthenticate = 0x88;
inline constexpr unsigned char kInsExternalAuthenticate = 0x82;
inline constexpr unsigned char kInsEnvelope = 0xC2;
inline constexpr unsigned char kInsChangePin = 0x24;
inline constexpr unsigned char kInsUnblockPin = 0x2C;
inline constexpr unsigned char kInsActivate = 0x44;
inline constexpr unsigned char kInsPutPublicKeyComponent = 0x50;
inline constexpr unsigned char kInsPutPrivateKeyComponent = 0x52;
inline constexpr unsigned char kInsEraseKey = 0x54;
inline constexpr unsigned char kInsReadPublicKey = 0x56;
inline constexpr unsigned char kInsLoadBlock = 0x58;
inline constexpr unsigned char kInsSign = 0x5A;
inline constexpr unsigned char kInsVerifySignature = 0x5E;
inline constexpr unsigned char kInsDecrypt = 0x74;
inline constexpr unsigned char kInsGenerateKeyPair = 0x76;
inline constexpr unsigned char kInsGetChipInfo = 0xB8;
inline constexpr unsigned char kInsCreateFile = 0xE0;

// P1 of SELECT.
inline constexpr unsigned char kSelectByFileId = 0x00;
inline constexpr unsigned char kSelectByDfName = 0x04;

// P1 of READ PUBLIC KEY.
inline constexpr unsigned char kReadPublicKeyP1 = 0x80;

// P1 of the key commands: which key of a pair the command names.
inline constexpr unsigned char kKeyP1Signing = 0x80;
inline constexpr unsigned char kKeyP1Decryption = 0x40;

// Whole headers of the commands whose four bytes never vary.
inline constexpr ApduHeader kHdrSelectByFileId = {kClaIso, kInsSelect, kSelectByFileId, 0x00};
inline constexpr ApduHeader kHdrSelectByDfName = {kClaIso, kInsSelect, kSelectByDfName, 0x00};
inline constexpr ApduHeader kHdrGetResponse = {kClaIso, kInsGetResponse, 0x00, 0x00};
inline constexpr ApduHeader kHdrGetChallenge = {kClaIso, kInsGetChallenge, 0x00, 0x00};
inline constexpr ApduHeader kHdrVerify = {kClaIso, kInsVerify, 0x00, 0x00};
inline constexpr ApduHeader kHdrMseSetSignature = {kClaIso, kInsManageSecurityEnvironment, 0x41,
                                                   0xB6};
inline constexpr ApduHeader kHdrMseSetVerification = {kClaIso, kInsManageSecurityEnvironment, 0x81,
                                                      0xB6};
inline constexpr ApduHeader kHdrMseSetAuthentication = {kClaIso, kInsManageSecurityEnvironment,
                                                        0xC1, 0xA4};
inline constexpr ApduHeader kHdrPsoComputeSignature = {kClaIso, kInsPerformSecurityOperation, 0x9E,
                                                       0x9A};
inline constexpr ApduHeader kHdrPsoVerifyCertificate = {kClaIso, kInsPerformSecurityOperation, 0x00,
                                                        0xAE};
inline constexpr ApduHeader kHdrInternalAuthenticate = {kClaIso, kInsInternalAuthenticate, 0x00,
                                                        0x00};
inline constexpr ApduHeader kHdrExternalAuthenticate = {kClaIso, kInsExternalAuthenticate, 0x00,
                                                        0x00};
inline constexpr ApduHeader kHdrEnvelope = {kClaProprietary, kInsEnvelope, 0x00, 0x00};
inline constexpr ApduHeader kHdrChangePin = {kClaProprietary, kInsChangePin, 0x00, 0x00};
inline constexpr ApduHeader kHdrUnblockPin = {kClaProprietary, kInsUnblockPin, 0x00, 0x00};
inline constexpr ApduHeader kHdrActivate = {kClaProprietary, kInsActivate, 0x00, 0x00};
inline constexpr ApduHeader kHdrLoadBlock = {kClaProprietary, kInsLoadBlock, 0x00, 0x00};
inline constexpr ApduHeader kHdrGetChipInfo = {kClaProprietary, kInsGetChipInfo, 0x00, 0x00};
inline constexpr ApduHeader kHdrCreateFile = {kClaProprietary, kInsCreateFile, 0x01, 0x00};

// Key component tags: the byte that names an RSA key component in PUT KEY COMPONENT and
// READ PUBLIC KEY.
inline constexpr unsigned char kKeyTagPrimeP = 0x02;
inline constexpr unsigned char kKeyTagPrimeQ = 0x04;
inline constexpr unsigned char kKeyTagCoefficient = 0x06;
inline constexpr unsigned char kKeyTagExponent1 = 0x08;
inline constexpr unsigned char kKeyTagExponent2 = 0x0A;
inline constexpr unsigned char kKeyTagPublicExponent = 0x12;
inline constexpr unsigned char kKeyTagModulus = 0x14;

// Status words (SW1 in the high byte).
inline constexpr uint16_t kSwSuccess = 0x9000;
// 61xx: xx more answer bytes wait for GET RESPONSE (xx = 00 stands for 256). As an expected
// status word, 6100 accepts every 61xx.
inline constexpr uint16_t kSwBytesAvailable = 0x6100;
inline constexpr uint16_t kSwFileDeactivated = 0x6283;
inline constexpr uint16_t kSwSignatureRejected = 0x6300;
// 63Cx: wrong PIN, x tries left.
inline constexpr uint16_t kSwWrongPin = 0x63C0;
inline constexpr uint16_t kSwPinBlocked = 0x6983;
inline constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
// Secure messaging: expected data objects missing, data objects incorrect.
inline constexpr uint16_t kSwSmObjectsMissing = 0x6987;
inline constexpr uint16_t kSwSmObjectsIncorrect = 0x6988;
inline constexpr uint16_t kSwWrongData = 0x6A80;
inline constexpr uint16_t kSwFileNotFound = 0x6A82;
inline constexpr uint16_t kSwNotEnoughMemory = 0x6A84;
inline constexpr uint16_t kSwReferencedDataNotFound = 0x6A88;
inline constexpr uint16_t kSwWrongOffset = 0x6B00;
// 6Cxx: wrong length, xx is the length the card has.
inline constexpr uint16_t kSwWrongLength = 0x6C00;

// "No check" as an expected status word.
inline constexpr uint16_t kSwAny = 0x0000;

inline constexpr bool IsBytesAvailable(uint16_t sw) { return (sw & 0xFF00) == kSwBytesAvailable; }
inline constexpr bool IsWrongLength(uint16_t sw) { return (sw & 0xFF00) == kSwWrongLength; }
inline constexpr bool IsWrongPin(uint16_t sw) { return (sw & 0xFFF0) == kSwWrongPin; }

// Whether a status word meets an expected one: 0 takes any, 6100 any 61xx, others only
// themselves.
inline constexpr bool IsExpectedSw(uint16_t expected, uint16_t sw) {
    return expected == kSwAny || expected == sw ||
           (expected == kSwBytesAvailable && IsBytesAvailable(sw));
}

// How much one command carries.
// Data bytes of one short command; longer data travel in two ENVELOPE commands.
inline constexpr size_t kMaxShortCommandData = 249;
// APDU bytes per ENVELOPE, and the two ENVELOPE commands' total.
inline constexpr size_t kEnvelopePiece = 250;
inline constexpr size_t kMaxEnvelopedApdu = 2 * kEnvelopePiece;
// Bytes asked for by one READ BINARY, sent by one UPDATE BINARY, and asked for by one
// GET CHALLENGE.
inline constexpr size_t kReadBinaryPiece = 250;
inline constexpr size_t kUpdateBinaryPiece = 231;
inline constexpr size_t kChallengePiece = 20;

// READ BINARY and UPDATE BINARY: P1-P2 with bit 15 set address an EF by its short file
// identifier (P1 = 80 | SFI, P2 = the offset in it); otherwise P1-P2 is a 15-bit offset in the
// current EF.
inline constexpr uint16_t kSfiOffsetFlag = 0x8000;
inline constexpr uint32_t kPlainOffsetLimit = 0x8000;

inline constexpr bool IsSfiOffset(uint16_t offset) { return (offset & kSfiOffsetFlag) != 0; }
// The plain offset an SFI-addressed command leaves the EF at.
inline constexpr uint16_t PlainOffset(uint16_t offset) {
    return IsSfiOffset(offset) ? static_cast<uint16_t>(offset & 0xFF) : offset;
}
