// Every operation of a token in use, through the entry points, with the card pulled out before
// each of its exchanges in turn: the call fails with a code for a card that has gone (or
// succeeds when only tidying was left), and a fresh session on the card put back finds every
// object it held before, whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cardsim/Hex.h"
#include "cardsim/KeyStore.h"
#include "cardsim/SampleObjects.h"
#include "cardsim/VeltaCard.h"
#include "channel/Tlv.h"
#include "pkcs11/CardKeyFixture.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/ObjectTemplate.h"

namespace {

// What a fresh session reads of one object: per attribute, its value or the code refusing it.
using ObjectView = std::map<CK_ATTRIBUTE_TYPE, std::pair<CK_RV, ByteVector>>;
// The objects by label and class.
using TokenView = std::map<std::pair<std::string, CK_OBJECT_CLASS>, ObjectView>;

class CardPulledSweep : public CardKeyFixture {
  protected:
    struct Operation {
        const char* name;
        // Whether the operation starts on a session with the user logged in; otherwise it opens
        // and logs in itself.
        bool onUserSession;
        std::function<CK_RV()> run;
        // The object the operation adds or removes, which may be there or not after a pull.
        std::string touched;
        // What success leaves: the touched object there (true) or gone (false).
        bool addsTouched;
        // A code of the operation's own for a card gone mid-way, besides the common ones.
        CK_RV ownCode = CKR_OK;
        // The card the operation starts on.
        std::function<cardsim::Profile()> profile = SampleProfile;
        // For an operation that changes the touched object's value: the new value. The object
        // then reads back as before or with this value, never gone.
        ByteVector newValue = {};
    };

    // The card taken out and a new card of the profile put in, with nothing open.
    void FreshCard(const std::function<cardsim::Profile()>& profile) {
        C_CloseAllSessions(slot);
        rig.Remove(kReader);
        InsertCard(profile());
        session = CK_INVALID_HANDLE;
    }

    void StartOn(const Operation& operation) {
        FreshCard(operation.profile);
        if (!operation.onUserSession) return;
        session = OpenUserSession();
        // The key of the signing and decryption rows; absent from some rows' cards.
        privateKey = KeyOf(CKO_PRIVATE_KEY, "Signing key");
    }

