#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "ChannelOnCard.h"
#include "cardsim/NationalEid.h"
#include "channel/CommQarn.h"

// A card type's name as a test name ("TC-VORK4" becomes "TCVORK4").
inline std::string CardTypeTestName(cardsim::CardType type) {
    std::string name(cardsim::NameOf(type));
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

// The card types that carry the national-eID application, for suites run on each of them.
inline constexpr cardsim::CardType kNationalEidTypes[] = {
    cardsim::CardType::kQarn, cardsim::CardType::kTcVork4, cardsim::CardType::kTcVork430r};
inline std::string CardTypeParamName(const ::testing::TestParamInfo<cardsim::CardType>& param) {
    return CardTypeTestName(param.param);
}

// The national-eID channel on a simulated national-eID card in the fast rig, with the card side
// of the secure channel at hand. Open leaves the logs empty, so a test sees only its own
// commands.
class QarnChannelOnCard : public ChannelOnCard {
  protected:
    ~QarnChannelOnCard() override { qarn.reset(); }

    void StartQarn(cardsim::CardType type = cardsim::CardType::kQarn) {
        StartQarn(cardsim::Profile(type));
    }
    void StartQarn(cardsim::Profile profile) {
        qarn.reset();
        InsertCard(std::move(profile));
        eid = card->NationalEidSide();
        qarn = std::make_unique<CComm_Qarn>(slot.get());
        ForgetAll();
    }
    void Open() {
        qarn->OpenSecureChannel();
        ForgetAll();
    }
    void ForgetAll() {
        Forget();
        if (eid) eid->ClearInnerCommands();
    }
    // Whether the module's channel is closed with nothing of its keys left.
    bool ClosedAndWiped() const {
        return !qarn->channelOpen && qarn->kEnc.empty() && qarn->kMac.empty() && qarn->ssc.empty();
    }

    std::unique_ptr<CComm_Qarn> qarn;
    cardsim::NationalEid* eid = nullptr;
};
