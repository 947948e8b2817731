// How each card command of the channel turns the card's failures into its result: status word
// in, code out, thrown or returned.
#include <functional>
#include <optional>

#include "ChannelOnCard.h"
#include "cardsim/Hex.h"
#include "channel/CardCommands.h"
#include "channel/Pkcs11Exception.h"
#include "support/Hex.h"

namespace {

using cardsim::CardType;
using cardsim::CommandMatch;
using cardsim::Profile;

struct Outcome {
    bool thrown = false;
    // The thrown code, or the result (for the try count, the count).
    CK_RV code = CKR_OK;
    bool operator==(const Outcome&) const = default;
};
Outcome Thrown(CK_RV code) { return {true, code}; }
Outcome Returned(CK_RV code) { return {false, code}; }

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.thrown ? "thrown 0x" : "returned 0x") << std::hex << o.code;
}

struct Operation {
    const char* name;
    std::function<CK_RV(CCommunicator&)> call;
};

const ByteVector kPin = cardsim::Text("123456");
const ByteVector kUnblockCode = cardsim::Text(cardsim::kDefaultUnblockCode);

const Operation kVerifyPin{"VerifyPin with a PIN", [](CCommunicator& c) {
                               c.VerifyPin(kPin.data(), kPin.size());
                               return CKR_OK;
                           }};
const Operation kVerifyQuery{"VerifyPin without a PIN", [](CCommunicator& c) {
                                 c.VerifyPin(nullptr, 0);
                                 return CKR_OK;
                             }};
const Operation kChangePin{"ChangePin", [](CCommunicator& c) {
                               c.ChangePin(kPin.data(), kPin.size(), kPin.data(), kPin.size(), 1);
                               return CKR_OK;
                           }};
const Operation kUnblockPin{"UnblockPin", [](CCommunicator& c) {
                                c.UnblockPin(kUnblockCode.data(), kUnblockCode.size(), kPin.data(),
                                             kPin.size());
                                return CKR_OK;
                            }};
const Operation kTriesLeft{"GetPinTriesLeft",
                           [](CCommunicator& c) { return CK_RV{c.GetPinTriesLeft()}; }};

CommandMatch Command(unsigned char cla, unsigned char ins, std::optional<unsigned char> p1 = {}) {
    CommandMatch match;
    match.cla = cla;
    match.ins = ins;
    match.p1 = p1;
    return match;
}

const CommandMatch kVerify = Command(0x00, kInsVerify);
const CommandMatch kSelectByName = Command(0x00, kInsSelect, kSelectByDfName);
const CommandMatch kSelectById = Command(0x00, kInsSelect, kSelectByFileId);

// The status word the matched command is answered with; kPulled: the card leaves before the
// operation's first command reaches it.
constexpr uint16_t kPulled = 0;

struct Row {
    const Operation& operation;
    CommandMatch command;
    uint16_t sw;
    Outcome outcome;
};

const Row kRows[] = {
    {kVerifyPin, kVerify, 0x6983, Thrown(CKR_PIN_LOCKED)},
    {kVerifyPin, kVerify, 0x63C0, Thrown(CKR_PIN_INCORRECT)},
    {kVerifyPin, kVerify, 0x63CF, Thrown(CKR_PIN_INCORRECT)},
    {kVerifyPin, kVerify, 0x6A80, Thrown(CKR_DEVICE_ERROR)},
    {kVerifyPin, kVerify, 0x6300, Thrown(CKR_DEVICE_ERROR)},
    {kVerifyPin, {}, kPulled, Thrown(CKR_DEVICE_ERROR)},
    {kVerifyQuery, kVerify, 0x9000, Returned(CKR_OK)},
    {kVerifyQuery, kVerify, 0x63C2, Thrown(0x801063C2)},
    {kVerifyQuery, kVerify, 0x6983, Thrown(0x80106983)},
    {kVerifyQuery, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kChangePin, Command(0x90, kInsChangePin), 0x6983, Thrown(CKR_PIN_LOCKED)},
    {kChangePin, Command(0x90, kInsChangePin), 0x63C1, Thrown(CKR_PIN_INCORRECT)},
    {kChangePin, Command(0x90, kInsChangePin), 0x6A80, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, kSelectByName, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, kSelectById, 0x63C1, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, {}, kPulled, Thrown(CKR_DEVICE_ERROR)},

    {kUnblockPin, Command(0x90, kInsUnblockPin), 0x63C1, Thrown(0x801063C1)},
    {kUnblockPin, Command(0x90, kInsUnblockPin), 0x6983, Thrown(0x80106983)},
    {kUnblockPin, kSelectById, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kUnblockPin, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kTriesLeft, kVerify, 0x63C3, Returned(3)},
    {kTriesLeft, kVerify, 0x63C0, Returned(0)},
    {kTriesLeft, kVerify, 0x6983, Returned(0)},
    {kTriesLeft, kVerify, 0x6A88, Thrown(CKR_DEVICE_ERROR)},
    {kTriesLeft, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},
};

class CardCommandFailures : public ChannelOnCard {};

TEST_F(CardCommandFailures, EachStatusWordEndsInItsCode) {
    for (const Row& row : kRows) {
        Start(Profile(CardType::kTcVork3));
        if (row.sw == kPulled) {
            card->PullBeforeExchange(1);
        } else {
            card->AnswerStatus(row.sw, row.command);
        }
        Outcome got;
        try {
            got = Returned(row.operation.call(*channel));
        } catch (const Pkcs11Exception& e) {
            got = Thrown(e.rv);
        }
        EXPECT_EQ(got, row.outcome) << row.operation.name << " answered " << std::hex << row.sw;
    }
}

}  // namespace
