// How each card command of the channel turns the card's failures into its result: status word
// in, code out, thrown or returned.
#include <functional>

#include "BoundMech.h"
#include "ChannelOnCard.h"
#include "cardsim/Hex.h"
#include "channel/CardCommands.h"
#include "channel/Pkcs11Exception.h"
#include "support/Hex.h"

namespace {

using cardsim::CardType;
using cardsim::CommandMatch;
using cardsim::Profile;

// How a call ended. Thrown and returned are kept apart because callers meet them differently and
// the same code occurs both ways: PutKeyComponent throws CKR_DEVICE_MEMORY on 0x6A82 but returns
// it on 0x6A88.
struct Outcome {
    bool thrown = false;
    // The thrown code, or the result (for the try count, the count).
    CK_RV code = CKR_OK;
    // Compares both fields, so the right code delivered the wrong way still fails the row.
    bool operator==(const Outcome&) const = default;
};
Outcome Thrown(CK_RV code) { return {true, code}; }
Outcome Returned(CK_RV code) { return {false, code}; }

// Lets GoogleTest print an outcome in a failed comparison instead of its raw bytes. It has to stay
// in the namespace of Outcome to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << (o.thrown ? "thrown 0x" : "returned 0x") << std::hex << o.code;
}

// One channel call reduced to a CK_RV. Calls whose result is not a code return CKR_OK from the
// lambda, so for them Returned(CKR_OK) just means that nothing was thrown.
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
// A null PIN of length zero turns the command into a query. Its failures are then reported as the
// bare status word, 0x63C2 as 0x801063C2, where a real PIN attempt gives CKR_PIN_INCORRECT.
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
// The count travels in the code field, so Returned(3) in the table is three tries, not an error
// code. A blocked PIN, 0x6983, counts as zero tries and does not throw.
const Operation kTriesLeft{"GetPinTriesLeft",
                           [](CCommunicator& c) { return CK_RV{c.GetPinTriesLeft()}; }};

// The key operations work on the key pair at reference 5.
constexpr unsigned char kKey = 5;
const ByteVector kDigestInfo = ConcatBytes(Sha1DigestInfoPrefix(), ByteVector(20, 0x5A));
// As long as the 1024-bit modulus but not produced by the key. That is why Verify ends in
// CKR_SIGNATURE_INVALID when the card answers by itself, and succeeds only when 0x9000 is forced.
const ByteVector kSignature = Counting(128);

const Operation kSign{"CComm_Plain::Sign", [](CCommunicator& c) {
                          // The mechanism points at the key stored inside the same BoundMech, so
                          // it must remain a named local until the call is over.
                          BoundMech m = RawRsa(kKey, 1024);
                          ByteVector data = kDigestInfo;
                          ByteVector signature;
                          c.Sign(m.mech.get(), data, signature);
                          return CKR_OK;
                      }};
// PKCS #1 v1.5 padding takes at least 11 bytes, which leaves 128 - 11 = 117 for data. The 125
// bytes here exceed that, so the row needs no forced status word to fail.
const Operation kSignTooLong{"CComm_Plain::Sign of data too long for the key",
                             [](CCommunicator& c) {
                                 BoundMech m = RawRsa(kKey, 1024);
                                 ByteVector data(125, 0x01);
                                 ByteVector signature;
                                 c.Sign(m.mech.get(), data, signature);
                                 return CKR_OK;
                             }};
// No data goes in: SignFinal takes only the mechanism and the output, so unlike the Sign case
// there is nothing to prepare.
const Operation kSignFinal{"CComm_Plain::SignFinal", [](CCommunicator& c) {
                               BoundMech m = Sha1Rsa(kKey, 1024);
                               ByteVector signature;
                               c.SignFinal(m.mech.get(), signature);
                               return CKR_OK;
                           }};
const Operation kVerifySignature{"Verify", [](CCommunicator& c) {
                                     BoundMech m = RawRsa(kKey, 1024);
                                     ByteVector data = kDigestInfo;
                                     c.Verify(data, m.mech.get(), kSignature);
                                     return CKR_OK;
                                 }};
