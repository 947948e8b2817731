// The exchanges of the card channel against the simulated card, through the fast rig.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RigClient.h"
#include "cardsim/Der.h"
#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"

using cardsim::Hex;
using cardsim::Profile;

namespace {

constexpr const char* kReader = "Sim Reader 0";

ByteVector Record(unsigned char marker, size_t contentBytes) {
    return cardsim::der::Sequence({cardsim::der::OctetString(ByteVector(contentBytes, marker))});
}

class CardExchange : public ::testing::Test {
  protected:
    void Use(std::shared_ptr<cardsim::Card> card) {
        card_ = std::move(card);
        rig_.Insert(kReader, card_);
        ASSERT_EQ(client_.Connect(kReader), SCARD_S_SUCCESS);
    }
    void SetUp() override { rig_.AddReader(kReader); }

    cardsim::ScopedPcscRig rig_;
    RigClient client_;
    std::shared_ptr<cardsim::Card> card_;
};

// The size as the module reads it from an FCI: bytes 7-8, or L + 9 and L + 10 behind a leading
// DF name object 84 L.
size_t ModuleSizeOf(const ByteVector& fci) {
    size_t at = 7;
    if (!fci.empty() && fci[0] == 0x84) at = fci[1] + 9u;
    if (fci.size() < at + 2) return SIZE_MAX;
    return static_cast<size_t>((fci[at] << 8) | fci[at + 1]);
}

TEST_F(CardExchange, SelectAnswersWithTheFileSizeWhereTheModuleReadsItInBothFciShapes) {
    for (auto style : {cardsim::FciStyle::kTemplate, cardsim::FciStyle::kNameFirst}) {
        SCOPED_TRACE(style == cardsim::FciStyle::kTemplate ? "template" : "name first");
        rig_.Remove(kReader);
        Use(Profile(cardsim::CardType::kTcVork3)
                .Fci(style)
                .File("6081/0012", ByteVector(300, 1))
                .Build());

        uint16_t sw = 0;
        const ByteVector mf =
            client_.Fetch("00 A4 04 00 0B" + cardsim::ToHex(cardsim::Text("Master.File")), &sw);
        EXPECT_EQ(sw, 0x9000);
        EXPECT_FALSE(mf.empty());
        EXPECT_EQ(ModuleSizeOf(client_.Fetch("00 A4 00 00 02 50 15", &sw)), 0u);
        EXPECT_EQ(ModuleSizeOf(client_.Fetch("00 A4 00 00 02 60 01", &sw)), 1024u);
        EXPECT_EQ(sw, 0x9000);
        // From EF 6001 in DF 5015 an EF of another DF is out of reach; that DF is not.
        EXPECT_EQ(client_.Sw("00 A4 00 00 02 00 12"), 0x6A82);
        client_.Fetch("00 A4 00 00 02 60 81");
        EXPECT_EQ(ModuleSizeOf(client_.Fetch("00 A4 00 00 02 00 12", &sw)), 300u);
        const ByteVector crypto =
            client_.Fetch("00 A4 04 00 0A" + cardsim::ToHex(cardsim::Text("ICC.Crypto")), &sw);
        EXPECT_EQ(sw, 0x9000);
        if (style == cardsim::FciStyle::kNameFirst) {
            EXPECT_EQ(SubBytes(crypto, 0, 12),
                      ConcatBytes(Hex("84 0A"), cardsim::Text("ICC.Crypto")));
        }
    }
}

TEST_F(CardExchange, SelectRefusesWhatACardRefuses) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"00 A4 04 00 05 4E 6F 6E 65 21", 0x6A82},  // unknown DF name
        {"00 A4 00 00 02 77 77", 0x6A82},           // unknown identifier
        {"00 A4 00 00 01 3F", 0x6700},              // identifier of one byte
        {"00 A4 00 00 05 3F 00", 0x6700},           // Lc longer than the data
        {"00 A4 02 00 02 3F 00", 0x6A86},           // selection mode the card lacks
        {"00 A4 00 0C 02 3F 00", 0x6A86},
    };
    for (const auto& c : cases) EXPECT_EQ(client_.Sw(c.apdu), c.sw) << c.apdu;
}

