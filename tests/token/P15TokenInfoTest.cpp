/*
 * Checks how a token information record on a simulated card ends up in a CK_TOKEN_INFO. A test
 * encodes its content in one of two layouts, StartWithRecords puts the records on the card and
 * starts it, Load reads them over the channel, and FillTokenInfo copies the result out. Load has
 * to come first: without accepted content FillTokenInfo returns false. The output structure is
 * filled with a marker byte beforehand, so fields that were not written can be told from blanks
 * and zeros.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cardsim/Der.h"
#include "cardsim/Hex.h"
#include "channel/ChannelOnCard.h"
#include "channel/Pkcs11Exception.h"
#include "support/ThrownCode.h"
#include "token/P15TokenInfo.h"

namespace der = cardsim::der;

namespace {

// Expected once a record is loaded, whatever its flag bytes say. Without a record the flags stay
// 0.
constexpr CK_FLAGS kAlwaysSet = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
// Differs from both a blank (0x20) and zero, the two values FillTokenInfo uses for empty fields.
constexpr unsigned char kUntouched = 0xCC;

// The content apart from its encoding, so that the same values can go through both layouts and be
// compared with the same expectations.
struct TokenInfoContent {
    ByteVector serial;
    ByteVector manufacturer;
    ByteVector label;
    ByteVector flags;
    unsigned unusedBits = 0;
};

// The record in the UTF8String layout: 02, 04, 0C, 80, 03.
ByteVector Utf8Record(const TokenInfoContent& c) {
    return der::Sequence({der::Integer(0), der::OctetString(c.serial),
                          der::Tlv(0x0C, c.manufacturer), der::Implicit(0, c.label),
                          der::BitString(c.flags, c.unusedBits)});
}

// The same content in the T61String layout: 02, 04, 14, 14, 03.
ByteVector T61Record(const TokenInfoContent& c) {
    return der::Sequence({der::Integer(0), der::OctetString(c.serial),
                          der::Tlv(0x14, c.manufacturer), der::Tlv(0x14, c.label),
                          der::BitString(c.flags, c.unusedBits)});
}

// The text fields of CK_TOKEN_INFO have a fixed width and no terminating zero, so they are
// compared as bytes over the full width.
ByteVector Field(const unsigned char* field, size_t width) {
    return ByteVector(field, field + width);
}

// `text` followed by blanks up to `width`.
ByteVector Padded(const ByteVector& text, size_t width) {
    ByteVector field = text;
    // Would also cut a text longer than the width; the callers here pass only texts that fit.
    field.resize(width, ' ');
    return field;
}

CK_TOKEN_INFO Untouched() {
    CK_TOKEN_INFO info;
    std::memset(&info, kUntouched, sizeof info);
    return info;
}

// The example card: an 8-byte serial number, an 11-byte manufacturer, a 20-byte label and the
// loginRequired flag (03 02 05 40).
TokenInfoContent ExampleContent() {
    return {cardsim::Hex("01 23 45 67 89 AB CD EF"),
            cardsim::Text("VORK-ZEW SA"),
            cardsim::Text("Tarjeta de firma 001"),
            {0x40},
            5};
}

}  // namespace

class TokenInfoFile : public ChannelOnCard {
  protected:
    // Must run before Load, because the card has to be started with its records before the channel
    // can read them.
    void StartWithRecords(std::initializer_list<ByteVector> records) {
        cardsim::Profile profile(cardsim::CardType::kTcVork3);
        profile.Records("5015/5032", records);
        Start(profile);
    }

    // Belongs to the fixture, which the test framework creates anew for each test, so no content
    // is left from an earlier one.
    CP15TokenInfo file;
};

struct LayoutCase {
    std::string name;
    std::function<ByteVector(const TokenInfoContent&)> encode;
    // Lets a failed test print the case name in place of the raw bytes of the parameter.
    friend void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }
};

class TokenInfoLayouts : public TokenInfoFile, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(TokenInfoLayouts, FillsTheTokenInformationFromTheRecord) {
    TokenInfoContent content = ExampleContent();
    // Bytes above 0x7F are taken over unchanged in either layout.
    content.label.back() = 0xE9;
    StartWithRecords({GetParam().encode(content)});

    file.Load(channel.get());
    ASSERT_TRUE(file.loaded);
    CK_TOKEN_INFO info = Untouched();
    ASSERT_TRUE(file.FillTokenInfo(&info));

    EXPECT_EQ(Field(info.label, 32), Padded(content.label, 32));
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded(content.manufacturer, 32));
    EXPECT_EQ(Field(info.model, 16), Padded({}, 16));
    // The serial number is shown as upper-case hex digits, two per byte, so these eight bytes fill
    // the 16 characters exactly.
    EXPECT_EQ(Field(info.serialNumber, 16), cardsim::Text("0123456789ABCDEF"));
    // 0x400 (token initialised) + 0x8 (user PIN initialised) + 0x4 (login required); the last one
    // comes from flag byte 0x40.
    EXPECT_EQ(info.flags, 0x40Cu);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(info.ulRwSessionCount, 0u);
    EXPECT_EQ(info.ulTotalPublicMemory, 0u);
    EXPECT_EQ(info.ulFreePrivateMemory, 0u);
    EXPECT_EQ(info.hardwareVersion.major, 0);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    // The time field is the one that FillTokenInfo leaves alone, so the marker must still be
    // there.
    EXPECT_EQ(Field(info.utcTime, 16), ByteVector(16, kUntouched));
    EXPECT_FALSE(slot->TokenNotRecognized());
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenInfoLayouts,
                         ::testing::Values(LayoutCase{"Utf8Strings", Utf8Record},
                                           LayoutCase{"T61Strings", T61Record}),
                         [](const auto& p) { return p.param.name; });

struct FlagsCase {
    std::string name;
    ByteVector tokenFlags;
    unsigned unusedBits;
    CK_FLAGS flags;
    friend void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }
};

class TokenInfoFlags : public TokenInfoFile, public ::testing::WithParamInterface<FlagsCase> {};

// Three bits count: 0x80 for write protection, 0x40 for login and 0x20 for the random generator.
// {0x1F, 0xFF} has none of them, so it gives the same flags as an empty bit string, which is
// accepted too.
TEST_P(TokenInfoFlags, MapsTheFirstFlagByte) {
    const FlagsCase& c = GetParam();
    TokenInfoContent content = ExampleContent();
    content.flags = c.tokenFlags;
    content.unusedBits = c.unusedBits;
    StartWithRecords({Utf8Record(content)});

    file.Load(channel.get());
    CK_TOKEN_INFO info = Untouched();
    ASSERT_TRUE(file.FillTokenInfo(&info));

    EXPECT_EQ(info.flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenInfoFlags,
    ::testing::Values(FlagsCase{"ReadOnly", {0x80}, 7, kAlwaysSet | CKF_WRITE_PROTECTED},
                      FlagsCase{"PrnGeneration", {0x20}, 5, kAlwaysSet | CKF_RNG},
                      FlagsCase{"LoginRequiredAndPrnGeneration",
                                {0x60},
                                5,
                                kAlwaysSet | CKF_LOGIN_REQUIRED | CKF_RNG},
                      FlagsCase{"OtherBitsIgnored", {0x1F, 0xFF}, 0, kAlwaysSet},
                      FlagsCase{"NoFlagBytes", {}, 0, kAlwaysSet}),
    [](const auto& p) { return p.param.name; });

TEST_F(TokenInfoFile, CutsOverlongFieldsToTheirWidth) {
    TokenInfoContent content = ExampleContent();
    // Twelve bytes would need 24 digits; the first eight bytes fill the field and the rest is
    // dropped.
    content.serial = cardsim::Hex("00 12 AB 7F 01 02 03 04 05 06 07 08");
    content.manufacturer = ByteVector(40, 'M');
    // 31 bytes, then a two-byte UTF-8 character that would be split by the field's end.
    content.label = ConcatBytes(ByteVector(31, 'L'), cardsim::Hex("C3 A9"));
    StartWithRecords({Utf8Record(content)});

    file.Load(channel.get());
    CK_TOKEN_INFO info = Untouched();
    ASSERT_TRUE(file.FillTokenInfo(&info));

    EXPECT_EQ(Field(info.serialNumber, 16), cardsim::Text("0012AB7F01020304"));
    EXPECT_EQ(Field(info.manufacturerID, 32), ByteVector(32, 'M'));
    EXPECT_EQ(Field(info.label, 32), Padded(ByteVector(31, 'L'), 32));
    // The fields after the cut ones keep their own values.
    EXPECT_EQ(Field(info.model, 16), Padded({}, 16));
    EXPECT_EQ(info.flags, 0x40Cu);
}

TEST_F(TokenInfoFile, ShortSerialNumberIsFollowedByBlanks) {
    TokenInfoContent content = ExampleContent();
    // Four bytes give eight digits and eight blanks. The leading zero byte is kept as "00", since
    // the serial number is treated as bytes and not as a number.
    content.serial = cardsim::Hex("00 12 AB 7F");
    StartWithRecords({Utf8Record(content)});

    file.Load(channel.get());
    CK_TOKEN_INFO info = Untouched();
    ASSERT_TRUE(file.FillTokenInfo(&info));

    EXPECT_EQ(Field(info.serialNumber, 16), Padded(cardsim::Text("0012AB7F"), 16));
}

TEST_F(TokenInfoFile, TheLastOfSeveralRecordsCounts) {
    TokenInfoContent first = ExampleContent();
    TokenInfoContent second = ExampleContent();
    second.label = cardsim::Text("Segunda");
    // The records also differ in layout: it is recognised for each record and not once for the
    // file.
    StartWithRecords({Utf8Record(first), T61Record(second)});

    file.Load(channel.get());
    CK_TOKEN_INFO info = Untouched();
    ASSERT_TRUE(file.FillTokenInfo(&info));

    EXPECT_EQ(Field(info.label, 32), Padded(second.label, 32));
}

struct RejectedCase {
    std::string name;
    ByteVector record;
    friend void PrintTo(const RejectedCase& c, std::ostream* os) { *os << c.name; }
};

class TokenInfoRejected : public TokenInfoFile,
                          public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(TokenInfoRejected, RecordOfNeitherLayoutLeavesTheTokenUnrecognised) {
    StartWithRecords({GetParam().record});

    // A record of neither layout ends in an exception. The slot is marked as well, so the token
    // counts as unrecognised after the exception has been handled.
    EXPECT_EQ(ThrownCode([&] { file.Load(channel.get()); }), CKR_DEVICE_ERROR);
    EXPECT_TRUE(slot->TokenNotRecognized());
    EXPECT_FALSE(file.loaded);
    CK_TOKEN_INFO info = Untouched();
    EXPECT_FALSE(file.FillTokenInfo(&info));
}

// Each record is wrong in one respect only. In the label case the manufacturer is tagged 0C, which
// calls for a label tagged 80, but the label is 0C again. In the last case the outer length is
// right, while the OCTET STRING 04 10 claims 16 bytes with none left.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenInfoRejected,
    ::testing::Values(
        // PKCS#15 allows further members after the token flags; neither layout does.
        RejectedCase{"FurtherMembersAfterTheFlags",
                     der::Sequence({der::Integer(0), der::OctetString({1, 2}), der::Utf8String("M"),
                                    der::Implicit(0, {'L'}), der::BitString({0x40}, 5),
                                    der::Tlv(0xA2, {})})},
        RejectedCase{"LabelTaggedAsUtf8String",
                     der::Sequence({der::Integer(0), der::OctetString({1, 2}), der::Utf8String("M"),
                                    der::Utf8String("L"), der::BitString({0x40}, 5)})},
        RejectedCase{"MissingFlags",
                     der::Sequence({der::Integer(0), der::OctetString({1, 2}), der::Utf8String("M"),
                                    der::Implicit(0, {'L'})})},
        RejectedCase{"LengthPastTheRecord", cardsim::Hex("30 05 02 01 00 04 10")}),
    [](const auto& p) { return p.param.name; });

TEST_F(TokenInfoFile, ARejectedRecordDropsTheEarlierContent) {
    // The first record is valid and is read before the second, which holds a single INTEGER, is
    // refused. Content from the first must not remain as if the load had succeeded.
    StartWithRecords({Utf8Record(ExampleContent()), cardsim::Hex("30 03 02 01 00")});

    EXPECT_THROW(file.Load(channel.get()), Pkcs11Exception);

    EXPECT_FALSE(file.tokenInfo);
    EXPECT_FALSE(file.loaded);
}

TEST(TokenInfoWithoutContent, FillsOnlyTheFixedFieldsAndFails) {
    CP15TokenInfo file;
    CK_TOKEN_INFO info = Untouched();

    // The result is false, but the structure is still written: blanks in the text fields, zero
    // flags and counts, and the fixed PIN limits of 16 and 4.
    EXPECT_FALSE(file.FillTokenInfo(&info));

    EXPECT_EQ(Field(info.label, 32), ByteVector(32, ' '));
    EXPECT_EQ(Field(info.manufacturerID, 32), ByteVector(32, ' '));
    EXPECT_EQ(Field(info.model, 16), ByteVector(16, ' '));
    EXPECT_EQ(Field(info.serialNumber, 16), ByteVector(16, ' '));
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.ulSessionCount, 0u);
    EXPECT_EQ(info.ulMaxRwSessionCount, 0u);
    EXPECT_EQ(info.ulFreePublicMemory, 0u);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0u);
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 0);
    EXPECT_EQ(Field(info.utcTime, 16), ByteVector(16, kUntouched));
    // A null pointer is answered with false as well and is not written through.
    EXPECT_FALSE(file.FillTokenInfo(nullptr));
}
