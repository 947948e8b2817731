/*
 * Checks how CP15File loads the records of a directory EF from the simulated card, saves them back
 * and manages its objects. A small subclass keeps each raw record as the object's CKA_VALUE, so
 * decoding and encoding change nothing and the tests can compare plain bytes. The card tests start
 * a card with chosen content, load, change the object list and save, then look at the commands the
 * card received, the EF's bytes and the file's usedLength and loaded. The last tests need no card
 * and cover ownership between a file and the object store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cardsim/Hex.h"
#include "channel/CardCommands.h"
#include "channel/ChannelOnCard.h"
#include "channel/Pkcs11Exception.h"
#include "support/ThrownCode.h"
#include "token/P15File.h"
#include "token/PKCS11Object.h"
#include "token/PKCS11ObjectStore.h"

namespace {

// The content byte that makes the test file refuse a record.
constexpr unsigned char kRejectedFill = 0xEE;

// One DER SEQUENCE of exactly `total` bytes whose content bytes all hold `fill`.
ByteVector Record(size_t total, unsigned char fill) {
    // The total must be at least 2, since the subtractions below are unsigned and would wrap
    // around.
    ByteVector header{0x30};
    // Short form, two header bytes: a total of 120 gives 30 76, and 0x76 is 118.
    if (total - 2 < 0x80) {
        header.push_back(static_cast<unsigned char>(total - 2));
    } else if (total - 3 < 0x100) {
        // One length byte after 81, three header bytes: a total of 150 gives 30 81 93, and 0x93 is
        // 147.
        header.push_back(0x81);
        header.push_back(static_cast<unsigned char>(total - 3));
    } else {
        // Two length bytes, high byte first, four header bytes: a total of 300 gives 30 82 01 28,
        // and 0x128 is 296.
        header.push_back(0x82);
        header.push_back(static_cast<unsigned char>((total - 4) >> 8));
        header.push_back(static_cast<unsigned char>(total - 4));
    }
    ByteVector record = header;
    // Growing the header to the full size appends the content, so the result has the requested
    // size whichever length form was used.
    record.resize(total, fill);
    return record;
}

// A directory file whose objects carry their record as CKA_VALUE: every record decodes, except
// those filled with kRejectedFill; an object without CKA_VALUE cannot be encoded.
class CRecordFile final : public CP15File {
  public:
    CRecordFile() : CP15File(0x6001) {}

    bool DecodeRecord(const ByteVector& record) override {
        // The last byte is a content byte in the records used here. Returning false makes Load
        // stop and throw CKR_DEVICE_ERROR.
        if (record.back() == kRejectedFill) return false;
        objects.push_back(ObjectFor(record));
        return true;
    }

    int EncodeRecord(CPKCS11Object* object, ByteVector& record) override {
        const ByteVector* value = object->FindAttribute(CKA_VALUE);
        // A nonzero result makes Save throw before it has written anything.
        if (value == nullptr) return 1;
        record = *value;
        return 0;
    }

    static std::unique_ptr<CPKCS11Object> ObjectFor(const ByteVector& record) {
        auto object = std::make_unique<CPKCS11DataObject>();
        object->SetAttribute(CKA_VALUE, record.data(), record.size());
        return object;
    }

    // Each object must have a CKA_VALUE, as the pointer is used unchecked; do not call this on a
    // file that holds the unencodable object.
    std::vector<ByteVector> Records() const {
        std::vector<ByteVector> records;
        for (const auto& object : objects) records.push_back(*object->FindAttribute(CKA_VALUE));
        return records;
    }
};

// P1 and P2 carry the offset, so a fault can be aimed at a single read: 00 78 is the read at
// offset 120.
cardsim::CommandMatch ReadBinaryAt(unsigned char p1, unsigned char p2) {
    cardsim::CommandMatch match = Ins(kInsReadBinary);
    match.p1 = p1;
    match.p2 = p2;
    return match;
}

// P1 00 selects by file identifier. The selection of Master.File by name uses P1 04 and so is not
// matched.
cardsim::CommandMatch SelectByIdentifier() {
    cardsim::CommandMatch match = Ins(kInsSelect);
    match.p1 = 0x00;
    return match;
}

}  // namespace

// Each test gets a new card fixture and a new, unloaded file object. One of the start calls has to
// come before anything that uses the channel or the card.
class DirectoryFileOnCard : public ChannelOnCard {
  protected:
    // The commands that reached the card with this instruction byte, in order.
    std::vector<ByteVector> CommandsWithIns(unsigned char ins) const {
        std::vector<ByteVector> found;
        for (const ByteVector& command : card->CommandsReceived()) {
            if (command.size() > 1 && command[1] == ins) found.push_back(command);
        }
        return found;
    }

    // P1-P2 of every command with this instruction byte, as one 16-bit value each.
    std::vector<unsigned> OffsetsOf(unsigned char ins) const {
        // With the top bit of P1 set, the value is not a plain offset: 0x8100 means short file
        // identifier 1 at offset 0.
        std::vector<unsigned> offsets;
        for (const ByteVector& command : CommandsWithIns(ins)) {
            if (command.size() > 3) offsets.push_back((command[2] << 8) | command[3]);
        }
        return offsets;
    }

    // The reference shows later writes as well; a test that compares before and after has to take
    // a copy first.
    const ByteVector& Content() {
        return card->Files().Find(cardsim::ParsePath("5015/6001"))->content;
    }

    cardsim::Profile StandardCard() { return cardsim::Profile(cardsim::CardType::kTcVork3); }

    void StartWithRecords(std::initializer_list<ByteVector> records) {
        cardsim::Profile profile = StandardCard();
        profile.Records("5015/6001", records);
        Start(profile);
    }

    // What a fresh file object reads from the card now.
    std::vector<ByteVector> RecordsOnCard() {
        // A separate object does the reading, so the objects and usedLength of the file under test
        // stay as they are.
        CRecordFile reader;
        reader.Load(channel.get());
        return reader.Records();
    }

    CRecordFile file;
};

// The first record takes reads at 0 and 4, the second at 120 (0x78) and 124 (0x7C). The fifth
// read, at 200 (0xC8), finds the zero that ends the records.
TEST_F(DirectoryFileOnCard, LoadReadsRecordsBySfiThenByPlainOffsetsUntilTheZeroTail) {
    const ByteVector first = Record(120, 0x11);
    const ByteVector second = Record(80, 0x22);
    StartWithRecords({first, second});

    file.Load(channel.get());

    EXPECT_EQ(file.Records(), (std::vector<ByteVector>{first, second}));
    EXPECT_EQ(file.usedLength, 200);
    EXPECT_TRUE(file.loaded);
    EXPECT_FALSE(slot->TokenNotRecognized());
    // Each record: its 4-byte head, then the rest; the first head addressed by SFI 01.
    EXPECT_EQ(OffsetsOf(kInsReadBinary),
              (std::vector<unsigned>{0x8100, 0x0004, 0x0078, 0x007C, 0x00C8}));
    // The EF itself is never selected: after the application and the directory 5015, the short
    // identifier in the first read picks it.
    const auto selects = CommandsWithIns(kInsSelect);
    ASSERT_EQ(selects.size(), 2u);
    EXPECT_EQ(selects[0],
              ConcatBytes(cardsim::Hex("00 A4 04 00 0B"), cardsim::Text("Master.File")));
    EXPECT_EQ(selects[1], cardsim::Hex("00 A4 00 00 02 50 15"));
}

// The content function shapes the profile before the card starts; the fault, which may be empty,
// is applied to the running card.
struct EndOfRecordsCase {
    std::string name;
    std::function<void(cardsim::Profile&)> content;
    std::function<void(cardsim::Card&)> fault;
    size_t objects;
    int32_t usedLength;
    friend void PrintTo(const EndOfRecordsCase& c, std::ostream* os) { *os << c.name; }
};

class DirectoryFileEnd : public DirectoryFileOnCard,
                         public ::testing::WithParamInterface<EndOfRecordsCase> {};

// These endings count as normal: Load returns without throwing, keeps the complete records and
// sets loaded.
TEST_P(DirectoryFileEnd, EndsTheRecordsWithoutMarkingTheSlot) {
    const EndOfRecordsCase& c = GetParam();
    cardsim::Profile profile = StandardCard();
    c.content(profile);
    Start(profile);
    if (c.fault) c.fault(*card);

    file.Load(channel.get());

    EXPECT_EQ(file.objects.size(), c.objects);
    EXPECT_EQ(file.usedLength, c.usedLength);
    EXPECT_TRUE(file.loaded);
    EXPECT_FALSE(slot->TokenNotRecognized());
}

// Status 6B00 at offset 0 is taken as the end of the records, not as an error. In the last case
// the EF has 150 bytes: the second record starts at 120 and needs 80, but only 30 are there, so it
// is left out and usedLength stays at 120.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryFileEnd,
    ::testing::Values(
        EndOfRecordsCase{"ZeroFirstByte", [](cardsim::Profile&) {}, nullptr, 0, 0},
        EndOfRecordsCase{
            "CardRefusesOffsetZero", [](cardsim::Profile&) {},
            [](cardsim::Card& card) { card.AnswerStatus(0x6B00, Ins(kInsReadBinary)); }, 0, 0},
        EndOfRecordsCase{"RecordsFillTheWholeEf",
                         [](cardsim::Profile& p) {
                             p.File("5015/6001", ConcatBytes(Record(120, 1), Record(80, 2)));
                         },
                         nullptr, 2, 200},
        EndOfRecordsCase{"RecordRunsPastTheEnd",
                         [](cardsim::Profile& p) {
                             p.File("5015/6001",
                                    SubBytes(ConcatBytes(Record(120, 1), Record(80, 2)), 0, 150));
                         },
                         nullptr, 1, 120}),
    [](const auto& p) { return p.param.name; });

// An empty fault selects the other kind of failure, a record that the file object itself refuses.
struct LoadFailureCase {
    std::string name;
    std::function<void(cardsim::Card&)> fault;
    CK_RV rv;
    friend void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.name; }
};

class DirectoryFileLoadFailure : public DirectoryFileOnCard,
                                 public ::testing::WithParamInterface<LoadFailureCase> {};

TEST_P(DirectoryFileLoadFailure, MarksTheSlotAndKeepsTheRecordsBefore) {
    const LoadFailureCase& c = GetParam();
    // With a card fault the second record is valid and the read fails; without one the read works
    // and DecodeRecord returns false.
    const ByteVector bad = c.fault ? Record(80, 0x22) : Record(80, kRejectedFill);
    StartWithRecords({Record(120, 0x11), bad, Record(60, 0x33)});
    if (c.fault) c.fault(*card);

    EXPECT_EQ(ThrownCode([&] { file.Load(channel.get()); }), c.rv);

    // The third record is valid but never loaded, because Load stops at the first failure. What
    // was decoded before stays in the list although loaded is false.
    EXPECT_EQ(file.Records(), (std::vector<ByteVector>{Record(120, 0x11)}));
    EXPECT_FALSE(file.loaded);
    EXPECT_TRUE(slot->TokenNotRecognized());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryFileLoadFailure,
    ::testing::Values(LoadFailureCase{"RecordRejected", nullptr, CKR_DEVICE_ERROR},
                      LoadFailureCase{"CardErrorOnTheSecondRecord",
                                      [](cardsim::Card& card) {
                                          // Offset 0x78 is 120, where the head of the second
                                          // record is read, so the first record still loads.
                                          card.AnswerStatus(0x6F00, ReadBinaryAt(0x00, 0x78));
                                      },
                                      CardSwError(0x6F00)}),
    [](const auto& p) { return p.param.name; });

// A directory that cannot be selected says nothing about the records, so the slot stays unmarked,
// unlike after a failed or refused record.
TEST_F(DirectoryFileOnCard, LoadPassesAFailedSelectOnWithoutMarkingTheSlot) {
    StartWithRecords({Record(120, 0x11)});
    card->AnswerStatus(0x6A82, SelectByIdentifier());

    EXPECT_EQ(ThrownCode([&] { file.Load(channel.get()); }), CKR_DEVICE_ERROR);

    EXPECT_TRUE(file.objects.empty());
    EXPECT_FALSE(file.loaded);
    EXPECT_FALSE(slot->TokenNotRecognized());
}

// The old records use 300 bytes and the new ones 190, so Save also has to clear the 110 bytes
// behind them; otherwise remains of the old second record would stay in the EF.
TEST_F(DirectoryFileOnCard, ShrinkingSaveZeroFillsTheOldTail) {
    StartWithRecords({Record(150, 0x11), Record(150, 0x22)});
    file.Load(channel.get());
    ASSERT_EQ(file.usedLength, 300);
    file.DeleteObjects();
    const ByteVector first = Record(100, 0x33);
    const ByteVector second = Record(90, 0x44);
    file.objects.push_back(CRecordFile::ObjectFor(first));
    file.objects.push_back(CRecordFile::ObjectFor(second));
    // Clears the commands seen so far, so that the checks below count only those of the save.
    Forget();

    file.Save(channel.get());

    // A zero where the first record began hides the rest while the tail (the last 69 of the
    // 190 record bytes and 110 zeros) is written; the first 231 bytes go last.
    EXPECT_EQ(OffsetsOf(kInsUpdateBinary), (std::vector<unsigned>{0x0000, 0x00E7, 0x0000}));
    const auto updates = CommandsWithIns(kInsUpdateBinary);
    ASSERT_EQ(updates.size(), 3u);
    // One data byte, 00, at offset 0: until the last piece arrives, a reader finds no records
    // instead of a mixture of old and new ones.
    EXPECT_EQ(updates[0], cardsim::Hex("00 D6 00 00 01 00"));
    EXPECT_EQ(updates[1][4], 69);
    EXPECT_EQ(updates[2][4], 231);
    // usedLength does not shrink with the records; it remembers how far the EF was ever filled.
    EXPECT_EQ(file.usedLength, 300);
    EXPECT_TRUE(file.loaded);
    const ByteVector& content = Content();
    EXPECT_EQ(SubBytes(content, 0, 190), ConcatBytes(first, second));
    EXPECT_EQ(SubBytes(content, 190, 110), ByteVector(110, 0x00));
    EXPECT_EQ(RecordsOnCard(), (std::vector<ByteVector>{first, second}));
}

// With nothing to write, the zeros go front to back: the first piece already clears the first
// byte, so no separate zero is sent ahead.
TEST_F(DirectoryFileOnCard, SavingNoObjectsZeroesEverythingUsedAndKeepsTheUsedLength) {
    StartWithRecords({Record(150, 0x11), Record(150, 0x22)});
    file.Load(channel.get());
    file.DeleteObjects();
    Forget();

    file.Save(channel.get());

    // 300 zero bytes from offset 0 of the selected EF, in pieces of 231 and 69.
    EXPECT_EQ(OffsetsOf(kInsUpdateBinary), (std::vector<unsigned>{0x0000, 0x00E7}));
    const auto updates = CommandsWithIns(kInsUpdateBinary);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0][4], 231);
    EXPECT_EQ(updates[1][4], 69);
    EXPECT_EQ(SubBytes(Content(), 0, 300), ByteVector(300, 0x00));
    EXPECT_EQ(file.usedLength, 300);
    EXPECT_TRUE(RecordsOnCard().empty());

    // The zeroed bytes still count as used: a later small save zero-fills up to 300 again.
    file.objects.push_back(CRecordFile::ObjectFor(Record(50, 0x55)));
    // The new image is the 50 record bytes and 250 zeros, again split at 231 (0xE7).
    Forget();
    file.Save(channel.get());
    // The records already end at 0: the tail first, then the first piece with the record.
    EXPECT_EQ(OffsetsOf(kInsUpdateBinary), (std::vector<unsigned>{0x00E7, 0x0000}));
    EXPECT_EQ(file.usedLength, 300);
}

// Save compares with what it read and starts writing at the first changed record, here at 120
// (0x78). The records already on the card are not at risk if the write is interrupted.
TEST_F(DirectoryFileOnCard, GrowingSaveWritesOnlyTheNewRecordAndRaisesTheUsedLength) {
    const ByteVector first = Record(120, 0x11);
    StartWithRecords({first});
    file.Load(channel.get());
    const ByteVector second = Record(80, 0x22);
    file.objects.push_back(CRecordFile::ObjectFor(second));
    Forget();

    file.Save(channel.get());

    // The first record is in place already; the new one goes after it with one zero that ends
    // the records.
    EXPECT_EQ(OffsetsOf(kInsUpdateBinary), (std::vector<unsigned>{0x0078}));
    // 80 record bytes and one ending zero. That zero is not counted in usedLength, which becomes
    // 120 + 80 = 200.
    EXPECT_EQ(CommandsWithIns(kInsUpdateBinary)[0][4], 81);
    EXPECT_EQ(file.usedLength, 200);
    EXPECT_EQ(RecordsOnCard(), (std::vector<ByteVector>{first, second}));
}

// Save does not need an earlier Load: it writes all objects and sets loaded and usedLength itself.
TEST_F(DirectoryFileOnCard, SaveOfAFreshFileObjectWritesItsRecords) {
    StartWithRecords({});
    const ByteVector only = Record(40, 0x11);
    file.objects.push_back(CRecordFile::ObjectFor(only));

    file.Save(channel.get());

    EXPECT_TRUE(file.loaded);
    EXPECT_EQ(file.usedLength, 40);
    EXPECT_EQ(RecordsOnCard(), (std::vector<ByteVector>{only}));
}

// The first record always has 128 bytes, so the size of the second decides whether the total is
// 256 or 257.
struct FitCase {
    std::string name;
    size_t secondRecord;
    CK_RV rv;
    friend void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }
};

class DirectoryFileFit : public DirectoryFileOnCard,
                         public ::testing::WithParamInterface<FitCase> {};

// The EF holds 256 bytes; the records of 128 and 128 fill it exactly, one byte more does not
// fit and nothing at all is written.
TEST_P(DirectoryFileFit, SaveWritesOnlyRecordsThatFitTheEf) {
    const FitCase& c = GetParam();
    const ByteVector old = Record(120, 0x11);
    cardsim::Profile profile = StandardCard();
    // The last argument is the size of the EF, larger than the 120 bytes of its old record.
    profile.File("5015/6001", old, cardsim::kPublicAccess, 256);
    Start(profile);
    file.Load(channel.get());
    const ByteVector contentBefore = Content();
    file.DeleteObjects();
    const ByteVector first = Record(128, 0x22);
    const ByteVector second = Record(c.secondRecord, 0x33);
    file.objects.push_back(CRecordFile::ObjectFor(first));
    file.objects.push_back(CRecordFile::ObjectFor(second));
    Forget();

    // ThrownCode gives CKR_OK when nothing is thrown, so one check serves both outcomes.
    EXPECT_EQ(ThrownCode([&] { file.Save(channel.get()); }), c.rv);

    if (c.rv == CKR_OK) {
        // A full EF has no room for an ending zero and needs none, because Load also stops at the
        // end of the EF.
        EXPECT_EQ(RecordsOnCard(), (std::vector<ByteVector>{first, second}));
        EXPECT_EQ(file.usedLength, 256);
    } else {
        // The size is checked before the first update, so after the failure the old record is
        // still readable and usedLength still matches the card.
        EXPECT_TRUE(CommandsWithIns(kInsUpdateBinary).empty());
        EXPECT_EQ(Content(), contentBefore);
        EXPECT_EQ(file.usedLength, 120);
        EXPECT_EQ(RecordsOnCard(), (std::vector<ByteVector>{old}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryFileFit,
                         ::testing::Values(FitCase{"FillsTheEfExactly", 128, CKR_OK},
                                           FitCase{"OneByteTooMany", 129, CKR_DEVICE_MEMORY}),
                         [](const auto& p) { return p.param.name; });

// The unencodable object comes last, after two good ones. That no update was sent shows that Save
// encodes all objects before it writes the first byte.
TEST_F(DirectoryFileOnCard, SaveWithAnObjectThatCannotBeEncodedWritesNothing) {
    StartWithRecords({Record(120, 0x11), Record(80, 0x22)});
    file.Load(channel.get());
    const ByteVector contentBefore = Content();
    file.objects.push_back(std::make_unique<CPKCS11DataObject>());
    Forget();

    EXPECT_EQ(ThrownCode([&] { file.Save(channel.get()); }), CKR_DEVICE_ERROR);

    EXPECT_TRUE(CommandsWithIns(kInsUpdateBinary).empty());
    EXPECT_EQ(Content(), contentBefore);
    // A failed save is a problem of the object, not of the card's content, so the token still
    // counts as recognized.
    EXPECT_FALSE(slot->TokenNotRecognized());
}

TEST(DirectoryFileObjects, RegisteredObjectsAreFoundInFileOrderAndByHandle) {
    CRecordFile file;
    for (unsigned char fill : {0x11, 0x22, 0x33}) {
        file.objects.push_back(CRecordFile::ObjectFor(Record(10, fill)));
    }
    CPKCS11ObjectStore store;

    file.RegisterObjects(store);

    std::vector<CPKCS11Object*> found;
    // An empty template matches all objects, so the result shows the order in which they were
    // registered.
    store.FindByTemplate(nullptr, 0, false, found);
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i], file.objects[i].get());
        EXPECT_EQ(store.GetObjectByHandle(file.objects[i]->handle), file.objects[i].get());
    }
    // The file keeps owning what it registered.
    EXPECT_EQ(file.objects.size(), 3u);
}

// The file gives up ownership and the caller's pointer keeps the object alive. The store has its
// own entry, which must be removed separately while the object still exists.
TEST(DirectoryFileObjects, RemovedObjectIsHandedWholeToTheCaller) {
    CRecordFile file;
    file.objects.push_back(CRecordFile::ObjectFor(Record(10, 0x11)));
    file.objects.push_back(CRecordFile::ObjectFor(Record(10, 0x22)));
    CPKCS11ObjectStore store;
    file.RegisterObjects(store);
    CPKCS11Object* removed = file.objects[0].get();
    const CK_OBJECT_HANDLE handle = removed->handle;

    // Dropping this return value would destroy the object and leave the store with a dangling
    // pointer in the next call.
    const std::unique_ptr<CPKCS11Object> taken = file.RemoveObject(removed);
    store.RemoveObject(removed);

    EXPECT_EQ(taken.get(), removed);
    EXPECT_EQ(taken->handle, handle);
    ASSERT_EQ(file.objects.size(), 1u);
    EXPECT_EQ(file.Records(), (std::vector<ByteVector>{Record(10, 0x22)}));
    EXPECT_EQ(ThrownCode([&] { store.GetObjectByHandle(handle); }), CKR_OBJECT_HANDLE_INVALID);
}

// An object is looked up by its address, so one held by another file, or a null pointer, throws
// the invalid handle code and both lists stay whole.
TEST(DirectoryFileObjects, RemovingAnObjectOfAnotherFileChangesNeitherFile) {
    CRecordFile file;
    CRecordFile other;
    file.objects.push_back(CRecordFile::ObjectFor(Record(10, 0x11)));
    other.objects.push_back(CRecordFile::ObjectFor(Record(10, 0x22)));

    EXPECT_EQ(ThrownCode([&] { file.RemoveObject(other.objects[0].get()); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(ThrownCode([&] { file.RemoveObject(nullptr); }), CKR_OBJECT_HANDLE_INVALID);

    EXPECT_EQ(file.Records(), (std::vector<ByteVector>{Record(10, 0x11)}));
    EXPECT_EQ(other.Records(), (std::vector<ByteVector>{Record(10, 0x22)}));
}

// These starting values apply when a file is saved without having been loaded, unless the caller
// sets others first.
TEST(DirectoryFileObjects, ANewFileObjectStartsEmptyInTheStandardLayout) {
    CRecordFile file;
    EXPECT_FALSE(file.loaded);
    EXPECT_EQ(file.fileId, 0x6001);
    EXPECT_TRUE(file.objects.empty());
    EXPECT_EQ(file.usedLength, 0);
    EXPECT_EQ(file.standardTypes, 1);
    EXPECT_EQ(file.binaryPaths, 2);
}
