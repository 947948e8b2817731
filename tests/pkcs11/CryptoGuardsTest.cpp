// What guards the card's RSA operations: the confirmation of a signature with an 'F' key, bad
// arguments, and a card that goes away.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "cardsim/P15Records.h"
#include "pkcs11/CardKeyFixture.h"
#include "platform/MessageBox.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"

namespace {

namespace p15 = cardsim::p15;

// Holds one call of the message box hook. The strings are copies, so a test can check them after
// the signature init has returned, while the owner is a bare pointer that is only compared with
// null.
struct ShownBox {
    void* owner;
    std::string text;
    std::string caption;
    unsigned style;
};

// A signing key record at a key reference, labelled "Key <reference>".
ByteVector SigningKeyRecord(unsigned char reference, const ByteVector& id) {
    p15::KeyRecord record;
    // The number is turned into decimal text, so reference 1 gives "Key 1", which is the label the
    // tests later hand to KeyOf.
    record.common =
        p15::CommonAttributes(cardsim::der::Utf8String("Key " + std::to_string(reference)), 0xC0);
    record.id = id;
    record.keyReference = p15::RawInteger({reference});
    // The reference is also the last path byte, which gives each record a path of its own: key 2
    // gets 3F 11 01 02.
    record.path = p15::PathOf({0x3F, 0x11, 0x01, reference});
    return record.Encode();
}

// Three signing keys: "Key 1" with CKA_ID "F" 01, "Key 2" with "EF", "Key 3" with an empty one.
cardsim::Profile KeysForTheWarning() {
    cardsim::Profile profile(cardsim::CardType::kTcVork3);
    // The three ids probe the check of the first byte. "Key 1" starts with 'F', "Key 2" has its
    // 'F' only in second place, and "Key 3" has no first byte to look at.
    profile.Records("5015/6001", {SigningKeyRecord(1, {'F', 0x01}), SigningKeyRecord(2, {'E', 'F'}),
                                  SigningKeyRecord(3, {})});
    // The references have to be the same 1 to 3 that the records name. The 1024-bit size fits the
    // 128-byte signature buffers of the tests.
    for (unsigned char reference = 1; reference <= 3; ++reference) {
        profile.Key(reference, 1024, reference);
    }
    return profile;
}

// Runs signature inits against a card with the three keys while a hook stands in for the user.
// SignInitAnswering fixes the reply and records the boxes, and SignatureActive then tells whether
// the init left an operation behind.
class SignatureWarning : public CardKeyFixture {
  protected:
    void SetUp() override {
        CardKeyFixture::SetUp();
        // The card is replaced before the session is opened, because a session ends with its card.
        // The log is cleared last, so command counts leave out what the login sent.
        ReplaceCard(KeysForTheWarning());
        session = OpenUserSession();
        card->ClearLog();
    }

    // The answer of a signature init with the key, with `answer` as the user's reply (none: no
    // box can be shown); the boxes shown go to `shown`.
    CK_RV SignInitAnswering(const std::string& label, std::optional<int> answer) {
        // The hook lives until this method returns, so it covers the init and nothing after it.
        // With no answer it stays empty and the init runs without any hook.
        std::optional<platform::ScopedMessageBoxHook> hook;
        if (answer) {
            hook.emplace([this, reply = *answer](void* owner, const std::string& text,
                                                 const std::string& caption, unsigned style) {
                shown.push_back({owner, text, caption, style});
                return reply;
            });
        }
        CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
        return C_SignInit(session, &mechanism, KeyOf(CKO_PRIVATE_KEY, label));
    }

    // Uses an update as the probe because it leaves the operation as it was. An active signature
    // therefore stays active for whatever the test does next.
    bool SignatureActive() {
        // An empty part changes nothing and asks nothing of the card.
        return C_SignUpdate(session, nullptr, 0) == CKR_OK;
    }

