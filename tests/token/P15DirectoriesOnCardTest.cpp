// The directory files read from and written back to the simulated card, in both record layouts
// and both path forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "P15Records.h"
#include "channel/ChannelOnCard.h"
#include "channel/Tlv.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"
#include "token/P15CertDataFiles.h"
#include "token/P15KeyFiles.h"
#include "token/PKCS11Object.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
using p15test::Bytes;
using p15test::PathOf;
namespace der = cardsim::der;

struct Form {
    bool velta;
    bool hexPath;
    std::string Name() const {
        return std::string(velta ? "VELTA layout" : "standard layout") +
               (hexPath ? ", hex-text paths" : ", binary paths");
    }
};
const std::vector<Form> kForms = {{false, false}, {false, true}, {true, false}, {true, true}};

ByteVector Label(const Form& form, std::string_view text) {
    return form.velta ? p15test::T61String(text) : der::Utf8String(text);
}

ByteVector PathIn(const Form& form, const char* text) {
    ByteVector binary;
    HexPathToBytes(text, std::char_traits<char>::length(text), binary);
    return form.hexPath ? Bytes(text) : binary;
}

class DirectoriesOnCard : public ChannelOnCard {
  protected:
    ByteVector Ef(uint16_t fid) { return card->Files().Find({0x5015, fid})->content; }

    // The records as the EF holds them, up to the first byte that starts none.
    ByteVector RecordsIn(uint16_t fid, size_t length) { return SubBytes(Ef(fid), 0, length); }

    // The token's settings, as the token context sets them before a save.
    static void Settings(CP15File& file, const Form& form) {
        file.standardTypes = form.velta ? 0 : 1;
        file.binaryPaths = form.hexPath ? 0 : 2;
    }
};

TEST_F(DirectoriesOnCard, KeyRecordsWrittenAsTheyWereReadComeBackUnchanged) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.Name());
        p15test::KeyRecord first;
        first.velta = form.velta;
        first.common = p15test::CommonAttributes(Label(form, "Firma"), 0x80);
        first.path = PathOf(PathIn(form, "\\3F11\\0101"), ByteVector{0}, ByteVector{0x00});
        first.startDate = Bytes("20240101000000Z");
        first.subject = der::Sequence(
            {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString("Titular")})})});
        p15test::KeyRecord second = first;
        second.keyReference = p15test::RawInteger({0x02});
        second.usage = der::BitString({0x40, 0x00}, 6);
        second.path = PathOf(PathIn(form, "\\3F11\\0102"), ByteVector{0}, ByteVector{0x00});
        const ByteVector records = der::Concat({first.Encode(), second.Encode()});
        Start(Profile(CardType::kTcVork3).Records("5015/6001", {first.Encode(), second.Encode()}));

        CP15PrKDF file;
        file.Load(channel.get());
        ASSERT_EQ(file.objects.size(), 2u);
        EXPECT_EQ(file.standardTypes, form.velta ? 0 : 1);
        EXPECT_EQ(file.binaryPaths, form.hexPath ? 0 : 2);
        EXPECT_EQ(file.usedLength, static_cast<int32_t>(records.size()));
        auto& key = static_cast<CPKCS11KeyObject&>(*file.objects[1]);
        EXPECT_EQ(key.keyReference, 2);
        EXPECT_EQ(key.path, Hex("3F11 0102"));

        // A file object that has not read the card writes every record, encoded anew.
        card->Files().Find({0x5015, 0x6001})->content.assign(Ef(0x6001).size(), 0x5A);
        CP15PrKDF writer;
        for (auto& object : file.objects) writer.objects.push_back(std::move(object));
        file.objects.clear();
        Settings(writer, form);
        writer.Save(channel.get());
        EXPECT_EQ(ToHex(RecordsIn(0x6001, records.size() + 2)),
                  ToHex(der::Concat({records, Hex("00 5A")})));
    }
}

TEST_F(DirectoriesOnCard, TheTokensSettingsDecideLayoutAndPathFormAtSave) {
    // Read in one form, written in every other: the records change only where the settings say,
    // and read back into the same objects.
    p15test::CertificateRecord read;
    read.path = PathOf(Bytes("\\6061\\0005"), ByteVector{0x00}, ByteVector{0x01, 0x2C});
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.Name());
        Start(Profile(CardType::kTcVork3).Records("5015/6004", {read.Encode()}));
        CP15CDF file;
        file.Load(channel.get());
        Settings(file, form);
        file.Save(channel.get());

        p15test::CertificateRecord expected = read;
        expected.velta = form.velta;
        expected.common = p15test::CommonAttributes(Label(form, "My certificate"), 0x40);
        expected.path =
            PathOf(PathIn(form, "\\6061\\0005"), ByteVector{0x00}, ByteVector{0x01, 0x2C});
        const ByteVector written = expected.Encode();
        EXPECT_EQ(ToHex(RecordsIn(0x6004, written.size())), ToHex(written));

        CP15CDF again;
        again.Load(channel.get());
        ASSERT_EQ(again.objects.size(), 1u);
        const CPKCS11Object& certificate = *again.objects[0];
        EXPECT_EQ(*certificate.FindAttribute(CKA_SUBJECT), read.subject);
        EXPECT_EQ(*certificate.FindAttribute(CKA_ISSUER), read.issuer);
        EXPECT_EQ(certificate.path, Hex("6061 0005"));
        EXPECT_EQ(certificate.pathLength, 300);
        EXPECT_EQ(again.standardTypes, form.velta ? 0 : 1);
    }
}

