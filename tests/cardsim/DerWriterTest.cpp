// The simulator's own DER writer and value-file builder, which card content is made with.
#include <cryptopp/zlib.h>
#include <gtest/gtest.h>

#include <string>

#include "cardsim/Der.h"
#include "cardsim/Hex.h"
#include "cardsim/Profile.h"

using cardsim::Hex;
namespace der = cardsim::der;

namespace {

// Compares the DER writer's output byte for byte with fixed encodings, then takes apart a value
// file. Such a file is two four-byte lengths, low byte first, followed by the stored bytes: the
// first length is that of the value, the second that of what is stored, compressed or not.
TEST(DerWriter, EncodesLengthsIntegersAndIdentifiersCanonically) {
    // The integer rows sit at the sign boundary: 127 fits in 7F, but 128 is 80 with its top bit
    // set and needs a 00 in front. UnsignedInteger drops the leading zeros of 00 00 80 01 and puts
    // one back for the same reason.
    const struct {
        ByteVector got;
        const char* want;
    } cases[] = {
        {der::Length(0x7F), "7F"},
        {der::Length(0x80), "81 80"},
        {der::Length(0x1F4), "82 01 F4"},
        {der::Integer(0), "02 01 00"},
        {der::Integer(127), "02 01 7F"},
        {der::Integer(128), "02 02 00 80"},
        {der::Integer(-129), "02 02 FF 7F"},
        {der::Integer(65537), "02 03 01 00 01"},
        {der::UnsignedInteger(Hex("00 00 80 01")), "02 03 00 80 01"},
        {der::Boolean(true), "01 01 FF"},
        {der::BitString(Hex("06 40"), 6), "03 03 06 06 40"},
        {der::Oid("1.2.840.113549.1.1.1"), "06 09 2A 86 48 86 F7 0D 01 01 01"},
        {der::Utf8String("Ab"), "0C 02 41 62"},
        {der::Explicit(1, der::Null()), "A1 02 05 00"},
        {der::Implicit(0, Hex("01")), "80 01 01"},
        {der::Tlv(0xBF01, Hex("AA")), "BF 01 01 AA"},
        {der::Sequence({der::Integer(1), der::OctetString(Hex("AB"))}), "30 06 02 01 01 04 01 AB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cardsim::ToHex(c.got), cardsim::ToHex(Hex(c.want))) << c.want;
    // 300 is 01 2C, so the length takes 82 and two bytes; with the tag that is a header of 4 and a
    // total of 304.
    const ByteVector big = der::OctetString(ByteVector(300, 0x01));
    EXPECT_EQ(SubBytes(big, 0, 4), Hex("04 82 01 2C"));
    EXPECT_EQ(big.size(), 304u);
    EXPECT_THROW(der::Oid("1..2"), std::invalid_argument);
    EXPECT_THROW(der::Oid("7.1"), std::invalid_argument);
}

TEST(DerWriter, ValueFilesCarryBothLengthsAndInflateToTheValue) {
    const ByteVector value(1000, 0x00);
    const ByteVector file = cardsim::ValueFileContent(value);
    // 1000 is 03 E8, written low byte first.
    EXPECT_EQ(SubBytes(file, 0, 4), Hex("E8 03 00 00"));
    const size_t stored =
        file[4] | (file[5] << 8) | (file[6] << 16) | (static_cast<size_t>(file[7]) << 24);
    ASSERT_EQ(stored, file.size() - 8);
    ASSERT_LT(stored, value.size());
    std::string inflated;
    // The decompressor owns the sink and deletes it; the string must outlive both.
    CryptoPP::ZlibDecompressor zlib(new CryptoPP::StringSink(inflated));
    zlib.Put(file.data() + 8, stored);
    // Ends the stream, so that output still held back reaches the string before the comparison.
    zlib.MessageEnd();
    EXPECT_EQ(ByteVector(inflated.begin(), inflated.end()), value);

    // Stored as it is: both lengths equal.
    EXPECT_EQ(cardsim::ValueFileContent(Hex("01 02 03"), false),
              Hex("03 00 00 00 03 00 00 00 01 02 03"));
}

}  // namespace