TEST_F(CardExchange, ReadsByOffsetAndBySfiAndRefusesPastTheEnd) {
    const ByteVector first = Record(0xAA, 40);
    const ByteVector second = Record(0xBB, 20);
    Use(Profile(cardsim::CardType::kTcVork3).Records("5015/6001", {first, second}).Build());
    client_.Fetch("00 A4 00 00 02 50 15");

    // SFI 1 with offset 0 names EF 6001 and makes it current.
    ByteVector answer = client_.Send("00 B0 81 00 04");
    EXPECT_EQ(answer, Hex("30 2A 04 28 90 00"));
    answer = client_.Send("00 B0 00 2C 04");  // plain offset 44: the second record
    EXPECT_EQ(answer, Hex("30 16 04 14 90 00"));
    // Le 00 asks for 256 bytes; 6001 has 1024.
    EXPECT_EQ(RigClient::DataOf(client_.Send("00 B0 00 00 00")).size(), 256u);
    // The last bytes of the file: fewer than asked, with 9000.
    answer = client_.Send("00 B0 03 FC 10");
    EXPECT_EQ(answer.size(), 4u + 2u);
    EXPECT_EQ(RigClient::SwOf(answer), 0x9000);
    EXPECT_EQ(client_.Sw("00 B0 04 00 04"), 0x6B00);  // at the end
    EXPECT_EQ(client_.Sw("00 B0 7F 00 04"), 0x6B00);  // far past it
    EXPECT_EQ(client_.Sw("00 B0 92 00 04"), 0x9000);  // SFI 0x12: EF 5032
    EXPECT_EQ(client_.Sw("00 B0 9E 00 04"), 0x6A82);  // no EF with SFI 0x1E
    EXPECT_EQ(client_.Sw("00 B0 C1 00 04"), 0x6A86);  // bits of P1 that no SFI uses
    EXPECT_EQ(client_.Sw("00 B0 00 00 02 01 02"), 0x6700);
    client_.Fetch("00 A4 00 00 02 3F 00");
    EXPECT_EQ(client_.Sw("00 B0 00 00 04"), 0x6986);  // a DF is current
}

TEST_F(CardExchange, UpdatesBySfiAndRefusesAWriteThatDoesNotFit) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    client_.Fetch("00 A4 00 00 02 50 15");
    // SFI 3 is no file here; SFI 2 is EF 6002: write 3 bytes at offset 1.
    EXPECT_EQ(client_.Sw("00 D6 83 01 03 01 02 03"), 0x6A82);
    EXPECT_EQ(client_.Sw("00 D6 82 01 03 01 02 03"), 0x9000);
    // The SFI write made 6002 current: plain offsets now address it.
    EXPECT_EQ(client_.Sw("00 D6 00 04 02 04 05"), 0x9000);
    EXPECT_EQ(client_.Send("00 B0 00 00 07"), Hex("00 01 02 03 04 05 00 90 00"));
    // A write across the end is refused whole.
    EXPECT_EQ(client_.Sw("00 D6 03 FF 02 EE EE"), 0x6B00);
    EXPECT_EQ(client_.Send("00 B0 03 FF 01"), Hex("00 90 00"));
    EXPECT_EQ(client_.Sw("00 D6 00 00"), 0x6700);
    const cardsim::CardFile* ef = card_->Files().Find({0x5015, 0x6002});
    ASSERT_NE(ef, nullptr);
    EXPECT_EQ(SubBytes(ef->content, 0, 7), Hex("00 01 02 03 04 05 00"));
}

TEST_F(CardExchange, PrivateFilesNeedTheVerifiedPinWhichAResetForgets) {
    Use(Profile(cardsim::CardType::kTcVork3)
            .File("6081/0001", Hex("11 22 33 44"), cardsim::kPrivateAccess)
            .Build());
    client_.Fetch("00 A4 00 00 02 60 81");
    client_.Fetch("00 A4 00 00 02 00 01");
    EXPECT_EQ(client_.Sw("00 B0 00 00 04"), 0x6982);
    EXPECT_EQ(client_.Sw("00 D6 00 00 01 99"), 0x6982);
    EXPECT_EQ(client_.Sw("00 20 00 00 04 31 32 33 34"), 0x9000);
    EXPECT_EQ(client_.Send("00 B0 00 00 04"), Hex("11 22 33 44 90 00"));
    ASSERT_EQ(client_.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    client_.Fetch("00 A4 00 00 02 60 81");
    client_.Fetch("00 A4 00 00 02 00 01");
    EXPECT_EQ(client_.Sw("00 B0 00 00 04"), 0x6982);
}

TEST_F(CardExchange, CreateFileMakesAnEfWithTheGivenAccessBytes) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    client_.Fetch("00 A4 04 00 0B" + cardsim::ToHex(cardsim::Text("Master.File")));
    client_.Fetch("00 A4 00 00 02 60 81");
    EXPECT_EQ(client_.Sw("90 E0 01 00 0A 01 00 01 01 2C 11 11 11 11 FF"), 0x9000);
    EXPECT_EQ(client_.Sw("90 E0 01 00 0A 01 00 01 01 2C 11 11 11 11 FF"), 0x6A89);
    EXPECT_EQ(client_.Sw("90 E0 01 00 0A 01 00 02 FF FF 00 00 11 11 FF"), 0x6A84);
    EXPECT_EQ(client_.Sw("90 E0 01 00 09 01 00 02 00 10 00 00 11 11"), 0x6700);
    const cardsim::CardFile* ef = card_->Files().Find({0x6081, 0x0001});
    ASSERT_NE(ef, nullptr);
    EXPECT_EQ(ef->content.size(), 300u);
    EXPECT_EQ(ef->access, cardsim::kPrivateAccess);
    // The new EF is current, and private.
    EXPECT_EQ(client_.Sw("00 D6 00 00 01 42"), 0x6982);
}

