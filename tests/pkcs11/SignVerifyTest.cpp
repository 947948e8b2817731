// Signing and verification with the card's keys through the entry points.
#include <gtest/gtest.h>

#include "pkcs11/CardKeyFixture.h"

namespace {

// The session, the key handles and the simulated card come from CardKeyFixture; the subclass only
// gives the tests a suite name of their own.
class Signing : public CardKeyFixture {};

// A length query already has the card sign, and the result is kept in the operation. Later C_Sign
// calls only hand that result out, until one delivers it and so ends the operation.
TEST_F(Signing, KeptSignatureIsDeliveredWithoutASecondCardCommand) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    ByteVector data = Text("message to sign");
    CK_ULONG length = 0;
    ASSERT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128U);
    EXPECT_EQ(CommandsWithIns(kInsSign), 1U);

    // The buffer is larger than needed and filled with 0xEE, so a write by the refused call would
    // show. The call is told 127 bytes, one less than the 128 needed, and must put 128 back into
    // the length.
    ByteVector signature(length + 8, 0xEE);
    CK_ULONG shortLength = length - 1;
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &shortLength),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, length);
    EXPECT_EQ(signature[0], 0xEE);

    // Other data, same result: the signature waiting is handed out.
    ByteVector other = Text("other data");
    // Goes in as 136, the whole buffer, and must come back as 128, the bytes really written.
    CK_ULONG bigLength = signature.size();
    ASSERT_EQ(C_Sign(session, other.data(), other.size(), signature.data(), &bigLength), CKR_OK);
    EXPECT_EQ(bigLength, length);
    signature.resize(bigLength);
    EXPECT_EQ(CommandsWithIns(kInsSign), 1U);
    // Checked against the data of the length query, not against the other data passed in the call
    // that delivered the signature.
    EXPECT_TRUE(IsSha1Signature(data, signature));

    // Delivery ended the operation, so a further call needs a new C_SignInit. The reader must not
    // be left in a transaction either.
    EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &bigLength),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_FALSE(rig.InTransaction(kReader));
}

// PKCS#1 v1.5 signatures are deterministic, so the results can be compared byte for byte instead
// of only being verified.
TEST_F(Signing, MultiPartSignatureEqualsTheOnePartSignature) {
    const ByteVector data = Text("a message signed in one part and in several parts");
    const ByteVector whole = SignOnce(CKM_SHA1_RSA_PKCS, data);
    ASSERT_TRUE(IsSha1Signature(data, whole));
    // Raw PKCS#1 over the DigestInfo is the same signature.
    EXPECT_EQ(SignOnce(CKM_RSA_PKCS, Sha1DigestInfo(data)), whole);

    // Sizes of the first updates; what is left goes into one more update below. {1, 0, 20, 0}
    // sends 21 bytes with empty parts between and after them, and {data.size()} leaves an empty
    // last update.
    const std::vector<std::vector<size_t>> splits = {{data.size()}, {1, 0, 20, 0}, {5, 17, 3}};
    for (const auto& split : splits) {
        CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
        ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
        size_t at = 0;
        ByteVector copy = data;
        for (const size_t size : split) {
            EXPECT_EQ(C_SignUpdate(session, copy.data() + at, size), CKR_OK);
            at += size;
        }
        EXPECT_EQ(C_SignUpdate(session, copy.data() + at, copy.size() - at), CKR_OK);
        // Drops the commands of earlier signatures, so that the count below covers just the two
        // C_SignFinal calls: the length query signs, the second call fetches the kept result.
        card->ClearLog();
        CK_ULONG length = 0;
        ASSERT_EQ(C_SignFinal(session, nullptr, &length), CKR_OK);
        ByteVector signature(length);
        ASSERT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OK);
        EXPECT_EQ(signature, whole) << "parts " << split.size();
        EXPECT_EQ(CommandsWithIns(kInsSign), 1U);
        EXPECT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// The length query leaves a signature over "first" waiting. The update discards it and starts the
// message anew, so the final signature covers "second" alone, not "first" followed by "second".
TEST_F(Signing, AnUpdateDropsAWaitingSignature) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    ByteVector data = Text("first");
    CK_ULONG length = 0;
    ASSERT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    ByteVector part = Text("second");
    ASSERT_EQ(C_SignUpdate(session, part.data(), part.size()), CKR_OK);
    ByteVector signature(length);
    ASSERT_EQ(C_SignFinal(session, signature.data(), &length), CKR_OK);
    EXPECT_TRUE(IsSha1Signature(part, signature));
}

