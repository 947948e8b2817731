#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string_view>

#include "channel/ByteVector.h"
#include "channel/CompressedFile.h"

class CSlot;
class CMech;

// Usage flags of the key operations: which part of a key pair, and which kind of key.
inline constexpr unsigned long kUsagePublicPart = 0x01;
inline constexpr unsigned long kUsagePrivatePart = 0x02;
inline constexpr unsigned long kUsageSigningKey = 0x04;
inline constexpr unsigned long kUsageDecryptionKey = 0x08;

// The card channel: everything the module sends to the card of one slot goes through it. The
// base class does the card-independent work (status words, GET RESPONSE, ENVELOPE, selecting,
// reading and writing files); the channel classes supply the send operation and the card
// family's commands. Every operation throws Pkcs11Exception.
class CCommunicator {
  public:
    // Connects the slot's card, resetting it when the slot is already connected.
    explicit CCommunicator(CSlot* cardSlot);
    // Disconnects the card, leaving it as it is.
    virtual ~CCommunicator();
    CCommunicator(const CCommunicator&) = delete;
    CCommunicator& operator=(const CCommunicator&) = delete;

    // The key file of a key reference and its size; the base ignores the usage flags.
    virtual unsigned short GetKeyFilePath(unsigned long usage, unsigned char keyReference,
                                          ByteVector& path);
    virtual void VerifyPin(const unsigned char* pin, unsigned long length);
    virtual void ChangePin(const unsigned char* oldPin, unsigned long oldLength,
                           const unsigned char* newPin, unsigned long newLength,
                           unsigned char lead);
    virtual void UnblockPin(const unsigned char* unblockCode, unsigned long codeLength,
                            const unsigned char* newPin, unsigned long newLength);
    virtual unsigned short GetPinTriesLeft();
    virtual void Sign(CMech* mechanism, ByteVector& data, ByteVector& signature);
    virtual void SignUpdate(CMech* mechanism, const ByteVector& part);
    virtual void SignFinal(CMech* mechanism, ByteVector& signature);
    virtual CK_RV PutKeyComponent(unsigned long usage, unsigned char tag, const ByteVector& value,
                                  unsigned char keyReference);
    virtual CK_RV GenerateKeyPair(unsigned long usage, unsigned long modulusBits,
                                  const ByteVector& publicExponent, unsigned char keyReference);
    virtual CK_RV EraseKey(unsigned long usage, unsigned char keyReference);
    // The key references this channel may allocate, both ends included.
    virtual unsigned char GetFirstKeyReference();
    virtual unsigned char GetLastKeyReference();
    // One command APDU; response receives the answer data, lastSw the status word.
    virtual void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                          unsigned short expectedSw) = 0;
    // A 4-byte header and its data: one short command, or two ENVELOPE commands when the data
    // do not fit.
    virtual void TransmitData(const ByteVector& header, const ByteVector& data,
                              ByteVector& response, unsigned short expectedSw);
    // A channel that holds a secure channel with the card loses it on a failed exchange, and
    // the card's PIN verification goes with it. Whether that happened since the last call; the
    // channel then sends again what the operation asks. The plain channels never lose one.
    virtual bool TakeLostSecureChannel() { return false; }
    // True from such a loss to the next TakeLostSecureChannel or PIN operation: everything the
    // channel would have protected is refused instead of going out plain, so the operation
    // under way fails.
    virtual bool SecureChannelLost() const { return false; }

    // One exchange, exactly as given.
    void TransmitRaw(const unsigned char* apdu, unsigned long length, ByteVector& response,
                     unsigned short expectedSw);
    // An APDU of up to 500 bytes in two ENVELOPE commands.
    void TransmitEnveloped(const ByteVector& apdu, ByteVector& response, unsigned short expectedSw);
    void TransmitVector(const ByteVector& apdu, ByteVector& response, unsigned short expectedSw);
    // Collects the answer data waiting while the status is 61xx; the chain must end in 9000.
    void GetResponse(ByteVector& response);

    void SelectFile(unsigned short fileId);
    void SelectByName(std::string_view dfName);
    // The master file, then each 2-byte identifier of the path.
    void SelectPath(const ByteVector& path);
    // The file's size from the answer to SELECT (FileSizeFromFci); CKR_DEVICE_ERROR when it is
    // too short to hold one.
    unsigned short SelectFileAndSize(unsigned short fileId);
    unsigned short SelectPathAndSize(const ByteVector& path);

    // An offset with bit 15 set addresses an EF by short file identifier (80 | SFI, offset);
    // the operation then goes on at plain offsets in that EF.
    void ReadBinary(unsigned short offset, unsigned short length, ByteVector& out);
    void UpdateBinary(unsigned short offset, const unsigned char* data, unsigned long length);
    // The DER SEQUENCE that starts at the offset of the current EF. CKR_DATA_INVALID marks
    // that there is none: no SEQUENCE there, or the offset lies outside the file.
    void ReadDerObject(ByteVector& out, unsigned short offset);
    void WriteDerObject(const ByteVector& object, unsigned short offset);
    // The value held by a compressed value file.
    void ReadCompressedFile(const ByteVector& path, ByteVector& out);
    // A transparent EF in a DF under the master file; path is the DF and the new EF.
    void CreateEf(bool isPrivate, const ByteVector& path, unsigned short size);
    CK_RV GetChallenge(unsigned long length, unsigned char* out);
    void ReadPublicKey(unsigned char keyReference, ByteVector& exponent, ByteVector& modulus);

    // Verification on the card with the public key of the mechanism's key, for every channel:
    // returns when the card accepts the signature.
    void Verify(ByteVector& data, CMech* mechanism, const ByteVector& signature);
    void VerifyUpdate(const ByteVector& part, CMech* mechanism);
    void VerifyFinal(CMech* mechanism, const ByteVector& signature);
    // out receives the message: the card answers either the whole decrypted block, which is
    // unpadded here, or the message itself.
    void Decrypt(const ByteVector& cryptogram, unsigned char keyReference, ByteVector& out);

    // The status word of the last answer, SW1 in the high byte.
    unsigned short lastSw = 0;
    // The slot whose card connection the channel uses; not owned.
    CSlot* slot;
    // The answer data of the last SELECT; empty after a failed one.
    ByteVector lastFci;

  private:
    // SELECT of a complete command; the answer data end in lastFci.
    void Select(const ByteVector& apdu);
    // Sends a command that answers with data: 9000 with the data, or 61xx and the data fetched
    // with GET RESPONSE; any other status word is a device error.
    ByteVector TransmitForData(const ByteVector& apdu);
};
