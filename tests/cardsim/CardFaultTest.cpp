// Fault injection of the simulated card as the readers of the fast rig pass it on.
#include <gtest/gtest.h>

#include <chrono>

#include "RigClient.h"
#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"

using cardsim::Hex;

namespace {

// Arms faults on a simulated card and checks how they reach a client through a simulated PC/SC
// reader. The fixture inserts the card, connects, selects 5015 and then 6001, and clears the
// command log, so a test counts from its own first command. The content of 6001 is read behind the
// reader's back and tells whether an update ran, while the status word or return code tells what
// the client was told.
class CardFault : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_.AddReader("R");
        card_ = cardsim::Profile(cardsim::CardType::kTcVork3).Build();
        rig_.Insert("R", card_);
        ASSERT_EQ(client_.Connect("R"), SCARD_S_SUCCESS);
        client_.Fetch("00 A4 00 00 02 50 15");
        client_.Fetch("00 A4 00 00 02 60 01");
        card_->ClearLog();
    }
    size_t FirstByteOf6001() { return card_->Files().Find({0x5015, 0x6001})->content[0]; }

    // Comes before the client, so the rig is installed when the client is built and is still there
    // when the client is destroyed.
    cardsim::ScopedPcscRig rig_;
    RigClient client_;
    std::shared_ptr<cardsim::Card> card_;
};

TEST_F(CardFault, AChosenStatusWordAnswersAChosenCommandInsteadOfRunningIt) {
    // Class 00 and instruction D6 select the command, so the read that follows does not use up
    // either of the two armed answers; the third update then runs.
    card_->AnswerStatus(0x6A88, cardsim::CommandMatch{0x00, 0xD6, {}, {}}, 2);
    EXPECT_EQ(client_.Sw("00 B0 00 00 01"), 0x9000);
    EXPECT_EQ(client_.Sw("00 D6 00 00 01 77"), 0x6A88);
    EXPECT_EQ(client_.Sw("00 D6 00 00 01 77"), 0x6A88);
    EXPECT_EQ(FirstByteOf6001(), 0x00u);
    EXPECT_EQ(client_.Sw("00 D6 00 00 01 77"), 0x9000);
    EXPECT_EQ(FirstByteOf6001(), 0x77u);
}

TEST_F(CardFault, APullBeforeTheExchangeKeepsTheCommandFromTheCard) {
    // The count includes the exchange that is hit: the read is number one and passes, the update
    // is number two.
    card_->PullBeforeExchange(2);
    EXPECT_EQ(client_.Sw("00 B0 00 00 01"), 0x9000);
    EXPECT_EQ(client_.Send("00 D6 00 00 01 77"), ByteVector{});
    EXPECT_EQ(client_.lastRv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(FirstByteOf6001(), 0x00u);
    EXPECT_EQ(rig_.CardIn("R"), nullptr);
    // Just the read: the two SELECTs of the setup went with the cleared log.
    EXPECT_EQ(card_->CommandsReceived().size(), 1u);
    SCARD_READERSTATE s{};
    s.szReader = "R";
    ASSERT_EQ(Pcsc().GetStatusChange(client_.ctx_, 0, &s, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(s.dwEventState & SCARD_STATE_EMPTY);
}

TEST_F(CardFault, APullDuringTheExchangeLetsTheCommandRunAndLosesTheAnswer) {
    card_->PullDuringExchange(1);
    EXPECT_EQ(client_.Send("00 D6 00 00 01 77"), ByteVector{});
    EXPECT_EQ(client_.lastRv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(FirstByteOf6001(), 0x77u);
    EXPECT_EQ(rig_.CardIn("R"), nullptr);

    // Over vpcd the same pull reads as a success with no answer bytes.
    rig_.Insert("R", card_);
    rig_.EmptyAnswerOnPull("R", true);
    ASSERT_EQ(client_.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    card_->PullDuringExchange(1);
    EXPECT_EQ(client_.Send("00 20 00 00 00"), ByteVector{});
    EXPECT_EQ(client_.lastRv, SCARD_S_SUCCESS);
    // The empty success hides the pull for one exchange; the next one on the same handle reports
    // it.
    client_.Send("00 20 00 00 00");
    EXPECT_EQ(client_.lastRv, SCARD_W_REMOVED_CARD);
}

TEST_F(CardFault, AResetBeforeTheExchangeIsReportedAndForgetsThePin) {
    EXPECT_EQ(client_.Sw("00 20 00 00 04 31 32 33 34"), 0x9000);
    card_->ResetBeforeExchange(1);
    client_.Send("00 20 00 00 00");
    EXPECT_EQ(client_.lastRv, SCARD_W_RESET_CARD);
    ASSERT_EQ(client_.Reconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(client_.Sw("00 20 00 00 00"), 0x63C3);
}

TEST_F(CardFault, AShortAnswerIsCutAndASlowOneTakesItsTime) {
    // Four data bytes and two status bytes would make six; one is kept, and the read after it is
    // whole again.
    card_->ShortAnswer(1, 1);
    EXPECT_EQ(client_.Send("00 B0 00 00 04"), Hex("00"));
    EXPECT_EQ(client_.Send("00 B0 00 00 01"), Hex("00 90 00"));
    card_->ShortAnswer(1, 0);
    EXPECT_EQ(client_.Send("00 B0 00 00 04"), ByteVector{});
    EXPECT_EQ(client_.lastRv, SCARD_S_SUCCESS);

    card_->SlowAnswers(std::chrono::milliseconds(150), cardsim::CommandMatch{{}, 0xB0, {}, {}}, 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Sw("00 B0 00 00 01"), 0x9000);
    // Ten milliseconds below the set delay leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.Sw("00 B0 00 00 01"), 0x9000);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100));
}

}  // namespace
