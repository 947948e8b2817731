// Key-pair generation of the token context.
//
// The card makes the key; the module records it as a private and a public token object. The
// card holds the user's data, so the order matters: every check comes before the first command,
// the key is generated before any directory file names it, and the private-key file is written
// before the public-key file. A card that leaves at any exchange therefore keeps every key it
// had, and an entry never names a reference whose key was not generated (at worst a generated
// key is left without entries, which the orphan-key wizard finds).
#include <algorithm>
#include <cstring>
#include <memory>

#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardChannelChoice.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/TokenContext.h"
#include "token/PKCS11Object.h"

namespace {

constexpr CK_ULONG kSmallModulusBits = 1024;
constexpr CK_ULONG kLargeModulusBits = 2048;

// The template's CKA_TOKEN; a template without one leaves the object's default, a token object.
bool TemplateAsksForToken(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    return !TemplateHas(pTemplate, ulCount, CKA_TOKEN) ||
           GetTemplateBool(pTemplate, ulCount, CKA_TOKEN) != CK_FALSE;
}

// Every CKA_CLASS a half's template gives must name that half's class: a private-key template
// saying CKO_PUBLIC_KEY would make an object its directory file cannot find again.
void RequireClass(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_CLASS keyClass) {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE& attribute = pTemplate[i];
        if (attribute.type != CKA_CLASS) continue;
        CK_OBJECT_CLASS given = 0;
        if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof given) {
            throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        std::memcpy(&given, attribute.pValue, sizeof given);
        if (given != keyClass) throw Pkcs11Exception(CKR_TEMPLATE_INCONSISTENT);
    }
}

// A new key object of the class with the caller's template applied.
template <class Key>
std::unique_ptr<Key> KeyFromTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    auto key = std::make_unique<Key>();
    RequireClass(pTemplate, ulCount, key->GetULongAttribute(CKA_CLASS));
    key->ApplyTemplate(pTemplate, ulCount);
    if (!key->IsValidTemplate(pTemplate, ulCount))
        throw Pkcs11Exception(CKR_ATTRIBUTE_TYPE_INVALID);
    key->SetBoolAttribute(CKA_LOCAL, true);
    return key;
}

// A key type the template gave must be RSA; the object then holds CKK_RSA either way.
void RequireRsa(CPKCS11Object& key) {
    if (key.FindAttribute(CKA_KEY_TYPE) != nullptr &&
        key.GetULongAttribute(CKA_KEY_TYPE) != CKK_RSA) {
        throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    key.SetULongAttribute(CKA_KEY_TYPE, CKK_RSA);
}

// The size of the key the card generated under the reference, whatever size the card chose,
// from the modulus it gives back; 0 when the card gives no plausible modulus.
CK_ULONG GeneratedModulusBits(CCommunicator& channel, unsigned char keyReference) {
    ByteVector exponent;
    ByteVector modulus;
    try {
        channel.ReadPublicKey(keyReference, exponent, modulus);
    } catch (const Pkcs11Exception& e) {
        // A card gone ends the generation; any other answer leaves the requested size.
        if (e.rv == CKR_SESSION_HANDLE_INVALID) throw;
        return 0;
    }
    const auto first =
        std::find_if(modulus.begin(), modulus.end(), [](unsigned char byte) { return byte != 0; });
    if (first == modulus.end()) return 0;
    CK_ULONG bits = 8 * static_cast<CK_ULONG>(modulus.end() - first);
    for (unsigned char top = *first; (top & 0x80) == 0;
         top = static_cast<unsigned char>(top << 1)) {
        --bits;
    }
    return bits;
}

}  // namespace

