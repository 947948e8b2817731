// Status words, GET RESPONSE and ENVELOPE of the card channel, on the simulated card.
#include <optional>

#include "ChannelOnCard.h"
#include "channel/CardCommands.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;

// Four header bytes and an Le of 8, with no command data. The answer is eight random bytes and a
// status word, so the tests can use it without selecting a file or presenting a PIN.
const ByteVector kGetChallenge8 = Hex("00 84 00 00 08");

// Adds nothing to the fixture beneath it and just gives the tests their suite name. A test calls
// Start with a card profile before it uses card or channel; those that loop over cases call it
// again where a case needs a card of its own.
class ChannelTransport : public ChannelOnCard {};

TEST_F(ChannelTransport, StatusWordIsCheckedAgainstTheExpectedOne) {
    struct Case {
        uint16_t cardSw;
        uint16_t expectedSw;
        CK_RV thrown;
    };
    // An expected 0x6100 is matched on its high byte, so 61FF passes, while an expected 0x0000
    // accepts whatever the card says. A mismatch is thrown as 0x80100000 with the received status
    // word in the low half: 6A82 against 9000 gives 0x80106A82.
    const Case cases[] = {
        {0x6100, 0x6100, CKR_OK}, {0x61FF, 0x6100, CKR_OK},     {0x9000, 0x6100, 0x80109000},
        {0x6A82, 0x0000, CKR_OK}, {0x6A82, 0x9000, 0x80106A82}, {0x9000, 0x9000, CKR_OK},
        {0x6283, 0x6283, CKR_OK},
    };
    Start(Profile(CardType::kTcVork3));
    for (const auto& c : cases) {
        card->AnswerStatus(c.cardSw, {});
        // The stale byte shows that TransmitRaw empties the buffer itself. The check after the
        // call holds for the throwing cases too, so a caller never finds old data there after a
        // mismatch.
        ByteVector response{0xEE};
        EXPECT_EQ(ThrownCode([&] {
                      channel->TransmitRaw(kGetChallenge8.data(), kGetChallenge8.size(), response,
                                           c.expectedSw);
                  }),
                  c.thrown)
            << std::hex << c.cardSw << " against " << c.expectedSw;
        // The status word is recorded before it is judged: even when the call throws, lastSw holds
        // what the card answered.
        EXPECT_EQ(channel->lastSw, c.cardSw);
        EXPECT_TRUE(response.empty());
    }
}

TEST_F(ChannelTransport, AnswerKeepsItsDataWithoutTheStatusWord) {
    Start(Profile(CardType::kTcVork3));
    ByteVector response;
    channel->TransmitRaw(kGetChallenge8.data(), kGetChallenge8.size(), response, kSwSuccess);
    EXPECT_EQ(response.size(), 8U);
    EXPECT_EQ(response, card->LastChallenge());
    EXPECT_EQ(channel->lastSw, 0x9000);
}

TEST_F(ChannelTransport, AnswerShorterThanAStatusWordIsADeviceError) {
    Start(Profile(CardType::kTcVork3));
    // A status word takes two bytes, so answers cut to zero or one byte cannot contain one. Even
    // kSwAny, which waives the comparison, does not let them through.
    for (size_t keep : {0U, 1U}) {
        // A marker no card sent: if it is still there afterwards, the failed exchange did not
        // write a made-up status word into lastSw.
        channel->lastSw = 0x1234;
        card->ShortAnswer(1, keep);
        ByteVector response;
        EXPECT_EQ(ThrownCode([&] {
                      channel->TransmitRaw(kGetChallenge8.data(), kGetChallenge8.size(), response,
                                           kSwAny);
                  }),
                  CKR_DEVICE_ERROR)
            << keep;
        EXPECT_EQ(channel->lastSw, 0x1234) << keep;
    }
}

TEST_F(ChannelTransport, AnswerBeyondThreeHundredBytesIsADeviceError) {
    Start(Profile(CardType::kTcVork3));
    // 299 data bytes and the two status bytes make 301, one more than the 300 that an answer may
    // have.
    card->Commands().Set(0x80, 0xCB, [](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(Counting(299));
    });
    const ByteVector command = Hex("80 CB 00 00 00");
    ByteVector response;
    EXPECT_EQ(
        ThrownCode([&] { channel->TransmitRaw(command.data(), command.size(), response, kSwAny); }),
        CKR_DEVICE_ERROR);
    EXPECT_TRUE(response.empty());
}

// A command that sends data and answers `size` bytes; the card announces them with 61xx.
void AnswerWith(cardsim::Card& card, size_t size) {
    // The size is captured by value because the handler stays registered with the card and runs
    // after this function has returned.
    card.Commands().Set(0x80, 0xCA, [size](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(Counting(size));
    });
}