TEST_F(Signing, AFailedSignatureKeepsTheOperationAndAsksTheCardAgain) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    // The simulated card answers the signing command with an error status once; the retry below
    // gets through.
    card->AnswerStatus(0x6F00, {.cla = {}, .ins = kInsSign, .p1 = {}, .p2 = {}});
    ByteVector data = Text("retried");
    ByteVector signature(256);
    CK_ULONG length = signature.size();
    EXPECT_NE(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    // The length is both input and output, so it is set again in case the failed call changed it.
    length = signature.size();
    ASSERT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    signature.resize(length);
    EXPECT_TRUE(IsSha1Signature(data, signature));
    // One command for the failed attempt and one for the retry: a failure leaves no kept signature
    // to hand out.
    EXPECT_EQ(CommandsWithIns(kInsSign), 2U);
}

// One C_SignInit that must be refused: the mechanism, whether the public key's handle replaces the
// private one, whether a four-byte parameter is attached, and the expected code.
struct InitRefusalCase {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    bool publicKeyUsed;
    bool withParameter;
    CK_RV rv;
};

TEST_F(Signing, RefusedInitLeavesNoSignatureActive) {
    const InitRefusalCase cases[] = {
        {"key-pair generation cannot sign", CKM_RSA_PKCS_KEY_PAIR_GEN, false, false,
         CKR_MECHANISM_INVALID},
        {"mechanism the card does not offer", CKM_SHA256_RSA_PKCS, false, false,
         CKR_MECHANISM_INVALID},
        {"public key", CKM_SHA1_RSA_PKCS, true, false, CKR_KEY_HANDLE_INVALID},
        {"mechanism parameter", CKM_RSA_PKCS, false, true, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& c : cases) {
        // A running signature is abandoned by the next init, whatever it answers.
        CK_MECHANISM running = Mechanism(CKM_SHA1_RSA_PKCS);
        ASSERT_EQ(C_SignInit(session, &running, privateKey), CKR_OK);
        unsigned char parameter[4] = {};
        CK_MECHANISM mechanism = {c.mechanism, c.withParameter ? parameter : nullptr,
                                  c.withParameter ? sizeof parameter : 0};
        EXPECT_EQ(C_SignInit(session, &mechanism, c.publicKeyUsed ? publicKey : privateKey), c.rv)
            << c.what;
        // Even a bare length query must find no operation, neither the running one nor the refused
        // one.
        CK_ULONG length = 0;
        EXPECT_EQ(C_Sign(session, nullptr, 0, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED)
            << c.what;
    }
    // Holds over all the cases: neither the inits nor the refused queries reached the card's
    // signing command.
    EXPECT_EQ(CommandsWithIns(kInsSign), 0U);
}

// Unlike the refusals in RefusedInitLeavesNoSignatureActive, a handle that names no object is
// turned down before the running operation is dropped, so the signature can still be completed
// without another init.
TEST_F(Signing, AnUnknownKeyLeavesTheRunningSignature) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    EXPECT_EQ(C_SignInit(session, &mechanism, 0x7FFFFFFF), CKR_OBJECT_HANDLE_INVALID);
    ByteVector data = Text("still running");
    ByteVector signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    EXPECT_TRUE(IsSha1Signature(data, signature));
}

// With CKM_RSA_PKCS the caller supplies the finished DigestInfo and the module does no hashing, so
// updates are refused.
TEST_F(Signing, RawPkcs1CannotSignInParts) {
    CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    ByteVector part = Text("part");
    EXPECT_EQ(C_SignUpdate(session, part.data(), part.size()), CKR_MECHANISM_INVALID);
    // The operation stays: a one-part signature still works.
    ByteVector info = Sha1DigestInfo(part);
    ByteVector signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, info.data(), info.size(), signature.data(), &length), CKR_OK);
    EXPECT_TRUE(IsSha1Signature(part, signature));
}