const Operation kVerifyFinal{"VerifyFinal", [](CCommunicator& c) {
                                 BoundMech m = Sha1Rsa(kKey, 1024);
                                 c.VerifyFinal(m.mech.get(), kSignature);
                                 return CKR_OK;
                             }};
// The ciphertext is not a real encryption, only one of modulus length. Each row for this operation
// therefore forces a status word or pulls the card.
const Operation kDecrypt{"Decrypt", [](CCommunicator& c) {
                             ByteVector out;
                             c.Decrypt(Counting(128), kKey, out);
                             return CKR_OK;
                         }};
// The call's own result is passed on, because part of its failures come back as a return value and
// part as an exception. The 64 bytes are half the length of a 1024-bit modulus, and the rows show
// the component going out with the private key command.
const Operation kPutKeyComponent{"PutKeyComponent", [](CCommunicator& c) {
                                     return c.PutKeyComponent(0x06, 0x02, Counting(64), kKey);
                                 }};
// The exponent bytes 01 00 01 are 65537, high byte first. As with PutKeyComponent, the return
// value is part of what is tested.
const Operation kGenerateKeyPair{"GenerateKeyPair", [](CCommunicator& c) {
                                     return c.GenerateKeyPair(0x04, 1024, {0x01, 0x00, 0x01}, kKey);
                                 }};
const Operation kEraseKey{"EraseKey", [](CCommunicator& c) { return c.EraseKey(0x0C, kKey); }};

const CommandMatch kVerify = ClaIns(0x00, kInsVerify);
// The extra argument narrows SELECT to one way of addressing. A row can thus fail the select by
// name while a select by file id in the same operation still reaches the card, or the reverse.
const CommandMatch kSelectByName = ClaIns(0x00, kInsSelect, kSelectByDfName);
const CommandMatch kSelectById = ClaIns(0x00, kInsSelect, kSelectByFileId);

// These commands use class 0x90, unlike VERIFY and SELECT above, which use the interindustry class
// 0x00. A match on the wrong class would leave the forced status unused and the card would answer
// itself.
const CommandMatch kLoadBlock = ClaIns(0x90, kInsLoadBlock);
const CommandMatch kSignCommand = ClaIns(0x90, kInsSign);
const CommandMatch kVerifyCommand = ClaIns(0x90, kInsVerifySignature);
const CommandMatch kDecryptCommand = ClaIns(0x90, kInsDecrypt);
const CommandMatch kPutPublic = ClaIns(0x90, kInsPutPublicKeyComponent);
const CommandMatch kPutPrivate = ClaIns(0x90, kInsPutPrivateKeyComponent);
const CommandMatch kGenerate = ClaIns(0x90, kInsGenerateKeyPair);
const CommandMatch kActivate = ClaIns(0x90, kInsActivate);
const CommandMatch kErase = ClaIns(0x90, kInsEraseKey);

// The status word the matched command is answered with; kPulled: the card leaves before the
// operation's first command reaches it; kAsItIs: the card answers everything itself.
constexpr uint16_t kPulled = 0;
// ISO 7816 status words start with 6 or 9, so 0 and 1 cannot collide with one that a row wants to
// force.
constexpr uint16_t kAsItIs = 1;

// One case of the table. The operation is held by reference, which works because the operations
// live at namespace scope. The command matters only with a real status word; rows using kPulled or
// kAsItIs leave it empty.
struct Row {
    const Operation& operation;
    CommandMatch command;
    uint16_t sw;
    Outcome outcome;
};

