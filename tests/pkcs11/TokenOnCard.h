#pragma once

#include <memory>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/Profile.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/TokenContext.h"

// The token context of a simulated card in one reader, with one session open on it. A test
// describes the card with a profile and calls Open (again for another card in the same reader);
// the card's log then starts empty.
class TokenOnCard : public SlotFixture {
  protected:
    static constexpr const char* kReader = "Simulated Reader 0";

    void Open(cardsim::Profile profile, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        context.reset();
        card = profile.Build();
        if (readerAdded_) {
            rig.Remove(kReader);
        } else {
            rig.AddReader(kReader);
            readerAdded_ = true;
        }
        rig.Insert(kReader, card);
        slotId = SlotList().at(0);
        context = std::make_unique<CTokenContext>(slotId);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(context->OpenSession(flags, &session), CKR_OK);
        card->ClearLog();
    }

    void TearDown() override {
        context.reset();
        SlotFixture::TearDown();
    }

    std::shared_ptr<cardsim::Card> card;
    CK_SLOT_ID slotId = 0;
    std::unique_ptr<CTokenContext> context;

  private:
    bool readerAdded_ = false;
};
