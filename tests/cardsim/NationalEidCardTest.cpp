// The simulated national-eID card on its own: the PIN commands need secure messaging, and
// protected commands need a session.
#include <gtest/gtest.h>

#include "cardsim/Card.h"
#include "cardsim/NationalEid.h"
#include "cardsim/Profile.h"
#include "support/Hex.h"
#include "support/TestDeployment.h"

namespace {

using cardsim::CardType;

// Talks to simulated national-eID cards directly, without a reader, and checks what they refuse
// outside a secure messaging session. PIN commands and protected commands without a session both
// answer 6982. The certificate test sets the verifying key, presents the CA's certificate, selects
// the key that it brought, and then presents the terminal's own.
ByteVector Answer(cardsim::Card& card, const char* command) {
    return card.Transmit(Hex(command)).response;
}

TEST(NationalEidCard, PinCommandsAnswerOnlyInsideSecureMessaging) {
    const char* pinCommands[] = {"00 20 00 00 04 31 32 33 34", "00 20 00 00 00",
                                 "90 24 00 00 0B 01 04 31 32 33 34 04 35 36 37 38",
                                 "90 2C 00 00 10 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46"};
    for (CardType type : {CardType::kQarn, CardType::kTcVork4, CardType::kTcVork430r}) {
        auto card = cardsim::Profile(type).Build();
        ASSERT_NE(card->NationalEidSide(), nullptr);
        for (const char* command : pinCommands) EXPECT_EQ(Answer(*card, command), Hex("69 82"));
        // The first command carries the PIN that the plain card below accepts, so an unverified
        // PIN here means that the refusal came before the PIN was looked at.
        EXPECT_FALSE(card->Pin().verified);
    }
    auto plain = cardsim::Profile(CardType::kTcVork3).Build();
    EXPECT_EQ(plain->NationalEidSide(), nullptr);
    EXPECT_EQ(Answer(*plain, pinCommands[0]), Hex("90 00"));
}

TEST(NationalEidCard, ProtectedCommandsWithoutASessionAreRefused) {
    auto card = cardsim::Profile(CardType::kQarn).Build();
    // Class bytes 0C and 9C mark secure messaging, and 8E holds a checksum. With no session there
    // are no keys to check it with.
    EXPECT_EQ(Answer(*card, "0C 20 00 00 06 8E 04 01 02 03 04"), Hex("69 82"));
    EXPECT_EQ(Answer(*card, "9C B8 00 00 09 97 01 07 8E 04 01 02 03 04"), Hex("69 82"));
}

TEST(NationalEidCard, TerminalCertificatesAreCheckedInTheirOrder) {
    auto card = cardsim::Profile(CardType::kQarn).Build();
    const auto& terminal = card->NationalEidSide()->Terminal();
    // The length is a single byte, so a certificate must fit in 255 bytes.
    const auto pso = [&](const ByteVector& certificate) {
        ByteVector command = Hex("00 2A 00 AE");
        command.push_back(static_cast<unsigned char>(certificate.size()));
        AppendBytes(certificate, command);
        return card->Transmit(command).response;
    };
    // The terminal's own certificate before its CA's is not accepted.
    EXPECT_EQ(Answer(*card, "00 22 81 B6 04 83 02 02 0F"), Hex("90 00"));
    EXPECT_EQ(pso(terminal.ifdCvCertificate), Hex("6A 80"));
    // The refused attempt leaves the verifying key selected: the CA's certificate is accepted
    // without setting it again.
    EXPECT_EQ(pso(terminal.caCvCertificate), Hex("90 00"));
    // 0A covers the two bytes 83 08 and a holder reference of eight bytes.
    ByteVector caKey = Hex("00 22 81 B6 0A 83 08");
    AppendBytes(terminal.caHolderReference, caKey);
    EXPECT_EQ(card->Transmit(caKey).response, Hex("90 00"));
    EXPECT_EQ(pso(terminal.ifdCvCertificate), Hex("90 00"));
    // Authentication keys other than the card's own are unknown.
    EXPECT_EQ(Answer(*card, "00 22 C1 A4 12 83 0C 00 00 00 00 00 00 00 00 00 00 00 00 84 02 02 1F"),
              Hex("6A 88"));
}

}  // namespace
