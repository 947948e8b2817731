// Decryption with the card's keys and random numbers from the card, through the entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pkcs11/CardKeyFixture.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"
#include "token/PKCS11Object.h"

namespace {

class Decryption : public CardKeyFixture {
  protected:
    // A failed ASSERT returns from this helper only, so the calling test would carry on without an
    // active decryption.
    void StartDecryption() {
        CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
        ASSERT_EQ(C_DecryptInit(session, &mechanism, privateKey), CKR_OK);
    }
};

TEST_F(Decryption, LengthQueryKeepsTheResultForTheSecondCall) {
    const ByteVector message = Text("secret message");
    ByteVector cryptogram = Encrypt(message);
    StartDecryption();
    CK_ULONG length = 0;
    ASSERT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), nullptr, &length), CKR_OK);
    // The query reports the exact 14 bytes of the message, which are known only once the
    // cryptogram is decrypted. The DECRYPT therefore belongs to the first call, and the second one
    // delivers the kept result.
    EXPECT_EQ(length, message.size());
    ByteVector plaintext(length);
    ASSERT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OK);
    EXPECT_EQ(plaintext, message);
    EXPECT_EQ(CommandsWithIns(kInsDecrypt), 1U);
    // Handing out the plaintext ended the operation, so the result cannot be fetched twice.
    EXPECT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

// A short buffer learns the length and keeps the decryption with its result: the retry gets the
// plaintext without a second DECRYPT.
TEST_F(Decryption, AShortBufferKeepsTheDecryptionForTheRetry) {
    const ByteVector message = Text("another secret");
    ByteVector cryptogram = Encrypt(message);
    StartDecryption();
    // One byte short, 13 for a message of 14. The 0xEE filling shows that no partial plaintext is
    // written.
    ByteVector plaintext(message.size() - 1, 0xEE);
    CK_ULONG length = plaintext.size();
    EXPECT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, message.size());
    EXPECT_EQ(plaintext, ByteVector(message.size() - 1, 0xEE));
    // The refused call has put the needed 14 into `length`, so it serves as the new size and as
    // the capacity for the retry.
    plaintext.resize(length);
    ASSERT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OK);
    EXPECT_EQ(plaintext, message);
    EXPECT_EQ(CommandsWithIns(kInsDecrypt), 1U);
    EXPECT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Decryption, ACardFailureEndsTheDecryption) {
    ByteVector cryptogram = Encrypt(Text("lost"));
    StartDecryption();
    cryptogram[0] ^= 0xFF;
    // Large enough that the failure cannot be CKR_BUFFER_TOO_SMALL, which would keep the
    // decryption alive.
    ByteVector plaintext(256);
    CK_ULONG length = plaintext.size();
    EXPECT_NE(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OK);
    // The same damaged cryptogram is sent again, so this code shows that the operation has ended
    // and not that the card failed twice.
    EXPECT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), plaintext.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Decryption, RefusedInitLeavesNoDecryptionActive) {
    CK_MECHANISM hashing = Mechanism(CKM_SHA1_RSA_PKCS);
    CK_MECHANISM generation = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN);
    const struct {
        const char* what;
        // Null selects the valid raw RSA mechanism, which leaves the public key as the only thing
        // wrong in that row.
        CK_MECHANISM* mechanism;
        bool publicKeyUsed;
        CK_RV rv;
    } cases[] = {
        {"hashing mechanism", &hashing, false, CKR_MECHANISM_INVALID},
        {"key-pair generation", &generation, false, CKR_MECHANISM_INVALID},
        {"public key", nullptr, true, CKR_KEY_HANDLE_INVALID},
    };
    CK_MECHANISM raw = Mechanism(CKM_RSA_PKCS);
    ByteVector cryptogram = Encrypt(Text("x"));
    for (const auto& c : cases) {
        // Each refused init meets a running decryption, so the check after it proves that the old
        // operation was dropped too.
        StartDecryption();
        EXPECT_EQ(C_DecryptInit(session, c.mechanism ? c.mechanism : &raw,
                                c.publicKeyUsed ? publicKey : privateKey),
                  c.rv)
            << c.what;
        CK_ULONG length = 0;
        EXPECT_EQ(C_Decrypt(session, cryptogram.data(), cryptogram.size(), nullptr, &length),
                  CKR_OPERATION_NOT_INITIALIZED)
            << c.what;
    }
    // A length query on a live decryption would have sent a DECRYPT, so zero confirms that none of
    // them reached the card.
    EXPECT_EQ(CommandsWithIns(kInsDecrypt), 0U);
}

TEST_F(Decryption, ASessionKeyCannotDecryptOnTheCard) {
    CTokenContext* context = g_sessionManager->GetContextBySession(session);
    // A session object, which the context owns.
    auto owned = std::make_unique<CPKCS11PrivateKeyObject>();
    // The plain pointer is taken before the move below empties `owned`. The object list gets this
    // pointer, while the context's sessionObjects keeps the object alive.
    CPKCS11Object* sessionKey = owned.get();
    const CK_BBOOL no = CK_FALSE;
    sessionKey->SetAttribute(CKA_TOKEN, &no, sizeof no);
    context->objects.AddObject(sessionKey);
    context->sessionObjects.push_back(std::move(owned));
    CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
    // The mechanism is the one StartDecryption uses successfully, so the refusal is due to the
    // key.
    EXPECT_EQ(C_DecryptInit(session, &mechanism, sessionKey->handle), CKR_KEY_HANDLE_INVALID);
}

class RandomNumbers : public CardKeyFixture {};

TEST_F(RandomNumbers, FortyFiveBytesTakeThreeChallenges) {
    // One byte more than is asked for: byte 45 must keep its 0xEE, or the call wrote past the
    // requested length.
    ByteVector random(46, 0xEE);
    ASSERT_EQ(C_GenerateRandom(session, random.data(), 45), CKR_OK);
    ByteVector fromCard;
    size_t challenges = 0;
    for (const cardsim::LogEntry& entry : card->Log()) {
        // The second byte of a command is its instruction; shorter entries are skipped so that the
        // index stays in range.
        if (entry.command.size() < 2 || entry.command[1] != kInsGetChallenge) continue;
        ++challenges;
        // The answer data, without the status word.
        fromCard.insert(fromCard.end(), entry.response.begin(), entry.response.end() - 2);
    }
    EXPECT_EQ(challenges, 3U);
    // The answers together may hold more than was asked for. Only the first 45 bytes are compared,
    // in the order of the log, and the ASSERT keeps that range valid.
    ASSERT_GE(fromCard.size(), 45U);
    EXPECT_EQ(ByteVector(random.begin(), random.begin() + 45),
              ByteVector(fromCard.begin(), fromCard.begin() + 45));
    EXPECT_EQ(random[45], 0xEE);
    EXPECT_FALSE(rig.InTransaction(kReader));
}

TEST_F(RandomNumbers, NullBufferIsRefusedAndSeedingIsNotOffered) {
    EXPECT_EQ(C_GenerateRandom(session, nullptr, 8), CKR_ARGUMENTS_BAD);
    // Unlike a card that has left, a bad argument costs neither the session nor its login.
    EXPECT_EQ(State(session), static_cast<long>(CKS_RW_USER_FUNCTIONS));
    unsigned char seed[4] = {};
    EXPECT_EQ(C_SeedRandom(session, seed, sizeof seed), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(card->CommandsReceived().empty());
}

}  // namespace