CK_RV CTokenContext::GenerateKeyPair(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicKeyTemplate,
                                     CK_ULONG ulPublicKeyAttributeCount,
                                     CK_ATTRIBUTE* pPrivateKeyTemplate,
                                     CK_ULONG ulPrivateKeyAttributeCount,
                                     CK_OBJECT_HANDLE* phPublicKey,
                                     CK_OBJECT_HANDLE* phPrivateKey) {
    CardTransaction transaction(*slot);
    // Nothing to read the mechanism from, or nowhere for the handles to go: refused before the
    // card is touched.
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr) {
        throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    }
    if (pPublicKeyTemplate == nullptr || ulPublicKeyAttributeCount == 0 ||
        pPrivateKeyTemplate == nullptr || ulPrivateKeyAttributeCount == 0) {
        throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);
    }
    if (pMechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) {
        throw Pkcs11Exception(CKR_MECHANISM_INVALID);
    }

    const bool isToken = TemplateAsksForToken(pPublicKeyTemplate, ulPublicKeyAttributeCount) ||
                         TemplateAsksForToken(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    const bool isPrivate =
        GetTemplateBool(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKA_PRIVATE) != CK_FALSE ||
        GetTemplateBool(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKA_PRIVATE) != CK_FALSE;
    // The object access rule, except that the SO may not make a private token pair.
    if (isToken && isPrivate && state == CKS_RW_SO_FUNCTIONS) {
        throw Pkcs11Exception(CKR_USER_NOT_LOGGED_IN);
    }
    CheckObjectAccess(isToken, isPrivate);

    auto privateKey =
        KeyFromTemplate<CPKCS11PrivateKeyObject>(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    auto publicKey =
        KeyFromTemplate<CPKCS11PublicKeyObject>(pPublicKeyTemplate, ulPublicKeyAttributeCount);

    unsigned long usage = 0;
    if (StoredBool(*privateKey, CKA_SIGN, false)) usage |= kUsageSigningKey;
    if (StoredBool(*privateKey, CKA_DECRYPT, false)) usage |= kUsageDecryptionKey;
    if (usage == 0) throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);

    if (!privateKey->GetBoolAttribute(CKA_TOKEN))
        throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    RequireRsa(*privateKey);
    RequireRsa(*publicKey);

    CK_ULONG bits = publicKey->GetULongAttribute(CKA_MODULUS_BITS);
    if (bits != kSmallModulusBits && bits != kLargeModulusBits) {
        throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);
    }
    const ByteVector* exponent = publicKey->FindAttribute(CKA_PUBLIC_EXPONENT);
    if (exponent == nullptr) throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);

    // The free reference is picked from the key entries the card holds now.
    RefreshFromCard({&prkdf, &pukdf});
    const unsigned char keyReference = FindFreeKeyReference();
    if (keyReference == 0) throw Pkcs11Exception(CKR_DEVICE_MEMORY);

    // No entry uses the reference, but the card may still hold a key under it, in any use. The
    // only result the erase returns rather than throws is the card's "referenced data not
    // found": there was nothing to erase, which is what a free reference normally answers.
    static_cast<void>(
        cardChannel->EraseKey(UsageErasingTheReference(*cardChannel, usage), keyReference));
    const CK_RV rv = cardChannel->GenerateKeyPair(usage, bits, *exponent, keyReference);
    if (rv != CKR_OK) throw Pkcs11Exception(rv);
    if (!CardIsToldTheModulusLength(*cardChannel)) {
        const CK_ULONG generated = GeneratedModulusBits(*cardChannel, keyReference);
        if (generated != 0 && generated != bits) {
            bits = generated;
            publicKey->SetULongAttribute(CKA_MODULUS_BITS, bits);
        }
    }

    ByteVector path;
    const unsigned short privateSize =
        cardChannel->GetKeyFilePath(usage | kUsagePrivatePart, keyReference, path);
    privateKey->keyReference = keyReference;
    privateKey->modulusLength = static_cast<int>(bits);
    privateKey->SetPathFromVector(path, 0, privateSize);

    const unsigned short publicSize =
        cardChannel->GetKeyFilePath(usage | kUsagePublicPart, keyReference, path);
    publicKey->keyReference = keyReference;
    publicKey->modulusLength = static_cast<int>(bits);
    publicKey->SetPathFromVector(path, 0, publicSize);

    // The public key gets its record like the private one, whatever CKA_TOKEN its template
    // gave: it is the token object the card holds, and is destroyed as one.
    publicKey->SetBoolAttribute(CKA_TOKEN, true);

    // The files own the objects from here on. A save that fails leaves no object of it behind;
    // a private key whose record was saved stays, as the card holds it.
    *phPrivateKey = RecordNewObject(prkdf, std::move(privateKey)).handle;
    *phPublicKey = RecordNewObject(pukdf, std::move(publicKey)).handle;
    return CKR_OK;
}