    // Every object a fresh logged-in session finds, with the values it reads.
    TokenView ReadToken() {
        C_CloseAllSessions(slot);
        CK_SESSION_HANDLE reader = CK_INVALID_HANDLE;
        EXPECT_EQ(C_OpenSession(slot, kReadOnly, nullptr, nullptr, &reader), CKR_OK)
            << "the card put back does not open a session";
        EXPECT_EQ(Login(reader), CKR_OK);
        TokenView view;
        for (const CK_OBJECT_HANDLE object : Find(reader)) {
            ObjectView attributes;
            for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE,
                                                 CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SUBJECT}) {
                CK_RV rv = CKR_OK;
                ByteVector value = Attribute(reader, object, type, &rv);
                attributes[type] = {rv, std::move(value)};
            }
            const ByteVector& label = attributes[CKA_LABEL].second;
            CK_OBJECT_CLASS objectClass = 0;
            const ByteVector& classBytes = attributes[CKA_CLASS].second;
            if (classBytes.size() == sizeof objectClass) {
                std::memcpy(&objectClass, classBytes.data(), sizeof objectClass);
            }
            view[{std::string(label.begin(), label.end()), objectClass}] = std::move(attributes);
        }
        C_CloseSession(reader);
        return view;
    }

    CK_RV SignRv() {
        CK_MECHANISM mechanism = Mechanism(CKM_SHA1_RSA_PKCS);
        CK_RV rv = C_SignInit(session, &mechanism, privateKey);
        if (rv != CKR_OK) return rv;
        ByteVector data = Text("signed while the card may leave");
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        return C_Sign(session, data.data(), data.size(), signature, &length);
    }

    CK_RV DecryptRv(ByteVector cryptogram) {
        CK_MECHANISM mechanism = Mechanism(CKM_RSA_PKCS);
        CK_RV rv = C_DecryptInit(session, &mechanism, privateKey);
        if (rv != CKR_OK) return rv;
        CK_BYTE plain[512];
        CK_ULONG length = sizeof plain;
        return C_Decrypt(session, cryptogram.data(), cryptogram.size(), plain, &length);
    }

    // Searches every object and reads every value; refusals of an attribute are answers.
    CK_RV ReadAllValuesRv() {
        CK_RV rv = C_FindObjectsInit(session, nullptr, 0);
        if (rv != CKR_OK) return rv;
        CK_OBJECT_HANDLE found[32];
        CK_ULONG count = 0;
        rv = C_FindObjects(session, found, 32, &count);
        const CK_RV final = C_FindObjectsFinal(session);
        if (rv != CKR_OK) return rv;
        if (final != CKR_OK) return final;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
            rv = C_GetAttributeValue(session, found[i], &value, 1);
            if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) continue;
            if (rv != CKR_OK) return rv;
            ByteVector bytes(value.ulValueLen);
            value.pValue = bytes.data();
            rv = C_GetAttributeValue(session, found[i], &value, 1);
            if (rv != CKR_OK) return rv;
        }
        return CKR_OK;
    }

    CK_RV DestroyRv(const std::string& label) {
        const CK_OBJECT_HANDLE object = FindByLabel(session, label);
        if (object == CK_INVALID_HANDLE) return CKR_OBJECT_HANDLE_INVALID;
        return C_DestroyObject(session, object);
    }

    CK_RV GenerateRv(CK_ULONG bits) {
        KeyPairTemplates t = SigningPair(bits, "Generated pair");
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE priv = CK_INVALID_HANDLE;
        return C_GenerateKeyPair(session, &generation, t.pub.data(), t.pub.size(), t.priv.data(),
                                 t.priv.size(), &pub, &priv);
    }

    CK_RV CreateRv(ObjectTemplate t) {
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        return C_CreateObject(session, t.data(), t.size(), &created);
    }

    // The operation run once whole, then once with the card pulled before each of its exchanges
    // in turn, the token a fresh session reads checked after each run.
    void SweepPulls(const Operation& operation) {
        // A card that has gone reads as an invalid session or a missing token; a device error
        // when the card went between steps of the module's own.
        const std::set<CK_RV> allowed = {CKR_OK, CKR_SESSION_HANDLE_INVALID,
                                         CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_ERROR,
                                         CKR_DEVICE_REMOVED};
        SCOPED_TRACE(operation.name);
        FreshCard(operation.profile);
        const TokenView before = ReadToken();
        ASSERT_FALSE(before.empty());
        StartOn(operation);
        if (HasFatalFailure()) return;
        const size_t start = card->ExchangeCount();
        card->ClearLog();
        ASSERT_EQ(operation.run(), CKR_OK);
        const size_t exchanges = card->ExchangeCount() - start;
        ASSERT_GT(exchanges, 0u);
        ExpectKept(before, ReadToken(), operation, true);

        for (size_t n = 1; n <= exchanges; ++n) {
            SCOPED_TRACE("card pulled before exchange " + std::to_string(n) + " of " +
                         std::to_string(exchanges));
            StartOn(operation);
            if (HasFatalFailure()) return;
            card->ClearLog();
            card->PullBeforeExchange(n);
            const CK_RV rv = operation.run();
            EXPECT_TRUE(allowed.count(rv) == 1 || rv == operation.ownCode)
                << std::hex << "0x" << rv;
            card->ClearFaults();
            if (rig.CardIn(kReader) == nullptr) rig.Insert(kReader, card);
            ExpectKept(before, ReadToken(), operation, rv == CKR_OK);
            if (HasFatalFailure()) return;
        }
    }

    // Checks the token a fresh session reads after the operation against the one before.
    static void ExpectKept(const TokenView& before, const TokenView& after,
                           const Operation& operation, bool succeeded) {
        for (const auto& [key, object] : before) {
            const auto now = after.find(key);
            if (key.first == operation.touched && !operation.newValue.empty()) {
                ASSERT_NE(now, after.end()) << key.first << " is gone";
                ObjectView changed = object;
                changed[CKA_VALUE] = {CKR_OK, operation.newValue};
                if (succeeded) {
                    EXPECT_EQ(now->second, changed) << key.first << " kept its value";
                }
                EXPECT_TRUE(now->second == object || now->second == changed)
                    << key.first << " reads back neither as before nor as changed";
                continue;
            }
            if (key.first == operation.touched) {
                if (succeeded && !operation.addsTouched) {
                    EXPECT_EQ(now, after.end()) << key.first << " is still there";
                }
                if (now == after.end()) continue;
            }
            ASSERT_NE(now, after.end()) << key.first << " is gone";
            EXPECT_EQ(now->second, object) << key.first << " reads back otherwise";
        }
        size_t added = 0;
        for (const auto& [key, object] : after) {
            if (before.count(key) != 0) continue;
            EXPECT_EQ(key.first, operation.touched) << "an object the card did not hold";
            ++added;
        }
        if (succeeded && operation.addsTouched) {
            EXPECT_GT(added, 0u) << operation.touched << " reported made but absent";
        }
    }
};

