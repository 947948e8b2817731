#include "cardsim/CardTypes.h"

#include <cctype>

#include "cardsim/Hex.h"

namespace cardsim {

namespace {

struct TypeRow {
    CardType type;
    std::string_view name;
    std::string_view atr;
};

// The ATRs as the card types' patterns give them; the bytes their masks leave free are kept as
// the pattern has them.
constexpr TypeRow kTypes[] = {
    {CardType::kQarn, "Qarn", "3b7f000000006a5161726e000000000000009000"},
    {CardType::kVelta1_0, "VELTA1_0", "3bef00004014802556454c54415705600102039000"},
    {CardType::kVelta, "VELTA", "3b7f000000006a56454c5441022c340200039000"},
    {CardType::kTcVork3, "TC-VORK3", "3b7f180000006a564f524b0302ac140380039000"},
    {CardType::kTcVork4, "TC-VORK4", "3b7f180000006a564f524b0302ac140404039000"},
    {CardType::kTcVork430r, "TC-VORK430r", "3b7f960000006a564f524b030411430430039000"},
    // A T=0 ATR of another length than every pattern.
    {CardType::kUnknown, "Unknown", "3b6500009c11010103"},
};

const TypeRow& Row(CardType type) {
    for (const auto& row : kTypes) {
        if (row.type == type) return row;
    }
    return kTypes[sizeof kTypes / sizeof kTypes[0] - 1];
}

}  // namespace

ByteVector AtrOf(CardType type) { return Hex(Row(type).atr); }

std::string_view NameOf(CardType type) { return Row(type).name; }

std::optional<CardType> CardTypeByName(std::string_view name) {
    for (const auto& row : kTypes) {
        if (row.name.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(row.name[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return row.type;
    }
    return std::nullopt;
}

}  // namespace cardsim