    // Grows with each box over several inits. A test that expects an exact count per init has to
    // clear it in between.
    std::vector<ShownBox> shown;
};

// Tells two kinds of refusal apart: a user who declines gives CKR_FUNCTION_FAILED, while a box
// that could not be shown or answered gives CKR_FUNCTION_CANCELED.
TEST_F(SignatureWarning, TheUsersAnswerDecidesForAKeyWhoseIdStartsWithF) {
    const struct {
        const char* what;
        // A reply of 0 still goes through the hook and so counts as one box, whereas nullopt
        // installs no hook and must leave `shown` empty.
        std::optional<int> answer;
        CK_RV rv;
    } cases[] = {
        {"yes", platform::IDYES, CKR_OK},
        {"ok", platform::IDOK, CKR_OK},
        {"no", platform::IDNO, CKR_FUNCTION_FAILED},
        {"cancel", platform::IDCANCEL, CKR_FUNCTION_FAILED},
        {"box failed", 0, CKR_FUNCTION_CANCELED},
        {"no user interface", std::nullopt, CKR_FUNCTION_CANCELED},
    };
    for (const auto& c : cases) {
        shown.clear();
        EXPECT_EQ(SignInitAnswering("Key 1", c.answer), c.rv) << c.what;
        // The operation confirmed in the "ok" case is still active when the "no" case begins, so
        // this also shows that a declined init ends an earlier signature.
        EXPECT_EQ(SignatureActive(), c.rv == CKR_OK) << c.what;
        // Stops the test on a wrong count, since the checks below read shown[0].
        ASSERT_EQ(shown.size(), c.answer ? 1U : 0U) << c.what;
        if (!c.answer) continue;
        EXPECT_EQ(shown[0].owner, nullptr);
        EXPECT_EQ(shown[0].caption, platform::LoadString(IDS_PIN_TITLE));
        EXPECT_EQ(shown[0].text, platform::LoadString(IDS_PIN_SUBTITLE));
        EXPECT_EQ(shown[0].style, platform::MB_YESNO | platform::MB_ICONWARNING);
    }
    // The question belongs to the init: even the confirmed cases send no signing command, because
    // no signature is ever finished here.
    EXPECT_EQ(CommandsWithIns(kInsSign), 0U);
}

TEST_F(SignatureWarning, TheBoxSpeaksTheUsersLanguage) {
    const char* saved = std::getenv("LC_ALL");
    // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
    // `saved` is only tested for null, to tell an unset variable from an empty one.
    const std::string previous = saved ? saved : "";
    setenv("LC_ALL", "es_ES.UTF-8", 1);
    // A failure here must not leave the test, or the changed locale would stay in the process for
    // later tests. The ASSERT on the box count therefore waits until the variable is restored.
    EXPECT_EQ(SignInitAnswering("Key 1", platform::IDYES), CKR_OK);
    if (saved) {
        setenv("LC_ALL", previous.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].caption, "Verificación del PIN de usuario.");
}

TEST_F(SignatureWarning, OtherKeysSignWithoutABox) {
    for (const char* label : {"Key 2", "Key 3"}) {
        // The reply is "no", so a box shown by mistake would make the init fail as well as appear
        // in `shown`.
        EXPECT_EQ(SignInitAnswering(label, platform::IDNO), CKR_OK) << label;
        ByteVector data = Text("no warning");
        ByteVector signature(128);
        CK_ULONG length = signature.size();
        // Completing the signature ends the operation, so the next key starts with none active.
        EXPECT_EQ(C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    }
    EXPECT_TRUE(shown.empty());
}

class CryptoArguments : public CardKeyFixture {};

// Each bad call answers CKR_ARGUMENTS_BAD before the card is asked and leaves the operation of
// its kind ended.
TEST_F(CryptoArguments, NullPointersAreRefusedAndEndTheOperation) {
    ByteVector data = Text("data");
    // The valid signature and cryptogram are made up front, so that in each bad call only the null
    // argument can be the reason for the refusal.
    ByteVector signature = SignOnce(CKM_SHA1_RSA_PKCS, data);
    ByteVector cryptogram = Encrypt(data);
    ByteVector out(256);
    CK_ULONG length = out.size();
    CK_MECHANISM sha1 = Mechanism(CKM_SHA1_RSA_PKCS);
    CK_MECHANISM raw = Mechanism(CKM_RSA_PKCS);
    const auto signInit = [&] { return C_SignInit(session, &sha1, privateKey); };
    const auto verifyInit = [&] { return C_VerifyInit(session, &sha1, publicKey); };
    const auto decryptInit = [&] { return C_DecryptInit(session, &raw, privateKey); };
    // The three probes would be accepted by a running operation of their kind. The signing and
    // decrypting ones pass a null output buffer, which asks only for the length.
    const auto signing = [&] { return C_SignFinal(session, nullptr, &length); };
    const auto verifying = [&] { return C_VerifyUpdate(session, data.data(), data.size()); };
    const auto decrypting = [&] {
        return C_Decrypt(session, cryptogram.data(), cryptogram.size(), nullptr, &length);
    };
    // Each row starts a valid operation, makes one bad call and then probes. In the init rows the
    // bad call is a second init, so a refused init has to end the operation that was already
    // running.
    const struct {
        const char* what;
        std::function<CK_RV()> start;
        std::function<CK_RV()> call;
        std::function<CK_RV()> stillActive;
    } cases[] = {
        {"sign init without mechanism", signInit,
         [&] { return C_SignInit(session, nullptr, privateKey); }, signing},
        {"sign without length", signInit,
         [&] { return C_Sign(session, data.data(), data.size(), out.data(), nullptr); }, signing},
        {"sign null data", signInit,
         [&] { return C_Sign(session, nullptr, 4, out.data(), &length); }, signing},
        {"sign update null part", signInit, [&] { return C_SignUpdate(session, nullptr, 4); },
         signing},
        {"sign final without length", signInit,
         [&] { return C_SignFinal(session, out.data(), nullptr); }, signing},
        {"verify init without mechanism", verifyInit,
         [&] { return C_VerifyInit(session, nullptr, publicKey); }, verifying},
        {"verify null data", verifyInit,
         [&] { return C_Verify(session, nullptr, 4, signature.data(), signature.size()); },
         verifying},
        {"verify null signature", verifyInit,
         [&] { return C_Verify(session, data.data(), data.size(), nullptr, 128); }, verifying},
        {"verify update null part", verifyInit, [&] { return C_VerifyUpdate(session, nullptr, 4); },
         verifying},
        {"verify final null signature", verifyInit,
         [&] { return C_VerifyFinal(session, nullptr, 128); }, verifying},
        {"decrypt init without mechanism", decryptInit,
         [&] { return C_DecryptInit(session, nullptr, privateKey); }, decrypting},
        {"decrypt null cryptogram", decryptInit,
         [&] { return C_Decrypt(session, nullptr, 128, out.data(), &length); }, decrypting},
        {"decrypt without length", decryptInit,
         [&] {
             return C_Decrypt(session, cryptogram.data(), cryptogram.size(), out.data(), nullptr);
         },
         decrypting},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.start(), CKR_OK) << c.what;
        // Cleared after the start, so that only commands of the bad call are counted. The count is
        // also taken before the probe, which might send some itself.
        card->ClearLog();
        EXPECT_EQ(c.call(), CKR_ARGUMENTS_BAD) << c.what;
        EXPECT_EQ(card->CommandsReceived().size(), 0U) << c.what;
        EXPECT_EQ(c.stillActive(), CKR_OPERATION_NOT_INITIALIZED) << c.what;
    }
}

// A null pointer is accepted when the length is 0, in contrast to the null with length 4 that is
// refused above. The signature must then be one over the empty message.
TEST_F(CryptoArguments, EmptyDataNeedsNoBuffer) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    EXPECT_EQ(C_SignUpdate(session, nullptr, 0), CKR_OK);
    ByteVector signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(C_Sign(session, nullptr, 0, signature.data(), &length), CKR_OK);
    EXPECT_TRUE(IsSha1Signature({}, signature));
}

