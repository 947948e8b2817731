// The orphan-key procedure against the simulated card on the fast rig: what it removes, what it
// leaves, its result log and its error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "cardsim/P15Records.h"
#include "cardsim/StatusWords.h"
#include "cardsim/VeltaCard.h"
#include "channel/QarnChannelOnCard.h"
#include "channel/Tlv.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/SlotManager.h"
#include "pkcs11/TokenContext.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "wizard/OrphanRun.h"

namespace {

namespace der = cardsim::der;
namespace p15 = cardsim::p15;
using cardsim::CardType;
using cardsim::Profile;

ByteVector KeyRecordFor(const ByteVector& id, unsigned char reference, bool isPrivate,
                        std::string_view label = "Key") {
    p15::KeyRecord record;
    record.common = p15::CommonAttributes(der::Utf8String(label), isPrivate ? 0xC0 : 0x40);
    record.id = id;
    record.usage = der::BitString({static_cast<unsigned char>(isPrivate ? 0x60 : 0x82), 0x00}, 6);
    if (!isPrivate) record.access.reset();
    record.keyReference = p15::RawInteger({reference});
    record.path =
        p15::PathOf({0x3F, 0x11, static_cast<unsigned char>(isPrivate ? 0x01 : 0x02), reference});
    return record.Encode();
}

ByteVector CertificateRecordFor(const ByteVector& id) {
    p15::CertificateRecord record;
    record.id = id;
    return record.Encode();
}

ByteVector Concat(const std::vector<ByteVector>& records) {
    ByteVector all;
    for (const ByteVector& r : records) AppendBytes(r, all);
    return all;
}

// A card with key pairs at references 1, 2, ... of the given IDs, both halves recorded, and a
// certificate for the IDs in `certified`.
Profile PairsCard(const std::vector<ByteVector>& ids, const std::vector<ByteVector>& certified) {
    Profile profile(CardType::kTcVork3);
    std::vector<ByteVector> privateKeys, publicKeys, certificates;
    unsigned char reference = 1;
    for (const ByteVector& id : ids) {
        privateKeys.push_back(KeyRecordFor(id, reference, true));
        publicKeys.push_back(KeyRecordFor(id, reference, false));
        profile.Key(reference, 512, reference);
        ++reference;
    }
    for (const ByteVector& id : certified) certificates.push_back(CertificateRecordFor(id));
    profile.File("5015/6001", Concat(privateKeys), cardsim::kPublicAccess, 8192);
    profile.File("5015/6002", Concat(publicKeys), cardsim::kPublicAccess, 8192);
    profile.File("5015/6004", Concat(certificates), cardsim::kPublicAccess, 8192);
    return profile;
}

// A record after the records of a directory file of DF 5015, the file grown when it must.
void AppendRecord(cardsim::Card& card, uint16_t fid, const ByteVector& record) {
    cardsim::CardFile* file = card.Files().Find({0x5015, fid});
    ASSERT_NE(file, nullptr);
    ByteVector& content = file->content;
    size_t end = 0;
    while (end < content.size() && content[end] != 0x00) {
        size_t length = 0;
        const size_t header = ParseBerHeader(content.data() + end, content.size() - end, &length);
        end += header + length;
    }
    content.resize(std::max(content.size(), end + record.size()));
    std::copy(record.begin(), record.end(), content.begin() + static_cast<long>(end));
}

// The references of the ERASE KEY commands the card received, in order.
std::vector<int> ErasedReferences(const cardsim::Card& card) {
    std::vector<int> references;
    for (const ByteVector& c : card.CommandsReceived()) {
        if (c.size() >= 4 && c[0] == 0x90 && c[1] == 0x54) references.push_back(c[3]);
    }
    return references;
}

class OrphanKeys : public OrphanRun {};

TEST_F(OrphanKeys, TheSampleTokenGivesTheSampleLogAndKeepsTheCertifiedPair) {
    InsertCard(PairsCard({{0x45}, {0x46}}, {{0x45}}));
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_STREQ(g_resultLog,
                 "PRIVATE Keys found:\t 2\n"
                 "Key #1: 45 \n"
                 "Key #2: 46 \n"
                 "\n"
                 "DESTROYED Keys:\n"
                 " 46 \n"
                 "\n"
                 "PUBLIC Keys found:\t 1\n"
                 "Key #1: 45 \n");
    EXPECT_EQ(TokenObjects(), (std::set<std::string>{"cert 45", "priv 45", "pub 45"}));
    EXPECT_TRUE(CardHoldsKey(1));
    EXPECT_FALSE(CardHoldsKey(2));
}

TEST_F(OrphanKeys, EveryOrphanGoesAndEveryCertificateKeepsItsKeys) {
    OrphansCard();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_STREQ(g_errorText, "");
    EXPECT_STREQ(g_resultLog,
                 "PRIVATE Keys found:\t 4\n"
                 "Key #1: 01 \nKey #2: 02 \nKey #3: 03 \nKey #4: 04 \n"
                 "\nDESTROYED Keys:\n 03 \n"
                 "\nDESTROYED Keys:\n 04 \n"
                 "\nPUBLIC Keys found:\t 2\n"
                 "Key #1: 01 \nKey #2: 02 \n");
    // The run ends with its session open and the module initialised.
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(procedure.sessionHandle, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
    EXPECT_EQ(page.animation, "playing");
    EXPECT_EQ(procedure.keyRefMarks[1], 0x03);
    EXPECT_EQ(procedure.keyRefMarks[2], 0x03);
    EXPECT_EQ(procedure.keyRefMarks[5], 0x00);

    // The no-FAT pass goes on past the references without a key (6A88) and stops at the first
    // one without a key file (33).
    const std::vector<int> erased = ErasedReferences(*card);
    std::vector<int> noFat;
    for (int r = 3; r <= 32; ++r) noFat.push_back(r);
    ASSERT_GE(erased.size(), noFat.size());
    EXPECT_EQ(std::vector<int>(erased.end() - static_cast<long>(noFat.size()), erased.end()),
              noFat);
    ExpectOnlyTheOrphansGone();
}

TEST_F(OrphanKeys, TheNamedOrphansCardLosesItsOrphansAndItsNoFatKey) {
    card = cardsim::NamedProfile("orphans");
    rig.Insert(kReader, card);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    ExpectOnlyTheOrphansGone();
}

TEST_F(OrphanKeys, AllKeysOfAClassAreHandledAndTheCutLogKeepsEveryDestroyedId) {
    // 25 pairs with IDs of 40 bytes: more keys than the page once kept, and a listing longer
    // than the log. With 20 certified the five destroyed IDs all fit; with none, more destroyed
    // IDs than the log holds.
    for (const unsigned char certifiedCount : {20, 0}) {
        SCOPED_TRACE(int{certifiedCount});
        std::vector<ByteVector> ids, certified;
        for (unsigned char i = 1; i <= 25; ++i) {
            ids.push_back(ByteVector(40, i));
            if (i <= certifiedCount) certified.push_back(ids.back());
        }
        InsertCard(PairsCard(ids, certified));
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(page.errorPages, 0);
        const std::string log = g_resultLog;
        EXPECT_EQ(log.rfind(certifiedCount != 0 ? "PRIVATE Keys found:\t 25\nKey #1: 01 01 "
                                                : "PRIVATE Keys found:\t 25\n...\n",
                            0),
                  0u)
            << log;
        EXPECT_LT(log.size(), kResultLogSize);
        EXPECT_GT(log.size(), kResultLogSize - 150);
        // The listing gave way, and says so.
        const ByteVector& firstDestroyed = ids[certifiedCount];
        EXPECT_NE(log.find("\n...\n\nDESTROYED Keys:\n " +
                           OrphanKeyProcedure::KeyIdToHex(firstDestroyed.data(), 40, true)),
                  std::string::npos)
            << log;
        EXPECT_TRUE(log.ends_with("...\n")) << log;
        const std::set<std::string> left = TokenObjects();
        for (unsigned char i = 1; i <= 25; ++i) {
            const bool kept = i <= certifiedCount;
            const std::string hex = OrphanKeyProcedure::KeyIdToHex(ids[i - 1].data(), 40, false);
            EXPECT_EQ(left.count("priv " + hex), kept ? 1u : 0u) << int{i};
            EXPECT_EQ(left.count("pub " + hex), kept ? 1u : 0u) << int{i};
            const std::string destroyedLine =
                "\nDESTROYED Keys:\n " +
                OrphanKeyProcedure::KeyIdToHex(ids[i - 1].data(), 40, true) + "\n";
            if (certifiedCount != 0) {
                EXPECT_EQ(log.find(destroyedLine) != std::string::npos, !kept) << int{i};
            }
        }
        if (certifiedCount != 0) {
            EXPECT_NE(log.find("\nPUBLIC Keys found:\t 20\n"), std::string::npos) << log;
        }
        RemoveCard();
    }
}

struct EmptyAttributes {
    const char* what;
    const char* label;
    const char* line;
    // Whether the search for the key's ID finds the key: an empty ID does, the stand-in for an
    // empty label and ID does not.
    bool destroyed;
};

void PrintTo(const EmptyAttributes& c, std::ostream* os) { *os << c.what; }

class KeyWithEmptyId : public OrphanRun, public ::testing::WithParamInterface<EmptyAttributes> {};

TEST_P(KeyWithEmptyId, IsListedAsTheKeyGivesIt) {
    Profile profile(CardType::kTcVork3);
    profile.File("5015/6001", KeyRecordFor({}, 1, true, GetParam().label), cardsim::kPublicAccess,
                 1024);
    profile.Key(1, 512, 1);
    InsertCard(profile);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0) << g_errorText;
    const std::string log = g_resultLog;
    EXPECT_EQ(log.rfind(std::string("PRIVATE Keys found:\t 1\n") + GetParam().line, 0), 0u) << log;
    // The log names a key as destroyed only when it went.
    EXPECT_EQ(log.find("DESTROYED") != std::string::npos, GetParam().destroyed) << log;
    EXPECT_EQ(TokenObjects().count("priv "), GetParam().destroyed ? 0u : 1u);
    EXPECT_EQ(CardHoldsKey(1), !GetParam().destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    LabelAndId, KeyWithEmptyId,
    ::testing::Values(
        EmptyAttributes{"BothEmpty", "",
                        "Key #1: 28 61 74 72 69 62 75 74 6F 20 73 69 6E 20 63 6F 6E 74 65 6E 69 "
                        "64 6F 29 \n",
                        false},
        EmptyAttributes{"IdEmpty", "Nameless", "Key #1: \n", true}),
    [](const auto& param) { return std::string(param.param.what); });

TEST_F(OrphanKeys, KeyIdsAreWrittenAsUpperCaseHex) {
    const unsigned char id[] = {0x0A, 0xFF};
    EXPECT_EQ(OrphanKeyProcedure::KeyIdToHex(id, 2, true), "0A FF ");
    EXPECT_EQ(OrphanKeyProcedure::KeyIdToHex(id, 2, false), "0AFF");
    EXPECT_EQ(OrphanKeyProcedure::KeyIdToHex(nullptr, 0, true), "");
}

TEST_F(OrphanKeys, NextIsOfferedFromTheFourthCharacterAndAMissingPinKeepsThePage) {
    OrphansCard();
    procedure.OnSetActive();
    for (const char* typed : {"123", "1234"}) {
        page.typedPin = typed;
        procedure.OnEnChangePin();
    }
    EXPECT_EQ(page.buttons, (std::vector<unsigned>{PSWIZB_DISABLEDFINISH, 0, 0, PSWIZB_NEXT}));
    page.typedPin.clear();
    procedure.OnEnChangePin();
    EXPECT_EQ(procedure.OnWizardNext(), -1);
    EXPECT_EQ(page.missingPinBoxes, 1);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_TRUE(procedure.sessionOpen);
}

TEST_F(OrphanKeys, AKeyReferenceUpTo36IsErasedWhenNoEntryUsesIt) {
    Profile profile(CardType::kTcVork3);
    for (int r = 0x21; r <= 0x24; ++r) {
        char path[16];
        std::snprintf(path, sizeof path, "3F11/01%02X", r);
        profile.File(path, {});
    }
    profile.Key(36, 512, 36);
    InsertCard(profile);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_FALSE(CardHoldsKey(36));
    EXPECT_EQ(ErasedReferences(*card).back(), 36);
}

// A certificate whose key pair lost its directory entries (a rewrite cut short by the card's
// removal): the no-FAT pass still leaves the certified key on the card.
TEST_F(OrphanKeys, TheNoFatPassKeepsACertifiedKeyThatNoEntryNamesAnyMore) {
    Profile profile(CardType::kTcVork3);
    cardsim::SampleObjects::AddTo(profile);
    profile.Records("5015/6001", {});
    profile.Records("5015/6002", {});
    profile.Key(5, 512, 5);
    InsertCard(profile);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_TRUE(CardHoldsKey(1));
    EXPECT_TRUE(CardHoldsKey(2));
    EXPECT_FALSE(CardHoldsKey(5));
}

TEST_F(OrphanKeys, TheNoFatPassStopsAtTheFirstReferenceWithoutKeyFile) {
    Profile profile(CardType::kTcVork3);
    cardsim::SampleObjects::AddTo(profile);
    profile.Key(6, 512, 6);
    InsertCard(profile);
    card->AnswerStatus(cardsim::sw::kFileNotFound, {0x90, 0x54, std::nullopt, 0x05});
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_EQ(ErasedReferences(*card), (std::vector<int>{3, 4, 5}));
    EXPECT_TRUE(CardHoldsKey(6));
}

TEST_F(OrphanKeys, OnlyTheTokenOfTheLastSlotIsChanged) {
    OrphansCard();
    rig.AddReader("Reader B");
    Profile other(CardType::kTcVork3);
    cardsim::SampleObjects::AddWithOrphansTo(other);
    const auto second = other.TokenInformation("Second token").Build();
    rig.Insert("Reader B", second);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> slots = SlotList(CK_TRUE);
    C_Finalize(nullptr);
    ASSERT_EQ(slots.size(), 2u);
    const CK_SLOT_ID changed = slots.back();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    // Both tokens got a session.
    C_Finalize(nullptr);
    const std::set<std::string> left = TokenObjects();
    const bool firstChanged = changed == slot;
    EXPECT_EQ(left.count("priv 03"), firstChanged ? 0u : 1u);
    EXPECT_EQ(CardHoldsKey(3), !firstChanged);
    EXPECT_EQ(second->Keys().Find(cardsim::KeyId{3, 0}) != nullptr, firstChanged);
    g_slotManager->GetSlot(slots.front() == slot ? slots.back() : slots.front())->Disconnect(true);
}

// Another program generates key pairs while the procedure runs, after the key passes: the
// no-FAT pass finds their entries on the card and erases none of their keys.
TEST_F(OrphanKeys, TheNoFatPassKeepsTheKeysAnotherProgramRecordedDuringTheRun) {
    OrphansCard();
    rig.AddReader("Reader B");
    std::unique_ptr<CTokenContext> other;
    CK_SLOT_ID otherSlot = 0;
    std::vector<ByteVector> generated;
    page.onStatus = [&](const std::string& text) {
        if (text != platform::LoadString(IDS_STATUS_DELETING_NOFAT)) return;
        rig.Insert("Reader B", card);
        for (const CK_SLOT_ID id : SlotList()) {
            if (id != slot) otherSlot = id;
        }
        other = std::make_unique<CTokenContext>(otherSlot);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(other->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &session), CKR_OK);
        ASSERT_EQ(other->Login(CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR*>(
                                   const_cast<char*>(cardsim::kDefaultPin.data())),
                               cardsim::kDefaultPin.size()),
                  CKR_OK);
        // The references the key passes freed (3 and 4) and the one no entry used (5).
        for (int i = 0; i < 3; ++i) {
            KeyPairTemplates t = SigningPair(1024, "Another program's pair");
            CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE pub = 0;
            CK_OBJECT_HANDLE priv = 0;
            ASSERT_EQ(other->GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(),
                                             t.priv.size(), &pub, &priv),
                      CKR_OK);
        }
        for (unsigned char r = 3; r <= 5; ++r) {
            generated.push_back(
                card->Keys().Find(cardsim::KeyId{r, 0})->Component(cardsim::keytag::kModulus));
        }
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    ASSERT_EQ(generated.size(), 3u);
    for (unsigned char r = 3; r <= 5; ++r) {
        ASSERT_TRUE(CardHoldsKey(r)) << int(r);
        EXPECT_EQ(card->Keys().Find(cardsim::KeyId{r, 0})->Component(cardsim::keytag::kModulus),
                  generated[r - 3])
            << int(r);
    }
    other.reset();
    g_slotManager->GetSlot(otherSlot)->Disconnect(true);
    rig.Remove("Reader B");
}

// A key entry hidden by a rewrite that the card's removal cut short (a zero where it began,
// its bytes after it): the entry may name any key, so the no-FAT pass erases none.
TEST_F(OrphanKeys, TheNoFatPassErasesNothingWhileAKeyDirectoryMayHideEntries) {
    Profile profile(CardType::kTcVork3);
    profile.Key(1, 512, 1).Key(5, 512, 5);
    ByteVector hidden = KeyRecordFor({0x05}, 5, true);
    hidden[0] = 0x00;
    profile.Records("5015/6001", {KeyRecordFor({0x01}, 1, true)});
    profile.Records("5015/6002", {KeyRecordFor({0x01}, 1, false)});
    InsertCard(profile);
    ByteVector& content = card->Files().Find({0x5015, 0x6001})->content;
    const size_t end = KeyRecordFor({0x01}, 1, true).size();
    std::copy(hidden.begin(), hidden.end(), content.begin() + static_cast<long>(end));

    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0);
    EXPECT_TRUE(CardHoldsKey(5));
    // Only the orphan pair's own reference went, with the pair.
    EXPECT_EQ(ErasedReferences(*card), std::vector<int>{1});
}

