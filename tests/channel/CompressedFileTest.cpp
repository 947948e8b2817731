/*
 * Checks the builder and the decoder of compressed card files against content put together here
 * with Crypto++. A file is an eight-byte header, holding the full and the stored length in
 * little-endian order, followed by the stored bytes. Those are a zlib stream, or the value itself
 * when the two lengths are equal. Round trips cover valid values, while hand-made headers and
 * damaged streams cover refusals, which must leave the caller's output untouched.
 */
#include <cryptopp/zlib.h>
#include <gtest/gtest.h>

#include <string>

#include "channel/CompressedFile.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

// MessageEnd has to come before the size is asked for, since it flushes the compressor and appends
// the checksum; until then the stream is incomplete.
ByteVector Deflate(const ByteVector& value) {
    CryptoPP::ZlibCompressor deflater;
    deflater.Put(value.data(), value.size());
    deflater.MessageEnd();
    ByteVector stream(deflater.MaxRetrievable());
    deflater.Get(stream.data(), stream.size());
    return stream;
}

ByteVector Le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// The stored length always matches the bytes, but the full length is the caller's choice, so a
// test can make the header lie about the inflated size alone.
ByteVector FileContent(uint32_t fullLength, const ByteVector& stored) {
    return ConcatBytes(ConcatBytes(Le32(fullLength), Le32(static_cast<uint32_t>(stored.size()))),
                       stored);
}

// Repeatable bytes that deflate cannot shrink. The fixed seed gives the same sequence on each run,
// and bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
ByteVector Pattern(size_t n) {
    ByteVector v(n);
    uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245 + 12345;
        b = static_cast<unsigned char>(x >> 16);
    }
    return v;
}

TEST(CompressedFile, ValueOfThousandZerosRoundTrips) {
    const ByteVector value(1000, 0);
    ByteVector content;
    BuildCompressedFile(value, content);
    ASSERT_GE(content.size(), kCompressedFileHeaderSize);
    EXPECT_EQ(ToHex(SubBytes(content, 0, 4)), "E8 03 00 00");
    const ByteVector stream = Deflate(value);
    EXPECT_EQ(SubBytes(content, 4, 4), Le32(static_cast<uint32_t>(stream.size())));
    // Compared byte for byte, so the builder has to deflate with the same settings as the default
    // ZlibCompressor above.
    EXPECT_EQ(SubBytes(content, 8, content.size()), stream);
    ByteVector back;
    DecodeCompressedFile(content, back);
    EXPECT_EQ(back, value);
}

TEST(CompressedFile, ValuesOfEverySizeRoundTrip) {
    for (size_t size : {0UL, 1UL, 17UL, 4096UL, 30000UL}) {
        for (const ByteVector& value : {ByteVector(size, 0x41), Pattern(size)}) {
            ByteVector content;
            BuildCompressedFile(value, content);
            ByteVector back;
            DecodeCompressedFile(content, back);
            EXPECT_EQ(back, value) << size;
        }
    }
    // The largest value must be compressible: one made by Pattern would exceed the stored limit,
    // which is about half the value limit.
    const ByteVector largest(kMaxCompressedValueLength, 0x41);
    ByteVector content;
    BuildCompressedFile(largest, content);
    ByteVector back;
    DecodeCompressedFile(content, back);
    EXPECT_EQ(back, largest);
}

TEST(CompressedFile, ValueThatWouldNotFitACardFileIsNotBuilt) {
    ByteVector out{1, 2};
    // Above the bound of a value; and incompressible bytes whose stream outgrows a card file.
    for (const ByteVector& value :
         {ByteVector(kMaxCompressedValueLength + 1, 0), Pattern(kMaxStoredLength)}) {
        EXPECT_EQ(ThrownCode([&] { BuildCompressedFile(value, out); }), CKR_DATA_LEN_RANGE)
            << value.size();
        EXPECT_EQ(ToHex(out), "01 02");
    }
}

