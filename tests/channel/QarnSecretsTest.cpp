// What the secure channel of a national-eID card carries (PINs, private-key components, the
// key halves and session keys of the channel itself) leaves no copy in memory that the module
// gives back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "FreedMemoryWatch.h"
#include "QarnChannelOnCard.h"
#include "cardsim/KeyStore.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/LifecycleCard.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
namespace keytag = cardsim::keytag;

// The pointer aims into the string's own buffer, so the string must outlive the call and its
// length is passed separately.
CK_UTF8CHAR* Text(std::string& s) { return reinterpret_cast<CK_UTF8CHAR*>(s.data()); }

// The code a token operation returns, or the one it throws.
template <typename Call>
CK_RV Outcome(const Call& call) {
    CK_RV rv = CKR_OK;
    // A throw leaves rv at CKR_OK, so the thrown code has to win over it; otherwise a failed call
    // would pass for a success.
    const CK_RV thrown = ThrownCode([&] { rv = call(); });
    return thrown != CKR_OK ? thrown : rv;
}

class QarnSecrets : public LifecycleCard {};

TEST_F(QarnSecrets, PinsAndImportedKeyComponentsLeaveNoCopyInFreedMemory) {
    std::string pin = "93817264", newPin = "64728391", wrong = "55501234";
    const auto bytes = [](const std::string& s) { return ByteVector(s.begin(), s.end()); };
    Open(cardsim::Profile(CardType::kQarn).Pin(pin));
    const cardsim::KeyPair key = DonorKey(23);
    ObjectTemplate privateKey = PrivateKeyToImport(key, {0x0B});

    struct Case {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
        // These copies are made before any watch is armed and live until the test ends, so the
        // test itself frees none of them while a watch is looking.
        std::vector<std::pair<const char*, ByteVector>> secrets;
    };
    // In turn on one token: a wrong PIN, the PIN, a PIN change, an import.
    const Case cases[] = {
        {"wrong PIN", [&] { return context->Login(CKU_USER, Text(wrong), wrong.size()); },
         CKR_PIN_INCORRECT, {{"the PIN tried", bytes(wrong)}}},
        {"login", [&] { return context->Login(CKU_USER, Text(pin), pin.size()); }, CKR_OK,
         {{"the PIN", bytes(pin)}}},
        {"PIN change",
         [&] { return context->SetPIN(Text(pin), pin.size(), Text(newPin), newPin.size()); },
         CKR_OK, {{"the old PIN", bytes(pin)}, {"the new PIN", bytes(newPin)}}},
        {"import", [&] { return Create(privateKey); }, CKR_OK,
         {{"prime p", key.Component(keytag::kPrimeP)},
          {"prime q", key.Component(keytag::kPrimeQ)},
          {"exponent 1", key.Component(keytag::kExponent1)},
          {"exponent 2", key.Component(keytag::kExponent2)},
          {"coefficient", key.Component(keytag::kCoefficient)}}},
    };
    // The cases depend on their order: with the PIN change ahead of the login, pin would no longer
    // be the token's PIN and the login would fail.
    for (const Case& c : cases) {
        // A watch for each case ties a leaked value to the operation that freed it.
        FreedMemoryWatch watch;
        watch.Arm();
        const CK_RV rv = Outcome(c.call);
        // Disarmed before the checks, so that memory they free is not counted against the module.
        watch.Disarm();
        EXPECT_EQ(rv, c.expected) << c.what;
        for (const auto& [secret, value] : c.secrets)
            EXPECT_FALSE(watch.Freed(value)) << c.what << ": " << secret << " was freed as it was";
    }
}

class QarnOpeningSecrets : public QarnChannelOnCard {};

TEST_F(QarnOpeningSecrets, TheChannelsKeysLeaveNoCopyInFreedMemory) {
    StartQarn();
    FreedMemoryWatch watch;
    watch.Arm();
    qarn->OpenSecureChannel();
    watch.Disarm();
    // Without an open channel there would be no session keys to look for, and the checks below
    // would prove nothing.
    ASSERT_TRUE(qarn->channelOpen);
    const ByteVector& halves = eid->KeyHalves();
    ASSERT_EQ(halves.size(), 64U);
    // Bytes 0 to 31 are the card's half and bytes 32 to 63 the terminal's, which is why the size
    // must be 64.
    const ByteVector kIcc = SubBytes(halves, 0, 32), kIfd = SubBytes(halves, 32, 32);
    EXPECT_FALSE(watch.Freed(kIcc)) << "the card's key half";
    EXPECT_FALSE(watch.Freed(kIfd)) << "the terminal's key half";
    // K is the XOR of the halves: bytes 5A and 0F would give 55. It is computed here after Disarm,
    // so this temporary is not recorded.
    EXPECT_FALSE(watch.Freed(XorBytes(kIcc, kIfd))) << "K";
    // The open channel still holds both session keys; only copies already given back count as
    // leaks.
    EXPECT_FALSE(watch.Freed(qarn->kEnc)) << "the encryption key";
    EXPECT_FALSE(watch.Freed(qarn->kMac)) << "the MAC key";
}

}  // namespace
