// VERIFY, CHANGE PIN, UNBLOCK PIN and the try count of the card channel, on the simulated card.
#include <functional>
#include <string>

#include "ChannelOnCard.h"
#include "FreedMemoryWatch.h"
#include "cardsim/Hex.h"
#include "channel/CardCommands.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;

// The 0B is the length of the name that follows: "Master.File" has 11 characters.
const std::string kSelectMasterFile = "00 A4 04 00 0B " + ToHex(cardsim::Text("Master.File"));
const std::string kSelectPinFile = "00 A4 00 00 02 00 00";

class PinCommands : public ChannelOnCard {
  protected:
    void StartWithPin(std::string_view pin) { Start(Profile(CardType::kTcVork3).Pin(pin)); }
};

// 4 and 16 are the shortest and longest PIN that VerifyPin sends; 3 and 17 are refused in the next
// test. The APDU is the header 00 20 00 00, one length byte and the PIN as it is, so 4 bytes give
// an APDU of 9 and 16 give one of 21.
TEST_F(PinCommands, VerifySendsTheLengthAndThePin) {
    StartWithPin("1234");
    for (size_t length : {4U, 16U}) {
        const ByteVector pin = Counting(length, 0x30);
        // The answer is scripted because the card's own PIN is 1234 and would not match these
        // bytes. Forget then empties the log, so that Commands().at(0) is the VERIFY of this
        // round.
        card->AnswerStatus(0x9000, Ins(kInsVerify));
        Forget();
        channel->VerifyPin(pin.data(), pin.size());
        const ByteVector sent = Hex(Commands().at(0));
        EXPECT_EQ(sent.size(), 5 + length);
        EXPECT_EQ(ToHex(SubBytes(sent, 0, 5)),
                  ToHex(ByteVector{0x00, 0x20, 0x00, 0x00, static_cast<unsigned char>(length)}));
        EXPECT_EQ(SubBytes(sent, 5, length), pin);
    }
    card->AnswerStatus(0x9000, Ins(kInsVerify));
    Forget();
    // No PIN at all is not a length error, although 0 is below 4: the bare header goes out with a
    // length byte of 00.
    channel->VerifyPin(nullptr, 0);
    EXPECT_EQ(Commands(), std::vector<std::string>{"00 20 00 00 00"});
}

// Each case lies one step outside what is accepted: 4 to 16 bytes for a PIN, exactly 16 for the
// unblock code. ChangePin and UnblockPin normally begin with two SELECTs, so the empty log also
// shows that the lengths are checked before those, and the card's current file stays as it was.
TEST_F(PinCommands, LengthsOutOfRangeAreRefusedBeforeAnythingIsSent) {
    // Both buffers have 17 bytes because the longest cases read that many; the shorter ones pass a
    // prefix.
    const ByteVector code = Counting(17);
    const ByteVector pin = Counting(17, 0x30);
    struct Case {
        const char* what;
        std::function<void(CCommunicator&)> call;
        CK_RV thrown;
    };
    const Case cases[] = {
        {"verify 3", [&](CCommunicator& c) { c.VerifyPin(pin.data(), 3); }, CKR_PIN_LEN_RANGE},
        {"verify 17", [&](CCommunicator& c) { c.VerifyPin(pin.data(), 17); }, CKR_PIN_LEN_RANGE},
        {"change old 3", [&](CCommunicator& c) { c.ChangePin(pin.data(), 3, pin.data(), 4, 1); },
         CKR_PIN_LEN_RANGE},
        {"change new 17", [&](CCommunicator& c) { c.ChangePin(pin.data(), 4, pin.data(), 17, 1); },
         CKR_PIN_LEN_RANGE},
        {"unblock code 15", [&](CCommunicator& c) { c.UnblockPin(code.data(), 15, nullptr, 0); },
         CKR_DATA_INVALID},
        {"unblock code 17", [&](CCommunicator& c) { c.UnblockPin(code.data(), 17, nullptr, 0); },
         CKR_DATA_INVALID},
        {"unblock new 3", [&](CCommunicator& c) { c.UnblockPin(code.data(), 16, pin.data(), 3); },
         CKR_PIN_LEN_RANGE},
        {"unblock new 17", [&](CCommunicator& c) { c.UnblockPin(code.data(), 16, pin.data(), 17); },
         CKR_PIN_LEN_RANGE},
    };
    StartWithPin("1234");
    for (const auto& c : cases) {
        EXPECT_EQ(ThrownCode([&] { c.call(*channel); }), c.thrown) << c.what;
        EXPECT_TRUE(Commands().empty()) << c.what;
    }
}

