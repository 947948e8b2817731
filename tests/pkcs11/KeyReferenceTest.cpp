/*
 * Pins down how the token context picks a reference for a new key: it gathers the references held
 * by the key objects of both directories and takes the lowest one from 1 to 32 that is not among
 * them. One test fills the directories from card records, the other puts objects into the private
 * directory by hand.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "pkcs11/LifecycleCard.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;

class KeyReferences : public LifecycleCard {
  protected:
    static Profile WithKeys(std::initializer_list<ByteVector> privateKeys,
                            std::initializer_list<ByteVector> publicKeys) {
        Profile profile(CardType::kTcVork3);
        // An empty list adds no records for its directory.
        if (privateKeys.size() > 0) profile.Records("5015/6001", privateKeys);
        if (publicKeys.size() > 0) profile.Records("5015/6002", publicKeys);
        return profile;
    }
};

TEST_F(KeyReferences, UsedReferencesAreThoseOfBothKeyDirectoriesAndNoOthers) {
    Open(WithKeys({KeyEntry(1), KeyEntry(3)}, {KeyEntry(3), KeyEntry(5)}));
    context->usedKeyReferences[9] = true;  // left over from an earlier collection
    context->CollectUsedKeyReferences();
    std::vector<unsigned char> used;
    for (const auto& [reference, inUse] : context->usedKeyReferences) {
        EXPECT_TRUE(inUse);
        used.push_back(reference);
    }
    // Reference 3 stands in both directories but is listed once, and the stale 9 must be gone.
    EXPECT_EQ(used, (std::vector<unsigned char>{1, 3, 5}));
    EXPECT_EQ(context->FindFreeKeyReference(), 2);
    // Collecting works on the objects already loaded and asks the card nothing.
    EXPECT_TRUE(card->CommandsReceived().empty());
}

TEST_F(KeyReferences, FreeReferenceIsTheLowestUnusedOneAndZeroWhenAllAreTaken) {
    struct Case {
        const char* what;
        std::vector<unsigned char> used;
        unsigned char expected;
    };
    std::vector<unsigned char> allButLast;
    // Stops at 31, so that 32 is the one reference left.
    for (unsigned char k = 1; k < 32; ++k) allButLast.push_back(k);
    std::vector<unsigned char> all = allButLast;
    all.push_back(32);
    const Case cases[] = {
        {"none used", {}, 1},
        {"a gap", {1, 2, 4}, 3},
        {"only the last free", allButLast, 32},
        {"every reference used", all, 0},
        {"references outside the range do not count", {0, 33, 200}, 1},
    };
    Open(Profile(CardType::kTcVork3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Key objects of the private-key directory as a load or a creation leaves them.
        context->prkdf.objects.clear();
        for (unsigned char k : c.used) {
            auto key = std::make_unique<CPKCS11PrivateKeyObject>();
            key->keyReference = k;
            context->prkdf.objects.push_back(std::move(key));
        }
        // No collection step is called first, so the answer must follow the objects as they are
        // now: after the full case, the next one expects 1 again.
        EXPECT_EQ(context->FindFreeKeyReference(), c.expected);
    }
    context->prkdf.objects.clear();
}

}  // namespace
