// Secure messaging of the national-eID channel: protected commands and answers byte for byte
// against an independent retail MAC and triple DES, the counter, the long-command path, and the
// closing rule with the recovery after it.
#include <cryptopp/cbcmac.h>
#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QarnChannelOnCard.h"
#include "asn1/DerBuilder.h"
#include "channel/CardCommands.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

const ByteVector kEncKey = Hex("01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
const ByteVector kMacKey = Hex("0F 1E 2D 3C 4B 5A 69 78 87 96 A5 B4 C3 D2 E1 F0");
// The counter values of one exchange: 05 before it, 06 in the MAC of the command and 07 in the MAC
// of the answer.
const ByteVector kSsc05 = Hex("00 00 00 00 00 00 00 05");
const ByteVector kSsc06 = Hex("00 00 00 00 00 00 00 06");
const ByteVector kSsc07 = Hex("00 00 00 00 00 00 00 07");

// CBC-MAC with DES under K1 over counter and data, then DES-decrypt under K2 and DES-encrypt
// under K1: the retail MAC, computed with Crypto++'s own CBC-MAC.
ByteVector RetailMac(const ByteVector& counter, const ByteVector& data, size_t length = 4) {
    // The 16-byte key is K1 followed by K2, 8 bytes each. The data must come already padded to
    // whole blocks.
    CryptoPP::CBC_MAC<CryptoPP::DES> cbc(kMacKey.data(), 8);
    cbc.Update(counter.data(), counter.size());
    cbc.Update(data.data(), data.size());
    ByteVector y(8);
    cbc.Final(y.data());
    CryptoPP::DES::Decryption(kMacKey.data() + 8, 8).ProcessBlock(y.data());
    CryptoPP::DES::Encryption(kMacKey.data(), 8).ProcessBlock(y.data());
    // Cuts the 8-byte MAC to the length wanted, or fills it up with zeros if more than 8 bytes are
    // asked for.
    y.resize(length, 0x00);
    return y;
}

// Two-key triple DES in CBC mode with a zero IV over data that already have their padding.
ByteVector Encrypt(ByteVector data) {
    const unsigned char iv[8] = {};
    CryptoPP::CBC_Mode<CryptoPP::DES_EDE2>::Encryption e(kEncKey.data(), kEncKey.size(), iv);
    e.ProcessData(data.data(), data.data(), data.size());
    return data;
}

// Adds 80 and then zeros up to a whole block. At least one byte is added, so 3 bytes become 8, but
// 8 become 16 and 256 become 264.
ByteVector Padded(ByteVector data) {
    data.push_back(0x80);
    while (data.size() % 8) data.push_back(0x00);
    return data;
}

// A channel with fixed session keys and counter on a card that is not asked.
class QarnWrapping : public QarnChannelOnCard {
  protected:
    // Sets the session state by hand instead of opening a channel. With known keys and a known
    // counter the protected bytes can be worked out in the test.
    void SetUp() override {
        StartQarn();
        qarn->channelOpen = true;
        qarn->kEnc = kEncKey;
        qarn->kMac = kMacKey;
        qarn->ssc = kSsc05;
        qarn->macLength = 4;
    }
    // An answer the card would give with the counter at 07: its objects and their MAC.
    static ByteVector Answer(const ByteVector& objects, size_t macLength = 4) {
        // Since this MAC is made for counter 07, UnwrapResponse has to start from 06, whether a
        // WrapApdu before it or the test itself put the counter there.
        return Cat({objects,
                    Hex("8E"),
                    {static_cast<unsigned char>(macLength)},
                    RetailMac(kSsc07, Padded(objects), macLength)});
    }
};

TEST_F(QarnWrapping, VerifyWithAnEightBytePinBecomesCryptogramAndMac) {
    const ByteVector pin = Hex("31 32 33 34 35 36 37 38");
    ByteVector apdu = Cat({Hex("00 20 00 00 08"), pin});
    qarn->WrapApdu(apdu);

    const ByteVector cryptogram = Encrypt(Padded(pin));
    ASSERT_EQ(cryptogram.size(), 16U);
    // The header is padded to a block of its own (0C 20 00 00 80 00 00 00). The 19 bytes of the
    // data object then get 5 bytes of padding, which makes 8 + 24 = 32.
    const ByteVector macInput =
        Cat({Hex("0C 20 00 00 80 00 00 00 87 11 01"), cryptogram, Hex("80 00 00 00 00")});
    ASSERT_EQ(macInput.size(), 32U);
    // The class 00 becomes 0C and the old length byte disappears. 11 is 17, the indicator 01 and
    // 16 bytes of cryptogram; the new length 19 is 25, from 3 + 16 for that object and 2 + 4 for
    // the MAC object.
    EXPECT_EQ(ToHex(apdu), ToHex(Cat({Hex("0C 20 00 00 19 87 11 01"), cryptogram, Hex("8E 04"),
                                      RetailMac(kSsc06, macInput)})));
    EXPECT_EQ(qarn->ssc, kSsc06);
}

// An Le other than 00 travels in a 97 object, so the body is 3 + 6 = 9 bytes. The VERIFY with a
// last byte of 00 gets no such object: its body is the 6 bytes of the MAC object, and the MAC
// covers just the padded header, with no further block of padding.
TEST_F(QarnWrapping, CommandsWithoutDataCarryTheirLeOrNothing) {
    const struct {
        const char* plain;
        const char* protectedStart;
        const char* macInput;
    } cases[] = {
        // The tries-left query: no data object at all.
        {"00 20 00 00 00", "0C 20 00 00 06", "0C 20 00 00 80 00 00 00"},
        {"00 B0 00 00 FA", "0C B0 00 00 09 97 01 FA",
         "0C B0 00 00 80 00 00 00 97 01 FA 80 00 00 00 00"},
        // The proprietary class 90 becomes 9C.
        {"90 B8 00 00 07", "9C B8 00 00 09 97 01 07",
         "9C B8 00 00 80 00 00 00 97 01 07 80 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // WrapApdu advances the counter, so it is set back for each row to have its MAC under 06.
        qarn->ssc = kSsc05;
        ByteVector apdu = Hex(c.plain);
        qarn->WrapApdu(apdu);
        EXPECT_EQ(
            ToHex(apdu),
            ToHex(Cat({Hex(c.protectedStart), Hex("8E 04"), RetailMac(kSsc06, Hex(c.macInput))})));
    }
}

TEST_F(QarnWrapping, ProprietaryCommandWithDataAndExtendedLengthCommand) {
    ByteVector changePin = Hex("90 24 00 00 03 01 02 03");
    qarn->WrapApdu(changePin);
    // Three bytes pad to one block. 09 counts the indicator and 8 bytes of cryptogram, and 11 is
    // 17: 11 bytes of data object and 6 of MAC object.
    EXPECT_EQ(ToHex(SubBytes(changePin, 0, 8)), "9C 24 00 00 11 87 09 01");
    EXPECT_EQ(SubBytes(changePin, 8, 8), Encrypt(Padded(Hex("01 02 03"))));

    // 00 and two length bytes: the data lose their length, the protected body its short form.
    const ByteVector data = Counting(256);
    ByteVector update = Cat({Hex("00 D6 00 00 00 01 00"), data});
    qarn->ssc = kSsc05;
    qarn->WrapApdu(update);
    const ByteVector cryptogram = Encrypt(Padded(data));
    ASSERT_EQ(cryptogram.size(), 264U);
    // 0109 is 265, the indicator and 264 bytes of cryptogram. 0113 is 275: 5 + 264 for the data
    // object and 6 for the MAC object. With the 7 bytes of header and length that makes the 282
    // checked at the end.
    EXPECT_EQ(ToHex(SubBytes(update, 0, 12)), "0C D6 00 00 00 01 13 87 82 01 09 01");
    EXPECT_EQ(SubBytes(update, 12, 264), cryptogram);
    const ByteVector macInput =
        Padded(Cat({Hex("0C D6 00 00 80 00 00 00 87 82 01 09 01"), cryptogram}));
    EXPECT_EQ(SubBytes(update, 276, 6), Cat({Hex("8E 04"), RetailMac(kSsc06, macInput)}));
    EXPECT_EQ(update.size(), 282U);
}

TEST_F(QarnWrapping, AnExchangeUsesTwoCounterValues) {
    ByteVector apdu = Hex("00 20 00 00 00");
    qarn->WrapApdu(apdu);
    EXPECT_EQ(qarn->ssc, kSsc06);
    ByteVector answer = Answer(Hex("99 02 90 00"));
    // The outer status is set to something else first, to show that the 9000 afterwards comes from
    // the 99 object inside the answer.
    qarn->lastSw = 0x6100;
    qarn->UnwrapResponse(answer);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(qarn->lastSw, 0x9000);
    EXPECT_EQ(qarn->ssc, kSsc07);
}

TEST_F(QarnWrapping, AnswerWithDataGivesThePlainDataAndTheInnerStatus) {
    // Stands for a command already sent: unwrapping moves the counter on to 07, for which the
    // answer's MAC was made.
    qarn->ssc = kSsc06;
    const ByteVector data = Counting(13);
    ByteVector answer = Answer(Cat({Hex("87 11 01"), Encrypt(Padded(data)), Hex("99 02 62 83")}));
    AppendBytes(Hex("00 00"), answer);  // what follows the MAC is not read
    qarn->UnwrapResponse(answer);
    EXPECT_EQ(answer, data);
    EXPECT_EQ(qarn->lastSw, 0x6283);
}

// Covers objects that are missing, out of order, too short or too long, and answers whose MAC is
// right but whose content is not. The eight-byte MAC is refused although its value is correct,
// because the session uses four. The wrong MAC is one computed for 06, so an answer made for
// another counter value does not pass either.
TEST_F(QarnWrapping, MalformedAnswersAreInvalidData) {
    const ByteVector cryptogram = Encrypt(Padded(Counting(5)));
    const struct {
        const char* what;
        ByteVector answer;
    } cases[] = {
        {"empty", {}},
        {"no MAC", Hex("99 02 90 00")},
        {"MAC before status",
         Cat({Hex("8E 04"), RetailMac(kSsc07, Padded({})), Hex("99 02 90 00")})},
        {"status of one byte", Answer(Hex("99 01 90"))},
        {"status object running past the end", Hex("99 05 90 00")},
        {"cryptogram not a whole number of blocks",
         Answer(Cat({Hex("87 08 01"), SubBytes(cryptogram, 0, 7), Hex("99 02 90 00")}))},
        {"padding indicator other than 01",
         Answer(Cat({Hex("87 09 02"), cryptogram, Hex("99 02 90 00")}))},
        {"cryptogram without status", Answer(Cat({Hex("87 09 01"), cryptogram}))},
        {"MAC of eight bytes", Answer(Hex("99 02 90 00"), 8)},
        {"wrong MAC",
         Cat({Hex("99 02 90 00 8E 04"), RetailMac(kSsc06, Padded(Hex("99 02 90 00")))})},
        {"no padding inside", Answer(Cat({Hex("87 09 01"), Encrypt(Hex("01 02 03 04 05 06 07 00")),
                                          Hex("99 02 90 00")}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qarn->ssc = kSsc06;
        qarn->lastSw = 0x9000;
        // UnwrapResponse works in place, so it gets a copy; the table is const.
        ByteVector answer = c.answer;
        EXPECT_EQ(ThrownCode([&] { qarn->UnwrapResponse(answer); }), CKR_DATA_INVALID);
        // A refused answer must not change the last status word.
        EXPECT_EQ(qarn->lastSw, 0x9000);
    }
}

// Three inputs, each 1 byte short, are refused in turn: 7 bytes of data, a counter of 7 and a MAC
// key of 15.
TEST_F(QarnWrapping, MacNeedsWholeBlocksAndTheSessionKeys) {
    ByteVector mac;
    EXPECT_EQ(ThrownCode([&] { qarn->ComputeMac(Counting(7), mac); }), CKR_DATA_INVALID);
    qarn->ssc = Counting(7);
    EXPECT_EQ(ThrownCode([&] { qarn->ComputeMac(Counting(8), mac); }), CKR_DATA_INVALID);
    qarn->ssc = kSsc05;
    qarn->kMac.pop_back();
    EXPECT_EQ(ThrownCode([&] { qarn->ComputeMac(Counting(8), mac); }), CKR_DATA_INVALID);
    // The key is checked before the counter moves, so a refused MAC uses up no counter value.
    EXPECT_EQ(qarn->ssc, kSsc05);
}

TEST_F(QarnWrapping, CounterWrapsAndLongMacsAreZeroExtended) {
    // The counter is raised before the MAC is computed, so here the MAC is made with eight zero
    // bytes. Passing the highest value is not an error.
    qarn->ssc = Hex("FF FF FF FF FF FF FF FF");
    qarn->macLength = 10;
    ByteVector mac;
    qarn->ComputeMac(Counting(8), mac);
    EXPECT_EQ(qarn->ssc, ByteVector(8, 0x00));
    EXPECT_EQ(mac, RetailMac(ByteVector(8, 0x00), Counting(8), 10));
    EXPECT_EQ(SubBytes(mac, 8, 2), Hex("00 00"));
}

TEST_F(QarnWrapping, UnreadableCommandsCloseTheChannelAndNothingIsSent) {
    // In order: a header of three bytes, a length of 5 with only 2 bytes of data, data followed by
    // an Le, and an extended length of 5 with only 2 bytes.
    for (const char* command : {"00 20 00", "00 20 00 00 05 01 02", "00 B0 00 00 02 01 02 FA",
                                "00 D6 00 00 00 00 05 01 02"}) {
        SCOPED_TRACE(command);
        // The row before has closed the channel and wiped its keys, so a new one is needed each
        // time.
        SetUp();
        ForgetAll();
        const ByteVector apdu = Hex(command);
        ByteVector response;
        EXPECT_EQ(ThrownCode([&] { qarn->Transmit(apdu.data(), apdu.size(), response, 0); }),
                  CKR_DATA_INVALID);
        EXPECT_TRUE(ClosedAndWiped());
        // A command that cannot be protected must not go out in plain form instead.
        EXPECT_TRUE(Commands().empty());
    }
}

// An open channel on the simulated card.
class QarnExchange : public QarnChannelOnCard {
  protected:
    void SetUp() override {
        StartQarn(cardsim::Profile(cardsim::CardType::kQarn).File("5015/6004", Counting(64)));
        Open();
    }
    void ReadFirstBytes(ByteVector& out) {
        qarn->SelectPath(Hex("5015 6004"));
        qarn->ReadBinary(0, 16, out);
    }
};

TEST_F(QarnExchange, CounterAdvancesTwicePerExchangeOnBothSides) {
    ByteVector expected = qarn->ssc;
    for (int step = 0; step < 2; ++step) {
        // Adds one to the counter as a big-endian number: it starts at the last byte and carries
        // to the left as long as a byte turns to 00. The start value comes from the opening and is
        // not fixed, so a carry can occur.
        for (size_t i = expected.size(); i-- > 0;)
            if (++expected[i] != 0) break;
    }
    qarn->SelectFile(0x5015);
    EXPECT_EQ(qarn->ssc, expected);
    EXPECT_EQ(qarn->ssc, eid->Ssc());
}

TEST_F(QarnExchange, InnerStatusOtherThanExpectedKeepsTheChannelOpen) {
    qarn->SelectPath(Hex("5015 6004"));
    ByteVector out;
    // Past the end of the EF: the card answers 6B00 inside the protected answer.
    const ByteVector read = Hex("00 B0 01 00 10");
    EXPECT_EQ(ThrownCode([&] { qarn->Transmit(read.data(), read.size(), out, kSwSuccess); }),
              CardSwError(0x6B00));
    // The answer passed its MAC check, so both counters still agree and the channel can go on;
    // only the command has failed.
    EXPECT_TRUE(qarn->channelOpen);
    // 6100 asks for exactly 6100 here, not for any 61xx.
    const ByteVector good = Hex("00 B0 00 00 10");
    EXPECT_EQ(ThrownCode([&] { qarn->Transmit(good.data(), good.size(), out, kSwBytesAvailable); }),
              CardSwError(0x9000));
    EXPECT_TRUE(qarn->channelOpen);
    // The data are handed over even though the status check threw, so the response is filled
    // before the status is compared.
    EXPECT_EQ(out, Counting(16));
}

// What ends a protected exchange, what it reports, and how the channel comes back.
struct ClosingFault {
    const char* what;
    // Called on an open channel just before the command that is to fail.
    std::function<void(cardsim::Card&, cardsim::NationalEid&)> arrange;
    CK_RV expected;
};

// The first two faults are found by the module in the answer and become CKR_DATA_INVALID. In the
// other two the card itself replies with a status word, and that word is what the caller gets.
const ClosingFault kClosingFaults[] = {
    {"bad MAC on the answer",
     [](cardsim::Card&, cardsim::NationalEid& e) {
         e.TamperNextAnswer(cardsim::AnswerTamper::kBadMac);
     },
     CKR_DATA_INVALID},
    {"answer without the status object",
     [](cardsim::Card&, cardsim::NationalEid& e) {
         e.TamperNextAnswer(cardsim::AnswerTamper::kNoStatusObject);
     },
     CKR_DATA_INVALID},
    {"protection refused with a plain status word",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x6988, ClaIns(0x0C, 0xA4)); },
     CardSwError(0x6988)},
    {"card reset by someone else: its session is gone",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.Reset(); }, CardSwError(0x6982)},
};

TEST_F(QarnExchange, AnyFailureClosesTheChannelAndTheNextOpeningRecovers) {
    for (const ClosingFault& fault : kClosingFaults) {
        SCOPED_TRACE(fault.what);
        SetUp();
        const int macLength = qarn->macLength;
        fault.arrange(*card, *eid);
        EXPECT_EQ(ThrownCode([&] { qarn->SelectFile(0x5015); }), fault.expected);
        EXPECT_TRUE(ClosedAndWiped());
        EXPECT_EQ(qarn->macLength, macLength);

        // Nothing more goes out in the operation that lost the channel ...
        ForgetAll();
        EXPECT_EQ(ThrownCode([&] { qarn->SelectByName("Master.File"); }), CKR_DEVICE_ERROR);
        EXPECT_TRUE(Commands().empty());
        // ... plain in the next one ...
        EXPECT_TRUE(qarn->TakeLostSecureChannel());
        EXPECT_FALSE(qarn->TakeLostSecureChannel());
        qarn->SelectByName("Master.File");
        // (Sent twice when the injected refusal left the card's session open: the card ends it
        // at the plain command, and refuses that once.)
        ASSERT_FALSE(Commands().empty());
        for (const std::string& command : Commands())
            EXPECT_EQ(command.substr(0, 11), "00 A4 04 00");
        // ... until a new channel is opened, with new keys and a new counter.
        qarn->OpenSecureChannel();
        ByteVector out;
        ReadFirstBytes(out);
        EXPECT_EQ(out, Counting(16));
        EXPECT_EQ(qarn->ssc, eid->Ssc());
    }
}

TEST_F(QarnExchange, APlainCommandDuringTheCardsSessionEndsItWithItsVerification) {
    const std::string pin = "1234";
    qarn->VerifyPin(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
    ASSERT_TRUE(card->Pin().verified);
    ByteVector answer;
    // GET RESPONSE goes plain inside any session.
    qarn->TransmitRaw(Hex("00 C0 00 00 10").data(), 5, answer, kSwAny);
    EXPECT_TRUE(eid->SessionOpen());

    const ByteVector select = Hex("00 A4 04 00 0B 4D 61 73 74 65 72 2E 46 69 6C 65");
    qarn->TransmitRaw(select.data(), select.size(), answer, kSwAny);
    EXPECT_EQ(qarn->lastSw, 0x6988);
    EXPECT_FALSE(eid->SessionOpen());
    EXPECT_FALSE(card->Pin().verified);
    // Without a session the same command is run: its FCI waits.
    qarn->TransmitRaw(select.data(), select.size(), answer, kSwAny);
    EXPECT_TRUE(IsBytesAvailable(qarn->lastSw));
}

// The closed channel before a card that refuses a plain command: only the refusal of a command
// without secure messaging (the card has just ended another program's session) is sent again.
TEST_F(QarnExchange, OnlyARefusalForMissingSecureMessagingIsSentOnceMore) {
    const struct {
        const char* what;
        bool open;
        uint16_t status;
        int times;
        CK_RV expected;
        size_t sent;
    } cases[] = {
        {"6988 to a plain command", false, 0x6988, 1, CKR_OK, 2},
        {"6987 to a plain command", false, 0x6987, 1, CKR_OK, 2},
        {"6988 again to the command sent once more", false, 0x6988, 2, CKR_DEVICE_ERROR, 2},
        {"another refusal", false, 0x6982, 1, CKR_DEVICE_ERROR, 1},
        {"6988 to a protected command", true, 0x6988, 1, CardSwError(0x6988), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartQarn();
        if (c.open) Open();
        card->AnswerStatus(c.status, ClaIns(c.open ? 0x0C : 0x00, 0xA4), c.times);
        EXPECT_EQ(ThrownCode([&] { qarn->SelectByName("Master.File"); }), c.expected);
        EXPECT_EQ(Commands().size(), c.sent);
    }
}

TEST_F(QarnExchange, CardPulledDuringAnExchangeClosesTheChannel) {
    card->PullDuringExchange(1);
    // Only failure is required here, not a certain code; what matters is that the state is wiped.
    EXPECT_NE(ThrownCode([&] { qarn->SelectFile(0x5015); }), CKR_OK);
    EXPECT_TRUE(ClosedAndWiped());
}

TEST_F(QarnExchange, DataUpTo230BytesTravelInOneProtectedCommand) {
    qarn->SelectPath(Hex("5015 6001"));
    ForgetAll();
    ByteVector response;
    qarn->TransmitData(Hex("00 D6 00 00"), Counting(230), response, kSwSuccess);
    ASSERT_EQ(Commands().size(), 1U);
    EXPECT_EQ(Commands()[0].substr(0, 12), "0C D6 00 00 ");
    // The content on the card proves that the protected command was also decrypted and carried out
    // there.
    EXPECT_EQ(SubBytes(card->Files().Find({0x5015, 0x6001})->content, 0, 230), Counting(230));
}

TEST_F(QarnExchange, LongerDataTravelInTwoEnvelopesOpenOrClosed) {
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "closed");
        // A new card for each round, so the second cannot pass on data that the first one wrote.
        SetUp();
        if (!open) qarn->channelOpen = false;
        qarn->SelectPath(Hex("5015 6001"));
        ForgetAll();
        ByteVector response;
        qarn->TransmitData(Hex("00 D6 00 00"), Counting(231, 7), response, kSwSuccess);
        const std::vector<std::string> sent = Commands();
        ASSERT_EQ(sent.size(), 2U);
        // ENVELOPE keeps its class 90 on an open channel too, since the protection is applied to
        // the command it carries.
        EXPECT_EQ(sent[0].substr(0, 11), "90 C2 00 00");
        // The whole command fits into the first 250 bytes; the second ENVELOPE closes it.
        EXPECT_EQ(sent[1], "90 C2 00 00 00");
        if (open) {
            // Two ENVELOPEs make one protected command, so the counter moves as for a single
            // exchange and both sides stay equal.
            EXPECT_EQ(eid->InnerCommands().size(), 1U);
            EXPECT_EQ(qarn->ssc, eid->Ssc());
        }
        EXPECT_EQ(SubBytes(card->Files().Find({0x5015, 0x6001})->content, 0, 231),
                  Counting(231, 7));
    }
}

// 490 bytes pad to 496. With 7 bytes of header and length and 5 bytes in front of the cryptogram
// that is 508 before the MAC, more than two pieces of 250 bytes. The refusal comes before the
// first piece is sent, so the card is not left with half a command, and it closes the channel like
// other failures.
TEST_F(QarnExchange, CommandLongerThanTwoEnvelopesIsRefusedNotCut) {
    ForgetAll();
    ByteVector response;
    EXPECT_EQ(ThrownCode([&] {
                  qarn->TransmitData(Hex("00 D6 00 00"), Counting(490), response, kSwSuccess);
              }),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(ClosedAndWiped());
}

}  // namespace