TEST_F(PinCommands, WrongPinsCountDownToALockThatTheUnblockCodeLifts) {
    StartWithPin("1234");
    EXPECT_EQ(channel->GetPinTriesLeft(), 3);
    const ByteVector wrong = cardsim::Text("9999");
    for (unsigned short left : {2, 1, 0}) {
        // The third wrong PIN uses up the last try but still reports CKR_PIN_INCORRECT.
        // CKR_PIN_LOCKED comes only with the attempt after it.
        EXPECT_EQ(ThrownCode([&] { channel->VerifyPin(wrong.data(), wrong.size()); }),
                  CKR_PIN_INCORRECT);
        EXPECT_EQ(channel->GetPinTriesLeft(), left);
    }
    const ByteVector right = cardsim::Text("1234");
    // The right PIN is used here so that only the lock can be the cause of the refusal.
    EXPECT_EQ(ThrownCode([&] { channel->VerifyPin(right.data(), right.size()); }), CKR_PIN_LOCKED);

    const ByteVector code = cardsim::Text(cardsim::kDefaultUnblockCode);
    const ByteVector newPin = cardsim::Text("43218765");
    channel->UnblockPin(code.data(), code.size(), newPin.data(), newPin.size());
    // The count has to be read before the next VERIFY, while the card still tells it.
    EXPECT_EQ(channel->GetPinTriesLeft(), 3);
    channel->VerifyPin(newPin.data(), newPin.size());
    // Verified: the card tells no count, and the one reported raises no warning.
    EXPECT_GT(channel->GetPinTriesLeft(), 2);
}

TEST_F(PinCommands, ChangePinSelectsThePinFileAndSendsBothPins) {
    StartWithPin("1234");
    const ByteVector oldPin = cardsim::Text("1234");
    const ByteVector newPin = cardsim::Text("5678");
    channel->ChangePin(oldPin.data(), oldPin.size(), newPin.data(), newPin.size(), 1);
    // The body is 01, then each PIN behind its own length byte: 1 + (1 + 4) + (1 + 4) = 11, the 0B
    // in the header.
    EXPECT_EQ(Commands(),
              (std::vector<std::string>{kSelectMasterFile, kSelectPinFile,
                                        "90 24 00 00 0B 01 04 31 32 33 34 04 35 36 37 38"}));
    // The bytes sent do not show that the card took the change, so the old PIN must now fail and
    // the new one pass.
    EXPECT_EQ(ThrownCode([&] { channel->VerifyPin(oldPin.data(), oldPin.size()); }),
              CKR_PIN_INCORRECT);
    channel->VerifyPin(newPin.data(), newPin.size());
}

