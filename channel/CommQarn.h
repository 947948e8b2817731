#pragma once

#include "channel/Communicator.h"
#include "channel/Crypto.h"

// What one opening of the national-eID secure channel needs of the card type's channel
// parameters: the root key of the card's certificates, the terminal's CV certificates with the
// key references that present them, the terminal's serial number and private key, and the MAC
// length. It lives for one opening and is wiped at its end, whatever the outcome.
struct QarnChannelParams {
    RsaPublicKeyRecord pkRcaIcc;
    ByteVector pkRcaAutKeyRef;
    ByteVector cCvCaCsAut;
    ByteVector pkCaCsAutKeyRef;
    ByteVector cCvIfdAut;
    ByteVector ifdKeyRef;
    ByteVector snIfd;
    ByteVector pkIfdAutKeyRef;
    ByteVector skIccAutKeyRef;
    RsaPrivateKeyRecord skIfdAut;
    int macLen = 4;

    QarnChannelParams() = default;
    QarnChannelParams(const QarnChannelParams&) = delete;
    QarnChannelParams& operator=(const QarnChannelParams&) = delete;
    ~QarnChannelParams() { Wipe(); }

    // Zeroes the five RSA numbers and zeroes and empties the eight byte strings.
    void Wipe();
};

// The channel of the national-eID card types: plain until the first PIN operation opens the
// secure channel (device authentication with key exchange), then every command in secure
// messaging until a failure closes it again; the next PIN operation then opens a new one.
class CComm_Qarn : public CCommunicator {
  public:
    explicit CComm_Qarn(CSlot* cardSlot);
    // Wipes the session keys and the counter.
    ~CComm_Qarn() override;

    void VerifyPin(const unsigned char* pin, unsigned long length) override;
    void ChangePin(const unsigned char* oldPin, unsigned long oldLength,
                   const unsigned char* newPin, unsigned long newLength,
                   unsigned char lead) override;
    void UnblockPin(const unsigned char* unblockCode, unsigned long codeLength,
                    const unsigned char* newPin, unsigned long newLength) override;
    unsigned short GetPinTriesLeft() override;
    void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                  unsigned short expectedSw) override;
    void TransmitData(const ByteVector& header, const ByteVector& data, ByteVector& response,
                      unsigned short expectedSw) override;
    bool TakeLostSecureChannel() override;
    bool SecureChannelLost() const override { return refusing_; }

    // Device authentication and key exchange; on success the channel is open. Status words
    // the card refuses come out as CKR_DEVICE_ERROR.
    void OpenSecureChannel();
    // The channel parameters of the slot's card type; CKR_GENERAL_ERROR when the type has
    // none (no deployment) or they do not decode.
    void LoadChannelParams(QarnChannelParams& params);

    // One plain command APDU into its protected form, in place.
    void WrapApdu(ByteVector& apdu);
    // One protected answer (status word removed) into its plain data, in place; lastSw gets
    // the status word the card put inside.
    void UnwrapResponse(ByteVector& response);
    // Advances the counter and computes the retail MAC of data (a multiple of 8 bytes).
    void ComputeMac(const ByteVector& data, ByteVector& mac);

    bool channelOpen = false;
    ByteVector kEnc;
    // K1 = bytes 0-7, K2 = bytes 8-15 of the retail MAC.
    ByteVector kMac;
    // Send sequence counter, 8 bytes big-endian.
    ByteVector ssc;
    // MAC bytes in the object 8E; kept when the channel closes.
    int macLength = 4;

  private:
    void OpenSteps(QarnChannelParams& params);
    // Ends secure messaging: the keys and the counter are wiped and emptied.
    void CloseChannel();
    // A failed exchange ends the open secure channel, and with it the card's verification.
    void LoseChannel();
    // What goes out plain: nothing while a lost channel's operation is under way.
    void CheckPlainAllowed() const;
    // The card refusing a plain command because another program's secure channel was open.
    bool EndedAnotherChannel() const;

    // Set by a loss, cleared by TakeLostSecureChannel.
    bool lost_ = false;
    // Set by a loss, cleared by TakeLostSecureChannel and by an opening.
    bool refusing_ = false;
};