class CardGoneDuringCrypto : public CardKeyFixture {
  protected:
    // Each operation, started on a card that is still there; `call` then runs once the card is
    // gone.
    struct Operation {
        const char* what;
        std::function<void()> start;
        std::function<CK_RV()> call;
    };

    // The lambdas capture the fixture, not its values, so they use the session and key handles
    // that Reinsert has set by the time they run.
    std::vector<Operation> Operations() {
        const auto init = [this](
                              CK_RV (*entry)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE),
                              CK_MECHANISM_TYPE type, bool publicKeyUsed) {
            // Copies the entry point, type and key choice, because the parameters of `init` are
            // gone when the returned lambda runs.
            return [=, this] {
                CK_MECHANISM mechanism = Mechanism(type);
                // A failed ASSERT leaves only this lambda; the test that called it goes on.
                ASSERT_EQ(entry(session, &mechanism, publicKeyUsed ? publicKey : privateKey),
                          CKR_OK);
            };
        };
        return {
            {"sign", init(C_SignInit, CKM_SHA1_RSA_PKCS, false),
             [this] { return C_Sign(session, data.data(), data.size(), out.data(), &length); }},
            {"sign update", init(C_SignInit, CKM_SHA1_RSA_PKCS, false),
             [this] { return C_SignUpdate(session, data.data(), data.size()); }},
            {"verify", init(C_VerifyInit, CKM_SHA1_RSA_PKCS, true),
             [this] {
                 return C_Verify(session, data.data(), data.size(), signature.data(),
                                 signature.size());
             }},
            {"verify update", init(C_VerifyInit, CKM_SHA1_RSA_PKCS, true),
             [this] { return C_VerifyUpdate(session, data.data(), data.size()); }},
            {"verify final", init(C_VerifyInit, CKM_SHA1_RSA_PKCS, true),
             [this] { return C_VerifyFinal(session, signature.data(), signature.size()); }},
            {"decrypt", init(C_DecryptInit, CKM_RSA_PKCS, false),
             [this] {
                 return C_Decrypt(session, cryptogram.data(), cryptogram.size(), out.data(),
                                  &length);
             }},
            {"random", [] {}, [this] { return C_GenerateRandom(session, out.data(), 20); }},
        };
    }

    // Gives each round a working card again. The session ended with the previous card, so it is
    // reopened first and the key handles are looked up anew.
    void Reinsert() {
        ReplaceCard(SampleProfile());
        session = OpenUserSession();
        privateKey = KeyOf(CKO_PRIVATE_KEY, "Signing key");
        publicKey = KeyOf(CKO_PUBLIC_KEY, "Signing key");
    }

    ByteVector data = Text("card pulled");
    ByteVector signature;
    ByteVector cryptogram;
    ByteVector out = ByteVector(256);
    // Serves as input and output: the entry points may overwrite it, so the tests set it back to
    // the buffer size before a call.
    CK_ULONG length = 256;
};