TEST_F(PinCommands, UnblockSendsTheCodeAndANewPinOnlyWhenGiven) {
    StartWithPin("1234");
    const ByteVector code = cardsim::Text(cardsim::kDefaultUnblockCode);
    const std::string codeHex = ToHex(code);
    // Null and 0 mean that no new PIN is set, and the body is the 16 code bytes alone (10). With a
    // PIN of four digits a length byte and the PIN follow: 16 + 1 + 4 = 21, or 15 in hex. The code
    // needs no length byte of its own, since its length is fixed.
    channel->UnblockPin(code.data(), code.size(), nullptr, 0);
    EXPECT_EQ(Commands(), (std::vector<std::string>{kSelectMasterFile, kSelectPinFile,
                                                    "90 2C 00 00 10 " + codeHex}));
    Forget();
    const ByteVector newPin = cardsim::Text("5678");
    channel->UnblockPin(code.data(), code.size(), newPin.data(), newPin.size());
    EXPECT_EQ(Commands().back(), "90 2C 00 00 15 " + codeHex + " 04 35 36 37 38");
    channel->VerifyPin(newPin.data(), newPin.size());
}

// A plain channel that lets the watch look only at the module's own buffers: the simulated
// readers and card keep copies of what they receive.
class WatchedChannel : public CComm_Plain {
  public:
    using CComm_Plain::CComm_Plain;
    // The pause ends when the call returns or throws. The APDU buffer belongs to the caller and is
    // freed after that, so the watch does see it.
    void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                  unsigned short expectedSw) override {
        FreedMemoryWatch::Pause pause;
        CComm_Plain::Transmit(apdu, length, response, expectedSw);
    }
};

TEST_F(PinCommands, NoPinOrUnblockCodeIsLeftInFreedMemory) {
    const ByteVector pin = cardsim::Text("93817264");
    const ByteVector code = cardsim::Text("F0E1D2C3B4A59687");
    struct Case {
        const char* what;
        std::function<void(CCommunicator&)> call;
        ByteVector secret;
    };
    // In the two change cases the first 6 bytes of the code serve as the other PIN. The watched
    // secret is then only in the place that the case names.
    const Case cases[] = {
        {"verify", [&](CCommunicator& c) { c.VerifyPin(pin.data(), pin.size()); }, pin},
        {"change, old PIN",
         [&](CCommunicator& c) { c.ChangePin(pin.data(), pin.size(), code.data(), 6, 1); }, pin},
        {"change, new PIN",
         [&](CCommunicator& c) { c.ChangePin(code.data(), 6, pin.data(), pin.size(), 1); }, pin},
        {"unblock, code",
         [&](CCommunicator& c) { c.UnblockPin(code.data(), code.size(), nullptr, 0); }, code},
        {"unblock, new PIN",
         [&](CCommunicator& c) { c.UnblockPin(code.data(), code.size(), pin.data(), pin.size()); },
         pin},
    };
    for (const auto& c : cases) {
        // The card answers 9000, 63C1, 6A80 in turn, and the last time it is gone.
        for (uint16_t answer : {0x9000, 0x63C1, 0x6A80, 0x0000}) {
            Start(Profile(CardType::kTcVork3));
            // The old channel is destroyed first; assigning directly would construct the new one
            // on the same slot while the old one still existed.
            channel.reset();
            channel = std::make_unique<WatchedChannel>(slot.get());
            if (answer == 0x0000) {
                // 0x0000 is no status word here but the mark for the run in which the card is
                // pulled.
                card->PullBeforeExchange(1);
            } else {
                card->AnswerStatus(answer, ClaIns(0x00, kInsVerify));
                card->AnswerStatus(answer, ClaIns(0x90, kInsChangePin));
                card->AnswerStatus(answer, ClaIns(0x90, kInsUnblockPin));
            }
            // The watch is armed just around the call, so memory that the setup and the checks
            // free is not examined.
            FreedMemoryWatch watch(c.secret);
            watch.Arm();
            const CK_RV rv = ThrownCode([&] { c.call(*channel); });
            watch.Disarm();
            EXPECT_FALSE(watch.SawSecret()) << c.what << " answered " << std::hex << answer;
            // Only 9000 may succeed. This confirms that the other three runs really went through
            // the error paths whose buffers are being watched.
            EXPECT_EQ(rv == CKR_OK, answer == 0x9000)
                << c.what << " answered " << std::hex << answer;
        }
    }
}

}  // namespace