TEST_F(CardPulledSweep, EveryOperationSurvivesThePullBeforeEachOfItsExchanges) {
    FreshCard(SampleProfile);
    const ByteVector subject =
        ReadToken().at({"Signing certificate", CKO_CERTIFICATE}).at(CKA_SUBJECT).second;
    const ByteVector cryptogram = Encrypt(Text("a session key"));
    const cardsim::KeyPair imported = DonorKey(31);
    const ByteVector changedValue = Text("The private data, changed while the card may leave");

    const Operation operations[] = {
        {"open and login", false,
         [&] {
             CK_RV rv = C_OpenSession(slot, kReadWrite, nullptr, nullptr, &session);
             return rv == CKR_OK ? Login(session) : rv;
         },
         "", false},
        {"find and read every value", true, [&] { return ReadAllValuesRv(); }, "", false},
        // The signing commands report every failure of theirs as invalid data.
        {"sign", true, [&] { return SignRv(); }, "", false, CKR_DATA_INVALID},
        {"decrypt", true, [&] { return DecryptRv(cryptogram); }, "", false},
        {"create a certificate", true,
         [&] {
             ObjectTemplate t;
             t.Class(CKO_CERTIFICATE)
                 .Bool(CKA_TOKEN, true)
                 .Bool(CKA_PRIVATE, false)
                 .Text(CKA_LABEL, "Created certificate")
                 .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                 .Bytes(CKA_ID, {0x07})
                 .Bytes(CKA_SUBJECT, subject)
                 .Bytes(CKA_ISSUER, subject)
                 .Bytes(CKA_VALUE, cardsim::SampleObjects::AuthenticationCertificate());
             return CreateRv(std::move(t));
         },
         "Created certificate", true, CKR_OK},
        {"import a private key", true,
         [&] {
             ObjectTemplate t;
             t.Class(CKO_PRIVATE_KEY)
                 .Bool(CKA_TOKEN, true)
                 .Bool(CKA_PRIVATE, true)
                 .Text(CKA_LABEL, "Imported key")
                 .Bytes(CKA_ID, {0x09});
             WithRsaComponents(t, imported);
             return CreateRv(std::move(t));
         },
         "Imported key", true, CKR_OK},
        {"generate a key pair", true, [&] { return GenerateRv(1024); }, "Generated pair", true,
         CKR_OK},
        // A card of the VELTA family picks the key's size itself; the module reads it back.
        {"generate a key pair on a VELTA card", true, [&] { return GenerateRv(1024); },
         "Generated pair", true, CKR_OK, [] { return cardsim::VeltaSampleProfile(); }},
        {"destroy a data object", true, [&] { return DestroyRv("Private data"); }, "Private data",
         false},
        // The new value goes to another file; the old file is given back after the record. (The
        // last record of its file: a record that changes its length moves the later ones.)
        {"change a data object's value", true,
         [&] {
             ByteVector value = changedValue;
             CK_ATTRIBUTE change{CKA_VALUE, value.data(), value.size()};
             return C_SetAttributeValue(session, FindByLabel(session, "Private data"), &change, 1);
         },
         "Private data", false, CKR_OK, SampleProfile, changedValue},
    };

    for (const Operation& operation : operations) {
        SweepPulls(operation);
        if (HasFatalFailure()) return;
    }
}