TEST_F(CardGoneDuringCrypto, ACardPulledBetweenCallsEndsTheToken) {
    signature = SignOnce(CKM_SHA1_RSA_PKCS, data);
    cryptogram = Encrypt(data);
    for (const Operation& operation : Operations()) {
        SCOPED_TRACE(operation.what);
        Reinsert();
        // This session takes no part in the operation. Its state of -1 afterwards shows that the
        // whole token ended, not just the session that made the call.
        const CK_SESSION_HANDLE other = OpenSession();
        operation.start();
        rig.Remove(kReader);
        length = out.size();
        EXPECT_EQ(operation.call(), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(State(other), -1);
    }
}

// The failure of the command is the call's result; only random numbers let the card's absence
// out and end the token. Either way nothing goes on with the card gone.
TEST_F(CardGoneDuringCrypto, ACardPulledDuringACommandIsReported) {
    signature = SignOnce(CKM_SHA1_RSA_PKCS, data);
    cryptogram = Encrypt(data);
    for (const Operation& operation : Operations()) {
        const std::string what = operation.what;
        // Updates only hash in the module: no command to pull the card in.
        if (what.find("update") != std::string::npos) continue;
        SCOPED_TRACE(what);
        Reinsert();
        operation.start();
        card->PullDuringExchange(1);
        length = out.size();
        // Which error is returned is left open, except for random numbers, where the ended session
        // is checked.
        const CK_RV rv = operation.call();
        EXPECT_NE(rv, CKR_OK);
        if (what == "random") {
            EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
            EXPECT_EQ(State(session), -1);
            continue;
        }
        EXPECT_TRUE(IsOpen(session));
        // The session survived the failed command, so the call is repeated with a fresh length to
        // show that it cannot succeed later.
        length = out.size();
        EXPECT_NE(operation.call(), CKR_OK);
    }
}

// A card that left before the call: the token ends with it, as every entry ends it.
TEST_F(CardGoneDuringCrypto, SignFinalOnACardThatLeftEndsTheToken) {
    CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
    ASSERT_EQ(C_SignInit(session, &mechanism, privateKey), CKR_OK);
    // Done while the card is still there, so C_SignFinal is the first call to meet the empty
    // reader.
    ASSERT_EQ(C_SignUpdate(session, data.data(), data.size()), CKR_OK);
    rig.Remove(kReader);
    length = out.size();
    EXPECT_EQ(C_SignFinal(session, out.data(), &length), CKR_SESSION_HANDLE_INVALID);
    EXPECT_FALSE(IsOpen(session));
    // The repeated call still reports the handle and not a missing operation, because the session
    // itself is gone.
    EXPECT_EQ(C_SignFinal(session, out.data(), &length), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
