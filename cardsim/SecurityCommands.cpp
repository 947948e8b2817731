/*
 * Answers the card's PIN and random-number commands, which are entered into a command table by
 * class and instruction byte. The handlers check parameters and data layout first, so a malformed
 * command costs no try. Verifying and changing the PIN share CheckPin and its try counter in the
 * card's PinState; unblocking compares its own code against a separate counter and, on a match,
 * refills both.
 */
#include "cardsim/Card.h"
#include "cardsim/Commands.h"
#include "cardsim/Random.h"

namespace cardsim {

namespace {

constexpr unsigned char kIns_Verify = 0x20;
constexpr unsigned char kIns_ChangePin = 0x24;
constexpr unsigned char kIns_UnblockPin = 0x2C;
constexpr unsigned char kIns_GetChallenge = 0x84;
constexpr unsigned char kUserPinLead = 0x01;
constexpr size_t kUnblockCodeLength = 16;
constexpr size_t kMinPin = 4;
constexpr size_t kMaxPin = 16;

// Looks at every byte even after a difference, so the time taken does not tell how many leading
// bytes match; only unequal lengths return at once.
bool SameSecret(const ByteVector& a, const unsigned char* b, size_t bLen) {
    if (a.size() != bLen) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < bLen; ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// With 2 tries left, 63C0 | 2 gives 63C2; the mask keeps a larger count from spilling into the
// rest of the status word.
uint16_t TriesLeftStatus(int left) {
    return static_cast<uint16_t>(sw::kVerifyFailed | (left & 0x0F));
}

// One PIN comparison with the try counter: a match refills it, a miss takes one try.
Response CheckPin(PinState& pin, const unsigned char* given, size_t len) {
    // Tested before the comparison: once the counter is at 0, even the right PIN is refused.
    if (pin.triesLeft <= 0) return Response::Status(sw::kAuthBlocked);
    if (SameSecret(pin.pin.get(), given, len)) {
        pin.triesLeft = pin.maxTries;
        return Response::Ok();
    }
    // A miss also withdraws an earlier successful verification.
    pin.verified = false;
    --pin.triesLeft;
    return Response::Status(TriesLeftStatus(pin.triesLeft));
}

// 00 20 00 00 Lc PIN; without data a query: 9000 when verified, 63Cx tries left, 6983 blocked.
Response Verify(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    PinState& pin = card.Pin();
    if (apdu.data.empty()) {
        if (pin.triesLeft <= 0) return Response::Status(sw::kAuthBlocked);
        if (pin.verified) return Response::Ok();
        return Response::Status(TriesLeftStatus(pin.triesLeft));
    }
    Response r = CheckPin(pin, apdu.data.data(), apdu.data.size());
    // CheckPin leaves the flag alone on a match, so VERIFY sets it here and a PIN change does not.
    if (r.sw == sw::kOk) pin.verified = true;
    return r;
}

// 90 24 00 00 Lc: lead, old length, old PIN, new length, new PIN.
Response ChangePin(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    const ByteVector& d = apdu.data;
    if (d.size() < 3) return Response::Status(sw::kWrongLength);
    const size_t oldLen = d[1];
    // Keeps the read of d[2 + oldLen] inside the data. Example: 01 04, four bytes, 06, six bytes
    // makes 13 = 3 + 4 + 6, and the new PIN starts at offset 7.
    if (d.size() < 3 + oldLen) return Response::Status(sw::kWrongLength);
    const size_t newLen = d[2 + oldLen];
    if (d.size() != 3 + oldLen + newLen) return Response::Status(sw::kWrongLength);
    if (d[0] != kUserPinLead || newLen < kMinPin || newLen > kMaxPin) {
        return Response::Status(sw::kWrongData);
    }
    PinState& pin = card.Pin();
    Response r = CheckPin(pin, d.data() + 2, oldLen);
    if (r.sw != sw::kOk) return r;
    const auto newPin = d.begin() + 3 + static_cast<long>(oldLen);
    pin.pin = SecureBytes(ByteVector(newPin, newPin + static_cast<long>(newLen)));
    return r;
}

// 90 2C 00 00 Lc: the 16-byte unblock code, then optionally new length and new PIN.
Response UnblockPin(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    const ByteVector& d = apdu.data;
    size_t newLen = 0;
    // The bare code leaves newLen at 0, which below means the PIN stays as it is. Longer data must
    // bring a new PIN of 4 to 16 bytes, so an explicit length of 0 is refused.
    if (d.size() != kUnblockCodeLength) {
        if (d.size() < kUnblockCodeLength + 1) return Response::Status(sw::kWrongLength);
        newLen = d[kUnblockCodeLength];
        if (d.size() != kUnblockCodeLength + 1 + newLen) return Response::Status(sw::kWrongLength);
        if (newLen < kMinPin || newLen > kMaxPin) return Response::Status(sw::kWrongData);
    }
    PinState& pin = card.Pin();
    if (pin.unblockTriesLeft <= 0) return Response::Status(sw::kAuthBlocked);
    if (!SameSecret(pin.unblockCode.get(), d.data(), kUnblockCodeLength)) {
        --pin.unblockTriesLeft;
        return Response::Status(TriesLeftStatus(pin.unblockTriesLeft));
    }
    pin.unblockTriesLeft = pin.maxUnblockTries;
    pin.triesLeft = pin.maxTries;
    if (newLen) {
        const auto newPin = d.begin() + kUnblockCodeLength + 1;
        pin.pin = SecureBytes(ByteVector(newPin, newPin + static_cast<long>(newLen)));
    }
    return Response::Ok();
}

Response GetChallenge(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (!apdu.data.empty() || !apdu.le) return Response::Status(sw::kWrongLength);
    const ByteVector challenge = Random(*apdu.le);
    card.SetLastChallenge(challenge);
    return Response::Ok(challenge);
}

}  // namespace

void RegisterSecurityCommands(CommandTable& table) {
    table.Set(0x00, kIns_Verify, Verify);
    table.Set(0x90, kIns_ChangePin, ChangePin);
    table.Set(0x90, kIns_UnblockPin, UnblockPin);
    table.Set(0x00, kIns_GetChallenge, GetChallenge);
}

}  // namespace cardsim
