// Selecting, reading and writing card files through the card channel, on the simulated card.
#include <cstdio>
#include <cstring>
#include <optional>

#include "ChannelOnCard.h"
#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/CompressedFile.h"
#include "channel/Tlv.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
using Strings = std::vector<std::string>;

const std::string kSelectMf = "00 A4 04 00 0B 4D 61 73 74 65 72 2E 46 69 6C 65";
const std::string kSelectKeyDirectory = "00 A4 04 00 0A 49 43 43 2E 43 72 79 70 74 6F";

std::string SelectId(const char* fid) { return std::string("00 A4 00 00 02 ") + fid; }

class ChannelFiles : public ChannelOnCard {
  protected:
    // Reads a file straight from the simulated card, past the channel. The path must name a file
    // on the card, because the result of Find is dereferenced at once.
    const ByteVector& Content(std::initializer_list<uint16_t> path) {
        return card->Files().Find(path)->content;
    }
};

TEST_F(ChannelFiles, FileSizeComesFromEitherShapeOfTheAnswerToSelect) {
    for (auto style : {cardsim::FciStyle::kTemplate, cardsim::FciStyle::kNameFirst}) {
        Start(Profile(CardType::kTcVork3).Fci(style).File("6061/0001", ByteVector(300, 0)));
        channel->SelectByName(kMasterFileName);
        channel->SelectFile(kPublicValueDfId);
        Forget();
        EXPECT_EQ(channel->SelectFileAndSize(0x0001), 300);
        EXPECT_EQ(Commands(), Strings{SelectId("00 01")});
        EXPECT_FALSE(channel->lastFci.empty());
    }
}

// Path bytes are taken two at a time, each pair a file identifier below the one before, after a
// SELECT of the master file by name. The text \6081\0012 becomes 60 81 00 12 and so three
// commands; an empty path stops at the master file.
TEST_F(ChannelFiles, PathSelectionStartsAtTheMasterFile) {
    Start(Profile(CardType::kTcVork3).File("6081/0012", ByteVector(77, 0), cardsim::kPublicAccess));
    ByteVector path;
    const std::string text = "\\6081\\0012";
    HexPathToBytes(text.data(), text.size(), path);
    EXPECT_EQ(channel->SelectPathAndSize(path), 77);
    EXPECT_EQ(Commands(), (Strings{kSelectMf, SelectId("60 81"), SelectId("00 12")}));

    Forget();
    channel->SelectPath({});
    EXPECT_EQ(Commands(), Strings{kSelectMf});
}

// The second path begins with a whole identifier, yet nothing goes out: the length is checked
// before the first SELECT, so a bad path does not leave the card in another directory.
TEST_F(ChannelFiles, PathOfOddLengthSelectsNothing) {
    Start(Profile(CardType::kTcVork3));
    for (const ByteVector& path : {Hex("60"), Hex("6081 00")}) {
        EXPECT_EQ(ThrownCode([&] { channel->SelectPath(path); }), CKR_DEVICE_ERROR);
        EXPECT_EQ(ThrownCode([&] { channel->SelectPathAndSize(path); }), CKR_DEVICE_ERROR);
        ByteVector out;
        EXPECT_EQ(ThrownCode([&] { channel->ReadCompressedFile(path, out); }), CKR_DEVICE_ERROR);
    }
    EXPECT_TRUE(Commands(true).empty());
}

// The card answers SELECT with the given FCI.
void SelectAnswers(cardsim::Card& card, const ByteVector& fci) {
    card.Commands().Set(0x00, 0xA4, [fci](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(fci);
    });
}