TEST_F(DirectoriesOnCard, DataObjectsKeepTheirOneLayoutWhateverTheTexts) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.Name());
        p15test::DataRecord read;
        Start(Profile(CardType::kTcVork3).Records("5015/6005", {read.Encode(), read.Encode()}));
        CP15DODF file;
        file.Load(channel.get());
        ASSERT_EQ(file.objects.size(), 2u);
        file.objects.pop_back();  // a data object destroyed
        Settings(file, form);
        file.Save(channel.get());

        p15test::DataRecord expected;
        expected.common = p15test::CommonAttributes(Label(form, "Data"), 0x40);
        expected.applicationName = Label(form, "App");
        expected.path = PathOf(PathIn(form, "\\6061\\0006"), ByteVector{0x00}, ByteVector{0x40});
        const ByteVector written = expected.Encode();
        // The old second record is zeroed up to its end.
        const size_t oldEnd = 2 * read.Encode().size();
        ASSERT_LE(written.size(), oldEnd);
        EXPECT_EQ(ToHex(RecordsIn(0x6005, oldEnd)),
                  ToHex(der::Concat({written, ByteVector(oldEnd - written.size(), 0x00)})));
        CP15DODF again;
        again.Load(channel.get());
        EXPECT_EQ(again.objects.size(), 1u);
        EXPECT_EQ(again.standardTypes, form.velta ? 0 : 1);
    }
}

TEST_F(DirectoriesOnCard, AnObjectThatCannotBeWrittenLeavesTheFileAsItWas) {
    p15test::CertificateRecord read;
    Start(Profile(CardType::kTcVork3).Records("5015/6004", {read.Encode()}));
    CP15CDF file;
    file.Load(channel.get());
    file.objects[0]->SetAttribute(CKA_SUBJECT, nullptr, 0);  // no bytes for the untagged name
    const ByteVector before = Ef(0x6004);
    EXPECT_EQ(ThrownCode([&] { file.Save(channel.get()); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(Ef(0x6004), before);
}

TEST_F(DirectoriesOnCard, RecordOfNeitherLayoutMakesTheLoadFailAndMarksTheSlot) {
    p15test::KeyRecord good;
    Start(Profile(CardType::kTcVork3)
              .Records("5015/6002", {good.Encode(), der::Sequence({der::Integer(1)})}));
    CP15PuKDF file;
    EXPECT_EQ(ThrownCode([&] { file.Load(channel.get()); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(file.objects.size(), 1u);
    EXPECT_FALSE(file.loaded);
    EXPECT_TRUE(slot->TokenNotRecognized());
}

}  // namespace

namespace {

// The record with its outer length in the long form: valid BER that the module's own DER writer
// would write two bytes shorter.
ByteVector WithLongFormLength(const ByteVector& record) {
    size_t length = 0;
    const size_t header = ParseBerHeader(record, 0, &length);
    if (length > 0xFF) return record;
    ByteVector out = {record[0], 0x82, 0x00, static_cast<unsigned char>(length)};
    out.insert(out.end(), record.begin() + static_cast<long>(header), record.end());
    return out;
}

// Records that another writer encoded otherwise keep their bytes and places when the file is
// written again, so a save that the card's removal cuts short leaves them readable.
TEST_F(DirectoriesOnCard, UnchangedRecordsOfAnotherWriterKeepTheirBytesAtSave) {
    p15test::KeyRecord first;
    first.common = p15test::CommonAttributes(der::Utf8String("Firma"), 0x80);
    first.path = PathOf(Hex("3F11 0101"), ByteVector{0}, ByteVector{0x00});
    p15test::KeyRecord second = first;
    second.keyReference = p15test::RawInteger({0x02});
    second.path = PathOf(Hex("3F11 0102"), ByteVector{0}, ByteVector{0x00});
    const ByteVector firstBytes = WithLongFormLength(first.Encode());
    const ByteVector secondBytes = WithLongFormLength(second.Encode());
    ASSERT_NE(firstBytes, first.Encode());
    Start(Profile(CardType::kTcVork3).Records("5015/6001", {firstBytes, secondBytes}));

    CP15PrKDF file;
    file.Load(channel.get());
    ASSERT_EQ(file.objects.size(), 2u);

    // Unchanged: the same bytes again.
    file.Save(channel.get());
    EXPECT_EQ(ToHex(RecordsIn(0x6001, firstBytes.size() + secondBytes.size())),
              ToHex(der::Concat({firstBytes, secondBytes})));

    // The second one changed: the first keeps its bytes, the second is written anew.
    file.objects[1]->SetAttribute(CKA_LABEL, "Otra", 4);
    ByteVector secondNow;
    ASSERT_EQ(file.EncodeRecord(file.objects[1].get(), secondNow), 0);
    file.Save(channel.get());
    EXPECT_EQ(ToHex(RecordsIn(0x6001, firstBytes.size() + secondNow.size())),
              ToHex(der::Concat({firstBytes, secondNow})));

    CP15PrKDF again;
    again.Load(channel.get());
    ASSERT_EQ(again.objects.size(), 2u);
}

}  // namespace
