/*
 * Checks which cards a slot accepts as tokens and what the slot, mechanism and token calls answer
 * for them. The tests put simulated cards into the rig's readers, then ask the slot object
 * directly or through the C_ functions, which find the same slot by its id. A slot remembers what
 * it learned about a card, so tests that swap cards force a disconnect, wait for the slot event or
 * call C_GetSlotInfo before they expect a new answer. The flavour tests also replace the global
 * token type configuration and watch named events that mark a card as taken.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "cardsim/CardTypes.h"
#include "cardsim/Hex.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotFixture.h"
#include "pkcs11/SlotManager.h"
#include "platform/NamedEvent.h"
#include "platform/Pcsc.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;

class Identification : public SlotFixture {
  protected:
    // The slot list is asked for before a test starts, because the tests address the reader by the
    // id 0x10000 that it then holds.
    void SetUp() override {
        SlotFixture::SetUp();
        rig.AddReader("Reader A");
        ASSERT_EQ(SlotList().size(), 1U);
    }
    CSlot* Slot() { return g_slotManager->GetSlot(0x10000); }
    void InsertType(CardType type) { rig.Insert("Reader A", cardsim::Profile(type).Build()); }
};

TEST_F(Identification, EveryBuiltInTypeIsRecognisedByItsAtr) {
    const CardType known[] = {CardType::kQarn,    CardType::kVelta1_0, CardType::kVelta,
                              CardType::kTcVork3, CardType::kTcVork4,  CardType::kTcVork430r};
    for (CardType type : known) {
        InsertType(type);
        // The forced disconnect drops what the slot still knows, so the name has to come from the
        // card now in the reader.
        Slot()->Disconnect(true);
        EXPECT_EQ(Slot()->IdentifyCard(), cardsim::NameOf(type));
        EXPECT_EQ(Slot()->GetCardType()->name, cardsim::NameOf(type));
        rig.Remove("Reader A");
        Slot()->Disconnect(true);
    }
    // An empty reader gives an empty name, while a card of no known type gives "Unsupported".
    // Neither is an error for IdentifyCard; GetCardType has no type to return for the unknown card
    // and throws.
    EXPECT_EQ(Slot()->IdentifyCard(), "");
    InsertType(CardType::kUnknown);
    EXPECT_EQ(Slot()->IdentifyCard(), "Unsupported");
    EXPECT_FALSE(Slot()->IsTokenPresent());
    EXPECT_EQ(ThrownCode([&] { Slot()->GetCardType(); }), CKR_SLOT_ID_INVALID);
}

TEST_F(Identification, ReaderWithoutTheAtrAttributeStillIdentifies) {
    // The reader stops serving the ATR as an attribute, so the slot has to get the ATR another way
    // to name the card.
    rig.ServeAtrAttribute("Reader A", false);
    InsertType(CardType::kTcVork4);
    EXPECT_EQ(Slot()->IdentifyCard(), "TC-VORK4");
}

TEST_F(Identification, SlotListAndSlotInfoSeeOnlyKnownCardsAsTokens) {
    rig.AddReader("Reader B");
    InsertType(CardType::kUnknown);
    rig.Insert("Reader B", cardsim::Profile(CardType::kTcVork3).Build());
    // Both readers hold a card, but the unknown one in Reader A does not count as a token, so only
    // 0x10001 is listed.
    EXPECT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{0x10001}));
    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);
    // 0x6 is CKF_REMOVABLE_DEVICE (2) plus CKF_HW_SLOT (4). The known card in Reader B adds
    // CKF_TOKEN_PRESENT (1), which gives 0x7.
    EXPECT_EQ(info.flags, 0x6U);
    ASSERT_EQ(C_GetSlotInfo(0x10001, &info), CKR_OK);
    EXPECT_EQ(info.flags, 0x7U);
}

// The card of "Reader A" is pulled on the n-th connection attempt, between the count and the
// fill of one token-filtered slot list.
cardsim::PcscRig* g_pullRig = nullptr;
// Counts down on each connect; the card is pulled on the call that brings it to zero. Later calls
// take it below zero, so the pull happens once.
int g_connectsBeforePull = 0;

// Stands in for the rig's Connect in the PC/SC function table. It is a plain function without
// captures, so the rig and the countdown reach it through the two globals. The card goes before
// the call is forwarded, so this very connect already meets an empty reader.
LONG ConnectPullingTheCard(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                           LPSCARDHANDLE card, LPDWORD active) {
    if (--g_connectsBeforePull == 0) g_pullRig->Remove("Reader A");
    return g_pullRig->Connect(context, reader, share, protocols, card, active);
}

// With a start value of 3, the connects to A and B during the count leave 2 and then 1. The third
// connect, made for A while the list is filled, reaches 0 and pulls the card. The call must then
// report one slot, not the two it counted.
TEST_F(Identification, CardPulledWhileTheSlotListIsFilledIsNotReported) {
    rig.AddReader("Reader B");
    InsertType(CardType::kTcVork3);
    rig.Insert("Reader B", Vork3());
    ASSERT_EQ(SlotList(CK_TRUE), (std::vector<CK_SLOT_ID>{0x10000, 0x10001}));

    // A copy of the rig's table with a single entry replaced; the other PC/SC calls go to the rig
    // unchanged.
    PcscApi pulling = rig.Api();
    pulling.Connect = ConnectPullingTheCard;
    g_pullRig = &rig;
    g_connectsBeforePull = 3;  // A and B are counted, then A is pulled as it is listed
    SetPcscApi(&pulling);
    CK_SLOT_ID ids[2] = {0xDEAD, 0xDEAD};
    CK_ULONG count = 2;
    const CK_RV rv = C_GetSlotList(CK_TRUE, ids, &count);
    // The rig's own table goes back before the first check. The replaced table is a local
    // variable, and a failing ASSERT leaves the test at once, which would otherwise leave the
    // module pointing at a dead object.
    SetPcscApi(&rig.Api());
    EXPECT_EQ(rv, CKR_OK);
    // Shows that the pull really took place, so the shorter list below is not a result of the
    // countdown never ending.
    EXPECT_EQ(rig.CardIn("Reader A"), nullptr);
    // The count is lowered to the slots actually written, and B moves up to the first place.
    ASSERT_EQ(count, 1U);
    EXPECT_EQ(ids[0], 0x10001U);
}

TEST_F(Identification, MechanismListFollowsTheBufferSizeProtocol) {
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    InsertType(CardType::kUnknown);
    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);  // identifies
    // An unsupported card is answered like an empty reader: without a card type there are no
    // mechanisms to list.
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
    rig.Remove("Reader A");
    InsertType(CardType::kTcVork3);
    // The card was swapped without a disconnect. This call makes the slot look again and learn the
    // new type, which the mechanism list then uses.
    ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 3U);
    CK_MECHANISM_TYPE list[3] = {};
    // Room for two where the card type has three: the call fails but sets the count to 3, so the
    // same variable serves for the repeated call.
    count = 2;
    EXPECT_EQ(C_GetMechanismList(0x10000, list, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3U);
    EXPECT_EQ(C_GetMechanismList(0x10000, list, &count), CKR_OK);
    EXPECT_EQ(list[0], CKM_RSA_PKCS);
    EXPECT_EQ(list[1], CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(list[2], CKM_RSA_PKCS_KEY_PAIR_GEN);
}

TEST_F(Identification, MechanismInfoOnlyForTheCardTypesMechanisms) {
    InsertType(CardType::kQarn);
    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(C_GetSlotInfo(0x10000, &slotInfo), CKR_OK);
    CK_MECHANISM_INFO info;
    // The null pointer is refused before the slot id is looked at: 0x9999 is no slot, yet the
    // answer is CKR_ARGUMENTS_BAD.
    EXPECT_EQ(C_GetMechanismInfo(0x9999, CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    // Key pair generation is listed for the TC-VORK3 card but not for this type. It gets the same
    // answer as a number that no listed mechanism has.
    EXPECT_EQ(C_GetMechanismInfo(0x10000, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(C_GetMechanismInfo(0x10000, 0x1234, &info), CKR_MECHANISM_INVALID);
    ASSERT_EQ(C_GetMechanismInfo(0x10000, CKM_SHA1_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024U);
    EXPECT_EQ(info.ulMaxKeySize, 2048U);
}

TEST_F(Identification, RemovalSeenByTheEventWaitForgetsTheCardType) {
    InsertType(CardType::kTcVork3);
    CK_SLOT_ID slot = 0;
    // Takes the insertion event, so that the next wait has only the removal left to report.
    ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    CK_SLOT_INFO info;
    ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, &count), CKR_OK);
    rig.Remove("Reader A");
    ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    // No C_GetSlotInfo comes between the wait and this call, so it is the event wait itself that
    // made the slot forget the type.
    EXPECT_EQ(C_GetMechanismList(0x10000, nullptr, &count), CKR_TOKEN_NOT_PRESENT);
}

// The two flavours share "Qarn" cards by the number of the card's public object files. Flavour
// events are seen by every process: each test keeps them in a lock directory of its own.
class Flavours : public Identification {
  protected:
    // The lock directory is set in the environment before the base set-up runs, so that everything
    // started there already uses it. mkdtemp writes the final name over the X's, which is why the
    // path is a writable array. The old value is copied because setenv may invalidate the string
    // from getenv.
    void SetUp() override {
        char dir[] = "/tmp/vorkzew-flavours-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const char* old = getenv("VORKZEW_LOCK_DIR");
        savedLockDir_ = old ? old : "";
        lockDir_ = dir;
        setenv("VORKZEW_LOCK_DIR", dir, 1);
        Identification::SetUp();
    }
    // The order matters: the global gets its former configuration back while configs_ still owns
    // the test's ones, and the lock directory is deleted only after the base tear-down has run.
    void TearDown() override {
        g_tokenTypesConfig = saved_;
        Identification::TearDown();
        setenv("VORKZEW_LOCK_DIR", savedLockDir_.c_str(), 1);
        std::filesystem::remove_all(lockDir_);
    }
    // Makes the module behave as the library of this file name. The disconnect clears a type
    // identified under the previous configuration, so the next identification follows the new one.
    void UseFlavour(const char* moduleFile) {
        configs_.push_back(std::make_unique<CTokenTypesConfig>(moduleFile, ""));
        g_tokenTypesConfig = configs_.back().get();
        Slot()->Disconnect(true);
    }
    // Builds a card with the given number of public object files, numbered from 7004: two files
    // give 6061/7004 and 6061/7005, and zero gives none.
    void InsertQarn(int publicFiles) {
        cardsim::Profile profile(CardType::kQarn);
        for (int i = 0; i < publicFiles; ++i)
            profile.File("6061/700" + std::to_string(4 + i), cardsim::Hex("30 00"));
        rig.Insert("Reader A", profile.Build());
    }
    std::string savedLockDir_, lockDir_;
    // Read when the fixture is constructed, before a test can replace the global.
    CTokenTypesConfig* saved_ = g_tokenTypesConfig;
    // Keeps each configuration alive until the fixture is destroyed, because the global holds only
    // a bare pointer.
    std::vector<std::unique_ptr<CTokenTypesConfig>> configs_;
};

// Accepting the card creates an event named after the flavour and the reader. The slot holds it
// until the forced disconnect, and the event of the other flavour is never created here.
TEST_F(Flavours, AcceptedCardIsMarkedUntilTheSlotForgetsIt) {
    InsertQarn(2);
    UseFlavour("/opt/libvorkzewpub.so");
    EXPECT_EQ(Slot()->IdentifyCard(), "Qarn");
    EXPECT_TRUE(platform::NamedEvent::Exists("LOCKED_PUB_Reader A"));
    EXPECT_FALSE(platform::NamedEvent::Exists("LOCKED_PRI_Reader A"));
    Slot()->Disconnect(true);
    EXPECT_FALSE(platform::NamedEvent::Exists("LOCKED_PUB_Reader A"));
}

// A client that only polls the slot, without waiting for slot events.
TEST_F(Flavours, CardThatLeftIsReleasedOnceTheSlotIsLookedAt) {
    const struct {
        const char* what;
        bool anotherCardIn;
        CK_FLAGS flags;
    } cases[] = {{"reader left empty", false, 0x6}, {"another card put in", true, 0x7}};
    UseFlavour("/opt/libvorkzewpub.so");
    for (const auto& c : cases) {
        InsertQarn(2);
        ASSERT_EQ(Slot()->IdentifyCard(), "Qarn") << c.what;
        ASSERT_TRUE(platform::NamedEvent::Exists("LOCKED_PUB_Reader A"));
        // No disconnect follows the pull, so the slot still holds the mark; C_GetSlotInfo has to
        // notice that the card is gone and release it.
        rig.Remove("Reader A");
        if (c.anotherCardIn) InsertType(CardType::kTcVork3);
        CK_SLOT_INFO info;
        ASSERT_EQ(C_GetSlotInfo(0x10000, &info), CKR_OK);
        EXPECT_EQ(info.flags, c.flags) << c.what;
        EXPECT_FALSE(platform::NamedEvent::Exists("LOCKED_PUB_Reader A")) << c.what;
        // Leaves the reader empty for the next case, which inserts a card of its own.
        if (c.anotherCardIn) rig.Remove("Reader A");
    }
}

TEST_F(Flavours, EachFlavourTakesOnlyItsKindOfCard) {
    // The public flavour takes a card with two public files and refuses one with a single file.
    // The private flavour does the reverse and also takes a card with none. The plain module takes
    // the two-file card too.
    const struct {
        const char* module;
        int publicFiles;
        const char* expected;
    } cases[] = {
        {"/opt/libvorkzewpub.so", 2, "Qarn"},  {"/opt/libvorkzewpub.so", 1, "Unsupported"},
        {"/opt/libvorkzewpriv.so", 1, "Qarn"}, {"/opt/libvorkzewpriv.so", 2, "Unsupported"},
        {"/opt/libvorkzewpriv.so", 0, "Qarn"}, {"/opt/libvorkzew.so", 2, "Qarn"},
    };
    for (const auto& c : cases) {
        InsertQarn(c.publicFiles);
        UseFlavour(c.module);
        EXPECT_EQ(Slot()->IdentifyCard(), c.expected) << c.module << " " << c.publicFiles;
        // Gives up the mark of an accepted card, so that it cannot affect the next case, which may
        // run as the other flavour.
        Slot()->Disconnect(true);
        rig.Remove("Reader A");
    }
}

TEST_F(Flavours, CardHeldByTheOtherFlavourIsUnsupported) {
    // Plays the part of another process that runs the private flavour and has already taken the
    // card in this reader.
    auto otherFlavour = platform::NamedEvent::Create("LOCKED_PRI_Reader A");
    ASSERT_TRUE(otherFlavour);
    InsertQarn(2);
    UseFlavour("/opt/libvorkzewpub.so");
    EXPECT_EQ(Slot()->IdentifyCard(), "Unsupported");
    otherFlavour.reset();
    // Neither the card nor the connection was touched in between: the refusal is not remembered,
    // and the card is accepted as soon as the other mark is gone.
    EXPECT_EQ(Slot()->IdentifyCard(), "Qarn");
}

TEST_F(Flavours, PrivateFlavourConsidersOnlyNationalEidCards) {
    // A type that another test here sees named "TC-VORK4"; under the private flavour it must be
    // refused.
    InsertType(CardType::kTcVork4);
    UseFlavour("/opt/libvorkzewpriv.so");
    EXPECT_EQ(Slot()->IdentifyCard(), "Unsupported");
}

}  // namespace

namespace {

TEST_F(Identification, TokenInfoComesFromTheCardsFileAndTheStoredAtr) {
    CK_TOKEN_INFO info;
    // The null pointer is reported even though the reader is empty, so the argument check comes
    // before the look at the card.
    EXPECT_EQ(C_GetTokenInfo(0x10000, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_GetTokenInfo(0x10000, &info), CKR_TOKEN_NOT_PRESENT);
    rig.Insert("Reader A",
               cardsim::Profile(CardType::kTcVork3).TokenInformation("My card").Build());
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);  // the stored state gets the ATR
    ASSERT_EQ(C_GetTokenInfo(0x10000, &info), CKR_OK);
    // The label fills its 32 bytes with blanks and has no terminator: 7 characters of text and 25
    // blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32),
              "My card" + std::string(25, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 8), "565A0001");
    // ATR 3b7f180000006a564f524b0302ac140380039000: bytes 13 to 16.
    EXPECT_EQ(info.hardwareVersion.major, 0xAC);
    // Counted from zero, byte 13 is AC, byte 14 is 14, byte 15 is 03 and byte 16 is 80: first the
    // hardware version, then the firmware version, major before minor.
    EXPECT_EQ(info.hardwareVersion.minor, 0x14);
    EXPECT_EQ(info.firmwareVersion.major, 0x03);
    EXPECT_EQ(info.firmwareVersion.minor, 0x80);
}

// Three ways to an unusable token: an unknown ATR, a token information file that cannot be
// decoded, and a mark set on the slot after a good read. The forced disconnects between them clear
// the mark, or the good read in the last part would fail.
TEST_F(Identification, UnknownCardOrBrokenFileIsNotRecognised) {
    CK_TOKEN_INFO info;
    InsertType(CardType::kUnknown);
    EXPECT_EQ(C_GetTokenInfo(0x10000, &info), CKR_TOKEN_NOT_RECOGNIZED);
    rig.Remove("Reader A");
    Slot()->Disconnect(true);
    // A record that does not decode fails the read and marks the slot.
    rig.Insert("Reader A", cardsim::Profile(CardType::kTcVork3)
                               .Records("5015/5032", {cardsim::Hex("30 03 02 01 00")})
                               .Build());
    EXPECT_EQ(C_GetTokenInfo(0x10000, &info), CKR_DEVICE_ERROR);
    EXPECT_TRUE(Slot()->TokenNotRecognized());
    rig.Remove("Reader A");
    Slot()->Disconnect(true);
    // Once the file is read, another file of the card that failed keeps the token unrecognised.
    rig.Insert("Reader A", cardsim::Profile(CardType::kTcVork3).TokenInformation("x").Build());
    ASSERT_EQ(C_GetTokenInfo(0x10000, &info), CKR_OK);
    // The token information was read successfully just before, yet the mark decides the answer.
    Slot()->SetTokenNotRecognized(true);
    EXPECT_EQ(C_GetTokenInfo(0x10000, &info), CKR_TOKEN_NOT_RECOGNIZED);
}

}  // namespace