// After a failed SELECT lastFci must be empty, or it would still describe the file selected
// before. The master file is selected first so that there is an FCI to lose.
TEST_F(ChannelFiles, FailedSelectLeavesNoFci) {
    struct Case {
        const char* what;
        std::optional<uint16_t> cardSw;  // none: the file is missing
        CK_RV thrown;
    };
    const Case cases[] = {
        {"file missing", std::nullopt, CKR_DEVICE_ERROR},
        {"SELECT refused", 0x6982, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3));
        channel->SelectByName(kMasterFileName);
        ASSERT_FALSE(channel->lastFci.empty());
        if (c.cardSw) card->AnswerStatus(*c.cardSw, Ins(0xA4));
        EXPECT_EQ(ThrownCode([&] { channel->SelectFile(0x4711); }), c.thrown) << c.what;
        EXPECT_TRUE(channel->lastFci.empty()) << c.what;
    }
    // The SELECT is accepted, but GET RESPONSE is not.
    Start(Profile(CardType::kTcVork3));
    card->AnswerStatus(0x6A86, Ins(0xC0));
    // A refused SELECT gives CKR_DEVICE_ERROR, but a refused GET RESPONSE passes the status word
    // on, as 0x8010 followed by the word: 6A86 gives 0x80106A86.
    EXPECT_EQ(ThrownCode([&] { channel->SelectByName(kMasterFileName); }), 0x80106A86);
    EXPECT_TRUE(channel->lastFci.empty());
}

// The answers break off at different points: inside the size object of a template, inside the
// template that follows a name object, and right after the first tag. Whichever method asks for
// the size, it must notice the end.
TEST_F(ChannelFiles, FciTooShortForTheSizeIsADeviceError) {
    const char* shortAnswers[] = {"6F 06 82 01 01 80 02", "84 03 AA BB CC 6F 06 82", "84"};
    for (const char* fci : shortAnswers) {
        Start(Profile(CardType::kTcVork3));
        SelectAnswers(*card, Hex(fci));
        EXPECT_EQ(ThrownCode([&] { channel->SelectFileAndSize(0x0001); }), CKR_DEVICE_ERROR) << fci;
        EXPECT_EQ(ThrownCode([&] { channel->SelectPathAndSize(Hex("6061")); }), CKR_DEVICE_ERROR)
            << fci;
        ByteVector path;
        EXPECT_EQ(ThrownCode([&] { channel->GetKeyFilePath(0, 7, path); }), CKR_DEVICE_ERROR)
            << fci;
    }
}

// On this channel the file follows the key reference, 7 leading to 01 07, and not the use as on
// the VELTA card.
TEST_F(ChannelFiles, KeyFileIsFoundInTheKeyDirectory) {
    Start(Profile(CardType::kTcVork3).File("3F11/0107", ByteVector(0x246, 0)));
    ByteVector path;
    EXPECT_EQ(channel->GetKeyFilePath(kUsagePrivatePart | kUsageSigningKey, 7, path), 0x246);
    EXPECT_EQ(ToHex(path), "3F 11 01 07");
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, SelectId("01 07")}));
    EXPECT_EQ(channel->GetFirstKeyReference(), 1);
    EXPECT_EQ(channel->GetLastKeyReference(), 32);
}

// Where a read starts is given twice: offset is what the caller passes, fileOffset the byte in the
// file. They differ for an address by short file identifier (SFI): 0x8105 has the top bit set,
// names SFI 1 and starts at byte 5.
struct ReadCase {
    const char* what;
    uint16_t offset;
    uint16_t length;
    size_t fileSize;
    Strings commands;
    size_t bytesRead;
    size_t fileOffset;  // where the bytes read start in the file
};

