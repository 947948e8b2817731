/*
 * Checks the byte-level helpers beneath the card channel: BER headers, TLV wrapping, PKCS #1 and
 * ISO 7816 padding, and the conversions between bytes and hex text. Tables of inputs drive the
 * tests, and expected bytes are written as hex or built by hand, apart from the code under test.
 * Many helpers change their argument in place, so the tests work on copies and also compare the
 * buffer after a refusal, which must leave it as it was. Where two helpers are inverses, the
 * result of one is fed to the other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

// Bytes counting up from first, so a lost, doubled or shifted byte shows in a comparison. The cast
// wraps past FF: the 256-byte value runs from 01 to FF and then holds 00.
ByteVector Iota(size_t n, unsigned char first = 1) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// One header and what reading it gives. In refused rows length and tag are filler that the test
// does not compare.
struct HeaderCase {
    const char* bytes;
    size_t headerLength;  // 0: the header is refused
    size_t length;
    unsigned tag;
};

TEST(BerHeader, ReadsTagAndLengthFormsAndRefusesTheRest) {
    // A length byte up to 7F, and also 80, is the length itself: "30 80" reads as 128 and not as
    // an indefinite length. 81 and 82 announce one or two length bytes, so "5F 37 82 12 34" has 2
    // + 1 + 2 = 5 header bytes. The content need not be present: the first row promises 256 bytes
    // that do not follow.
    const HeaderCase cases[] = {
        {"30 82 01 00", 4, 256, 0x30},
        {"5F 37 81 80", 4, 128, 0x5F37},
        {"30 80", 2, 128, 0x30},
        {"04 7F", 2, 127, 0x04},
        {"87 81 FF", 3, 255, 0x87},
        {"5F 37 82 12 34", 5, 0x1234, 0x5F37},
        {"30 00 FF FF", 2, 0, 0x30},
        {"30 83 00 00 01", 0, 0, 0},
        {"30 FF", 0, 0, 0},
        // Headers cut short by the end of the buffer.
        {"", 0, 0, 0},
        {"30", 0, 0, 0},
        {"30 81", 0, 0, 0},
        {"30 82 01", 0, 0, 0},
        {"5F", 0, 0, 0},
        {"5F 37", 0, 0, 0},
        {"5F 37 82 01", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const ByteVector bytes = Hex(c.bytes);
        // No row expects 999, so a length written before the refusal would show.
        size_t length = 999;
        unsigned tag = 999;
        if (c.headerLength == 0) {
            EXPECT_EQ(
                ThrownCode([&] { ParseBerHeader(bytes.data(), bytes.size(), &length, &tag); }),
                CKR_DATA_INVALID)
                << c.bytes;
            EXPECT_EQ(length, 999U) << c.bytes;
            continue;
        }
        EXPECT_EQ(ParseBerHeader(bytes.data(), bytes.size(), &length, &tag), c.headerLength)
            << c.bytes;
        EXPECT_EQ(length, c.length) << c.bytes;
        EXPECT_EQ(tag, c.tag) << c.bytes;
        // Both outputs may be left out; the header length must not depend on them.
        EXPECT_EQ(ParseBerHeader(bytes.data(), bytes.size()), c.headerLength) << c.bytes;
    }
}

TEST(BerHeader, ReadsAtAnOffsetInsideAVector) {
    // From offset 2 the header is 04 81 90, three bytes giving length 0x90. Offset 3 lands on 81
    // 90, where 90 is no accepted length form. Offset 5 leaves nothing to read, and at 500 an
    // unsigned size minus offset would wrap to a huge remainder.
    const ByteVector bytes = Hex("00 00 04 81 90");
    size_t length = 0;
    EXPECT_EQ(ParseBerHeader(bytes, 2, &length), 3U);
    EXPECT_EQ(length, 0x90U);
    EXPECT_EQ(ThrownCode([&] { ParseBerHeader(bytes, 3); }), CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] { ParseBerHeader(bytes, 5); }), CKR_DATA_INVALID);
    EXPECT_EQ(ThrownCode([&] { ParseBerHeader(bytes, 500); }), CKR_DATA_INVALID);
}

TEST(WrapTlv, UsesTheShortestDerLengthForm) {
    // Sizes on both sides of each change of form: 127 is the last to fit one byte, 128 the first
    // to need 81, 256 the first to need 82, and 65535 the largest two bytes can hold.
    const struct {
        size_t size;
        const char* header;
    } cases[] = {
        {0, "87 00"},      {127, "87 7F"},       {128, "87 81 80"},
        {255, "87 81 FF"}, {256, "87 82 01 00"}, {65535, "87 82 FF FF"},
    };
    for (const auto& c : cases) {
        const ByteVector value = Iota(c.size);
        // WrapTlv puts the header in front of the value in the same vector, so the plain value is
        // kept for comparison.
        ByteVector wrapped = value;
        WrapTlv(0x87, wrapped);
        const ByteVector header = Hex(c.header);
        EXPECT_EQ(ToHex(SubBytes(wrapped, 0, header.size())), ToHex(header)) << c.size;
        EXPECT_EQ(SubBytes(wrapped, static_cast<long>(header.size()), c.size), value) << c.size;
        EXPECT_EQ(wrapped.size(), header.size() + c.size);
        // The header reads back as written.
        size_t length = 0;
        EXPECT_EQ(ParseBerHeader(wrapped, 0, &length), header.size());
        EXPECT_EQ(length, c.size);
    }
}

TEST(WrapTlv, RefusesValuesBeyondTwoLengthBytes) {
    // 65536 is 0x10000, which would need a third length byte.
    ByteVector value(65536, 0x55);
    EXPECT_EQ(ThrownCode([&] { WrapTlv(0x87, value); }), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(value, ByteVector(65536, 0x55));
}

// The block is 00 01, the FF bytes, 00 and the data, which leaves k - 3 - dataSize FF bytes: 128 -
// 3 - 20 = 105. One FF byte is enough; with 125 data bytes none is left and the data is refused.
TEST(PadPkcs1Type1, FillsExactlyTheModulusLength) {
    const struct {
        size_t k;
        size_t dataSize;
        size_t ffCount;  // 0: refused
    } cases[] = {
        {128, 124, 1}, {128, 125, 0}, {128, 20, 105}, {128, 128, 0},
        {11, 0, 8},    {4, 0, 1},     {3, 0, 0},
    };
    for (const auto& c : cases) {
        const ByteVector data = Iota(c.dataSize);
        ByteVector block = data;
        if (c.ffCount == 0) {
            EXPECT_EQ(ThrownCode([&] { PadPkcs1Type1(c.k, block); }), CKR_DATA_INVALID) << c.k;
            EXPECT_EQ(block, data) << "refused data must stay untouched";
            continue;
        }
        PadPkcs1Type1(c.k, block);
        ByteVector expected = {0x00, 0x01};
        expected.insert(expected.end(), c.ffCount, 0xFF);
        expected.push_back(0x00);
        AppendBytes(data, expected);
        EXPECT_EQ(ToHex(block), ToHex(expected)) << c.k << "/" << c.dataSize;
    }
}

TEST(Iso7816Padding, PadsToTheNextBlockAndUnpadsBack) {
    // At least the marker is added, so a full block grows by another: 7 bytes pad to 8, but 8
    // bytes pad to 16. Without this, unpadding could not tell padding from data.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16}) {
        const ByteVector data = Iota(n);
        ByteVector padded = data;
        PadIso7816(padded);
        EXPECT_EQ(padded.size(), (n / 8 + 1) * 8) << n;
        EXPECT_EQ(padded[n], 0x80) << n;
        for (size_t i = n + 1; i < padded.size(); ++i) EXPECT_EQ(padded[i], 0x00) << n;
        UnpadIso7816(padded);
        EXPECT_EQ(padded, data) << n;
    }
}

TEST(Iso7816Padding, UnpadAcceptsOnlyAMarkerBeforeTrailingZeros) {
    // Unpadding searches back over zeros and takes off a single marker, so "41 80 80" keeps its
    // first 80. The length need not be a multiple of eight. An empty result is valid, which is why
    // a refusal is nullopt and not an empty string.
    const struct {
        const char* in;
        std::optional<const char*> out;
    } cases[] = {
        {"41 42 80 00 00", "41 42"},
        {"80", ""},
        {"80 00", ""},
        {"41 80 80", "41 80"},
        {"80 41 00", std::nullopt},
        {"41 42 00", std::nullopt},
        {"00 00", std::nullopt},
        {"00", std::nullopt},
        {"41 42", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        ByteVector data = Hex(c.in);
        if (!c.out) {
            EXPECT_EQ(ThrownCode([&] { UnpadIso7816(data); }), CKR_DATA_INVALID) << c.in;
            EXPECT_EQ(data, Hex(c.in)) << c.in;
            continue;
        }
        UnpadIso7816(data);
        EXPECT_EQ(ToHex(data), ToHex(Hex(*c.out))) << c.in;
    }
}

// An opened SHA-1 signature: 00 01, ffCount FF bytes, 00, the DigestInfo prefix, the hash.
ByteVector OpenedSignature(size_t ffCount, size_t hashSize = 20) {
    // The size is 2 + ffCount + 1 + 15 + hashSize, the prefix being 15 bytes long; 90 FF bytes and
    // a 20-byte hash make 128, a 1024-bit block.
    ByteVector block = {0x00, 0x01};
    block.insert(block.end(), ffCount, 0xFF);
    block.push_back(0x00);
    AppendBytes(Sha1DigestInfoPrefix(), block);
    AppendBytes(Iota(hashSize, 0xA0), block);
    return block;
}

CryptoPP::SecByteBlock SecBlock(const ByteVector& v) {
    return CryptoPP::SecByteBlock(v.data(), v.size());
}

TEST(StripPkcs1DigestInfo, KeepsTheHashOfAWellFormedBlock) {
    // Two FF bytes give 40 bytes, the shortest block shown to pass; the next test refuses one of
    // 39.
    for (size_t ffCount : {2, 90}) {
        CryptoPP::SecByteBlock block = SecBlock(OpenedSignature(ffCount));
        StripPkcs1DigestInfo(block);
        EXPECT_EQ(ByteVector(block.begin(), block.end()), Iota(20, 0xA0)) << ffCount;
    }
}

TEST(StripPkcs1DigestInfo, RefusesEveryOtherShapeAndKeepsTheBlock) {
    // Takes the vector by value, so the good block stays intact for the rows that follow.
    const auto withByte = [](ByteVector v, size_t index, unsigned char b) {
        v[index] = b;
        return v;
    };
    // In this block bytes 2 to 91 are FF, byte 92 is the 00 separator and the prefix starts at 93.
    // Cutting it to 100 bytes therefore leaves 7 bytes of the prefix.
    const ByteVector good = OpenedSignature(90);
    // As long as the good block, so what is wrong is the missing separator and not the size.
    const ByteVector allFf = [] {
        ByteVector v = {0x00, 0x01};
        v.insert(v.end(), 126, 0xFF);
        return v;
    }();
    const struct {
        const char* what;
        ByteVector block;
    } cases[] = {
        {"39 bytes", OpenedSignature(1)},
        {"first byte not 00", withByte(good, 0, 0x01)},
        {"block type 2", withByte(good, 1, 0x02)},
        {"no 00 after the FF bytes", allFf},
        {"other byte than 00 after the FF bytes", withByte(good, 92, 0x01)},
        {"wrong DigestInfo prefix", withByte(good, 93 + 10, 0x1B)},
        {"prefix cut by the end", SubBytes(good, 0, 100)},
    };
    for (const auto& c : cases) {
        CryptoPP::SecByteBlock block = SecBlock(c.block);
        EXPECT_EQ(ThrownCode([&] { StripPkcs1DigestInfo(block); }), CKR_DATA_INVALID) << c.what;
        EXPECT_EQ(ByteVector(block.begin(), block.end()), c.block) << c.what;
    }
}

TEST(UnpadPkcs1, TakesTheMessageOfBlockTypesZeroToTwo) {
    // Types 1 and 2 need a 00 after the padding, but no minimum of padding bytes: "00 02 00 41"
    // gives 41. Type 0 has no separator; its message starts at the first nonzero byte, so later
    // zeros stay, as in "00 00 41 00 42", and a block of zeros gives an empty message.
    const struct {
        const char* block;
        std::optional<const char*> message;
    } cases[] = {
        {"00 02 01 02 03 04 05 00 41 42", "41 42"},
        {"00 02 00 41", "41"},
        {"00 02 01 02 00", ""},
        {"00 01 FF FF 00 41 42", "41 42"},
        {"00 01 00 41", "41"},
        {"00 00 00 00 41 42", "41 42"},
        {"00 00 41 00 42", "41 00 42"},
        {"00 00 00 00", ""},
        {"00 00", ""},
        {"01 02 01 00 41", std::nullopt},
        {"00 03 01 00 41", std::nullopt},
        {"00 01 FF FF 41", std::nullopt},
        {"00 01 FF FF", std::nullopt},
        {"00 02 01 02 03", std::nullopt},
        {"00 02", std::nullopt},
        {"00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The old byte shows both rules: success replaces the content instead of appending to it,
        // and a refusal keeps it.
        ByteVector out = {0xEE};
        if (!c.message) {
            EXPECT_EQ(ThrownCode([&] { UnpadPkcs1(Hex(c.block), out); }), CKR_DATA_INVALID)
                << c.block;
            EXPECT_EQ(out, ByteVector{0xEE}) << "a refused block leaves out as it was";
            continue;
        }
        UnpadPkcs1(Hex(c.block), out);
        EXPECT_EQ(ToHex(out), ToHex(Hex(*c.message))) << c.block;
    }
}

TEST(AsnIntegerToInt, ReadsUpToFourUnsignedBytes) {
    // The top bit is not a sign: FF is 255. No content reads as 0. The limit counts bytes and not
    // the value, so five bytes are refused even when they spell 1.
    const struct {
        const char* content;
        uint32_t value;
        CK_RV rv;
    } cases[] = {
        {"01 00", 256, CKR_OK},
        {"FF", 255, CKR_OK},
        {"", 0, CKR_OK},
        {"80 00 00 00", 0x80000000U, CKR_OK},
        {"FF FF FF FF", 0xFFFFFFFFU, CKR_OK},
        {"00 00 00 00 01", 0, CKR_DATA_LEN_RANGE},
    };
    for (const auto& c : cases) {
        const ByteVector content = Hex(c.content);
        if (c.rv != CKR_OK) {
            EXPECT_EQ(ThrownCode([&] { AsnIntegerToInt(content.data(), content.size()); }), c.rv)
                << c.content;
            continue;
        }
        EXPECT_EQ(AsnIntegerToInt(content.data(), content.size()), c.value) << c.content;
    }
}

TEST(HexPath, TextToBytesStopsAtTheFirstForeignCharacterOrZeroGroup) {
    using namespace std::string_literals;
    // A group becomes two bytes, filled from the right: \3F gives 00 3F, and of \123456 the last
    // four digits remain. The zero test sees the whole group: \0000 ends the path, while \10000 is
    // not zero, gives 00 00 and lets the path go on. The s suffix keeps the text behind the
    // embedded NUL, where reading must stop.
    const struct {
        std::string text;
        const char* bytes;
    } cases[] = {
        {R"(\3F00\5015\4401)", "3F 00 50 15 44 01"},
        {"3F00", "3F 00"},
        {R"(\3f00\\5015)", "3F 00 50 15"},
        {R"(\0000\5015)", ""},
        {"", ""},
        {R"(\3F00/5015)", "3F 00"},
        {R"(\3F00 5015)", "3F 00"},
        {R"(\3F00\)", "3F 00"},
        {R"(\3F)", "00 3F"},
        {R"(\123456)", "34 56"},
        {R"(\10000\5015)", "00 00 50 15"},
        {"\\3F00\0\\5015"s, "3F 00"},
    };
    for (const auto& c : cases) {
        // Stale bytes must vanish even when the path yields nothing.
        ByteVector out = {0xEE, 0xEE};
        HexPathToBytes(c.text.data(), c.text.size(), out);
        EXPECT_EQ(ToHex(out), ToHex(Hex(c.bytes))) << c.text;
    }
}

TEST(HexPath, TextToBytesReadsNoFurtherThanTheGivenLength) {
    // Five characters end just before the second backslash, and three cut the first group to \3F,
    // although more digits follow in memory.
    const char text[] = "\\3F00\\5015";
    ByteVector out;
    HexPathToBytes(text, 5, out);
    EXPECT_EQ(out, Hex("3F 00"));
    HexPathToBytes(text, 3, out);
    EXPECT_EQ(out, Hex("00 3F"));
}

// An odd path gets a 00 byte, since a group takes two bytes. The caller's vector is padded too, so
// 3F 00 50 is 3F 00 50 00 afterwards, and the way back is compared with that.
TEST(HexPath, BytesToTextPadsAnOddPathInPlace) {
    const struct {
        const char* path;
        const char* text;
        const char* pathAfter;
    } cases[] = {
        {"3F 00 50 15", R"(\3F00\5015)", "3F 00 50 15"},
        {"3F 00 50", R"(\3F00\5000)", "3F 00 50 00"},
        {"ab cd", R"(\ABCD)", "AB CD"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        ByteVector path = Hex(c.path);
        const ByteVector text = BytesToHexPath(path);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.text) << c.path;
        EXPECT_EQ(path, Hex(c.pathAfter)) << c.path;
        ByteVector back;
        HexPathToBytes(reinterpret_cast<const char*>(text.data()), text.size(), back);
        EXPECT_EQ(back, path) << c.path;
    }
}

TEST(BytesToHex, WritesUpperCaseDigitsIntoTheRoomGiven) {
    // A byte is written when both its digits fit: a capacity of 3 holds AB and leaves the third
    // place alone, and 16 takes eight bytes and drops the ninth.
    const struct {
        const char* data;
        size_t capacity;
        const char* field;
    } cases[] = {
        {"00 12 AB 7F", 16, "0012AB7F        "},
        {"01 23 45 67 89 AB CD EF", 16, "0123456789ABCDEF"},
        {"01 23 45 67 89 AB CD EF 01", 16, "0123456789ABCDEF"},
        {"AB CD", 3, "AB              "},
        {"", 16, "                "},
    };
    for (const auto& c : cases) {
        // Blanks show which places were not written. The terminator at index 16 belongs to the
        // test, so one written by BytesToHex after a shorter text would cut the string and fail
        // the comparison.
        char field[17];
        std::memset(field, ' ', 16);
        field[16] = '\0';
        const ByteVector data = Hex(c.data);
        const char* end = BytesToHex(field, c.capacity, data.data(), data.size());
        EXPECT_STREQ(field, c.field) << c.data;
        // The returned pointer stands just behind the last digit. For a blank field
        // find_last_not_of gives npos, and adding 1 wraps it to 0, the expected distance.
        EXPECT_EQ(end - field, static_cast<long>(std::string(c.field).find_last_not_of(' ') + 1))
            << c.data;
    }
}

}  // namespace