// The same status word means different things by operation and by step. 0x63C1 answered to the PIN
// change itself is CKR_PIN_INCORRECT, but answered to the SELECT before it is CKR_DEVICE_ERROR.
// For a PIN attempt 0x63C0 and 0x63CF both mean a wrong PIN, while 0x6300, lacking the C nibble,
// is a device error. 0x6283 from the activation counts as success, so key generation and erasure
// carry on. When changing a mapping, check each operation's rows separately.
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

    {kChangePin, ClaIns(0x90, kInsChangePin), 0x6983, Thrown(CKR_PIN_LOCKED)},
    {kChangePin, ClaIns(0x90, kInsChangePin), 0x63C1, Thrown(CKR_PIN_INCORRECT)},
    {kChangePin, ClaIns(0x90, kInsChangePin), 0x6A80, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, kSelectByName, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, kSelectById, 0x63C1, Thrown(CKR_DEVICE_ERROR)},
    {kChangePin, {}, kPulled, Thrown(CKR_DEVICE_ERROR)},

    {kUnblockPin, ClaIns(0x90, kInsUnblockPin), 0x63C1, Thrown(0x801063C1)},
    {kUnblockPin, ClaIns(0x90, kInsUnblockPin), 0x6983, Thrown(0x80106983)},
    {kUnblockPin, kSelectById, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kUnblockPin, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kTriesLeft, kVerify, 0x63C3, Returned(3)},
    {kTriesLeft, kVerify, 0x63C0, Returned(0)},
    {kTriesLeft, kVerify, 0x6983, Returned(0)},
    {kTriesLeft, kVerify, 0x6A88, Thrown(CKR_DEVICE_ERROR)},
    {kTriesLeft, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kSign, {}, kAsItIs, Returned(CKR_OK)},
    {kSign, kSignCommand, 0x6300, Thrown(CKR_SIGNATURE_INVALID)},
    {kSign, kSignCommand, 0x6982, Thrown(CKR_DATA_INVALID)},
    {kSign, kLoadBlock, 0x6300, Thrown(CKR_SIGNATURE_INVALID)},
    {kSign, kLoadBlock, 0x6A80, Thrown(CKR_DATA_INVALID)},
    {kSign, {}, kPulled, Thrown(CKR_DATA_INVALID)},
    {kSignTooLong, {}, kAsItIs, Thrown(CKR_DATA_INVALID)},
    {kSignFinal, {}, kAsItIs, Returned(CKR_OK)},
    {kSignFinal, kSignCommand, 0x6300, Thrown(CKR_SIGNATURE_INVALID)},
    {kSignFinal, kSignCommand, 0x6A88, Thrown(CKR_DATA_INVALID)},

    {kVerifySignature, {}, kAsItIs, Thrown(CKR_SIGNATURE_INVALID)},
    {kVerifySignature, kVerifyCommand, 0x9000, Returned(CKR_OK)},
    {kVerifySignature, kVerifyCommand, 0x6A88, Thrown(CKR_DATA_INVALID)},
    {kVerifySignature, kLoadBlock, 0x6A80, Thrown(CKR_DATA_INVALID)},
    {kVerifySignature, {}, kPulled, Thrown(CKR_DATA_INVALID)},
    {kVerifyFinal, kVerifyCommand, 0x6300, Thrown(CKR_SIGNATURE_INVALID)},
    {kVerifyFinal, kVerifyCommand, 0x6700, Thrown(CKR_DATA_INVALID)},

    {kDecrypt, kDecryptCommand, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kDecrypt, kDecryptCommand, 0x6A88, Thrown(CKR_DEVICE_ERROR)},
    {kDecrypt, kDecryptCommand, 0x6A80, Thrown(CKR_ENCRYPTED_DATA_INVALID)},
    {kDecrypt, kDecryptCommand, 0x6982, Thrown(0x80106982)},
    {kDecrypt, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kPutKeyComponent, {}, kAsItIs, Returned(CKR_OK)},
    {kPutKeyComponent, kPutPrivate, 0x6A80, Thrown(CKR_DATA_INVALID)},
    {kPutKeyComponent, kPutPrivate, 0x6982, Thrown(CKR_USER_NOT_LOGGED_IN)},
    {kPutKeyComponent, kPutPrivate, 0x6A82, Thrown(CKR_DEVICE_MEMORY)},
    {kPutKeyComponent, kPutPrivate, 0x6A88, Returned(CKR_DEVICE_MEMORY)},
    {kPutKeyComponent, kPutPrivate, 0x6985, Returned(CKR_DEVICE_MEMORY)},
    {kPutKeyComponent, kPutPrivate, 0x6A84, Thrown(0x80106A84)},
    {kPutKeyComponent, kSelectByName, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kPutKeyComponent, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},

    {kGenerateKeyPair, {}, kAsItIs, Returned(CKR_OK)},
    {kGenerateKeyPair, kActivate, 0x6283, Returned(CKR_OK)},
    {kGenerateKeyPair, kActivate, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kGenerateKeyPair, kActivate, 0x6A84, Thrown(CKR_DEVICE_MEMORY)},
    {kGenerateKeyPair, kActivate, 0x6A88, Returned(CKR_DEVICE_MEMORY)},
    {kGenerateKeyPair, kActivate, 0x6985, Thrown(CKR_DEVICE_ERROR)},
    {kGenerateKeyPair, kGenerate, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kGenerateKeyPair, kGenerate, 0x6A84, Thrown(CKR_DEVICE_MEMORY)},
    {kGenerateKeyPair, kGenerate, 0x6A88, Returned(CKR_DEVICE_MEMORY)},
    {kGenerateKeyPair, kGenerate, 0x6982, Thrown(CKR_DEVICE_ERROR)},
    {kGenerateKeyPair, kSelectById, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kGenerateKeyPair, {}, kPulled, Thrown(CKR_DEVICE_ERROR)},

    {kEraseKey, {}, kAsItIs, Returned(CKR_OK)},
    {kEraseKey, kActivate, 0x6283, Returned(CKR_OK)},
    {kEraseKey, kActivate, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kEraseKey, kErase, 0x6A88, Returned(CKR_DEVICE_MEMORY)},
    {kEraseKey, kErase, 0x6A84, Thrown(CKR_DEVICE_MEMORY)},
    {kEraseKey, kErase, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kEraseKey, kErase, 0x6985, Thrown(0x80106985)},
    {kEraseKey, kSelectById, 0x6A82, Thrown(CKR_DEVICE_ERROR)},
    {kEraseKey, {}, kPulled, Thrown(CKR_SESSION_HANDLE_INVALID)},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CardCommandFailures : public ChannelOnCard {};