// 600 bytes go as 250, 250 and 100 (FA, FA, 64). A read by SFI makes that file the current one, so
// the pieces after it use plain offsets: 5 + 250 = 255 is 00 FF. A piece shorter than asked ends
// the read without an error, and length 0 sends nothing.
TEST_F(ChannelFiles, ReadBinaryGoesInPiecesOf250) {
    const ReadCase cases[] = {
        {"from 0", 0, 600, 700, {"00 B0 00 00 FA", "00 B0 00 FA FA", "00 B0 01 F4 64"}, 600, 0},
        {"from 10", 10, 600, 700, {"00 B0 00 0A FA", "00 B0 01 04 FA", "00 B0 01 FE 64"}, 600, 10},
        {"file ends early", 0, 600, 100, {"00 B0 00 00 FA"}, 100, 0},
        {"by SFI, then plain",
         0x8105,
         600,
         700,
         {"00 B0 81 05 FA", "00 B0 00 FF FA", "00 B0 01 F9 64"},
         600,
         5},
        {"nothing", 0, 0, 700, {}, 0, 0},
    };
    for (const auto& c : cases) {
        const ByteVector content = Counting(c.fileSize);
        Start(Profile(CardType::kTcVork3).File("5015/6001", content));
        channel->SelectPath(Hex("5015"));
        // An SFI needs only the directory selected; a plain offset needs the file itself.
        if (!(c.offset & 0x8000)) channel->SelectFile(0x6001);
        Forget();
        ByteVector out{0xEE};
        channel->ReadBinary(c.offset, c.length, out);
        EXPECT_EQ(Commands(), c.commands) << c.what;
        EXPECT_EQ(out, SubBytes(content, static_cast<long>(c.fileOffset), c.bytesRead)) << c.what;
    }
}

// Offset 100 is the first byte past the file, and the card refuses it with 6B00. A read that
// starts inside the file and runs over its end just returns less.
TEST_F(ChannelFiles, ReadBinaryOutsideTheFilePassesTheCardsRefusal) {
    Start(Profile(CardType::kTcVork3).File("6061/0001", ByteVector(100, 0)));
    channel->SelectPath(Hex("6061 0001"));
    ByteVector out;
    EXPECT_EQ(ThrownCode([&] { channel->ReadBinary(100, 10, out); }), 0x80106B00);
}

TEST_F(ChannelFiles, ReadBinaryTakesNoMoreThanItAskedFor) {
    Start(Profile(CardType::kTcVork3));
    card->Commands().Set(0x00, 0xB0, [](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(Counting(20));
    });
    ByteVector out;
    channel->ReadBinary(0, 10, out);
    EXPECT_EQ(out, Counting(10));
}

// The offsets run 7F00, 7FFA, 80F4. The limit is met piece by piece, so two commands have gone out
// when the third is refused.
TEST_F(ChannelFiles, ReadBinaryNeverSpillsIntoAnSfiAddress) {
    Start(Profile(CardType::kTcVork3));
    card->Commands().Set(0x00, 0xB0, [](cardsim::Card&, const cardsim::Apdu& apdu) {
        return cardsim::Response::Ok(ByteVector(*apdu.le, 0x55));
    });
    ByteVector out;
    // The third piece would start at 80F4, which reads as SFI 0 offset F4.
    EXPECT_EQ(ThrownCode([&] { channel->ReadBinary(0x7F00, 600, out); }), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Commands(), (Strings{"00 B0 7F 00 FA", "00 B0 7F FA FA"}));
}

// P1 is 80 plus the SFI and P2 the offset: SFI 1 from byte 2 is 81 02. An SFI counts within the
// current directory, so the application directory is selected again for each file.
TEST_F(ChannelFiles, DirectoryFilesAreReadByShortFileIdentifier) {
    struct Case {
        uint16_t fid;
        const char* p1;
    };
    const Case cases[] = {{kPrivateKeyDirectoryEfId, "81"},
                          {kPublicKeyDirectoryEfId, "82"},
                          {kCertificateDirectoryEfId, "84"},
                          {kDataObjectDirectoryEfId, "85"},
                          {kTokenInfoEfId, "92"},
                          {kUnusedSpaceEfId, "93"}};
    Profile profile(CardType::kTcVork3);
    for (const auto& c : cases) {
        char path[16];
        std::snprintf(path, sizeof path, "5015/%04X", c.fid);
        // The content starts with the low byte of the file identifier, which tells the files
        // apart: the read from byte 2 has to begin with that value plus 2.
        profile.File(path, Counting(8, static_cast<unsigned char>(c.fid)));
    }
    Start(profile);
    for (const auto& c : cases) {
        channel->SelectByName(kMasterFileName);
        channel->SelectFile(kPkcs15AppDfId);
        Forget();
        ByteVector out;
        channel->ReadBinary(SfiOffset(SfiOf(c.fid), 2), 4, out);
        EXPECT_EQ(Commands(), Strings{std::string("00 B0 ") + c.p1 + " 02 04"}) << c.p1;
        EXPECT_EQ(out, Counting(4, static_cast<unsigned char>(c.fid + 2))) << c.p1;
    }
}