TEST_F(CardExchange, GetResponseHandsOutTheAnswerInTheChunksItAnnounces) {
    Use(Profile(cardsim::CardType::kTcVork3).ResponseChunk(16).Build());
    // The FCI of MF in template form is 28 bytes: announced 16, then 12.
    EXPECT_EQ(client_.Sw("00 A4 00 00 02 3F 00"), 0x6110);
    ByteVector answer = client_.Send("00 C0 00 00 10");
    EXPECT_EQ(answer.size(), 16u + 2u);
    const uint16_t rest = RigClient::SwOf(answer);
    ASSERT_EQ(rest & 0xFF00, 0x6100);
    // Asking for more than is left gives the exact length to ask for.
    EXPECT_EQ(client_.Sw("00 C0 00 00 40"), 0x6C00 | (rest & 0xFF));
    answer = client_.Send(ByteVector{0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(rest)});
    EXPECT_EQ(RigClient::SwOf(answer), 0x9000);
    EXPECT_EQ(client_.Sw("00 C0 00 00 10"), 0x6985);  // nothing left
    // Any other command drops an answer that was not fetched.
    EXPECT_EQ(client_.Sw("00 A4 00 00 02 3F 00"), 0x6110);
    EXPECT_EQ(client_.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(client_.Sw("00 C0 00 00 10"), 0x6985);
}

TEST_F(CardExchange, EnvelopePairCarriesOneLongCommand) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    client_.Fetch("00 A4 00 00 02 50 15");
    client_.Fetch("00 A4 00 00 02 60 04");
    // UPDATE BINARY of 250 bytes in extended form, 257 bytes: ENVELOPEs of 250 and 7.
    ByteVector extended = Hex("00 D6 00 10 00 00 FA");
    ByteVector data(250);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    AppendBytes(data, extended);
    ByteVector first = Hex("90 C2 00 00 FA");
    AppendBytes(SubBytes(extended, 0, 250), first);
    ByteVector second = Hex("90 C2 00 00 07");
    AppendBytes(SubBytes(extended, 250, 7), second);
    EXPECT_EQ(client_.Send(first), Hex("90 00"));
    EXPECT_EQ(client_.Send(second), Hex("90 00"));
    const cardsim::CardFile* ef = card_->Files().Find({0x5015, 0x6004});
    ASSERT_NE(ef, nullptr);
    EXPECT_EQ(SubBytes(ef->content, 0x10, 250), data);

    // A short command in the first ENVELOPE runs at the empty second one, whose answer is the
    // command's (T=0: announced with 61xx).
    EXPECT_EQ(client_.Sw("90 C2 00 00 07 00 A4 00 00 02 3F 00"), 0x9000);
    const uint16_t announced = client_.Sw("90 C2 00 00 00");
    ASSERT_EQ(announced & 0xFF00, 0x6100);
    const ByteVector fci =
        client_.Send(ByteVector{0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(announced)});
    EXPECT_EQ(RigClient::SwOf(fci), 0x9000);
    EXPECT_EQ(fci[0], 0x6F);

    // A chain that another command interrupts is dropped: its second half then starts a chain
    // of its own, which an empty ENVELOPE cannot complete.
    EXPECT_EQ(client_.Send(first), Hex("90 00"));
    EXPECT_EQ(client_.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(client_.Send(second), Hex("90 00"));
    EXPECT_EQ(client_.Sw("90 C2 00 00 00"), 0x6700);
    EXPECT_EQ(SubBytes(ef->content, 0x10, 250), data);
}

TEST_F(CardExchange, PinTryCounterCountsDownToBlockedAndUnblockRestoresIt) {
    Use(Profile(cardsim::CardType::kTcVork3).Pin("1234", 3).Build());
    const std::string right = "00 20 00 00 04 31 32 33 34";
    const std::string wrong = "00 20 00 00 04 39 39 39 39";
    const std::string query = "00 20 00 00 00";
    const struct {
        std::string apdu;
        uint16_t sw;
    } steps[] = {
        {query, 0x63C3},
        {wrong, 0x63C2},
        {query, 0x63C2},
        {right, 0x9000},
        {query, 0x9000},
        {wrong, 0x63C2},
        {query, 0x63C2},
        {wrong, 0x63C1},
        {wrong, 0x63C0},
        {right, 0x6983},
        {query, 0x6983},
        // CHANGE PIN of a blocked PIN.
        {"90 24 00 00 0B 01 04 31 32 33 34 04 35 36 37 38", 0x6983},
        // UNBLOCK PIN: a wrong code costs one of its own tries.
        {"90 2C 00 00 10 " + cardsim::ToHex(cardsim::Text("FEDCBA9876543210")), 0x63C9},
        {"90 2C 00 00 15 " + cardsim::ToHex(cardsim::Text("0123456789ABCDEF")) + " 04 34 33 32 31",
         0x9000},
        {query, 0x63C3},
        {right, 0x63C2},
        {"00 20 00 00 04 34 33 32 31", 0x9000},
        // CHANGE PIN with lead 1: old 4321, new 5678.
        {"90 24 00 00 0B 01 04 34 33 32 31 04 35 36 37 38", 0x9000},
        {"00 20 00 00 04 35 36 37 38", 0x9000},
        // A wrong old PIN costs a try; a new PIN of 3 bytes or a wrong lead is refused.
        {"90 24 00 00 0B 01 04 31 31 31 31 04 35 36 37 38", 0x63C2},
        {"90 24 00 00 0A 01 04 35 36 37 38 03 31 32 33", 0x6A80},
        {"90 24 00 00 0B 02 04 35 36 37 38 04 31 32 33 34", 0x6A80},
        {"90 24 00 00 0B 01 04 35 36 37 38 05 31 32 33 34", 0x6700},
        {"90 2C 00 00 0F 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", 0x6700},
        {"00 20 00 01 04 35 36 37 38", 0x6A86},
    };
    for (const auto& s : steps) EXPECT_EQ(client_.Sw(s.apdu), s.sw) << s.apdu;
}

TEST_F(CardExchange, GetChallengeGivesFreshBytesOfTheLengthAsked) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    const ByteVector a = client_.Send("00 84 00 00 14");
    const ByteVector b = client_.Send("00 84 00 00 14");
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(RigClient::SwOf(a), 0x9000);
    EXPECT_NE(a, b);
    EXPECT_EQ(card_->LastChallenge(), RigClient::DataOf(b));
    EXPECT_EQ(client_.Sw("00 84 00 00"), 0x6700);
    EXPECT_EQ(client_.Sw("00 84 01 00 08"), 0x6A86);
}

