#pragma once

#include <optional>
#include <string_view>

#include "channel/ByteVector.h"

namespace cardsim {

// The card types the module knows by ATR, and one that no type matches.
enum class CardType { kQarn, kVelta1_0, kVelta, kTcVork3, kTcVork4, kTcVork430r, kUnknown };

ByteVector AtrOf(CardType type);
// "Qarn", "VELTA1_0", "VELTA", "TC-VORK3", "TC-VORK4", "TC-VORK430r", "Unknown".
std::string_view NameOf(CardType type);
// By that name, compared without regard to case.
std::optional<CardType> CardTypeByName(std::string_view name);

}  // namespace cardsim
