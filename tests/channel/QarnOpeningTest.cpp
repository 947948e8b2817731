// Opening the national-eID secure channel against the simulated national-eID card: the commands
// of device authentication, both forms of the card's answer, the session the two sides share,
// and every way the opening fails.
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "QarnChannelOnCard.h"
#include "asn1/DerBuilder.h"
#include "channel/TokenTypesConfig.h"
#include "support/Hex.h"
#include "support/TestDeployment.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::InternalAuthAnswer;

// The commands without READ BINARY (the certificates are read in pieces).
std::vector<std::string> WithoutReads(const std::vector<std::string>& commands) {
    // The test is on position 0 alone, so just a plain READ BINARY is dropped. A protected one
    // starts with "0C B0" and stays in the result, as does a command that merely holds 00 B0 in
    // its data.
    std::vector<std::string> out;
    for (const std::string& c : commands)
        if (c.rfind("00 B0", 0) != 0) out.push_back(c);
    return out;
}

// The commands after EXTERNAL AUTHENTICATE must all be protected.
bool AllProtected(const std::vector<std::string>& commands) {
    // Looks at the class byte, the first two characters of the hex text. An empty list counts as
    // protected, so a caller must show by other means that commands were sent at all.
    for (const std::string& c : commands)
        if (c.rfind("0C", 0) != 0 && c.rfind("9C", 0) != 0) return false;
    return true;
}

// One card type and the MAC length in bytes that the channel must settle on for it.
struct CardTypeCase {
    CardType type;
    int macLength;
};

std::string CaseName(const ::testing::TestParamInfo<CardTypeCase>& info) {
    return CardTypeTestName(info.param.type);
}

class QarnOpening : public QarnChannelOnCard, public ::testing::WithParamInterface<CardTypeCase> {};

TEST_P(QarnOpening, AuthenticatesBothSidesAndSharesTheSessionWithTheCard) {
    // The 300-byte file has no part in the opening. It is read at the end of the test to carry
    // real data through the open channel.
    StartQarn(cardsim::Profile(GetParam().type).File("5015/6004", Counting(300)));
    const testdeployment::TerminalIdentity& terminal = eid->Terminal();

    qarn->OpenSecureChannel();

    EXPECT_TRUE(qarn->channelOpen);
    EXPECT_EQ(qarn->macLength, GetParam().macLength);
    EXPECT_EQ(qarn->kEnc.size(), 16U);
    EXPECT_EQ(qarn->kMac.size(), 16U);
    // Both ends must hold a session before their counters can be compared. Equal counters here
    // mean that the next protected command starts from the same value on each side.
    ASSERT_TRUE(eid->SessionOpen());
    EXPECT_EQ(qarn->ssc, eid->Ssc());

    const std::vector<std::string> sent = WithoutReads(Commands());
    // Fatal, because the checks below index sent[0] to sent[11].
    ASSERT_EQ(sent.size(), 12U);
    EXPECT_EQ(sent[0], "00 A4 04 00 0B 4D 61 73 74 65 72 2E 46 69 6C 65");
    EXPECT_EQ(sent[1], "00 A4 00 00 02 60 20");
    EXPECT_EQ(sent[2], "00 A4 00 00 02 60 1F");
    EXPECT_EQ(sent[3], "90 B8 00 00 07");
    EXPECT_EQ(sent[4], "00 22 81 B6 04 83 02 02 0F");
    // The length byte is written out while the certificate comes from the terminal identity, so D2
    // also pins the CA certificate to 210 bytes, and D1 below pins the terminal's to 209.
    EXPECT_EQ(sent[5], ToHex(Cat({Hex("00 2A 00 AE D2"), terminal.caCvCertificate})));
    EXPECT_EQ(sent[6], ToHex(Cat({Hex("00 22 81 B6 0A 83 08"), terminal.caHolderReference})));
    EXPECT_EQ(sent[7], ToHex(Cat({Hex("00 2A 00 AE D1"), terminal.ifdCvCertificate})));
    // Length 12 hex is 18 bytes: 83 0C with four zero bytes and the 8-byte serial number makes 14,
    // and 84 02 02 1F makes the other 4.
    EXPECT_EQ(
        sent[8],
        ToHex(Cat({Hex("00 22 C1 A4 12 83 0C 00 00 00 00"), terminal.snIfd, Hex("84 02 02 1F")})));
    // Five bytes print as 14 characters, so this compares the header alone. The 16 data bytes are
    // 8 random ones, which cannot be predicted, followed by the terminal's serial number.
    EXPECT_EQ(sent[9].substr(0, 14), "00 88 00 00 10");
    // Each byte after the first takes three characters, a space and two digits. Skipping 14 + 3 *
    // 8 = 38 characters passes the header and the random part, and what is left begins with a
    // space.
    EXPECT_EQ(sent[9].substr(14 + 3 * 8), " " + ToHex(terminal.snIfd));
    EXPECT_EQ(sent[10], "00 84 00 00 08");
    EXPECT_EQ(sent[11].substr(0, 14), "00 82 00 00 80");
    // A command of n bytes prints as 3n - 1 characters. The header of 5 and the 128 data bytes (80
    // hex) give 398, with no further byte at the end. The content differs from run to run, so its
    // size is what can be checked.
    EXPECT_EQ(sent[11].size(), 3U * (5 + 128) - 1);
    // The terminal's key reference stays with the terminal.
    for (const std::string& c : Commands()) EXPECT_EQ(c.find(ToHex(terminal.ifdKeyRef)), c.npos);

    // From now on the card sees only protected commands, and both sides stay in step.
    ForgetAll();
    ByteVector content;
    qarn->SelectPath(Hex("5015 6004"));
    qarn->ReadBinary(0, 300, content);
    EXPECT_EQ(content, Counting(300));
    EXPECT_TRUE(AllProtected(Commands()));
    // Equal counts mean that the card unwrapped every command it received, which the class byte
    // alone would not prove.
    EXPECT_EQ(eid->InnerCommands().size(), Commands().size());
    EXPECT_EQ(qarn->ssc, eid->Ssc());
}