class Verification : public CardKeyFixture {};

// A mismatch does not end the operation: the good signature is accepted without a second
// C_VerifyInit, and it is that success which ends it.
TEST_F(Verification, AWrongSignatureLeavesVerificationActive) {
    const ByteVector data = Text("verified data");
    ByteVector good = SignOnce(CKM_SHA1_RSA_PKCS, data);
    ASSERT_EQ(good.size(), 128U);
    ByteVector bad = good;
    // One flipped bit keeps the length at 128, so the refusal must come from the content and not
    // from a size check.
    bad[10] ^= 0x01;
    ByteVector copy = data;
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(C_Verify(session, copy.data(), copy.size(), bad.data(), bad.size()),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(C_Verify(session, copy.data(), copy.size(), good.data(), good.size()), CKR_OK);
    EXPECT_EQ(C_Verify(session, copy.data(), copy.size(), good.data(), good.size()),
              CKR_OPERATION_NOT_INITIALIZED);
    // One command each for the bad and the good signature; the third call is refused without
    // asking the card.
    EXPECT_EQ(CommandsWithIns(kInsVerifySignature), 2U);
}

TEST_F(Verification, MultiPartVerification) {
    const ByteVector data = Text("verified in three parts");
    ByteVector signature = SignOnce(CKM_SHA1_RSA_PKCS, data);
    ByteVector copy = data;
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    // Splits the data into 4 bytes, an empty part and the rest. The updates send no verification
    // command; that waits for C_VerifyFinal, which has the signature.
    EXPECT_EQ(C_VerifyUpdate(session, copy.data(), 4), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(session, copy.data() + 4, 0), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(session, copy.data() + 4, copy.size() - 4), CKR_OK);
    EXPECT_EQ(CommandsWithIns(kInsVerifySignature), 0U);
    EXPECT_EQ(C_VerifyFinal(session, signature.data(), signature.size()), CKR_OK);
    EXPECT_EQ(C_VerifyFinal(session, signature.data(), signature.size()),
              CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Verification, RawPkcs1VerifiesADigestInfo) {
    const ByteVector data = Text("raw");
    ByteVector signature = SignOnce(CKM_SHA1_RSA_PKCS, data);
    ByteVector info = Sha1DigestInfo(data);
    CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
    ASSERT_EQ(C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(C_Verify(session, info.data(), info.size(), signature.data(), signature.size()),
              CKR_OK);
    // The successful verification above ended its operation, so the refused update needs a fresh
    // init to be tested on its own.
    ASSERT_EQ(C_VerifyInit(session, &mechanism, publicKey), CKR_OK);
    EXPECT_EQ(C_VerifyUpdate(session, info.data(), info.size()), CKR_MECHANISM_INVALID);
}

TEST_F(Verification, RefusedInitLeavesNoVerificationActive) {
    CK_MECHANISM running = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_VerifyInit(session, &running, publicKey), CKR_OK);
    // The refused mechanism must also abandon the verification started above, which the
    // C_VerifyFinal below confirms.
    CK_MECHANISM generation = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(C_VerifyInit(session, &generation, publicKey), CKR_MECHANISM_INVALID);
    ByteVector data = Text("x");
    EXPECT_EQ(C_VerifyFinal(session, data.data(), data.size()), CKR_OPERATION_NOT_INITIALIZED);
    // No operation is running by now, so this part shows that an init refused for its key does not
    // start one.
    EXPECT_EQ(C_VerifyInit(session, &running, privateKey), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_Verify(session, data.data(), data.size(), data.data(), data.size()),
              CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