TEST(CompressedFile, StreamAsLongAsTheValueIsStoredAsTheValue) {
    // Find a value that deflates to exactly its own length: random bytes grow by the zlib
    // framing, zeros shrink, so some mix of the two lands on equality.
    ByteVector value;
    // Each added zero lengthens the value by one byte but the stream by hardly anything, so the
    // stream's lead of a few framing bytes shrinks until the lengths meet.
    for (size_t zeros = 0; zeros < 64 && value.empty(); ++zeros) {
        ByteVector candidate = ConcatBytes(Pattern(200), ByteVector(zeros, 0));
        if (Deflate(candidate).size() == candidate.size()) value = candidate;
    }
    ASSERT_FALSE(value.empty());
    ByteVector content;
    BuildCompressedFile(value, content);
    // The decoder takes equal lengths to mean raw bytes. Storing a stream of that same length
    // would make it hand back the stream as the value.
    EXPECT_EQ(content, FileContent(static_cast<uint32_t>(value.size()), value));
    ByteVector back;
    DecodeCompressedFile(content, back);
    EXPECT_EQ(back, value);
}

TEST(CompressedFile, EqualLengthsGiveTheStoredBytesWithoutInflating) {
    ByteVector out;
    // These five bytes are not a zlib stream, so getting them back shows that no inflating was
    // tried.
    DecodeCompressedFile(Hex("05000000 05000000 0102030405"), out);
    EXPECT_EQ(ToHex(out), "01 02 03 04 05");
}

TEST(CompressedFile, MalformedContentIsRefusedAsInvalidData) {
    const ByteVector thousand(1000, 7);
    const ByteVector stream = Deflate(thousand);
    ByteVector bomb(10 * 1024 * 1024, 0);
    const ByteVector bombStream = Deflate(bomb);
    bomb.clear();
    ByteVector corrupted = stream;
    // The last byte belongs to the Adler-32 checksum at the end of the stream, so the data still
    // inflate to the right 1000 bytes and only the checksum disagrees.
    corrupted[corrupted.size() - 1] ^= 0x01;
    struct Case {
        const char* what;
        ByteVector content;
    };
    // FileContent writes a true stored length, so the damaged streams pass the header checks and
    // must be caught while inflating. The value has 1000 bytes: a header saying 1001 finds too
    // few, one saying 999 too many.
    const Case cases[] = {
        {"empty", {}},
        {"header cut short", Hex("05000000 050000")},
        {"full length of 4 GB", FileContent(0xFFFFFFFF, stream)},
        {"full length just above 64 KiB", FileContent(kMaxCompressedValueLength + 1, stream)},
        {"stored length of 4 GB", ConcatBytes(Hex("E8030000 FFFFFFFF"), stream)},
        {"stored bytes missing", ConcatBytes(Hex("E8030000 00010000"), stream)},
        {"not zlib data", FileContent(1000, Hex("00112233445566778899"))},
        {"checksum wrong", FileContent(1000, corrupted)},
        {"stream cut short", FileContent(1000, SubBytes(stream, 0, stream.size() - 6))},
        {"inflates short", FileContent(1001, stream)},
        {"inflates long", FileContent(999, stream)},
        {"zlib bomb", FileContent(1000, bombStream)},
    };
    for (const auto& c : cases) {
        ByteVector out{0xAA};
        EXPECT_EQ(ThrownCode([&] { DecodeCompressedFile(c.content, out); }), CKR_DATA_INVALID)
            << c.what;
        EXPECT_EQ(ToHex(out), "AA") << c.what;
    }
}

TEST(CompressedFile, HeaderParsingChecksTheBounds) {
    // Both fields sit exactly on their limits: 00000100 is 65536, and F87F0000 is 32760, which
    // with the eight header bytes makes 32768. One more stored byte, F97F0000, is refused.
    const auto header = ParseCompressedFileHeader(Hex("00000100 F87F0000"));
    EXPECT_EQ(header.fullLength, kMaxCompressedValueLength);
    EXPECT_EQ(header.storedLength, kMaxStoredLength);
    EXPECT_EQ(ThrownCode([] { ParseCompressedFileHeader(Hex("00000100 F97F0000")); }),
              CKR_DATA_INVALID);
}

}  // namespace
