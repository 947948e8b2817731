// The unused-space file: raw records, the choice of a free value file, and the value-file
// counter, on the simulated card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P15Records.h"
#include "channel/ChannelOnCard.h"
#include "channel/Pkcs11Exception.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"
#include "token/P15UnusedSpace.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
using p15test::Bytes;
using p15test::PathOf;
namespace der = cardsim::der;

// An unused-space record: a Path, with index and length when given.
ByteVector Space(const ByteVector& path, std::optional<ByteVector> index,
                 std::optional<ByteVector> length) {
    // nullopt leaves a member out altogether, while an empty ByteVector still writes the member
    // with no content byte. The "length of no byte" case, read as 0 and not as -1, depends on that
    // difference.
    return der::Sequence({PathOf(path, std::move(index), std::move(length))});
}

// Big-endian and two bytes wide even for small values: 300 becomes 01 2C and 120 becomes 00 78.
ByteVector Length16(int length) {
    return {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// The fid is joined on as text, so "0001" gives the ten characters \6081\0001 rather than four
// binary bytes. With a binary path the record would not count as private.
ByteVector PrivateSpace(const char* fid, int length) {
    return Space(Bytes(std::string("\\6081\\") + fid), ByteVector{0x00}, Length16(length));
}

TEST(UnusedSpaceRecords, PathPrivacyAndLengthAreReadFromTheRawBytes) {
    struct Case {
        const char* name;
        ByteVector record;
        bool isPrivate;
        int pathResult;
        ByteVector path;
        int length;
    };
    const ByteVector binary = Hex("6081 0001");
    // A length of -1 means that none could be read, which differs from 0, and the path can still
    // be good then. In "length byte at the very end" the inner SEQUENCE stops after the tag 80, so
    // the path 60 81 is returned and the length is -1. In the record before it the OCTET STRING
    // announces four bytes and two are there, so the path fails as well.
    const std::vector<Case> cases = {
        {"hex text, private", PrivateSpace("0001", 300), true, 1, binary, 300},
        {"hex text, public", Space(Bytes("\\6061\\0002"), ByteVector{0}, Length16(300)), false, 1,
         Hex("6061 0002"), 300},
        // Only hex text names the private DF as text.
        {"binary, private DF", Space(binary, ByteVector{0}, Length16(300)), false, 1, binary, 300},
        {"length of one byte", Space(binary, ByteVector{0}, ByteVector{0x78}), false, 1, binary,
         0x78},
        {"length of no byte", Space(binary, ByteVector{0}, ByteVector{}), false, 1, binary, 0},
        {"length without index", Space(binary, std::nullopt, Length16(300)), false, 1, binary, -1},
        {"neither index nor length", Space(binary, std::nullopt, std::nullopt), false, 1, binary,
         -1},
        {"path not an OCTET STRING",
         der::Sequence({der::Sequence({der::Integer(1)})}),
         false,
         -1,
         {},
         -1},
        {"no SEQUENCE", Hex("31 06 30 04 04 02 60 81"), false, -1, {}, -1},
        {"headers claim more than the record holds",
         Hex("30 0F 30 0D 04 04 60 81"),
         false,
         -1,
         {},
         -1},
        {"length byte at the very end", Hex("30 0A 30 08 04 02 60 81 02 01 00 80"), false, 1,
         Hex("6081"), -1},
        {"long-form length past the end", Hex("30 05 30 83 04"), false, -1, {}, -1},
        {"empty", {}, false, -1, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnusedSpaceIsPrivate(c.record), c.isPrivate);
        // The marker EE goes in before the call, so that a refused record can be seen to leave the
        // caller's path alone.
        ByteVector path = Hex("EE");
        EXPECT_EQ(GetUnusedSpacePath(c.record, path), c.pathResult);
        EXPECT_EQ(path, c.pathResult == 1 ? c.path : Hex("EE"));
        EXPECT_EQ(GetUnusedSpaceLength(c.record), c.length);
    }
}

class FreeSpaceChoice : public ::testing::Test {
  protected:
    // Entries already read: the choice needs no card.
    void Entries(std::vector<ByteVector> records) {
        file.entries = std::move(records);
        file.loaded = true;
    }
    // Resetting path before each search keeps a path found earlier from passing for a new result.
    // The null channel is enough because Entries has set loaded.
    int Find(bool isPrivate, int size) {
        path = Hex("EE");
        return file.FindUnusedSpace(nullptr, isPrivate, size, path);
    }
    CP15EFUS file;
    ByteVector path;
};

TEST_F(FreeSpaceChoice, TheLeastExcessWinsAndAnExactFitIsNotTaken) {
    Entries({PrivateSpace("0001", 300), PrivateSpace("0002", 120), PrivateSpace("0003", 120)});
    EXPECT_EQ(Find(true, 100), 1);  // 20 over, the first of two equal fits
    EXPECT_EQ(path, Hex("6081 0002"));
    // The excess is the entry's length minus the size asked for, and it must be above zero. For
    // 120 the entries leave 180, 0 and 0, so the one of 300 is chosen; for 300 none leaves
    // anything over.
    EXPECT_EQ(Find(true, 120), 0);  // the two of exactly 120 are not taken
    EXPECT_EQ(path, Hex("6081 0001"));
    EXPECT_EQ(Find(true, 300), -1);
    EXPECT_EQ(path, Hex("EE"));
    EXPECT_EQ(Find(false, 100), -1);
}

TEST_F(FreeSpaceChoice, BinaryPathsNeverCountAsPrivate) {
    Entries({Space(Hex("6081 0001"), ByteVector{0}, Length16(300)),
             Space(Hex("6081 0002"), ByteVector{0}, Length16(120))});
    EXPECT_EQ(Find(true, 100), -1);
    EXPECT_EQ(Find(false, 100), 1);
    EXPECT_EQ(path, Hex("6081 0002"));
}

TEST_F(FreeSpaceChoice, EntryWithoutAReadableLengthIsNeverChosen) {
    // Entry 0 would be the closer fit, 200 over against 300, if its length could be read without
    // an index. The result 2 is the position in entries, with the two unreadable records still
    // counted.
    Entries({Space(Hex("6061 0001"), std::nullopt, Length16(300)), Hex("30 0F 30 0D 04 04 60"),
             Space(Hex("6061 0002"), ByteVector{0}, Length16(400))});
    EXPECT_EQ(Find(false, 100), 2);
}

class UnusedSpaceOnCard : public ChannelOnCard {
  protected:
    // This is a reference into the simulated card, so a test can overwrite the file as well as
    // read it. The card must have the file, since the result of Find is dereferenced at once.
    ByteVector& Ef() { return card->Files().Find({0x5015, 0x5033})->content; }
    ByteVector Counter() { return card->Files().Find({0x60A1})->content; }
    CP15EFUS file;
};

TEST_F(UnusedSpaceOnCard, EmptyFileHasNoEntriesAndNothingFits) {
    Start(Profile(CardType::kTcVork3));
    ByteVector path;
    EXPECT_EQ(file.FindUnusedSpace(channel.get(), false, 10, path), -1);
    // Without this flag an empty file that has been read could not be told from one not read yet.
    EXPECT_TRUE(file.loaded);
    EXPECT_TRUE(file.entries.empty());
    EXPECT_EQ(file.endOffset, 0);
}

TEST_F(UnusedSpaceOnCard, AddedSpaceIsWrittenAfterTheExistingRecords) {
    const ByteVector first = PrivateSpace("0001", 300);
    Start(Profile(CardType::kTcVork3).Records("5015/5033", {first}));
    const unsigned char index = 0;
    const int length = 300;
    file.binaryPaths = 2;
    ASSERT_TRUE(file.AddUnusedSpace(Hex("6061 0005"), channel.get(), &index, &length));
    const ByteVector added = Hex("30 0F 30 0D 04 04 60 61 00 05 02 01 00 80 02 01 2C");
    // Loading the hex-text record has set the file to hex text before the binary setting
    // could take effect: the new record follows the card's form.
    const ByteVector addedAsText =
        Space(Bytes("\\6061\\0005"), ByteVector{0x00}, ByteVector{0x01, 0x2C});
    EXPECT_EQ(ToHex(SubBytes(Ef(), 0, first.size() + addedAsText.size() + 2)),
              ToHex(der::Concat({first, addedAsText, Hex("00 00")})));
    EXPECT_EQ(file.endOffset, first.size() + addedAsText.size());

    // On a file of binary records the record is the binary one.
    CP15EFUS binary;
    Start(Profile(CardType::kTcVork3));
    ASSERT_TRUE(binary.AddUnusedSpace(Hex("6061 0005"), channel.get(), &index, &length));
    EXPECT_EQ(ToHex(SubBytes(Ef(), 0, added.size() + 1)), ToHex(der::Concat({added, Hex("00")})));
    ByteVector path;
    // 299 is asked for because an exact fit is refused: the entry of 300 then leaves 1 over.
    EXPECT_EQ(binary.FindUnusedSpace(channel.get(), false, 299, path), 0);
    EXPECT_EQ(path, Hex("6061 0005"));
}

TEST_F(UnusedSpaceOnCard, AddedSpaceTakesOnlyTheMembersGiven) {
    Start(Profile(CardType::kTcVork3));
    file.binaryPaths = 0;
    // Null pointers leave index and length out of the record. The EF is empty, so no existing
    // record decides the form, and binaryPaths 0 gives hex text.
    ASSERT_TRUE(file.AddUnusedSpace(Hex("6081 0007"), channel.get(), nullptr, nullptr));
    const ByteVector record = der::Sequence({PathOf(Bytes("\\6081\\0007"))});
    EXPECT_EQ(ToHex(SubBytes(Ef(), 0, record.size())), ToHex(record));
    EXPECT_TRUE(UnusedSpaceIsPrivate(file.entries.at(0)));
}

TEST_F(UnusedSpaceOnCard, RemovingAnEntryRewritesTheRestAndZeroesTheOldTail) {
    const ByteVector a = PrivateSpace("0001", 300);
    const ByteVector b = PrivateSpace("0002", 120);
    const ByteVector c = PrivateSpace("0003", 120);
    Start(Profile(CardType::kTcVork3).Records("5015/5033", {a, b, c}));
    ByteVector path;
    ASSERT_EQ(file.FindUnusedSpace(channel.get(), true, 200, path), 0);
    const size_t oldEnd = a.size() + b.size() + c.size();
    EXPECT_EQ(file.endOffset, oldEnd);
    Ef().assign(Ef().size(), 0x5A);  // anything not rewritten shows
    file.RemoveEntry(channel.get(), 0);
    // b and c move to the front and the a.size() bytes behind them become zeros. The 5A that
    // follows shows that nothing past the old end is written.
    EXPECT_EQ(ToHex(SubBytes(Ef(), 0, oldEnd + 1)),
              ToHex(der::Concat({b, c, ByteVector(a.size(), 0x00), Hex("5A")})));
    // endOffset does not shrink with the records. It keeps the highest end, so later removals
    // still clear up to there.
    EXPECT_EQ(file.endOffset, oldEnd);
    EXPECT_EQ(file.entries, (std::vector<ByteVector>{b, c}));

    // The last entry gone: zeros from offset 0 up to the highest end written.
    file.RemoveEntry(channel.get(), 0);
    file.RemoveEntry(channel.get(), 0);
    EXPECT_EQ(ToHex(SubBytes(Ef(), 0, oldEnd + 1)),
              ToHex(der::Concat({ByteVector(oldEnd, 0x00), Hex("5A")})));
}

TEST_F(UnusedSpaceOnCard, FullFileKeepsItsRecordsAndTheNewEntryStaysInMemory) {
    const ByteVector first = PrivateSpace("0001", 300);
    Start(Profile(CardType::kTcVork3)
              .File("5015/5033", first, cardsim::kPublicAccess, first.size() + 4));
    const ByteVector before = Ef();
    const int length = 120;
    // The file has four bytes to spare and the path text alone needs ten, so the new record cannot
    // fit. The call still returns true and the record joins entries, but endOffset stays at the
    // end of what the card holds.
    EXPECT_TRUE(file.AddUnusedSpace(Hex("6081 0002"), channel.get(), nullptr, &length));
    EXPECT_EQ(Ef(), before);
    EXPECT_EQ(file.entries.size(), 2u);
    EXPECT_EQ(file.endOffset, first.size());
    EXPECT_TRUE(file.loaded);
}

TEST_F(UnusedSpaceOnCard, RecordThatIsNoUnusedSpaceStopsTheLoadWithoutMarkingTheSlot) {
    const ByteVector good = PrivateSpace("0001", 300);
    Start(Profile(CardType::kTcVork3).Records("5015/5033", {good, der::Sequence({}), good}));
    // Loading throws at the empty SEQUENCE in the middle. The record before it stays in entries,
    // the good one after it is not reached, and loaded stays false, so the partial list is not
    // marked as complete.
    EXPECT_EQ(ThrownCode([&] { file.Load(channel.get()); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(file.entries, std::vector<ByteVector>{good});
    EXPECT_FALSE(file.loaded);
    EXPECT_FALSE(slot->TokenNotRecognized());
}

TEST_F(UnusedSpaceOnCard, CounterHandsOutTheNextIdentifier) {
    struct Case {
        const char* stored;
        int next;
        const char* written;
    };
    // The stored text is read as hex up to the first character that is no hex digit, so "1Z00"
    // gives 1 and the next is 0002. Adding one wraps at 16 bits, and the text goes back in upper
    // case. The number returned is also the one written, so the EF holds the last identifier
    // handed out.
    for (const Case c :
         {Case{"00FF", 0x0100, "0100"}, Case{"FFFF", 0x0000, "0000"}, Case{"0000", 0x0001, "0001"},
          Case{"00a5", 0x00A6, "00A6"}, Case{"1Z00", 0x0002, "0002"}}) {
        SCOPED_TRACE(c.stored);
        Start(Profile(CardType::kTcVork3).File("60A1", Bytes(c.stored)));
        EXPECT_EQ(AllocateFileId(channel.get()), c.next);
        EXPECT_EQ(Counter(), Bytes(c.written));
    }
}

TEST_F(UnusedSpaceOnCard, CounterShorterThanFourDigitsIsReadWithinItsBytes) {
    // An EF of one byte: the digit is read, and the card refuses the four-digit write.
    Start(Profile(CardType::kTcVork3).File("60A1", Bytes("7")));
    EXPECT_EQ(ThrownCode([&] { AllocateFileId(channel.get()); }), CardSwError(0x6B00));
    EXPECT_EQ(Counter(), Bytes("7"));
}

}  // namespace
