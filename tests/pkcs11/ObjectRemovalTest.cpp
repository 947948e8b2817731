// An object that leaves memory leaves every holder with it: a running signature, verification,
// decryption or search, its directory file, a key-pair lookup, and a new object whose save
// failed. The sanitizer build sees any read of a freed object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/Hex.h"
#include "pkcs11/CardKeyFixture.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/LifecycleCard.h"
#include "pkcs11/ObjectTemplate.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;

// Each helper works on the inherited session, and the test assigns that session and both key
// handles again for every case, after the card has been replaced. A handle kept from an earlier
// case is therefore of no use in a later one.
class ObjectRemoval : public CardKeyFixture {
  protected:
    // The object of that class and label, searched for in the test's session.
    CK_OBJECT_HANDLE Object(CK_OBJECT_CLASS objectClass, const std::string& label) {
        return KeyOf(objectClass, label);
    }

    // Serves as the next call for the directory-file cases: it changes a surviving object of the
    // destroyed object's class, so the file that listed both is the one put to use. The cast is
    // needed because CK_ATTRIBUTE holds a non-const pointer.
    CK_RV Relabel(CK_OBJECT_HANDLE object, const std::string& label) {
        CK_ATTRIBUTE attribute{CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        return C_SetAttributeValue(session, object, &attribute, 1);
    }

    CK_RV Generate(KeyPairTemplates& t, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return C_GenerateKeyPair(session, &m, t.pub.data(), t.pub.size(), t.priv.data(),
                                 t.priv.size(), pub, priv);
    }

    // Starts the operation with the key.
    CK_OBJECT_HANDLE Started(CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE),
                             CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mechanism = Mechanism(type);
        // EXPECT and not ASSERT, since gtest allows ASSERT only in functions returning void. The
        // key is passed back so that a case can start its operation and name the object to destroy
        // in one expression.
        EXPECT_EQ(init(session, &mechanism, key), CKR_OK);
        return key;
    }
};