// 500 bytes go as 231, 231 and 38 (E7, E7, 26). The first piece is addressed as SFI 3, byte 1; the
// next two go to plain offsets 1 + 231 = 232 (00 E8) and 463 (01 CF).
TEST_F(ChannelFiles, UpdateBinaryGoesInPiecesOf231AndOnAtPlainOffsets) {
    Start(Profile(CardType::kTcVork3).File("5015/6003", ByteVector(600, 0)));
    channel->SelectPath(Hex("5015"));
    Forget();
    const ByteVector data = Counting(500);
    channel->UpdateBinary(SfiOffset(3, 1), data.data(), data.size());
    const auto commands = card->CommandsReceived();
    ASSERT_EQ(commands.size(), 3U);
    const char* headers[] = {"00 D6 83 01 E7", "00 D6 00 E8 E7", "00 D6 01 CF 26"};
    const size_t starts[] = {0, 231, 462};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ToHex(SubBytes(commands[i], 0, 5)), headers[i]);
        EXPECT_EQ(SubBytes(commands[i], 5, 300), SubBytes(data, static_cast<long>(starts[i]), 231));
    }
    EXPECT_EQ(SubBytes(Content({0x5015, 0x6003}), 1, 500), data);
    EXPECT_EQ(Content({0x5015, 0x6003})[0], 0);
}

// 500 bytes from 7E40 need pieces at 7E40, 7F27 and 800E. Unlike ReadBinary, UpdateBinary checks
// the whole range first and sends nothing, so the file is not left half written. A null pointer is
// refused with length 1 and accepted with length 0.
TEST_F(ChannelFiles, UpdateBinaryNeverSpillsIntoAnSfiAddress) {
    Start(Profile(CardType::kTcVork3));
    const ByteVector data(500, 1);
    // The third piece would start at 8000, which reads as an SFI.
    EXPECT_EQ(ThrownCode([&] { channel->UpdateBinary(0x7E40, data.data(), data.size()); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ThrownCode([&] { channel->UpdateBinary(0x0001, nullptr, 1); }), CKR_ARGUMENTS_BAD);
    channel->UpdateBinary(0x0001, nullptr, 0);
    EXPECT_TRUE(Commands(true).empty());
}

// Makes a DER SEQUENCE of counting bytes. The argument excludes the header: 3 gives 30 03 01 02
// 03, five bytes, and 500 gives 504.
ByteVector Sequence(size_t contentLength) {
    ByteVector content = Counting(contentLength);
    WrapTlv(0x30, content);
    return content;
}

// The first read takes four bytes, enough for the tag and a length in form 82 (30 82 01 F4). The
// length found there says how much is left: 504 - 4 = 500, in two pieces of 250. The 20 bytes
// behind the object are not read.
TEST_F(ChannelFiles, DerObjectIsReadInPieces) {
    struct Case {
        const char* what;
        uint16_t offset;
        Strings commands;
    };
    const Case cases[] = {
        {"plain offset", 10, {"00 B0 00 0A 04", "00 B0 00 0E FA", "00 B0 01 08 FA"}},
        {"by SFI", SfiOffset(1, 10), {"00 B0 81 0A 04", "00 B0 00 0E FA", "00 B0 01 08 FA"}},
    };
    const ByteVector object = Sequence(500);
    ASSERT_EQ(ToHex(SubBytes(object, 0, 4)), "30 82 01 F4");
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3)
                  .File("5015/6001",
                        ConcatBytes(ConcatBytes(ByteVector(10, 0), object), ByteVector(20, 0))));
        channel->SelectPath(Hex("5015"));
        if (!(c.offset & 0x8000)) channel->SelectFile(0x6001);
        Forget();
        ByteVector out;
        channel->ReadDerObject(out, c.offset);
        EXPECT_EQ(out.size(), 504U) << c.what;
        EXPECT_EQ(out, object) << c.what;
        EXPECT_EQ(Commands(), c.commands) << c.what;
    }
}

