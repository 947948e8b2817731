/*
 * Backs the PKCS#11 mechanisms of the token with key checks and data preparation for RSA. An Init
 * call binds a key through CheckRsaKey. Message data then becomes a DigestInfo, in one go through
 * DigestData or in parts through the Update calls and DigestFinal, and Pad expands the result to
 * the key's length. The running hash lives in the object, so two multi-part operations cannot
 * share one.
 */
#include "token/Mech.h"

#include "channel/Crypto.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "token/PKCS11Object.h"

namespace {

constexpr CK_FLAGS kRsaFlags = CKF_DECRYPT | CKF_SIGN | CKF_VERIFY;

// prefix || digest, in place of whatever out held.
void SetDigestInfo(ByteVector& out, const ByteVector& digest) {
    // Clears the old content, which may be the message itself, before the assignment lets go of
    // it; digest must therefore not be the same vector as out.
    WipeBytes(out);
    out = ConcatBytes(Sha1DigestInfoPrefix(), digest);
}

}  // namespace

CMech::CMech(CK_MECHANISM_TYPE type, CK_FLAGS flags)
    : mechanismType(type), info{kMechanismMinKeyBits, kMechanismMaxKeyBits, flags} {}

CMech::~CMech() = default;

// Doing nothing lets CMech_RSA_PKCS pass the caller's DigestInfo through DigestData unchanged.
void CMech::Pad(ByteVector&, CK_ULONG) {}
void CMech::DigestData(ByteVector&) {}
void CMech::DigestUpdate(const ByteVector&) {}
void CMech::DigestFinal(ByteVector&) {}

CK_RV CMech::SignInit(CPKCS11Object*, void*, CK_ULONG) { return CKR_MECHANISM_INVALID; }
// CMech_RSA_PKCS inherits this refusal, so it signs in one part only.
CK_RV CMech::SignUpdate(const unsigned char*, CK_ULONG) { return CKR_MECHANISM_INVALID; }
CK_RV CMech::VerifyInit(CPKCS11Object*, void*, CK_ULONG) { return CKR_MECHANISM_INVALID; }
CK_RV CMech::VerifyUpdate(const unsigned char*, CK_ULONG) { return CKR_MECHANISM_INVALID; }
CK_RV CMech::DecryptInit(CPKCS11Object*, void*, CK_ULONG) { return CKR_MECHANISM_INVALID; }