// The types differ in the expected MAC length: 4 bytes for kQarn, 8 for the other two.
INSTANTIATE_TEST_SUITE_P(NationalEidTypes, QarnOpening,
                         ::testing::Values(CardTypeCase{CardType::kQarn, 4},
                                           CardTypeCase{CardType::kTcVork4, 8},
                                           CardTypeCase{CardType::kTcVork430r, 8}),
                         CaseName);

using QarnAuthentication = QarnChannelOnCard;

TEST_F(QarnAuthentication, AnswersOpeningToSigAndToTheComplementBothOpenTheChannel) {
    for (InternalAuthAnswer answer : {InternalAuthAnswer::kSig, InternalAuthAnswer::kComplement}) {
        SCOPED_TRACE(static_cast<int>(answer));
        // A fresh start in each round is needed, since an open channel refuses to be opened again.
        StartQarn();
        eid->internalAuthAnswer = answer;
        qarn->OpenSecureChannel();
        EXPECT_TRUE(qarn->channelOpen);
        EXPECT_EQ(qarn->ssc, eid->Ssc());
        // A protected command has to pass as well: keys that differed between the two sides would
        // show up here, even with equal counters.
        EXPECT_NO_THROW(qarn->SelectFile(0x5015));
    }
}

TEST_F(QarnAuthentication, AnAnswerThatOpensNeitherWayIsInvalidData) {
    StartQarn();
    eid->internalAuthAnswer = InternalAuthAnswer::kBroken;
    // The answer arrives with data that makes no sense, hence the code for invalid data. An answer
    // with no data at all is reported as a device error, as the fault table below shows.
    EXPECT_EQ(ThrownCode([&] { qarn->OpenSecureChannel(); }), CKR_DATA_INVALID);
    EXPECT_TRUE(ClosedAndWiped());
    // Nothing after the internal authentication was sent.
    EXPECT_EQ(WithoutReads(Commands()).back().substr(0, 11), "00 88 00 00");
}

TEST_F(QarnAuthentication, CounterJoinsTheSecondHalvesOfBothChallenges) {
    StartQarn();
    // Replaces the card's GET CHALLENGE with a fixed value, so that the expected counter can be
    // written down. The handler must also store the value as the card's last challenge, because
    // returning it does not by itself tell the card what it issued.
    card->Commands().Set(0x00, 0x84, [](cardsim::Card& c, const cardsim::Apdu&) {
        const ByteVector challenge = Hex("00 01 02 03 04 05 06 07");
        c.SetLastChallenge(challenge);
        return cardsim::Response::Ok(challenge);
    });
    qarn->OpenSecureChannel();
    ByteVector rndIfd;
    // The terminal's challenge is random, so it is taken from the INTERNAL AUTHENTICATE the card
    // received: 5 header bytes and 16 data bytes make 21, and the challenge is the first 8 data
    // bytes, at offsets 5 to 12.
    for (const ByteVector& c : card->CommandsReceived())
        if (c.size() == 21 && c[1] == 0x88) rndIfd.assign(c.begin() + 5, c.begin() + 13);
    ASSERT_EQ(rndIfd.size(), 8U);
    // The card's half comes first: 04 05 06 07 from its challenge, then bytes 4 to 7 of the
    // terminal's. Swapping the halves would put the two sides out of step.
    EXPECT_EQ(qarn->ssc, ConcatBytes(Hex("04 05 06 07"), SubBytes(rndIfd, 4, 4)));
    EXPECT_EQ(qarn->ssc, eid->Ssc());
}

