// A card pulled out before each exchange of an object's creation or destruction, in turn: the
// card must still open a session afterwards, every object it held before must read back whole,
// and the object concerned must be wholly there or absent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cardsim/Hex.h"
#include "cardsim/KeyStore.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/LifecycleCard.h"

namespace {

using cardsim::CardType;
using cardsim::Hex;
using cardsim::Profile;

struct Stored {
    std::string label;
    ByteVector value;
};

class CardPulled : public LifecycleCard {
  protected:
    // Two certificates with their value files, and one free space that a small value fits.
    static Profile CardInUse(const std::vector<Stored>& certificates) {
        Profile profile(CardType::kTcVork3);
        profile.LastValueFile(0x0020);
        std::vector<ByteVector> records;
        uint16_t fileId = 0x0010;
        for (const Stored& c : certificates) {
            const ByteVector content = cardsim::ValueFileContent(c.value);
            char path[16];
            std::snprintf(path, sizeof path, "6061/%04X", fileId);
            profile.File(path, content);
            records.push_back(
                CertificateRecordFor(c.label,
                                     {0x60, 0x61, static_cast<unsigned char>(fileId >> 8),
                                      static_cast<unsigned char>(fileId)},
                                     static_cast<unsigned>(content.size())));
            ++fileId;
        }
        profile.File("6061/0030", {}, cardsim::kPublicAccess, 400);
        ByteVector directory;
        for (const ByteVector& r : records) AppendBytes(r, directory);
        profile.File("5015/6004", directory, cardsim::kPublicAccess, 1024);
        profile.File("5015/5033", FreeSpace(Hex("6061 0030"), 400), cardsim::kPublicAccess, 512);
        return profile;
    }

    // The certificates a fresh context finds, with their values.
    std::vector<Stored> Certificates() {
        std::vector<Stored> found;
        for (const auto& object : context->cdf.objects) {
            const ByteVector* label = object->FindAttribute(CKA_LABEL);
            found.push_back({std::string(label->begin(), label->end()), StoredValue(*object)});
        }
        return found;
    }

    // Runs `step` once on a card of `profile` to count its exchanges, then once per exchange
    // with the card pulled before it; `check` looks at the card as a new context finds it,
    // told whether the step reported success. With `login` the user is logged in before the
    // step and before the check.
    void AtEveryExchange(const std::function<Profile()>& profile,
                         const std::function<CK_RV()>& step, const std::function<void(bool)>& check,
                         bool login = false) {
        Open(profile());
        if (login) Login();
        const size_t before = card->ExchangeCount();
        ASSERT_EQ(step(), CKR_OK);
        const size_t exchanges = card->ExchangeCount() - before;
        ASSERT_GT(exchanges, 0u);
        Reopen();
        if (login) Login();
        check(true);

        for (size_t n = 1; n <= exchanges; ++n) {
            SCOPED_TRACE("card pulled before exchange " + std::to_string(n) + " of " +
                         std::to_string(exchanges));
            Open(profile());
            if (login) Login();
            card->PullBeforeExchange(n);
            // Success is right only once the card holds the whole change: a pull while the
            // destruction tidies up after itself.
            const CK_RV rv = step();
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_ERROR)
                << std::hex << "0x" << rv;
            card->ClearFaults();
            Reopen();
            if (HasFatalFailure()) return;
            if (login) Login();
            check(rv == CKR_OK);
        }
    }
};