// The object is two bytes long, 30 00, but out holds all four of the first read, so its size is
// not the length of such a short object.
TEST_F(ChannelFiles, DerObjectShorterThanTheFirstReadKeepsItsFourBytes) {
    Start(Profile(CardType::kTcVork3).File("6061/0001", Hex("30 00 AA BB CC")));
    channel->SelectPath(Hex("6061 0001"));
    ByteVector out;
    channel->ReadDerObject(out, 0);
    EXPECT_EQ(ToHex(out), "30 00 AA BB");
}

// Whether the card refuses the offset, the tag is not 30, the length has three bytes (form 83) or
// the file ends first, the caller gets CKR_DATA_INVALID. In the fifth case 200 of 304 bytes are
// there. The marker byte shows that out is left alone on failure.
TEST_F(ChannelFiles, NoDerObjectAtTheOffsetIsInvalidData) {
    struct Case {
        const char* what;
        ByteVector content;
        uint16_t offset;
    };
    const Case cases[] = {
        {"zeros", Hex("00 00 00 00 00 00"), 0},
        {"another tag", Hex("31 03 01 01 FF"), 0},
        {"beyond the file", Sequence(3), 5},
        {"length form 83", Hex("30 83 00 00 01 00"), 0},
        {"cut off by the end of the file", SubBytes(Sequence(300), 0, 200), 0},
        {"header cut off", Hex("00 00 30"), 2},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3).File("6061/0001", c.content));
        channel->SelectPath(Hex("6061 0001"));
        ByteVector out{0xEE};
        EXPECT_EQ(ThrownCode([&] { channel->ReadDerObject(out, c.offset); }), CKR_DATA_INVALID)
            << c.what;
        EXPECT_EQ(ToHex(out), "EE") << c.what;
    }
}

// A refusal for lack of access keeps its own code. 6C05 is different: in ISO 7816 it reports a
// wrong expected length, so it is taken to mean that no whole object is there.
TEST_F(ChannelFiles, OtherFailuresOfTheDerReadPassUnchanged) {
    Start(Profile(CardType::kTcVork3).File("6061/0001", Sequence(3)));
    channel->SelectPath(Hex("6061 0001"));
    card->AnswerStatus(0x6982, Ins(0xB0));
    ByteVector out;
    EXPECT_EQ(ThrownCode([&] { channel->ReadDerObject(out, 0); }), 0x80106982);
    card->AnswerStatus(0x6C05, Ins(0xB0));
    EXPECT_EQ(ThrownCode([&] { channel->ReadDerObject(out, 0); }), CKR_DATA_INVALID);
}

