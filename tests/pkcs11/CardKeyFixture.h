#pragma once

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <string>
#include <vector>

#include "cardsim/Profile.h"
#include "channel/CardCommands.h"
#include "pkcs11/ObjectCardFixture.h"

// A logged-in token holding the simulator's sample objects, with the keys of the signing pair at
// hand and helpers for the card's RSA work, checked against the key pair the card holds.
class CardKeyFixture : public ObjectCardFixture {
  protected:
    void SetUp() override {
        ObjectCardFixture::SetUp();
        InsertCard(SampleProfile());
        session = OpenUserSession();
        privateKey = KeyOf(CKO_PRIVATE_KEY, "Signing key");
        publicKey = KeyOf(CKO_PUBLIC_KEY, "Signing key");
        ASSERT_NE(privateKey, CK_INVALID_HANDLE);
        ASSERT_NE(publicKey, CK_INVALID_HANDLE);
        card->ClearLog();
    }

    CK_OBJECT_HANDLE KeyOf(CK_OBJECT_CLASS keyClass, const std::string& label) {
        const auto found =
            Find(session, {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    }

    static CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) { return {type, nullptr, 0}; }

    // One-part signature through the length query; empty on a failure.
    ByteVector SignOnce(CK_MECHANISM_TYPE type, ByteVector data,
                        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE) {
        CK_MECHANISM mechanism = Mechanism(type);
        if (C_SignInit(session, &mechanism, key == CK_INVALID_HANDLE ? privateKey : key) !=
            CKR_OK) {
            return {};
        }
        CK_ULONG length = 0;
        if (C_Sign(session, data.data(), data.size(), nullptr, &length) != CKR_OK) return {};
        ByteVector signature(length);
        if (C_Sign(session, data.data(), data.size(), signature.data(), &length) != CKR_OK) {
            return {};
        }
        signature.resize(length);
        return signature;
    }

    // A PKCS#1 v1.5 cryptogram of the message for the card's key of the reference.
    ByteVector Encrypt(const ByteVector& message, unsigned char reference = 1) const {
        CryptoPP::AutoSeededRandomPool random;
        CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(CardPublicKey(reference));
        ByteVector cryptogram(encryptor.CiphertextLength(message.size()));
        encryptor.Encrypt(random, message.data(), message.size(), cryptogram.data());
        return cryptogram;
    }

    // The SHA-1 DigestInfo of the data, as a caller of raw PKCS#1 signing supplies it.
    static ByteVector Sha1DigestInfo(const ByteVector& data) {
        ByteVector info = Sha1DigestInfoPrefix();
        ByteVector digest(CryptoPP::SHA1::DIGESTSIZE);
        CryptoPP::SHA1().CalculateDigest(digest.data(), data.data(), data.size());
        AppendBytes(digest, info);
        return info;
    }

    static ByteVector Text(const std::string& text) { return ByteVector(text.begin(), text.end()); }

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
};