// The card of the profile with its first private-key record taken out: the public key of that
// pair stays on the token alone, the pair's key in the card's key store.
cardsim::Profile WithoutFirstPrivateKeyRecord(cardsim::Profile profile) {
    ByteVector& records = profile.Build()->Files().Find({0x5015, 0x6001})->content;
    size_t length = 0;
    const size_t header = ParseBerHeader(records, 0, &length);
    records.erase(records.begin(), records.begin() + static_cast<long>(header + length));
    records.resize(records.size() + header + length, 0x00);
    return profile;
}

// The private key of a public key already on the token imported, on a card of each family: the
// import takes the public key's reference, and the public key keeps its key on the card at
// every exchange, as every other object stays whole.
TEST_F(CardPulledSweep, PrivateKeyImportOntoItsPublicKeySurvivesThePullBeforeEachExchange) {
    const auto qarn = [] {
        cardsim::Profile profile(cardsim::CardType::kQarn);
        cardsim::SampleObjects::AddTo(profile);
        return profile;
    };
    const struct {
        const char* family;
        std::function<cardsim::Profile()> profile;
        unsigned char reference;
        ByteVector id;
    } families[] = {
        {"TC-VORK3", [] { return WithoutFirstPrivateKeyRecord(SampleProfile()); }, 1, {0x01}},
        {"Qarn", [&] { return WithoutFirstPrivateKeyRecord(qarn()); }, 1, {0x01}},
        {"VELTA", [] { return WithoutFirstPrivateKeyRecord(cardsim::VeltaSampleProfile()); }, 32,
         {0x45}},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.family);
        const cardsim::KeyPair pair =
            *family.profile().Build()->Keys().Find(cardsim::KeyId{family.reference, 0});
        const Operation operation{"import the private key of a public key on the token",
                                  true,
                                  [&] {
                                      ObjectTemplate t;
                                      t.Class(CKO_PRIVATE_KEY)
                                          .Bool(CKA_TOKEN, true)
                                          .Bool(CKA_PRIVATE, true)
                                          .Bool(CKA_SIGN, true)
                                          .Bool(CKA_DECRYPT, true)
                                          .Text(CKA_LABEL, "Imported key")
                                          .Bytes(CKA_ID, family.id);
                                      WithRsaComponents(t, pair);
                                      return CreateRv(std::move(t));
                                  },
                                  "Imported key",
                                  true,
                                  CKR_OK,
                                  family.profile};
        SweepPulls(operation);
        if (HasFatalFailure()) return;
        // The import took the public key's reference.
        StartOn(operation);
        ASSERT_EQ(operation.run(), CKR_OK);
        EXPECT_EQ(card->Keys().Find(cardsim::KeyId{family.reference, 0})->Component(
                      cardsim::keytag::kPrimeP),
                  pair.Component(cardsim::keytag::kPrimeP));
    }
}