TEST_F(QarnAuthentication, OpeningAnOpenChannelIsRefusedAndKeepsItOpen) {
    StartQarn();
    Open();
    // Kept to show that the refused call leaves the session keys as they were, not just the open
    // flag.
    const ByteVector keys = ConcatBytes(qarn->kEnc, qarn->kMac);
    EXPECT_EQ(ThrownCode([&] { qarn->OpenSecureChannel(); }), CKR_GENERAL_ERROR);
    EXPECT_TRUE(qarn->channelOpen);
    EXPECT_EQ(ConcatBytes(qarn->kEnc, qarn->kMac), keys);
    // The log is empty after Open(), so this shows that the refusal comes before anything is sent
    // to the card.
    EXPECT_TRUE(Commands().empty());
}

TEST_F(QarnAuthentication, ChannelParametersAreWipedWithTheRecord) {
    QarnChannelParams params;
    // Every field gets a value that is neither zero nor empty, so that the checks after Wipe()
    // cannot pass by default.
    params.pkRcaIcc.n = 77;
    params.skIfdAut.d = 99;
    params.snIfd = Counting(8);
    params.cCvIfdAut = Counting(209);
    params.macLen = 8;
    params.Wipe();
    EXPECT_TRUE(params.pkRcaIcc.n.IsZero());
    EXPECT_TRUE(params.skIfdAut.d.IsZero());
    EXPECT_TRUE(params.snIfd.empty());
    EXPECT_TRUE(params.cCvIfdAut.empty());
    // The MAC length is no secret and outlives the wipe.
    EXPECT_EQ(params.macLen, 8);
}

// What a card does wrong during the opening, and what the opening reports. The channel stays
// closed every time.
struct OpeningFault {
    const char* what;
    // Runs after StartQarn and before the opening, on the card that the opening will talk to.
    std::function<void(cardsim::Card&, cardsim::NationalEid&)> arrange;
    // In the table, a refusing status or an answer with missing or short data gives
    // CKR_DEVICE_ERROR, while certificate content that does not parse or verify gives
    // CKR_DATA_INVALID.
    CK_RV expected;
    // A one-time answer of the card, not a change of its content.
    bool injected = true;
};

// Overwrites a file directly under the master file. The file must already be there, since the
// result of the lookup is used unchecked.
void SetEf(cardsim::Card& card, uint16_t fid, ByteVector content) {
    // Zeros follow the content up to 1024 bytes, so the end of a certificate shows only in its DER
    // length. Longer content would be cut.
    content.resize(1024, 0x00);
    card.Files().FindChild(card.Files().Mf(), fid)->content = std::move(content);
}

// The two signature cases put one of the card's own certificates in the place of the other. The
// file is then well-formed and fails on the signature alone, not on parsing.
const OpeningFault kOpeningFaults[] = {
    {"certificate file missing",
     [](cardsim::Card& c, cardsim::NationalEid&) {
         // P1 = 00 limits the fault to selection by file identifier. The first command selects by
         // name with P1 = 04 and gets through, so the fault meets the selection of 6020.
         c.AnswerStatus(0x6A82, ClaIns(0x00, 0xA4, 0x00));
     },
     CKR_DEVICE_ERROR},
    {"certificate file not a DER sequence",
     [](cardsim::Card& c, cardsim::NationalEid&) { SetEf(c, 0x6020, Hex("04 02 01 02")); },
     CKR_DATA_INVALID, false},
    {"card CA certificate not signed by the root",
     [](cardsim::Card& c, cardsim::NationalEid& e) { SetEf(c, 0x6020, e.CardCertificate()); },
     CKR_DATA_INVALID, false},
    {"card certificate not signed by the card CA",
     [](cardsim::Card& c, cardsim::NationalEid& e) { SetEf(c, 0x601F, e.CaCertificate()); },
     CKR_DATA_INVALID, false},
    {"chip information refused",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x6D00, ClaIns(0x90, 0xB8)); },
     CKR_DEVICE_ERROR},
    {"root key reference refused",
     [](cardsim::Card& c, cardsim::NationalEid&) {
         // P1 = 81 also matches the later selection of the CA's key, but the fault is used up by
         // the first match, which is the root key reference.
         c.AnswerStatus(0x6A88, ClaIns(0x00, 0x22, 0x81));
     },
     CKR_DEVICE_ERROR},
    {"terminal certificate refused",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x6A80, Ins(0x2A)); },
     CKR_DEVICE_ERROR},
    {"authentication keys refused",
     [](cardsim::Card& c, cardsim::NationalEid&) {
         c.AnswerStatus(0x6A88, ClaIns(0x00, 0x22, 0xC1));
     },
     CKR_DEVICE_ERROR},
    {"internal authentication answered without data",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x9000, Ins(0x88)); },
     CKR_DEVICE_ERROR},
    {"challenge refused",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x6985, Ins(0x84)); },
     CKR_DEVICE_ERROR},
    {"challenge too short",
     [](cardsim::Card& c, cardsim::NationalEid&) {
         // Swaps the handler itself, which ClearFaults is not expected to undo. That is why this
         // case is marked as not injected and is not opened a second time.
         c.Commands().Set(0x00, 0x84, [](cardsim::Card&, const cardsim::Apdu&) {
             return cardsim::Response::Ok(Hex("01 02 03 04"));
         });
     },
     CKR_DEVICE_ERROR, false},
    {"external authentication refused",
     [](cardsim::Card& c, cardsim::NationalEid&) { c.AnswerStatus(0x6300, Ins(0x82)); },
     CKR_DEVICE_ERROR},
};