TEST_F(CardExchange, MalformedCommandsGetACardStatusWord) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    const struct {
        const char* apdu;
        uint16_t sw;
    } cases[] = {
        {"80 A4 00 00 02 3F 00", 0x6E00},  // class the card does not speak
        {"00 FF 00 00", 0x6D00},           // instruction it lacks
        {"90 B0 00 00 04", 0x6D00},
        {"00 A4 00 00 00 3F 00", 0x6700},  // Lc 00 followed by data
        {"00 D6 00 00 03 01 02", 0x6700},  // data shorter than Lc
        {"00 A4 00 00 02 3F 00 00 00", 0x6700},
        {"90 E0 02 00 0A 01 00 01 00 10 00 00 11 11 FF", 0x6A86},
        {"90 E0 01 00 0A 02 00 01 00 10 00 00 11 11 FF", 0x6A80},
        {"90 24 00 00 01 01", 0x6700},
        {"00 C0 01 00 10", 0x6A86},
    };
    for (const auto& c : cases) EXPECT_EQ(client_.Sw(c.apdu), c.sw) << c.apdu;
    // Shorter than a header the reader refuses; the card itself answers 6700.
    EXPECT_EQ(client_.Send("00 A4 00"), ByteVector{});
    EXPECT_EQ(client_.lastRv, SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(card_->Transmit(Hex("00 A4")).response, Hex("67 00"));
    EXPECT_EQ(card_->Transmit({}).response, Hex("67 00"));
}

TEST_F(CardExchange, TheLogHoldsEveryExchangeInOrder) {
    Use(Profile(cardsim::CardType::kTcVork3).Build());
    card_->ClearLog();
    client_.Fetch("00 A4 00 00 02 50 15");
    client_.Send("00 B0 81 00 04");
    const auto commands = card_->CommandsReceived();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], Hex("00 A4 00 00 02 50 15"));
    EXPECT_EQ(commands[1][1], 0xC0);
    EXPECT_EQ(commands[2], Hex("00 B0 81 00 04"));
    const auto log = card_->Log();
    EXPECT_EQ(log[2].response, Hex("00 00 00 00 90 00"));
}

}  // namespace
