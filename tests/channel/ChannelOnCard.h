#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardsim/Card.h"
#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"
#include "channel/CommPlain.h"
#include "pkcs11/Slot.h"

// A plain channel on a simulated card in one reader of the fast rig. A test describes its card
// with a profile and calls Start; the card's log then holds only what the test sent.
class ChannelOnCard : public ::testing::Test {
  protected:
    static constexpr const char* kReader = "Simulated Reader 0";

    ChannelOnCard();
    ~ChannelOnCard() override;

    void Start(cardsim::Profile profile);
    // The card in the reader and its slot, without a channel.
    void InsertCard(cardsim::Profile profile);
    // The commands the card received since Start (or the last Forget), as hex text; GET
    // RESPONSE commands left out unless asked for.
    std::vector<std::string> Commands(bool withGetResponse = false) const;
    void Forget() const;

    cardsim::ScopedPcscRig rig;
    std::shared_ptr<cardsim::Card> card;
    std::unique_ptr<CSlot> slot;
    std::unique_ptr<CComm_Plain> channel;

  private:
    SCARDCONTEXT context_ = 0;
};

// Commands of this instruction byte (and class byte, and P1), for the card's faults.
cardsim::CommandMatch Ins(unsigned char ins);
cardsim::CommandMatch ClaIns(unsigned char cla, unsigned char ins,
                             std::optional<unsigned char> p1 = {});

// n bytes 1, 2, 3 ... (wrapping).
ByteVector Counting(size_t n, unsigned char first = 1);