// Each case runs on a card of its own: make the holder hold an object, destroy that object, make
// the holder's next call, then check that the handle is dead and that a new session no longer
// finds the object.
TEST_F(ObjectRemoval, EveryHolderLetsGoAndTheNextCallAnswers) {
    ByteVector data = Text("data of an operation whose key goes");
    // Filler that is no real signature. The verification cases expect the answer for a missing
    // key, not one about the signature, so the content does not matter.
    ByteVector signature(256, 0x5A);
    // Made once, before the loop replaces the card. The decryption case expects a refusal because
    // of its key, so no plaintext is ever compared.
    ByteVector cryptogram = Encrypt(Text("a session key"));
    CK_BYTE out[512];
    // Goes in as the room in the buffer and comes back as the length of the output, so the loop
    // sets it again before each case.
    CK_ULONG outLength = sizeof out;
    // The search's results not handed out when the object goes, and what it hands out after.
    std::vector<CK_OBJECT_HANDLE> pending;
    // Filled by the search case alone. It stays empty for the others, where the loop's check that
    // the destroyed handle was not handed out holds by itself.
    std::vector<CK_OBJECT_HANDLE> handedOut;

    struct Case {
        const char* holder;
        // Makes the holder hold an object; gives the object.
        std::function<CK_OBJECT_HANDLE()> hold;
        // The holder's next call after the object was destroyed.
        std::function<CK_RV()> next;
        // An operation that lost its key answers CKR_KEY_HANDLE_INVALID; a search, a directory
        // file or a key lookup carries on with what is left and answers CKR_OK.
        CK_RV expected;
    };
    // The lambdas capture by reference, so they see the session and key handles of the turn in
    // which they run, not the values from when this table was built.
    const Case cases[] = {
        {"a one-part signature", [&] { return Started(C_SignInit, CKM_SHA1_RSA_PKCS, privateKey); },
         [&] { return C_Sign(session, data.data(), data.size(), out, &outLength); },
         CKR_KEY_HANDLE_INVALID},
        {"a signature computed and waiting for its buffer",
         [&] {
             Started(C_SignInit, CKM_SHA1_RSA_PKCS, privateKey);
             CK_ULONG length = 0;
             // With a null buffer this only asks for the length, which under PKCS #11 leaves the
             // operation active. The signature waiting for the second call must not be given out
             // once its key is gone.
             EXPECT_EQ(C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
             return privateKey;
         },
         [&] { return C_Sign(session, data.data(), data.size(), out, &outLength); },
         CKR_KEY_HANDLE_INVALID},
        {"a multi-part signature",
         [&] {
             Started(C_SignInit, CKM_SHA1_RSA_PKCS, privateKey);
             // The data has been taken in before the key goes, so it is C_SignFinal that has to
             // notice the loss.
             EXPECT_EQ(C_SignUpdate(session, data.data(), data.size()), CKR_OK);
             return privateKey;
         },
         [&] { return C_SignFinal(session, out, &outLength); }, CKR_KEY_HANDLE_INVALID},
        {"a verification", [&] { return Started(C_VerifyInit, CKM_SHA1_RSA_PKCS, publicKey); },
         [&] {
             return C_Verify(session, data.data(), data.size(), signature.data(), signature.size());
         },
         CKR_KEY_HANDLE_INVALID},
        {"a multi-part verification",
         [&] {
             Started(C_VerifyInit, CKM_SHA1_RSA_PKCS, publicKey);
             // As with the multi-part signature, the operation is past its first part when the key
             // goes, and the final call has to answer for the key before it judges the signature.
             EXPECT_EQ(C_VerifyUpdate(session, data.data(), data.size()), CKR_OK);
             return publicKey;
         },
         [&] { return C_VerifyFinal(session, signature.data(), signature.size()); },
         CKR_KEY_HANDLE_INVALID},
        {"a decryption", [&] { return Started(C_DecryptInit, CKM_RSA_PKCS, privateKey); },
         [&] { return C_Decrypt(session, cryptogram.data(), cryptogram.size(), out, &outLength); },
         CKR_KEY_HANDLE_INVALID},
        {"a search that has not handed the object out yet",
         [&] {
             // Looked up before the search starts, because the lookup is a search too and a token
             // runs one at a time.
             const CK_OBJECT_HANDLE held = Object(CKO_CERTIFICATE, "Authentication certificate");
             EXPECT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
             CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
             CK_ULONG count = 0;
             EXPECT_EQ(C_FindObjects(session, &first, 1, &count), CKR_OK);
             // The case proves something only while the object is still waiting in the search. Had
             // it been the first result, its removal would leave the remaining count unchanged.
             EXPECT_NE(first, held);
             pending.resize(32);
             EXPECT_EQ(C_FindObjects(session, nullptr, 32, &count), CKR_OK);
             // Only the size of this list is used. The null buffer reports how many results are
             // left, up to 32, and takes none: with eight objects on the token, one has been
             // handed out and seven are pending.
             pending.resize(count);
             return held;
         },
         [&] {
             // Only the count first: it already leaves the object out.
             CK_ULONG count = 0;
             EXPECT_EQ(C_FindObjects(session, nullptr, 32, &count), CKR_OK);
             // One fewer than before the object was destroyed, so seven pending results become
             // six. The same number must come out when the handles are really fetched below.
             EXPECT_EQ(count + 1, pending.size());
             handedOut.assign(32, CK_INVALID_HANDLE);
             const CK_RV rv = C_FindObjects(session, handedOut.data(), 32, &count);
             // Cut to the handles delivered, so that the loop's check for the destroyed handle
             // looks at results and not at the filler.
             handedOut.resize(count);
             EXPECT_EQ(count + 1, pending.size());
             EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
             return rv;
         },
         CKR_OK},
        {"the certificate directory file",
         [&] { return Object(CKO_CERTIFICATE, "Authentication certificate"); },
         [&] { return Relabel(Object(CKO_CERTIFICATE, "Signing certificate"), "Kept"); }, CKR_OK},
        {"the data-object directory file", [&] { return Object(CKO_DATA, "Private data"); },
         [&] { return Relabel(Object(CKO_DATA, "Public data"), "Kept"); }, CKR_OK},
        {"the private-key directory file",
         [&] { return Object(CKO_PRIVATE_KEY, "Authentication key"); },
         [&] { return Relabel(privateKey, "Kept"); }, CKR_OK},
        {"the public-key directory file",
         [&] { return Object(CKO_PUBLIC_KEY, "Authentication key"); },
         [&] { return Relabel(publicKey, "Kept"); }, CKR_OK},
        {"the lookup of an imported public key for its private half", [&] { return privateKey; },
         [&] {
             // The imported key has the modulus and exponent of card key 1 and the ID 0x01, so
             // creating it starts the lookup for a private half. The import has to succeed
             // although the private key object was destroyed.
             const auto key = cardsim::PublicKeyOf(*card, 1);
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY)
                 .Bool(CKA_TOKEN, true)
                 .Text(CKA_LABEL, "Imported")
                 .Bytes(CKA_ID, {0x01})
                 .Bytes(CKA_MODULUS, key->modulus)
                 .Bytes(CKA_PUBLIC_EXPONENT, key->exponent);
             CK_OBJECT_HANDLE imported = CK_INVALID_HANDLE;
             return C_CreateObject(session, t.data(), t.size(), &imported);
         },
         CKR_OK},
        {"a generated pair whose public template asks for a session key",
         [&] {
             KeyPairTemplates t = SigningPair(1024);
             // Bool appends, so the attribute set by SigningPair is dropped first; otherwise the
             // template would carry CKA_TOKEN twice.
             t.pub.Without(CKA_TOKEN).Bool(CKA_TOKEN, false);
             CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
             CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
             EXPECT_EQ(Generate(t, &pub, &priv), CKR_OK);
             // It has a record in the public-key file: it is a token object.
             EXPECT_EQ(Attribute(session, pub, CKA_TOKEN), ByteVector{CK_TRUE});
             return pub;
         },
         [&] {
             // The label differs from the first pair's on purpose: the loop ends with a search for
             // the destroyed key's class and label, and a second public key of the same name would
             // be found by it.
             KeyPairTemplates t = SigningPair(1024, "Generated next");
             CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
             CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
             return Generate(t, &pub, &priv);
         },
         CKR_OK},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        // The case before destroyed or relabelled objects, so every case starts from the sample
        // card again, and the session and handles are taken anew from it.
        ReplaceCard(SampleProfile());
        session = OpenUserSession();
        privateKey = Object(CKO_PRIVATE_KEY, "Signing key");
        publicKey = Object(CKO_PUBLIC_KEY, "Signing key");
        pending.clear();
        handedOut.clear();
        outLength = sizeof out;

        const CK_OBJECT_HANDLE held = c.hold();
        ASSERT_NE(held, CK_INVALID_HANDLE);
        // Class and label are read while the object still exists, as its attributes are out of
        // reach afterwards. Both are needed for the last search: the private and the public
        // signing key share a label.
        const ByteVector label = Attribute(session, held, CKA_LABEL);
        const ByteVector objectClass = Attribute(session, held, CKA_CLASS);
        ASSERT_EQ(C_DestroyObject(session, held), CKR_OK);
        EXPECT_EQ(c.next(), c.expected);
        EXPECT_EQ(std::count(handedOut.begin(), handedOut.end(), held), 0);
        // A null value pointer would normally ask for the length; here even that must be refused
        // because the handle names nothing.
        CK_ATTRIBUTE read{CKA_LABEL, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(session, held, &read, 1), CKR_OBJECT_HANDLE_INVALID);

        // The card no longer lists it either; the old context goes without freeing it twice.
        C_CloseAllSessions(slot);
        // A user session, because private objects are hidden without login and an empty result for
        // one of them would then prove nothing.
        session = OpenUserSession();
        EXPECT_TRUE(
            Find(session,
                 {{CKA_CLASS, const_cast<unsigned char*>(objectClass.data()), objectClass.size()},
                  {CKA_LABEL, const_cast<unsigned char*>(label.data()), label.size()}})
                .empty());
    }
}