// The whole run on each national-eID card type: the procedure logs in through the card's secure
// channel, as the module's clients do, and frees the card of its orphans.
class OrphanKeysOnNationalEid : public OrphanRun, public ::testing::WithParamInterface<CardType> {};

TEST_P(OrphanKeysOnNationalEid, TheOrphansGoAndTheCertifiedKeysStay) {
    OrphansCard(GetParam());
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0) << g_errorText;
    EXPECT_NE(std::string(g_resultLog).find("\nDESTROYED Keys:\n 04 \n"), std::string::npos)
        << g_resultLog;
    ExpectOnlyTheOrphansGone();
}

INSTANTIATE_TEST_SUITE_P(NationalEidTypes, OrphanKeysOnNationalEid,
                         ::testing::ValuesIn(kNationalEidTypes), CardTypeParamName);

// A card of the VELTA family holds its keys at references 32 to 48 and refuses any other: the
// run erases there, up to the family's last reference.
TEST_F(OrphanKeys, AVeltaCardLosesItsOrphanPairAndItsUnusedKeyAndKeepsTheCertifiedPair) {
    constexpr unsigned char kOrphan = 33, kUnused = 44;
    Profile profile = cardsim::VeltaSampleProfile();
    profile.Key(kOrphan, 1024, kOrphan);
    profile.Key(kUnused, 1024, kUnused);
    for (const bool isPrivate : {true, false}) {
        p15::KeyRecord orphan = cardsim::VeltaKeyRecord(
            isPrivate, kOrphan,
            isPrivate ? cardsim::kVeltaSigningPrivateFile : cardsim::kVeltaSigningPublicFile);
        orphan.id = {0x46};
        orphan.usage =
            der::BitString({static_cast<unsigned char>(isPrivate ? 0x60 : 0x82), 0x00}, 6);
        AppendRecord(*profile.Build(), isPrivate ? 0x6001 : 0x6002, orphan.Encode());
    }
    InsertCard(profile);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(page.errorPages, 0) << g_errorText;
    EXPECT_NE(std::string(g_resultLog).find("\nDESTROYED Keys:\n 46 \n"), std::string::npos)
        << g_resultLog;
    EXPECT_TRUE(CardHoldsKey(cardsim::kVeltaFirstKeyReference));
    EXPECT_FALSE(CardHoldsKey(kOrphan));
    EXPECT_FALSE(CardHoldsKey(kUnused));
    const std::vector<int> erased = ErasedReferences(*card);
    ASSERT_FALSE(erased.empty());
    EXPECT_GE(*std::min_element(erased.begin(), erased.end()), 32);
    EXPECT_EQ(erased.back(), 48);
    EXPECT_EQ(TokenObjects(), (std::set<std::string>{"cert 45", "priv 45", "pub 45"}));
}

}  // namespace
