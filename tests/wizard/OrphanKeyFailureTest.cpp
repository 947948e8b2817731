// The orphan-key procedure's failures: each ends on the error page with its own text, and none
// costs a certificate its keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cardsim/StatusWords.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "wizard/OrphanRun.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
namespace sw = cardsim::sw;

// What a card holding certificates keeps whatever happens to a run on it.
const std::set<std::string> kCertifiedObjects = {"cert 01", "cert 02", "priv 01",
                                                 "priv 02", "pub 01",  "pub 02"};

class OrphanKeyFailures : public OrphanRun {
  protected:
    // The card still holds the certificates' keys; with `entries` the token opens too, with its
    // certificates and their keys' directory entries (the private ones when the user can log
    // in).
    void ExpectCertificatesKept(bool entries = true) {
        EXPECT_TRUE(CardHoldsKey(1));
        EXPECT_TRUE(CardHoldsKey(2));
        if (!entries) return;
        const std::set<std::string> left = TokenObjects();
        EXPECT_EQ(left.count("no session"), 0u);
        const bool loggedIn = left.count("no login") == 0;
        for (const std::string& object : kCertifiedObjects) {
            if (!loggedIn && object.rfind("priv", 0) == 0) continue;
            EXPECT_EQ(left.count(object), 1u) << object;
        }
    }

    // A run on the card of orphans once per exchange of an undisturbed run, the card pulled
    // before that exchange or while the card runs it; `check` looks at the card afterwards.
    void AtEveryExchange(const std::function<void()>& check) {
        OrphansCard();
        const size_t before = card->ExchangeCount();
        ASSERT_EQ(Run(), 0);
        const size_t exchanges = card->ExchangeCount() - before;
        ASSERT_GT(exchanges, 20u);
        RemoveCard();
        for (const bool during : {false, true}) {
            for (size_t n = 1; n <= exchanges; ++n) {
                SCOPED_TRACE(std::string(during ? "pulled during" : "pulled before") +
                             " exchange " + std::to_string(n));
                OrphansCard();
                procedure.OnSetActive();
                page.typedPin = cardsim::kDefaultPin;
                procedure.OnEnChangePin();
                if (during) {
                    card->PullDuringExchange(n);
                } else {
                    card->PullBeforeExchange(n);
                }
                EXPECT_EQ(procedure.OnWizardNext(), 0);
                card->ClearFaults();
                const auto pulled = card;
                RemoveCard();
                card = pulled;
                rig.Insert(kReader, card);
                check();
                if (HasFailure()) return;
                RemoveCard();
            }
        }
    }
};

TEST_F(OrphanKeyFailures, EachFailingStepShowsItsTextAndEndsTheSession) {
    const struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string typed;
        const char* errorText;
        // Whether a fresh session opens the token afterwards: a directory file the card refused
        // to read marks it as not recognised.
        bool tokenOpens = true;
    } cases[] = {
        {"no reader holds a card", [] {}, "1234",
         "Failed on getting list of Slots.\nError 0x00000000"},
        {"wrong PIN", [this] { OrphansCard(); }, "9999", "The PIN entered is incorrect."},
        {"blocked PIN",
         [this] {
             Profile profile(CardType::kTcVork3);
             cardsim::SampleObjects::AddWithOrphansTo(profile);
             profile.Pin(cardsim::kDefaultPin, 0);
             InsertCard(profile);
         },
         "1234", "The PIN entered is incorrect."},
        {"the card refuses the PIN command",
         [this] {
             OrphansCard()->AnswerStatus(0x6F00, {std::nullopt, 0x20, std::nullopt, std::nullopt});
         },
         "1234", "Errors have been found while LOGIN operation."},
        {"the card refuses to rewrite a key directory",
         [this] {
             OrphansCard()->AnswerStatus(sw::kNotEnoughMemory,
                                         {std::nullopt, 0xD6, std::nullopt, std::nullopt}, -1);
         },
         "1234", "Failed on destroying objects.\nError 0x"},
        {"the card refuses to read the certificates just before a destruction",
         [this] {
             OrphansCard();
             page.onStatus = [this](const std::string& text) {
                 if (text != platform::LoadString(IDS_STATUS_DELETING_PRIVATE)) return;
                 // The comparison with the card, then the reading again.
                 card->AnswerStatus(0x6F00, {std::nullopt, 0xB0, std::nullopt, std::nullopt}, 2);
             };
         },
         "1234", "Failed on destroying objects.\nError 0x80106F00", false},
        {"the card refuses an erasure of the no-FAT pass",
         [this] {
             Profile profile(CardType::kTcVork3);
             cardsim::SampleObjects::AddTo(profile);
             InsertCard(profile)->AnswerStatus(sw::kSecurityNotSatisfied, {0x90, 0x54, {}, {}}, -1);
         },
         "1234", "Failed on destroying objects.\nError 0x80106982"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(Run(c.typed), 0);
        EXPECT_EQ(page.errorPages, 1);
        EXPECT_EQ(std::string(g_errorText).rfind(c.errorText, 0), 0u) << g_errorText;
        if (std::string(c.errorText).ends_with("Error 0x")) {
            EXPECT_EQ(std::strlen(g_errorText), std::strlen(c.errorText) + 8) << g_errorText;
        } else {
            EXPECT_STREQ(g_errorText, c.errorText);
        }
        // The session is closed and the module finalised.
        EXPECT_EQ(page.animation, "stopped");
        EXPECT_FALSE(procedure.sessionOpen);
        CK_ULONG count = 0;
        EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
        if (c.typed == "9999") {
            EXPECT_TRUE(page.typedPin.empty());
        }
        if (card) ExpectCertificatesKept(c.tokenOpens);
        // The next case starts from an empty reader and a finalised module.
        RemoveCard();
    }
}

TEST_F(OrphanKeyFailures, AModuleThatCannotBeInitialisedIsReportedTwice) {
    OrphansCard();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    procedure.OnSetActive();
    EXPECT_EQ(page.errorBoxes,
              (std::vector<std::string>{"C_Initialize: Error intitializing PKCS#11 library.\n"
                                        "Error 0x00000191"}));
    EXPECT_STREQ(g_errorText, "No se ha podido cargar ninguna librería PKCS11 válida.");
    EXPECT_EQ(page.errorPages, 1);
}

// A fault at each exchange of a run in turn: the run may fail, but no key that a certificate
// uses is erased from the card.
TEST_F(OrphanKeyFailures, NoFaultOfTheCardMakesTheRunEraseACertifiedKey) {
    AtEveryExchange([this] { ExpectCertificatesKept(false); });
}

// ... and the token still opens with its certificates and the directory entries of their keys.
TEST_F(OrphanKeyFailures, NoFaultOfTheCardCostsACertificateTheEntriesOfItsKeys) {
    AtEveryExchange([this] { ExpectCertificatesKept(true); });
}

}  // namespace