TEST_F(CardPulled, CreatingACertificateWithItsValue) {
    const std::vector<Stored> before = {{"First", Noise(500, 1)}, {"Second", Noise(600, 2)}};
    struct Case {
        const char* what;
        size_t valueLength;
        // Names long enough make a record that one UPDATE BINARY cannot carry.
        size_t nameLength;
    };
    const Case cases[] = {
        {"into a new value file", 900, 10},
        {"into the free space", 200, 10},
        {"with a record of several writes", 900, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Stored created{"Created", Noise(c.valueLength, 3)};
        const std::string name(c.nameLength, 'N');
        AtEveryExchange([&] { return CardInUse(before); },
                        [&] {
                            ObjectTemplate t =
                                Certificate(created.label, created.value, false, name);
                            return Create(t);
                        },
                        [&](bool succeeded) {
                            std::vector<Stored> now = Certificates();
                            ASSERT_GE(now.size(), before.size());
                            for (size_t i = 0; i < before.size(); ++i) {
                                EXPECT_EQ(now[i].label, before[i].label);
                                EXPECT_EQ(now[i].value, before[i].value);
                            }
                            ASSERT_LE(now.size(), before.size() + 1);
                            if (succeeded) {
                                EXPECT_EQ(now.size(), before.size() + 1);
                            }
                            if (now.size() > before.size()) {
                                EXPECT_EQ(now.back().label, created.label);
                                EXPECT_EQ(now.back().value, created.value);
                            }
                        });
    }
}

TEST_F(CardPulled, DestroyingACertificate) {
    const std::vector<Stored> before = {
        {"First", Noise(500, 1)}, {"Second", Noise(600, 2)}, {"Third", Noise(300, 4)}};
    // The last record: the directory file shrinks by it and nothing else moves.
    const size_t destroyed = 2;
    SCOPED_TRACE("destroying " + before[destroyed].label);
    AtEveryExchange(
        [&] { return CardInUse(before); },
        [&] {
            return context->DestroyObject(ByLabel(context->cdf, before[destroyed].label)->handle);
        },
        [&](bool succeeded) {
            const std::vector<Stored> now = Certificates();
            size_t j = 0;
            for (size_t i = 0; i < before.size(); ++i) {
                const bool present = j < now.size() && now[j].label == before[i].label;
                if (i != destroyed) {
                    EXPECT_TRUE(present) << before[i].label << " is gone";
                }
                if (i == destroyed && succeeded) {
                    EXPECT_FALSE(present);
                }
                if (!present) continue;
                EXPECT_EQ(now[j].value, before[i].value) << before[i].label;
                ++j;
            }
            EXPECT_EQ(j, now.size()) << "objects the card did not hold";
        });
}

TEST_F(CardPulled, ImportingAPrivateKey) {
    // The card's own pair at reference 1, and the components of another pair to import.
    const cardsim::KeyPair imported = DonorKey(21);
    const auto profile = [] {
        return Profile(CardType::kTcVork3)
            .Key(1, 1024, 20)
            .Records("5015/6001", {KeyEntry(1, {0x01}, "Own key")})
            .Records("5015/6002", {KeyEntry(1, {0x01}, "Own key")});
    };
    const ByteVector ownModulus = cardsim::PublicKeyOf(*profile().Build(), 1)->modulus;
    namespace keytag = cardsim::keytag;
    const unsigned char tags[] = {keytag::kPrimeP,    keytag::kPrimeQ,    keytag::kCoefficient,
                                  keytag::kExponent1, keytag::kExponent2, keytag::kPublicExponent,
                                  keytag::kModulus};
    AtEveryExchange(
        profile,
        [&] {
            ObjectTemplate t;
            t.Class(CKO_PRIVATE_KEY)
                .Bool(CKA_TOKEN, true)
                .Bool(CKA_PRIVATE, true)
                .Text(CKA_LABEL, "Imported");
            WithRsaComponents(t, imported);
            return Create(t);
        },
        [&](bool succeeded) {
            // The card's own pair is untouched.
            ASSERT_NE(ByLabel(context->prkdf, "Own key"), nullptr);
            ASSERT_NE(ByLabel(context->pukdf, "Own key"), nullptr);
            EXPECT_EQ(cardsim::PublicKeyOf(*card, 1)->modulus, ownModulus);
            const auto* key =
                static_cast<const CPKCS11KeyObject*>(ByLabel(context->prkdf, "Imported"));
            if (succeeded) {
                EXPECT_NE(key, nullptr);
            }
            if (key == nullptr) return;
            // An entry points only at a key the card holds whole.
            const cardsim::KeyPair* stored =
                card->Keys().Find(cardsim::KeyId{key->keyReference, 0});
            ASSERT_NE(stored, nullptr);
            for (unsigned char tag : tags) {
                EXPECT_EQ(stored->Component(tag), imported.Component(tag));
            }
        },
        true);
}

}  // namespace