TEST_F(QarnAuthentication, EveryFailureOfTheOpeningLeavesTheChannelClosed) {
    for (const OpeningFault& fault : kOpeningFaults) {
        SCOPED_TRACE(fault.what);
        StartQarn();
        fault.arrange(*card, *eid);
        EXPECT_EQ(ThrownCode([&] { qarn->OpenSecureChannel(); }), fault.expected);
        EXPECT_TRUE(ClosedAndWiped());
        // 4 is the value for this card type, and a failed opening must leave it in place.
        EXPECT_EQ(qarn->macLength, 4);
        // Once the card answers again, the next opening starts from the beginning and works.
        if (fault.injected) {
            // Drops any fault that is still pending, so that it cannot hit the second opening.
            card->ClearFaults();
            EXPECT_NO_THROW(qarn->OpenSecureChannel());
            EXPECT_TRUE(qarn->channelOpen);
        }
    }
}

TEST_F(QarnAuthentication, CardKeyTooShortForTheAuthenticationMessagesIsRefused) {
    StartQarn();
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction shortKey;
    shortKey.Initialize(rng, 424, 65537);  // 53 bytes: one short of the fixed layout
    eid->UseCardKey(*card, shortKey);
    EXPECT_EQ(ThrownCode([&] { qarn->OpenSecureChannel(); }), CKR_DATA_INVALID);
    EXPECT_TRUE(ClosedAndWiped());
    // The key is refused before the authentication keys are selected, so no authentication command
    // is built with it.
    for (const std::string& c : Commands()) EXPECT_NE(c.substr(0, 11), "00 22 C1 A4");
}

// Channel parameters the card type carries in place of the deployment's.
class QarnParameters : public QarnChannelOnCard {
  protected:
    // The channel and the slot go first, while the configuration they were made under still
    // exists. The global pointer is then restored before config_ is destroyed with the members, so
    // it is not left pointing at a dead object.
    ~QarnParameters() override {
        qarn.reset();
        slot.reset();
        g_tokenTypesConfig = saved_;
    }
    // Must be called before StartQarn, which builds the channel under the configuration in force.
    // The old channel and slot are dropped first because assigning config_ destroys the
    // configuration of the previous call.
    void UseParams(const ByteVector& params) {
        qarn.reset();
        slot.reset();
        config_ = std::make_unique<CTokenTypesConfig>("/nonexistent/libvorkzew.so", "");
        for (auto& type : config_->cardTypes)
            if (type->GetName() == "Qarn") type->params = params;
        g_tokenTypesConfig = config_.get();
    }

  private:
    // Taken when the fixture is constructed, before UseParams can replace the global pointer.
    CTokenTypesConfig* saved_ = g_tokenTypesConfig;
    std::unique_ptr<CTokenTypesConfig> config_;
};

TEST_F(QarnParameters, MissingOrBrokenParametersFailBeforeAnyCommand) {
    // Comes from a temporary card, yet serves the card that StartQarn creates later. The last
    // opening in this test therefore relies on both having the same terminal identity.
    const ByteVector deployed =
        testdeployment::ExpectedChannelParams(cardsim::NationalEid("Qarn").Terminal());
    const struct {
        const char* what;
        ByteVector params;
    } cases[] = {
        {"no deployment", {}},
        {"not a sequence", Hex("04 02 01 02")},
        {"cut short", SubBytes(deployed, 0, deployed.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UseParams(c.params);
        StartQarn();
        // Broken parameters are a fault on the terminal's side, and the code differs from the ones
        // that bad card data or a refusing card give.
        EXPECT_EQ(ThrownCode([&] { qarn->OpenSecureChannel(); }), CKR_GENERAL_ERROR);
        EXPECT_TRUE(ClosedAndWiped());
        EXPECT_TRUE(Commands().empty());
    }
    // The control case: whole parameters installed by the same route do open the channel, so the
    // failures above come from the parameters and not from the replaced configuration.
    UseParams(deployed);
    StartQarn();
    EXPECT_NO_THROW(qarn->OpenSecureChannel());
}

}  // namespace