// The bytes must be one SEQUENCE from first to last; anything else is refused before a command is
// sent. The final check takes in one byte on each side of the written object, and both are still
// 0.
TEST_F(ChannelFiles, DerObjectIsWrittenOnlyWhenItIsExactlyOne) {
    Start(Profile(CardType::kTcVork3).File("5015/6001", ByteVector(20, 0)));
    channel->SelectPath(Hex("5015"));
    Forget();
    const char* notOne[] = {"30 03 01 01 FF 00", "30 03 01 01", "", "31 03 01 01 FF",
                            "30 83 00 00 01 00"};
    for (const char* bytes : notOne) {
        EXPECT_EQ(ThrownCode([&] { channel->WriteDerObject(Hex(bytes), SfiOffset(1, 0)); }),
                  CKR_DATA_INVALID)
            << bytes;
    }
    EXPECT_TRUE(Commands(true).empty());

    channel->WriteDerObject(Hex("30 03 01 01 FF"), SfiOffset(1, 4));
    EXPECT_EQ(Commands(), Strings{"00 D6 81 04 05 30 03 01 01 FF"});
    EXPECT_EQ(ToHex(SubBytes(Content({0x5015, 0x6001}), 3, 7)), "00 30 03 01 01 FF 00");
}

// The object of 5 bytes at offset 18 would end at 23 in a file of 20. The large one has 604 bytes,
// with pieces at 7F00, 7FE7 and 80CE. UpdateBinary by itself reports such a range as
// CKR_DATA_LEN_RANGE, WriteDerObject as CKR_DATA_INVALID.
TEST_F(ChannelFiles, DerObjectBeyondTheFileIsInvalidData) {
    Start(Profile(CardType::kTcVork3).File("5015/6001", ByteVector(20, 0)));
    channel->SelectPath(Hex("5015 6001"));
    for (uint16_t offset : {uint16_t{18}, uint16_t{25}, uint16_t{0x7FFF}}) {
        EXPECT_EQ(ThrownCode([&] { channel->WriteDerObject(Hex("30 03 01 01 FF"), offset); }),
                  CKR_DATA_INVALID)
            << offset;
    }
    // Its third piece would start past the plain offsets: refused before anything is written.
    card->ClearLog();
    const ByteVector large = Sequence(600);
    EXPECT_EQ(ThrownCode([&] { channel->WriteDerObject(large, 0x7F00); }), CKR_DATA_INVALID);
    EXPECT_TRUE(Commands(true).empty());
    EXPECT_EQ(Content({0x5015, 0x6001}), ByteVector(20, 0));
}

// Of the ten data bytes (0A), 00 01 is the file identifier, 01 2C the size 300, and the four
// before the final FF are the access bytes, all 11 for a private file and 00 00 11 11 for a public
// one. The directory is selected first, as the command names only the new file.
TEST_F(ChannelFiles, CreateEfSendsTheFileDescription) {
    struct Case {
        bool isPrivate;
        const char* df;
        uint16_t dfId;
        std::string createFile;
        cardsim::AccessBytes access;
    };
    const Case cases[] = {
        {true, "60 81", kPrivateValueDfId, "90 E0 01 00 0A 01 00 01 01 2C 11 11 11 11 FF",
         cardsim::kPrivateAccess},
        {false, "60 61", kPublicValueDfId, "90 E0 01 00 0A 01 00 01 01 2C 00 00 11 11 FF",
         cardsim::kPublicAccess},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3));
        channel->CreateEf(c.isPrivate, ConcatBytes(Hex(c.df), Hex("00 01")), 300);
        EXPECT_EQ(Commands(), (Strings{kSelectMf, SelectId(c.df), c.createFile}));
        const cardsim::CardFile* created = card->Files().Find({c.dfId, 0x0001});
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(created->content.size(), 300U);
        EXPECT_EQ(created->access, c.access);
    }
}

// The bad paths are refused before the master file is selected. A refusal by the card passes with
// its status word.
TEST_F(ChannelFiles, CreateEfNeedsADirectoryAndAFile) {
    Start(Profile(CardType::kTcVork3));
    for (const char* path : {"", "6081", "6081 00", "6081 0001 02"}) {
        EXPECT_EQ(ThrownCode([&] { channel->CreateEf(true, Hex(path), 10); }), CKR_DEVICE_ERROR)
            << path;
    }
    EXPECT_TRUE(Commands(true).empty());
    card->AnswerStatus(0x6A84, ClaIns(0x90, 0xE0));
    EXPECT_EQ(ThrownCode([&] { channel->CreateEf(false, Hex("6061 0002"), 10); }), 0x80106A84);
}

