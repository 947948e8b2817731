#pragma once

// Every file of the card that the module names. The master file is always selected by its DF
// name, and every path is relative to it: a path is the 2-byte identifiers selected one after
// another below the master file.

#include <array>
#include <cstdint>

#include "channel/CardCommands.h"

inline constexpr const char* kMasterFileName = "Master.File";
// The key directory; its identifier kKeyDirectoryId appears only inside key file paths.
inline constexpr const char* kKeyDirectoryName = "ICC.Crypto";

// Under the master file.
// Selected before CHANGE PIN and UNBLOCK PIN.
inline constexpr uint16_t kPinEfId = 0x0000;
inline constexpr uint16_t kPkcs15AppDfId = 0x5015;
// Four upper-case hex digits at offset 0: the identifier of the last value file created.
inline constexpr uint16_t kValueFileCounterEfId = 0x60A1;
inline constexpr uint16_t kPrivateValueDfId = 0x6081;
inline constexpr uint16_t kPublicValueDfId = 0x6061;
inline constexpr uint16_t kCardCaCertificateEfId = 0x6020;
inline constexpr uint16_t kCardCertificateEfId = 0x601F;
inline constexpr uint16_t kKeyDirectoryId = 0x3F11;

// The PKCS#15 files in DF 5015, read and written by short file identifier.
inline constexpr uint16_t kPrivateKeyDirectoryEfId = 0x6001;
inline constexpr uint16_t kPublicKeyDirectoryEfId = 0x6002;
inline constexpr uint16_t kCertificateDirectoryEfId = 0x6004;
inline constexpr uint16_t kDataObjectDirectoryEfId = 0x6005;
inline constexpr uint16_t kTokenInfoEfId = 0x5032;
inline constexpr uint16_t kUnusedSpaceEfId = 0x5033;

// A file's short file identifier: the low five bits of its identifier.
inline constexpr unsigned char SfiOf(uint16_t fileId) {
    return static_cast<unsigned char>(fileId & 0x1F);
}
// The 16-bit offset that addresses `offset` in the EF of short file identifier `sfi`.
inline constexpr uint16_t SfiOffset(unsigned char sfi, unsigned char offset) {
    return static_cast<uint16_t>(kSfiOffsetFlag | ((sfi & 0x1F) << 8) | offset);
}

// The national-eID card's public object files in DF 6061.
inline constexpr uint16_t kFirstEidPublicObjectEfId = 0x7004;
inline constexpr uint16_t kLastEidPublicObjectEfId = 0x7008;

// Key files under the key directory. Plain and national-eID cards keep one EF 01kk per key
// reference kk; the VELTA card family keeps four files chosen by the key's use.
inline constexpr unsigned char kKeyFileIdHigh = 0x01;
inline constexpr uint16_t KeyFileId(unsigned char keyReference) {
    return static_cast<uint16_t>((kKeyFileIdHigh << 8) | keyReference);
}
inline constexpr uint16_t kVeltaSigningPrivateKeyEfId = 0x3F73;
inline constexpr uint16_t kVeltaOtherPrivateKeyEfId = 0x3F77;
inline constexpr uint16_t kVeltaSigningPublicKeyEfId = 0x3F74;
inline constexpr uint16_t kVeltaOtherPublicKeyEfId = 0x3F78;

// The key references a channel may allocate, both ends included.
inline constexpr unsigned char kFirstKeyReference = 1;
inline constexpr unsigned char kLastKeyReference = 32;
inline constexpr unsigned char kVeltaFirstKeyReference = 32;
inline constexpr unsigned char kVeltaLastKeyReference = 48;

// CREATE FILE data: the file descriptor byte of a transparent EF, and the five access bytes
// that end it.
inline constexpr unsigned char kTransparentEfDescriptor = 0x01;
using AccessBytes = std::array<unsigned char, 5>;
// Value files of private objects (DF 6081).
inline constexpr AccessBytes kPrivateEfAccess = {0x11, 0x11, 0x11, 0x11, 0xFF};
// Value files of public objects (DF 6061).
inline constexpr AccessBytes kPublicEfAccess = {0x00, 0x00, 0x11, 0x11, 0xFF};
