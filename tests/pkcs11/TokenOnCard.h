#pragma once

#include <memory>

#include "cardsim/Card.h"
#include "cardsim/Profile.h"
#include "pkcs11/TokenContext.h"
#include "pkcs11/TokenFixture.h"

// A token context built directly on the card of a profile, with one session open on it, for
// tests of the context's own methods. Open puts the card in (in place of any earlier one); the
// card's log then starts empty.
class TokenOnCard : public TokenFixture {
  protected:
    static constexpr const char* kReader = TokenFixture::kReader;

    void Open(cardsim::Profile profile, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        context.reset();
        rig.Remove(kReader);
        InsertCard(std::move(profile));
        slotId = slot;
        context = std::make_unique<CTokenContext>(slotId);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(context->OpenSession(flags, &session), CKR_OK);
        card->ClearLog();
    }

    void TearDown() override {
        context.reset();
        TokenFixture::TearDown();
    }

    CK_SLOT_ID slotId = 0;
    std::unique_ptr<CTokenContext> context;
};
