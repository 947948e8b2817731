#pragma once

#include <cryptopp/sha.h>
#include <p11-kit/pkcs11.h>

#include "channel/ByteVector.h"

class CPKCS11Object;

// RSA key sizes, in bits, of every mechanism the card offers.
inline constexpr CK_ULONG kMechanismMinKeyBits = 1024;
inline constexpr CK_ULONG kMechanismMaxKeyBits = 2048;

// One mechanism of the card bound to one sign, verify or decrypt operation of a token: it checks
// and remembers the key, and prepares the data that the channel sends to the card's RSA commands.
// The RSA operation itself happens on the card. Owners delete it through this class.
class CMech {
  public:
    CMech(const CMech&) = delete;
    CMech& operator=(const CMech&) = delete;

    // The defaults change nothing.
    virtual void Pad(ByteVector& data, CK_ULONG keyBytes);
    virtual void DigestData(ByteVector& data);
    virtual void DigestUpdate(const ByteVector& part);
    virtual void DigestFinal(ByteVector& out);

    // The defaults return CKR_MECHANISM_INVALID and leave key null. A refused check of a
    // mechanism that supports the operation throws instead, leaving key as it was.
    virtual CK_RV SignInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen);
    virtual CK_RV SignUpdate(const unsigned char* pPart, CK_ULONG ulPartLen);
    virtual CK_RV VerifyInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen);
    virtual CK_RV VerifyUpdate(const unsigned char* pPart, CK_ULONG ulPartLen);
    virtual CK_RV DecryptInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen);

    // Destroying the running hash zeroes its state and its input buffer: the library keeps both
    // in blocks that wipe themselves.
    virtual ~CMech();

    const CK_MECHANISM_TYPE mechanismType;
    const CK_MECHANISM_INFO info;
    // The key of the operation, not owned; null until an Init check succeeds.
    CPKCS11Object* key = nullptr;
    // The parts of a multi-part digest; fresh after every DigestFinal.
    CryptoPP::SHA1 sha1;

  protected:
    CMech(CK_MECHANISM_TYPE type, CK_FLAGS flags);

    // The Init check of the RSA mechanisms: class, key type, usage, no parameter, in that order.
    CK_RV CheckRsaKey(CPKCS11Object* keyObject, CK_OBJECT_CLASS keyClass, CK_ATTRIBUTE_TYPE usage,
                      const void* pParameter, CK_ULONG ulParameterLen);
};

// Raw PKCS#1 v1.5: the caller supplies the DigestInfo.
class CMech_RSA_PKCS final : public CMech {
  public:
    CMech_RSA_PKCS();

    void Pad(ByteVector& data, CK_ULONG keyBytes) override;
    CK_RV SignInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV VerifyInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV DecryptInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen) override;
};

// Serves only C_GetMechanismInfo: key-pair generation checks its mechanism itself.
class CMech_RSA_PKCS_KEY_PAIR_GEN final : public CMech {
  public:
    CMech_RSA_PKCS_KEY_PAIR_GEN();
};

// SHA-1, DigestInfo and PKCS#1 v1.5 type 1, in one part or many; no decryption.
class CMech_SHA1_RSA_PKCS final : public CMech {
  public:
    CMech_SHA1_RSA_PKCS();

    void Pad(ByteVector& data, CK_ULONG keyBytes) override;
    void DigestData(ByteVector& data) override;
    void DigestUpdate(const ByteVector& part) override;
    void DigestFinal(ByteVector& out) override;
    CK_RV SignInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV SignUpdate(const unsigned char* pPart, CK_ULONG ulPartLen) override;
    CK_RV VerifyInit(CPKCS11Object* keyObject, void* pParameter, CK_ULONG ulParameterLen) override;
    CK_RV VerifyUpdate(const unsigned char* pPart, CK_ULONG ulPartLen) override;
};