TEST_F(ChannelTransport, GetResponseFetchesWhatTheCardAnnounces) {
    struct Case {
        size_t pending;
        size_t chunk;
        std::vector<std::string> getResponses;
    };
    // The Le of each GET RESPONSE follows the last 61xx. With 21 bytes pending and chunks of 16,
    // the first asks for 0x10 and the second for the remaining 5. A full 256 is written as 00, so
    // 300 bytes are fetched with 00 and then 2C, which is 44.
    const Case cases[] = {
        {16, 256, {"00 C0 00 00 10"}},
        {256, 256, {"00 C0 00 00 00"}},
        {21, 16, {"00 C0 00 00 10", "00 C0 00 00 05"}},
        {300, 256, {"00 C0 00 00 00", "00 C0 00 00 2C"}},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3).ResponseChunk(c.chunk));
        AnswerWith(*card, c.pending);
        const ByteVector command = Hex("80 CA 00 00 01 00");
        ByteVector response;
        channel->TransmitRaw(command.data(), command.size(), response, kSwBytesAvailable);
        // Drops the command that started the answer from the record, so that the comparison below
        // sees GET RESPONSE commands alone.
        Forget();
        channel->GetResponse(response);
        EXPECT_EQ(response, Counting(c.pending)) << c.pending;
        EXPECT_EQ(Commands(true), c.getResponses) << c.pending;
        EXPECT_EQ(channel->lastSw, 0x9000);
    }
}

TEST_F(ChannelTransport, GetResponseAfterSuccessSendsNothing) {
    Start(Profile(CardType::kTcVork3));
    // GetResponse decides from lastSw whether anything is waiting. With 9000 there it sends
    // nothing, yet it must still clear the two old bytes in the buffer.
    channel->lastSw = 0x9000;
    ByteVector response{1, 2};
    channel->GetResponse(response);
    EXPECT_TRUE(response.empty());
    EXPECT_TRUE(Commands(true).empty());
}

TEST_F(ChannelTransport, GetResponseChainMustEndInSuccess) {
    Start(Profile(CardType::kTcVork3));
    AnswerWith(*card, 40);
    const ByteVector command = Hex("80 CA 00 00 01 00");
    ByteVector response;
    channel->TransmitRaw(command.data(), command.size(), response, kSwBytesAvailable);
    // Set only after the first command has been answered, and limited to instruction C0, so the
    // 61xx announcement arrives normally and the error strikes in the middle of the chain.
    card->AnswerStatus(0x6A80, Ins(0xC0));
    EXPECT_EQ(ThrownCode([&] { channel->GetResponse(response); }), 0x80106A80);
}

