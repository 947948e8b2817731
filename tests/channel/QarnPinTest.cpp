// The PIN operations of the national-eID channel: the first one opens the secure channel, every
// one travels protected, and after a failure has closed the channel the next one opens it again.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "QarnChannelOnCard.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;

const ByteVector kPin = Hex("31 32 33 34");           // the profile's "1234"
const ByteVector kNewPin = Hex("39 38 37 36 35");     // "98765"
const std::string kUnblockCode = "0123456789ABCDEF";  // the profile's

void Verify(CComm_Qarn& channel, const ByteVector& pin) {
    channel.VerifyPin(pin.data(), pin.size());
}

// One PIN operation, and what the card must have done.
struct PinOperation {
    const char* what;
    // Called on a channel that has not been opened, so the operation has to open it by itself.
    std::function<void(CComm_Qarn&)> run;
    const char* innerCommand;  // the protected PIN command as the card reads it
    // Looks at the state of the card rather than at what the channel returned.
    std::function<bool(cardsim::Card&)> done;
};

// The query for the tries left is a VERIFY without data, so it must leave the PIN unverified and
// the count at 3.
const PinOperation kPinOperations[] = {
    {"verify", [](CComm_Qarn& q) { Verify(q, kPin); }, "00 20 00 00 04 31 32 33 34",
     [](cardsim::Card& c) { return c.Pin().verified; }},
    {"tries left", [](CComm_Qarn& q) { EXPECT_EQ(q.GetPinTriesLeft(), 3); }, "00 20 00 00",
     [](cardsim::Card& c) { return !c.Pin().verified; }},
    {"change",
     [](CComm_Qarn& q) {
         // The expected data is 0C hex, 12 bytes: 01, equal to the last argument here, then each
         // PIN behind its own length, 1 + (1 + 4) + (1 + 5).
         q.ChangePin(kPin.data(), kPin.size(), kNewPin.data(), kNewPin.size(), 1);
     },
     "90 24 00 00 0C 01 04 31 32 33 34 05 39 38 37 36 35",
     [](cardsim::Card& c) { return c.Pin().pin.get() == kNewPin; }},
    {"unblock",
     [](CComm_Qarn& q) {
         // The unblock code goes out bare and only the new PIN has a length in front: 16 + 1 + 5 =
         // 22 bytes, 16 hex.
         q.UnblockPin(reinterpret_cast<const unsigned char*>(kUnblockCode.data()),
                      kUnblockCode.size(), kNewPin.data(), kNewPin.size());
     },
     "90 2C 00 00 16 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 05 39 38 37 36 35",
     [](cardsim::Card& c) { return c.Pin().pin.get() == kNewPin; }},
};

class QarnPin : public QarnChannelOnCard, public ::testing::WithParamInterface<CardType> {};

TEST_P(QarnPin, EveryPinOperationOpensTheChannelAndTravelsProtected) {
    for (const PinOperation& op : kPinOperations) {
        SCOPED_TRACE(op.what);
        // Each operation needs a new card: the change and the unblock replace the PIN, and an
        // already open channel would hide a missing opening.
        StartQarn(GetParam());
        op.run(*qarn);
        EXPECT_TRUE(qarn->channelOpen);
        EXPECT_TRUE(op.done(*card));
        // The channel was opened on the way: the PIN command is the last protected one.
        const std::vector<ByteVector> inner = eid->InnerCommands();
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(inner.empty());
        EXPECT_EQ(ToHex(inner.back()), op.innerCommand);
        for (const std::string& c : Commands())
            EXPECT_NE(c.substr(0, 5), "00 20") << "a PIN command went out plain";
    }
}

INSTANTIATE_TEST_SUITE_P(NationalEidTypes, QarnPin, ::testing::ValuesIn(kNationalEidTypes),
                         CardTypeParamName);

using QarnPinChannel = QarnChannelOnCard;

TEST_F(QarnPinChannel, VerifyOnAnOpenChannelSendsOnlyTheVerify) {
    StartQarn();
    Open();
    Verify(*qarn, kPin);
    ASSERT_EQ(Commands().size(), 1U);
    // The header keeps its instruction and parameters, with the class changed to 0C. The data is
    // 17 bytes (11 hex) instead of the four plain PIN bytes.
    EXPECT_EQ(Commands()[0].substr(0, 14), "0C 20 00 00 11");
    EXPECT_EQ(eid->InnerCommands().size(), 1U);
}

TEST_F(QarnPinChannel, WrongPinInsideTheProtectedAnswerKeepsTheChannelOpen) {
    StartQarn();
    // The card's refusal arrives in a valid protected answer. It is a result of the operation and
    // not a failure of the channel, so the session goes on.
    EXPECT_EQ(ThrownCode([&] { Verify(*qarn, Hex("39 39 39 39")); }), CKR_PIN_INCORRECT);
    EXPECT_TRUE(qarn->channelOpen);
    // One wrong try takes the count from 3 to 2, read over the same channel.
    EXPECT_EQ(qarn->GetPinTriesLeft(), 2);
    EXPECT_NO_THROW(Verify(*qarn, kPin));
}

TEST_F(QarnPinChannel, AfterAClosingFailureTheNextTriesLeftOpensAgain) {
    StartQarn();
    Verify(*qarn, kPin);
    const ByteVector oldKeys = ConcatBytes(qarn->kEnc, qarn->kMac);
    eid->TamperNextAnswer(cardsim::AnswerTamper::kBadMac);
    EXPECT_EQ(ThrownCode([&] { qarn->SelectFile(0x5015); }), CKR_DATA_INVALID);
    EXPECT_TRUE(ClosedAndWiped());

    ForgetAll();
    // The verification ended with the card's session: the card tells the count again.
    EXPECT_EQ(qarn->GetPinTriesLeft(), 3);
    EXPECT_TRUE(qarn->channelOpen);
    EXPECT_NE(ConcatBytes(qarn->kEnc, qarn->kMac), oldKeys);
    EXPECT_EQ(Commands()[0], "00 A4 04 00 0B 4D 61 73 74 65 72 2E 46 69 6C 65");
    EXPECT_EQ(ToHex(eid->InnerCommands().back()), "00 20 00 00");
}

TEST_F(QarnPinChannel, FailedOpeningSendsNoPinCommand) {
    StartQarn();
    // Success without data to INTERNAL AUTHENTICATE makes the opening fail midway, after plain
    // commands have already gone out.
    card->AnswerStatus(0x9000, Ins(0x88));
    EXPECT_EQ(ThrownCode([&] { Verify(*qarn, kPin); }), CKR_DEVICE_ERROR);
    EXPECT_TRUE(ClosedAndWiped());
    // The PIN must not leave in either form: no plain VERIFY and no protected command of any kind.
    for (const std::string& c : Commands()) {
        EXPECT_NE(c.substr(0, 5), "00 20");
        EXPECT_NE(c.substr(0, 2), "0C");
    }
    EXPECT_FALSE(card->Pin().verified);
    // The next PIN operation tries again from the start.
    EXPECT_NO_THROW(Verify(*qarn, kPin));
    EXPECT_TRUE(card->Pin().verified);
}

TEST_F(QarnPinChannel, PinOfABadLengthIsRefusedAfterTheOpening) {
    StartQarn();
    const ByteVector tooShort = Hex("31 32 33");
    // The length is checked after the channel has been opened but before a command is built. The
    // channel is therefore open afterwards, while the card has unwrapped nothing.
    EXPECT_EQ(ThrownCode([&] { Verify(*qarn, tooShort); }), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(qarn->channelOpen);
    EXPECT_TRUE(eid->InnerCommands().empty());
}

}  // namespace