// Rewrites that move later records (a destruction, a relabel that changes a long record's
// length) and the unused-space rewrite, with the card pulled before each exchange in turn: the
// files still load, and every object a fresh session finds is one the card held before or one
// the finished operation leaves, whole. A record after the one rewritten may be hidden then
// (the format has no mark for a record taken out), never changed.
TEST_F(CardPulledSweep, RewritesThatMoveRecordsLeaveOnlyRecordsSomebodyWrote) {
    // The sample card with two free public value files, whose entries are 16 and 17 bytes long.
    const auto withFreeFiles = [] {
        cardsim::Profile profile = SampleProfile();
        profile.File("6061/0301", ByteVector(100, 0x00))
            .File("6061/0302", ByteVector(700, 0x00))
            .Records("5015/5033",
                     {cardsim::Hex("30 0E 30 0C 04 04 60 61 03 01 02 01 00 80 01 64"),
                      cardsim::Hex("30 0F 30 0D 04 04 60 61 03 02 02 01 00 80 02 02 BC")});
        return profile;
    };
    const auto relabel = [&](const std::string& label, const std::string& newLabel) {
        const CK_OBJECT_HANDLE object = FindByLabel(session, label);
        if (object == CK_INVALID_HANDLE) return CKR_OBJECT_HANDLE_INVALID;
        CK_ATTRIBUTE attribute{CKA_LABEL, const_cast<char*>(newLabel.data()), newLabel.size()};
        return C_SetAttributeValue(session, object, &attribute, 1);
    };
    struct Rewrite {
        const char* name;
        std::function<CK_RV()> run;
        std::function<cardsim::Profile()> profile;
    };
    const Rewrite rewrites[] = {
        {"relabel the first certificate, a record of several writes, with a longer label",
         [&] {
             return relabel("Signing certificate",
                            "Signing certificate with a label long enough to move the next one");
         },
         SampleProfile},
        {"destroy the first certificate", [&] { return DestroyRv("Signing certificate"); },
         SampleProfile},
        {"destroy the first data object", [&] { return DestroyRv("Public data"); }, SampleProfile},
        {"take the first free file, which moves the second entry",
         [&] {
             ObjectTemplate t;
             t.Class(CKO_DATA)
                 .Bool(CKA_TOKEN, true)
                 .Bool(CKA_PRIVATE, false)
                 .Text(CKA_LABEL, "Created data")
                 .Bytes(CKA_VALUE, Text("a value that fits the first free file"));
             return CreateRv(std::move(t));
         },
         withFreeFiles},
    };
    const std::set<CK_RV> allowed = {CKR_OK, CKR_SESSION_HANDLE_INVALID, CKR_TOKEN_NOT_PRESENT,
                                     CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED};
    for (const Rewrite& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.name);
        FreshCard(rewrite.profile);
        const TokenView before = ReadToken();
        session = OpenUserSession();
        const size_t start = card->ExchangeCount();
        ASSERT_EQ(rewrite.run(), CKR_OK);
        const size_t exchanges = card->ExchangeCount() - start;
        const TokenView done = ReadToken();

        for (size_t n = 1; n <= exchanges; ++n) {
            SCOPED_TRACE("card pulled before exchange " + std::to_string(n) + " of " +
                         std::to_string(exchanges));
            FreshCard(rewrite.profile);
            session = OpenUserSession();
            card->ClearLog();
            card->PullBeforeExchange(n);
            const CK_RV rv = rewrite.run();
            EXPECT_EQ(allowed.count(rv), 1u) << std::hex << "0x" << rv;
            card->ClearFaults();
            if (rig.CardIn(kReader) == nullptr) rig.Insert(kReader, card);
            const TokenView after = ReadToken();
            if (HasFatalFailure()) return;
            for (const auto& [key, object] : after) {
                const auto old = before.find(key);
                const auto made = done.find(key);
                EXPECT_TRUE((old != before.end() && old->second == object) ||
                            (made != done.end() && made->second == object))
                    << key.first << " reads as nobody wrote it";
            }
            // The free list still loads: a value can be stored.
            session = OpenUserSession();
            ObjectTemplate t;
            t.Class(CKO_DATA)
                .Bool(CKA_TOKEN, true)
                .Bool(CKA_PRIVATE, false)
                .Text(CKA_LABEL, "Stored afterwards")
                .Bytes(CKA_VALUE, Text("stored after the pull"));
            EXPECT_EQ(CreateRv(std::move(t)), CKR_OK);
        }
    }
}

}  // namespace