TEST_F(ChannelTransport, EndlessGetResponseChainIsCutOff) {
    Start(Profile(CardType::kTcVork3));
    // The count of -1 keeps the answer in force for every GET RESPONSE. Each one announces one
    // more byte, so only the channel's own limit of 256 commands ends the loop.
    card->AnswerStatus(0x6101, ClaIns(0x00, 0xC0), -1);
    channel->lastSw = 0x6101;
    ByteVector response;
    EXPECT_EQ(ThrownCode([&] { channel->GetResponse(response); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(Commands(true).size(), 256U);
}

// Long data travel in two ENVELOPE commands carrying the extended-length command; the card
// puts them together, so the data land in the file whole.
TEST_F(ChannelTransport, LongDataTravelInTwoEnvelopes) {
    struct Case {
        size_t dataSize;
        std::vector<size_t> envelopeLcs;  // empty: one short command
    };
    // The extended command is 4 header bytes, 3 length bytes and the data, cut after 250 bytes.
    // 250 data bytes make 257, sent as 250 and 7; 300 make 307, sent as 250 and 57; 493 fill both
    // envelopes exactly. Up to 249 bytes go as one short command.
    const Case cases[] = {
        {1, {}}, {249, {}}, {250, {250, 7}}, {300, {250, 57}}, {493, {250, 250}},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3).File("6061/0001", ByteVector(600, 0)));
        channel->SelectPath(Hex("6061 0001"));
        Forget();
        const ByteVector data = Counting(c.dataSize);
        ByteVector response;
        channel->TransmitData(Hex("00 D6 00 00"), data, response, kSwSuccess);

        const auto commands = card->CommandsReceived();
        if (c.envelopeLcs.empty()) {
            ASSERT_EQ(commands.size(), 1U) << c.dataSize;
            EXPECT_EQ(commands[0],
                      ConcatBytes(Hex("00 D6 00 00"),
                                  ConcatBytes({static_cast<unsigned char>(c.dataSize)}, data)));
        } else {
            // Extended length form: a zero byte, then the length in two bytes, high byte first.
            // For 300 data bytes that is 00 01 2C.
            const ByteVector extended = ConcatBytes(
                Hex("00 D6 00 00 00"), ConcatBytes({static_cast<unsigned char>(c.dataSize >> 8),
                                                    static_cast<unsigned char>(c.dataSize)},
                                                   data));
            ASSERT_EQ(commands.size(), 2U) << c.dataSize;
            size_t at = 0;
            for (size_t i = 0; i < 2; ++i) {
                const size_t lc = c.envelopeLcs[i];
                EXPECT_EQ(ToHex(SubBytes(commands[i], 0, 5)),
                          ToHex(ConcatBytes(Hex("90 C2 00 00"), {static_cast<unsigned char>(lc)})))
                    << c.dataSize;
                // The count reaches past the end on purpose, as SubBytes stops at the last byte.
                // The comparison therefore covers everything after Lc and would also notice a
                // trailing Le.
                EXPECT_EQ(SubBytes(commands[i], 5, commands[i].size()),
                          SubBytes(extended, static_cast<long>(at), lc))
                    << c.dataSize;
                at += lc;
            }
        }
        EXPECT_EQ(SubBytes(card->Files().Find({0x6061, 0x0001})->content, 0, c.dataSize), data)
            << c.dataSize;
    }
}

TEST_F(ChannelTransport, DataBeyondTwoEnvelopesAreRefusedBeforeSending) {
    Start(Profile(CardType::kTcVork3));
    ByteVector response;
    // 494 data bytes and 7 bytes of header and length make 501, one above the 500 that two
    // envelopes carry. TransmitEnveloped gets the same 501 bytes directly, so both entry points
    // are held to the limit.
    EXPECT_EQ(ThrownCode([&] {
                  channel->TransmitData(Hex("00 D6 00 00"), ByteVector(494, 1), response,
                                        kSwSuccess);
              }),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ThrownCode([&] { channel->TransmitEnveloped(ByteVector(501, 1), response, 0); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(Commands(true).empty());
}

TEST_F(ChannelTransport, FirstEnvelopeMustSucceed) {
    Start(Profile(CardType::kTcVork3));
    // The caller passes 0 and so accepts any final status, but that applies to the whole command.
    // A failed first envelope still throws, and the second is not sent.
    card->AnswerStatus(0x6A80, ClaIns(0x90, 0xC2));
    ByteVector response;
    EXPECT_EQ(ThrownCode([&] {
                  channel->TransmitData(Hex("00 D6 00 00"), ByteVector(300, 1), response, 0);
              }),
              0x80106A80);
    EXPECT_EQ(Commands(true).size(), 1U);
}

TEST_F(ChannelTransport, ShortApduTravelsWholeInTheFirstEnvelope) {
    Start(Profile(CardType::kTcVork3).File("6061/0001", ByteVector(8, 0)));
    channel->SelectPath(Hex("6061 0001"));
    Forget();
    ByteVector response;
    channel->TransmitEnveloped(Hex("00 D6 00 02 03 01 02 03"), response, kSwSuccess);
    // The eight bytes fit the first envelope, yet a second one with Lc 00 still follows, so the
    // sequence is two commands whatever the length.
    EXPECT_EQ(Commands(true), (std::vector<std::string>{"90 C2 00 00 08 00 D6 00 02 03 01 02 03",
                                                        "90 C2 00 00 00"}));
    // P2 is 02, so the three bytes land at offset 2 and the zeros around them stay.
    EXPECT_EQ(ToHex(card->Files().Find({0x6061, 0x0001})->content), "00 00 01 02 03 00 00 00");
}

TEST_F(ChannelTransport, ChannelDisconnectsTheCardAndLeavesItWhenDestroyed) {
    Start(Profile(CardType::kTcVork3));
    EXPECT_TRUE(slot->IsConnected());
    channel.reset();
    EXPECT_FALSE(slot->IsConnected());
    // Stops the test here if nothing was recorded, because back() on an empty container is
    // undefined.
    ASSERT_FALSE(rig.Dispositions(kReader).empty());
    EXPECT_EQ(rig.Dispositions(kReader).back(), static_cast<DWORD>(SCARD_LEAVE_CARD));
}

TEST_F(ChannelTransport, ChannelOnAConnectedSlotResetsTheCard) {
    Start(Profile(CardType::kTcVork3).Pin("1234"));
    const ByteVector verify = Hex("00 20 00 00 04 31 32 33 34");
    ByteVector response;
    channel->TransmitRaw(verify.data(), verify.size(), response, kSwSuccess);
    EXPECT_TRUE(card->Pin().verified);
    // Constructing a second channel on the slot that is already connected resets the card. The
    // lost PIN verification is the visible sign of it.
    CComm_Plain second(slot.get());
    EXPECT_FALSE(card->Pin().verified);
}

TEST_F(ChannelTransport, NoCardInTheReaderFailsConstruction) {
    // Start is not called, so the reader holds no card. The test asks only that construction
    // throws, not for a particular code.
    slot = std::make_unique<CSlot>(kReader, 1);
    EXPECT_NE(ThrownCode([&] { CComm_Plain plain(slot.get()); }), CKR_OK);
}

}  // namespace