CK_RV CMech::CheckRsaKey(CPKCS11Object* keyObject, CK_OBJECT_CLASS keyClass,
                         CK_ATTRIBUTE_TYPE usage, const void* pParameter, CK_ULONG ulParameterLen) {
    // The class is tested before the key type, so a public key given to SignInit yields
    // CKR_KEY_HANDLE_INVALID whatever its type.
    if (keyObject == nullptr || keyObject->GetULongAttribute(CKA_CLASS) != keyClass)
        throw Pkcs11Exception(CKR_KEY_HANDLE_INVALID);
    if (keyObject->GetULongAttribute(CKA_KEY_TYPE) != CKK_RSA)
        throw Pkcs11Exception(CKR_KEY_TYPE_INCONSISTENT);
    if (!keyObject->GetBoolAttribute(usage)) throw Pkcs11Exception(CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Either a pointer or a length alone is enough to refuse.
    if (pParameter != nullptr || ulParameterLen != 0)
        throw Pkcs11Exception(CKR_MECHANISM_PARAM_INVALID);
    key = keyObject;
    return CKR_OK;
}

CMech_RSA_PKCS::CMech_RSA_PKCS() : CMech(CKM_RSA_PKCS, kRsaFlags) {}

// keyBytes counts bytes, unlike the bit sizes in info: 128 for a 1024-bit key.
void CMech_RSA_PKCS::Pad(ByteVector& data, CK_ULONG keyBytes) { PadPkcs1Type1(keyBytes, data); }

CK_RV CMech_RSA_PKCS::SignInit(CPKCS11Object* keyObject, void* pParameter,
                               CK_ULONG ulParameterLen) {
    return CheckRsaKey(keyObject, CKO_PRIVATE_KEY, CKA_SIGN, pParameter, ulParameterLen);
}

CK_RV CMech_RSA_PKCS::VerifyInit(CPKCS11Object* keyObject, void* pParameter,
                                 CK_ULONG ulParameterLen) {
    return CheckRsaKey(keyObject, CKO_PUBLIC_KEY, CKA_VERIFY, pParameter, ulParameterLen);
}

CK_RV CMech_RSA_PKCS::DecryptInit(CPKCS11Object* keyObject, void* pParameter,
                                  CK_ULONG ulParameterLen) {
    return CheckRsaKey(keyObject, CKO_PRIVATE_KEY, CKA_DECRYPT, pParameter, ulParameterLen);
}

// Overrides nothing, so each Init and Update call on it returns CKR_MECHANISM_INVALID.
CMech_RSA_PKCS_KEY_PAIR_GEN::CMech_RSA_PKCS_KEY_PAIR_GEN()
    : CMech(CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR) {}

// The same flags as CKM_RSA_PKCS, CKF_DECRYPT included, although DecryptInit refuses this
// mechanism: C_GetMechanismInfo reports the card's mechanisms as clients have always seen them.
CMech_SHA1_RSA_PKCS::CMech_SHA1_RSA_PKCS() : CMech(CKM_SHA1_RSA_PKCS, kRsaFlags) {}

void CMech_SHA1_RSA_PKCS::Pad(ByteVector& data, CK_ULONG keyBytes) {
    PadPkcs1Type1(keyBytes, data);
}

void CMech_SHA1_RSA_PKCS::DigestData(ByteVector& data) {
    // Hashed into its own vector because SetDigestInfo wipes data; sha1 is not touched, so a
    // multi-part hash in progress survives.
    const ByteVector digest = Sha1Digest(data);
    SetDigestInfo(data, digest);
}

void CMech_SHA1_RSA_PKCS::DigestUpdate(const ByteVector& part) {
    // An empty part leaves the digest unchanged, and its data() may be null.
    if (!part.empty()) sha1.Update(part.data(), part.size());
}

void CMech_SHA1_RSA_PKCS::DigestFinal(ByteVector& out) {
    // Sized beforehand, since Final writes all 20 bytes through the bare pointer.
    ByteVector digest(CryptoPP::SHA1::DIGESTSIZE);
    // Final also starts the hash afresh.
    sha1.Final(digest.data());
    SetDigestInfo(out, digest);
}

CK_RV CMech_SHA1_RSA_PKCS::SignInit(CPKCS11Object* keyObject, void* pParameter,
                                    CK_ULONG ulParameterLen) {
    return CheckRsaKey(keyObject, CKO_PRIVATE_KEY, CKA_SIGN, pParameter, ulParameterLen);
}

CK_RV CMech_SHA1_RSA_PKCS::SignUpdate(const unsigned char* pPart, CK_ULONG ulPartLen) {
    DigestUpdate(BytesFromBuffer(ulPartLen, pPart));
    return CKR_OK;
}

CK_RV CMech_SHA1_RSA_PKCS::VerifyInit(CPKCS11Object* keyObject, void* pParameter,
                                      CK_ULONG ulParameterLen) {
    return CheckRsaKey(keyObject, CKO_PUBLIC_KEY, CKA_VERIFY, pParameter, ulParameterLen);
}

CK_RV CMech_SHA1_RSA_PKCS::VerifyUpdate(const unsigned char* pPart, CK_ULONG ulPartLen) {
    // Verification hashes exactly as signing does; the qualified name bypasses virtual dispatch.
    return CMech_SHA1_RSA_PKCS::SignUpdate(pPart, ulPartLen);
}