TEST_F(CardCommandFailures, EachStatusWordEndsInItsCode) {
    for (const Row& row : kRows) {
        // Set up anew for each row, so a pulled card or a forced answer from one row cannot affect
        // the next. The key pair sits at the reference the operations use.
        Start(Profile(CardType::kTcVork3).Key(kKey, 1024, 5));
        // Set directly, without sending a VERIFY, so that commands needing a login are not refused
        // before the row's own status word comes into play.
        card->Pin().verified = true;
        // Armed after the setup, so the exchange counted as 1 is the operation's first and not one
        // of the setup's.
        if (row.sw == kPulled) {
            card->PullBeforeExchange(1);
        } else if (row.sw != kAsItIs) {
            // Only the matching command gets the forced status; the others are still handled by
            // the card. This is how a row reaches a failure in a later step, such as the generate
            // command after its selects and activation.
            card->AnswerStatus(row.sw, row.command);
        }
        Outcome got;
        try {
            got = Returned(row.operation.call(*channel));
        } catch (const Pkcs11Exception& e) {
            // Only the channel's own exception counts as an outcome. Any other type leaves the
            // loop and fails the test, and the remaining rows do not run.
            got = Thrown(e.rv);
        }
        // Not fatal, so one wrong row does not hide the others. The operation and status word
        // identify the row; 0 and 1 in the message are kPulled and kAsItIs.
        EXPECT_EQ(got, row.outcome) << row.operation.name << " answered " << std::hex << row.sw;
    }
}

}  // namespace