TEST_F(ChannelFiles, CompressedValueRoundTripsThroughACardFile) {
    for (const ByteVector& value : {ByteVector(1000, 0), Counting(3000), ByteVector{}}) {
        Start(Profile(CardType::kTcVork3));
        ByteVector content;
        BuildCompressedFile(value, content);
        const ByteVector path = Hex("6061 0042");
        // Makes the file a tenth larger than the content, so the value has to be found by the
        // lengths in its header and not by the size of the file.
        channel->CreateEf(false, path, static_cast<unsigned short>(content.size() * 11 / 10));
        channel->UpdateBinary(0, content.data(), content.size());
        ByteVector out{0xEE};
        channel->ReadCompressedFile(path, out);
        EXPECT_EQ(out, value) << value.size();
    }
}

// The second file is read as an 8-byte header and four pieces of 250. That is 1000 bytes, the size
// of the value itself, so this file holds it uncompressed.
TEST_F(ChannelFiles, CompressedValueWrittenByAnotherWriterIsRead) {
    const ByteVector value = ConcatBytes(Counting(200), ByteVector(800, 0x20));
    Start(Profile(CardType::kTcVork3)
              .Value("6061/0010", value, false, true)
              .Value("6061/0011", value, false, false));
    for (const char* path : {"6061 0010", "6061 0011"}) {
        ByteVector out;
        channel->ReadCompressedFile(Hex(path), out);
        EXPECT_EQ(out, value) << path;
    }
    Forget();
    ByteVector out;
    channel->ReadCompressedFile(Hex("6061 0011"), out);
    EXPECT_EQ(Commands(),
              (Strings{kSelectMf, SelectId("60 61"), SelectId("00 11"), "00 B0 00 00 08",
                       "00 B0 00 08 FA", "00 B0 01 02 FA", "00 B0 01 FC FA", "00 B0 02 F6 FA"}));
}

// The header is two little-endian numbers of four bytes, the length of the value and the stored
// length. readBinaries tells how far the read came: 1 is the header alone, so a claim of 4 GB is
// refused before data are fetched. In the last case E9 03 00 00 claims 1001 bytes and the stream
// yields fewer.
TEST_F(ChannelFiles, DamagedCompressedValueIsInvalidData) {
    struct Case {
        const char* what;
        ByteVector content;
        size_t readBinaries;
    };
    const Case cases[] = {
        {"not zlib data", Hex("0A000000 05000000 0102030405"), 2},
        {"header claims 4 GB", Hex("FFFFFFFF 05000000 0102030405"), 1},
        {"stored length beyond the file", Hex("05000000 06000000 0102030405"), 2},
        {"file shorter than the header", Hex("05000000 0500"), 1},
        {"stream inflates short",
         ConcatBytes(Hex("E9030000"),
                     SubBytes(cardsim::ValueFileContent(ByteVector(1000, 0)), 4, 300)),
         2},
    };
    for (const auto& c : cases) {
        Start(Profile(CardType::kTcVork3).File("6061/0001", c.content));
        ByteVector out{0xEE};
        EXPECT_EQ(ThrownCode([&] { channel->ReadCompressedFile(Hex("6061 0001"), out); }),
                  CKR_DATA_INVALID)
            << c.what;
        EXPECT_EQ(ToHex(out), "EE") << c.what;
        size_t reads = 0;
        for (const auto& command : card->CommandsReceived()) reads += command[1] == 0xB0;
        EXPECT_EQ(reads, c.readBinaries) << c.what;
    }
}

