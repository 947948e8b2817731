#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cardsim/SampleObjects.h"
#include "pkcs11/TokenFixture.h"
#include "wizard/OrphanKeyProcedure.h"
#include "wizard/WizardOutcome.h"

// The PIN page's window without a window: it types the PIN it is given and records what the
// procedure asked of it.
class RecordingPage : public PinPageUi {
  public:
    void ShowStatus(const std::string& text) override {
        statuses.push_back(text);
        if (onStatus) onStatus(text);
    }
    void CreateStatusFont(int points) override { fontPoints = points; }
    void SetWizardButtons(unsigned set) override { buttons.push_back(set); }
    void ShowErrorPage() override { ++errorPages; }
    void ShowErrorBox(const std::string& text) override { errorBoxes.push_back(text); }
    void OpenAnimation() override { animation = "open"; }
    void PlayAnimation() override { animation = "playing"; }
    void StopAnimation() override { animation = "stopped"; }
    void ReadPin(SecureBytes& pin) override {
        pin = SecureBytes(ByteVector(typedPin.begin(), typedPin.end()));
    }
    void ClearPin(SecureBytes& pin) override {
        pin = SecureBytes();
        typedPin.clear();
    }
    void ShowMissingPinBox() override { ++missingPinBoxes; }

    std::string typedPin;
    std::vector<std::string> statuses;
    // What happens while the procedure shows a status text (another program at work).
    std::function<void(const std::string&)> onStatus;
    std::vector<unsigned> buttons;
    std::vector<std::string> errorBoxes;
    std::string animation;
    int fontPoints = 0;
    int errorPages = 0;
    int missingPinBoxes = 0;
};

// A simulated reader and card for the procedure, which initialises the module itself: the
// module is finalised once the reader's slot is known.
class OrphanRun : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        C_Finalize(nullptr);
    }
    void TearDown() override {
        C_Initialize(nullptr);
        TokenFixture::TearDown();
    }

    // The card of the sample objects with the two orphan pairs and the no-FAT key.
    std::shared_ptr<cardsim::Card> OrphansCard(
        cardsim::CardType type = cardsim::CardType::kTcVork3) {
        cardsim::Profile profile(type);
        cardsim::SampleObjects::AddWithOrphansTo(profile);
        return InsertCard(profile);
    }

    // The page's life in one run: activation, the PIN typed, Next.
    int Run(const std::string& typed = std::string(cardsim::kDefaultPin)) {
        procedure.OnSetActive();
        page.typedPin = typed;
        procedure.OnEnChangePin();
        return procedure.OnWizardNext();
    }

    // Class and ID (hex) of every token object that a freshly initialised module finds on the
    // card after the user's login, sorted; "no session" or "no login" when it gets no further.
    std::set<std::string> TokenObjects() {
        // The procedure's session goes with its token context.
        C_CloseAllSessions(slot);
        C_Finalize(nullptr);
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
            return {"no session"};
        }
        std::set<std::string> found;
        if (Login(session) != CKR_OK) found.insert("no login");
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE all[] = {{CKA_TOKEN, &onToken, sizeof onToken}};
        EXPECT_EQ(C_FindObjectsInit(session, all, 1), CKR_OK);
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        while (C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
            CK_OBJECT_CLASS objectClass = 0;
            unsigned char id[64] = {};
            CK_ATTRIBUTE read[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                   {CKA_ID, id, sizeof id}};
            const CK_RV rv = C_GetAttributeValue(session, object, read, 2);
            static const char* const kClasses[] = {"data", "cert", "pub", "priv"};
            std::string entry = objectClass < 4 ? kClasses[objectClass] : "other";
            if (rv == CKR_OK) {
                entry += " " + OrphanKeyProcedure::KeyIdToHex(id, read[1].ulValueLen, false);
            }
            found.insert(entry);
        }
        C_FindObjectsFinal(session);
        C_CloseAllSessions(slot);
        return found;
    }

    // Takes the card out for the next one, with the module finalised and the slot forgetting
    // the card.
    void RemoveCard() {
        C_Initialize(nullptr);
        C_CloseAllSessions(slot);
        g_slotManager->GetSlot(slot)->Disconnect(true);
        C_Finalize(nullptr);
        if (rig.CardIn(kReader) != nullptr) rig.Remove(kReader);
        card.reset();
        page = RecordingPage();
    }

    // The card of OrphansCard after a run: the orphan pairs and the no-FAT key gone, the
    // certificates with their keys and the data objects kept.
    void ExpectOnlyTheOrphansGone() {
        EXPECT_FALSE(CardHoldsKey(3));
        EXPECT_FALSE(CardHoldsKey(4));
        EXPECT_FALSE(CardHoldsKey(cardsim::SampleObjects::kNoFatReference));
        EXPECT_TRUE(CardHoldsKey(1));
        EXPECT_TRUE(CardHoldsKey(2));
        EXPECT_EQ(TokenObjects(), (std::set<std::string>{"cert 01", "cert 02", "priv 01", "priv 02",
                                                         "pub 01", "pub 02", "data"}));
    }

    // Whether the card's key store holds a key pair at the reference.
    bool CardHoldsKey(unsigned char reference) const {
        return card->Keys().Find(cardsim::KeyId{reference, 0}) != nullptr;
    }

    RecordingPage page;
    OrphanKeyProcedure procedure{page};
};