// A directory file with no room for one more record: the save refuses before writing.
class FailedSave : public LifecycleCard {
  protected:
    // The records in an EF exactly their size.
    static Profile& FullFile(Profile& profile, std::string_view path,
                             std::initializer_list<ByteVector> records) {
        // The records are joined end to end and the file gets exactly that content, leaving no
        // byte for a further record.
        ByteVector content;
        for (const ByteVector& record : records) AppendBytes(record, content);
        return profile.File(path, content);
    }

    // Labels of the store's objects of the class.
    std::vector<std::string> Listed(CK_OBJECT_CLASS objectClass) {
        // Asks the store directly and not through the entry points, so an object that no directory
        // file lists would still show up here.
        std::vector<CPKCS11Object*> found;
        CK_ATTRIBUTE wanted{CKA_CLASS, &objectClass, sizeof objectClass};
        context->objects.FindByTemplate(&wanted, 1, false, found);
        std::vector<std::string> labels;
        for (const CPKCS11Object* object : found) {
            const ByteVector* label = object->FindAttribute(CKA_LABEL);
            labels.emplace_back(label->begin(), label->end());
        }
        return labels;
    }
};

// The failed object must be missing right after the error, after every directory file has been
// saved again, and after the card has been reopened. A leftover in memory could otherwise reach
// the card with a later, unrelated save.
TEST_F(FailedSave, LeavesNoObjectBehindForALaterSaveToWrite) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::function<Profile()> card;
        std::function<CK_RV()> make;
        // What the key files, the certificate file and the store list afterwards and after the
        // next save, and what the card holds.
        Names privateKeys;
        Names publicKeys;
        Names certificates;
    };
    // These only receive the handles; the checks below go by labels.
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
    const auto generate = [&] {
        KeyPairTemplates t = SigningPair(1024);
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        // The context is called directly, so a failure arrives as an exception. ThrownCode turns
        // it into its return code, and gives CKR_OK when nothing is thrown.
        return ThrownCode([&] {
            context->GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(),
                                     &pub, &priv);
        });
    };
    const Case cases[] = {
        {"a certificate into a full certificate file",
         [] {
             Profile profile(CardType::kTcVork3);
             // The lambda's deduced return type drops the reference, so the caller gets a copy and
             // not a reference to the local profile.
             return FullFile(profile, "5015/6004",
                             {CertificateRecordFor("Kept", cardsim::Hex("6061 0005"), 300)});
         },
         [&] {
             ObjectTemplate t = Certificate("New", Noise(100));
             return Create(t);
         },
         {},
         {},
         {"Kept"}},
        {"a key pair into a full private-key file",
         [] {
             Profile profile(CardType::kTcVork3);
             profile.Key(1, 1024, 31).Records("5015/6002", {KeyEntry(1, {0x01}, "First")});
             // The private key's record is written first, so here the pair fails at its first step
             // and neither file may gain a "Generated" entry.
             return FullFile(profile, "5015/6001", {KeyEntry(1, {0x01}, "First")});
         },
         generate,
         {"First"},
         {"First"},
         {}},
        // The private key's record is on the card by then, and stays an object.
        {"a key pair whose public half does not fit",
         [] {
             Profile profile(CardType::kTcVork3);
             profile.Key(1, 1024, 31).Records("5015/6001", {KeyEntry(1, {0x01}, "First")});
             // Only the public-key file is full, so the private record gets through before the
             // failure. That is why "Generated" is expected among the private keys and not among
             // the public ones.
             return FullFile(profile, "5015/6002", {KeyEntry(1, {0x01}, "First")});
         },
         generate,
         {"First", "Generated"},
         {"First"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(c.card());
        Login();
        EXPECT_EQ(c.make(), CKR_DEVICE_MEMORY);
        // The work that separates the passes stands at the end of the body: pass 0 ends by saving
        // the files, pass 1 by reopening the card.
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass == 0   ? "in memory"
                         : pass == 1 ? "after the next save"
                                     : "on the card");
            EXPECT_EQ(Labels(context->prkdf), c.privateKeys);
            EXPECT_EQ(Labels(context->pukdf), c.publicKeys);
            EXPECT_EQ(Labels(context->cdf), c.certificates);
            // Store and file must agree in order as well as in content, since the names are
            // compared unsorted.
            EXPECT_EQ(Listed(CKO_PRIVATE_KEY), c.privateKeys);
            EXPECT_EQ(Listed(CKO_PUBLIC_KEY), c.publicKeys);
            EXPECT_EQ(Listed(CKO_CERTIFICATE), c.certificates);
            if (pass == 0) {
                // Every file written again as it stands.
                for (CP15File* file : std::initializer_list<CP15File*>{
                         &context->prkdf, &context->pukdf, &context->cdf, &context->dodf}) {
                    CardTransaction transaction(*context->slot);
                    // Even a full file takes its own records back, because nothing is added. A
                    // record left over from the failed object would not fit and would show up here
                    // as an error.
                    EXPECT_EQ(ThrownCode([&] { context->SaveDirectoryFile(*file); }), CKR_OK);
                }
            }
            if (pass == 1) Reopen();
        }
    }
}

}  // namespace