// Damage to the content is CKR_DATA_INVALID, but a missing file and a refused read keep their own
// codes.
TEST_F(ChannelFiles, CompressedValueFailuresOfTheCardPassUnchanged) {
    Start(Profile(CardType::kTcVork3).Value("6081/0001", ByteVector(10, 1), true));
    ByteVector out;
    EXPECT_EQ(ThrownCode([&] { channel->ReadCompressedFile(Hex("6081 0002"), out); }),
              CKR_DEVICE_ERROR);
    // A private value file before the PIN is verified.
    EXPECT_EQ(ThrownCode([&] { channel->ReadCompressedFile(Hex("6081 0001"), out); }), 0x80106982);
}

// 50 bytes take three commands, each asking for the full 20 (14), and of the last answer the first
// 10 are kept. out has one byte more than asked for, out[50], to show that nothing is written past
// the end.
TEST_F(ChannelFiles, ChallengeComesInPiecesOf20) {
    Start(Profile(CardType::kTcVork3));
    unsigned char out[51];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(channel->GetChallenge(50, out), CKR_OK);
    EXPECT_EQ(Commands(), Strings(3, "00 84 00 00 14"));
    EXPECT_EQ(BytesFromBuffer(10, out + 40), SubBytes(card->LastChallenge(), 0, 10));
    EXPECT_EQ(out[50], 0xEE);

    Forget();
    EXPECT_EQ(channel->GetChallenge(0, out), CKR_OK);
    EXPECT_TRUE(Commands(true).empty());
    EXPECT_EQ(ThrownCode([&] { channel->GetChallenge(8, nullptr); }), CKR_ARGUMENTS_BAD);
}

// The card gives 8 bytes although 20 are asked for. That is enough for a request of 8; for 9 the
// short answer is an error and is not made up by another command.
TEST_F(ChannelFiles, ShortChallengeIsADeviceError) {
    Start(Profile(CardType::kTcVork3));
    card->Commands().Set(0x00, 0x84, [](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(Counting(8));
    });
    unsigned char out[20];
    EXPECT_EQ(channel->GetChallenge(8, out), CKR_OK);
    EXPECT_EQ(ThrownCode([&] { channel->GetChallenge(9, out); }), CKR_DEVICE_ERROR);
}

// The card's READ PUBLIC KEY: the component that the data byte names, as answer data.
void ServePublicKey(cardsim::Card& card, const ByteVector& exponent, const ByteVector& modulus) {
    // Data byte 12 asks for the exponent and 14 for the modulus. Only key reference 5 is known, so
    // the read of reference 6 gets 6A88, which ReadPublicKey reports as CKR_DEVICE_ERROR.
    card.Commands().Set(0x90, 0x56, [=](cardsim::Card&, const cardsim::Apdu& apdu) {
        if (apdu.p1 != 0x80 || apdu.p2 != 5) return cardsim::Response::Status(0x6A88);
        if (apdu.data == ByteVector{0x12}) return cardsim::Response::Ok(exponent);
        if (apdu.data == ByteVector{0x14}) return cardsim::Response::Ok(modulus);
        return cardsim::Response::Status(0x6A80);
    });
}

TEST_F(ChannelFiles, PublicKeyIsReadComponentByComponent) {
    Start(Profile(CardType::kTcVork3));
    const ByteVector modulus = Counting(256, 0x80);
    ServePublicKey(*card, Hex("01 00 01"), modulus);
    ByteVector exponent;
    ByteVector readModulus;
    channel->ReadPublicKey(5, exponent, readModulus);
    EXPECT_EQ(ToHex(exponent), "01 00 01");
    EXPECT_EQ(readModulus, modulus);
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "90 56 80 05 01 12", "90 56 80 05 01 14"}));
    EXPECT_EQ(ThrownCode([&] { channel->ReadPublicKey(6, exponent, readModulus); }),
              CKR_DEVICE_ERROR);
}

}  // namespace
