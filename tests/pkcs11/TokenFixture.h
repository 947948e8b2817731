#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <memory>
#include <string_view>
#include <utility>

#include "cardsim/Profile.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/SlotManager.h"

// An initialised module with one simulated reader, a card in it and helpers for sessions and
// login. Every session still open is closed, and the slot forgets the card, before the reader
// goes away.
class TokenFixture : public SlotFixture {
  protected:
    static constexpr const char* kReader = "Reader A";
    // Session flags.
    static constexpr CK_FLAGS kReadOnly = CKF_SERIAL_SESSION;
    static constexpr CK_FLAGS kReadWrite = CKF_SERIAL_SESSION | CKF_RW_SESSION;

    void SetUp() override {
        SlotFixture::SetUp();
        rig.AddReader(kReader);
        const auto slots = SlotList();
        ASSERT_EQ(slots.size(), 1U);
        slot = slots[0];
    }
    void TearDown() override {
        C_CloseAllSessions(slot);
        // Slots live as long as the process: the next test's card must not meet this one's.
        g_slotManager->GetSlot(slot)->Disconnect(true);
        SlotFixture::TearDown();
    }
    // The card taken out, with every session closed and the slot's connection dropped, and the
    // card of the profile put in instead.
    std::shared_ptr<cardsim::Card> ReplaceCard(cardsim::Profile profile) {
        C_CloseAllSessions(slot);
        g_slotManager->GetSlot(slot)->Disconnect(true);
        rig.Remove(kReader);
        return InsertCard(std::move(profile));
    }

    // The card of the profile, with a token-information record, inserted in the reader.
    std::shared_ptr<cardsim::Card> InsertCard(
        cardsim::Profile profile = cardsim::Profile(cardsim::CardType::kTcVork3)) {
        card = profile.TokenInformation("Token under test").Build();
        rig.Insert(kReader, card);
        return card;
    }

    CK_SESSION_HANDLE OpenSession(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType = CKU_USER,
                std::string_view pin = cardsim::kDefaultPin) {
        return C_Login(session, userType,
                       reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                       pin.size());
    }

    // A read/write session with the user logged in.
    CK_SESSION_HANDLE OpenUserSession() {
        const CK_SESSION_HANDLE session = OpenSession();
        EXPECT_EQ(Login(session), CKR_OK);
        return session;
    }

    // The login state, or -1 when the session cannot be read.
    long State(CK_SESSION_HANDLE session) {
        CK_SESSION_INFO info{};
        if (C_GetSessionInfo(session, &info) != CKR_OK) return -1;
        return static_cast<long>(info.state);
    }

    // How many times the file was read from its start by its short identifier.
    static size_t FileLoads(const cardsim::Card& card, uint16_t fileId) {
        const auto p1 = static_cast<unsigned char>(0x80 | (fileId & 0x1F));
        size_t count = 0;
        for (const ByteVector& command : card.CommandsReceived()) {
            if (command.size() >= 4 && command[1] == 0xB0 && command[2] == p1) ++count;
        }
        return count;
    }

    // Whether the session is still open, asked of the session manager alone: every entry first
    // ends a session whose card has gone.
    static bool IsOpen(CK_SESSION_HANDLE session) {
        try {
            g_sessionManager->GetContextBySession(session);
            return true;
        } catch (const Pkcs11Exception&) {
            return false;
        }
    }

    // The public half of the pair the card holds under the reference; an empty key when it holds
    // none.
    CryptoPP::RSA::PublicKey CardPublicKey(unsigned char reference = 1) const {
        const auto held = cardsim::PublicKeyOf(*card, reference);
        CryptoPP::RSA::PublicKey key;
        if (held) {
            key.Initialize(CryptoPP::Integer(held->modulus.data(), held->modulus.size()),
                           CryptoPP::Integer(held->exponent.data(), held->exponent.size()));
        }
        return key;
    }

    // Whether the signature is the SHA-1 PKCS#1 v1.5 signature of the data by the card's key of
    // the reference.
    bool IsSha1Signature(const ByteVector& data, const ByteVector& signature,
                         unsigned char reference = 1) const {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(
            CardPublicKey(reference));
        return !signature.empty() &&
               verifier.VerifyMessage(data.data(), data.size(), signature.data(), signature.size());
    }

    CK_SLOT_ID slot = 0;
    std::shared_ptr<cardsim::Card> card;
};
