/*
 * Pins down the byte helpers at their edges: clipping of ranges, operands of unequal length, empty
 * input, a vector appended to itself, and wiping. Most inputs are counting patterns, so a wrong
 * offset shows up in the values themselves. The last test covers how a card status word becomes an
 * exception code.
 */
#include "channel/ByteVector.h"

#include <gtest/gtest.h>

#include "channel/Pkcs11Exception.h"

namespace {

// Each byte equals its index, wrapping after 255, so a slice tells where it was taken from.
ByteVector Iota(size_t n) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

struct SubBytesCase {
    size_t size;
    long start;
    unsigned long count;
    ByteVector expected;
};

// A negative start counts from the end: -4 in 10 bytes is index 6. One that reaches past the front
// is moved to 0 without shortening the count, so size 3, start -4, count 4 yields all three bytes.
TEST(ByteVector, SubBytesClipsAndCountsFromTheEnd) {
    const SubBytesCase cases[] = {
        {0, 0, 5, {}},
        {0, -3, 2, {}},
        {10, 10, 1, {}},
        {10, 11, 1, {}},
        {10, -100, 3, {0, 1, 2}},
        {10, -4, 4, {6, 7, 8, 9}},
        {3, -4, 4, {0, 1, 2}},
        {10, 2, 1000, {2, 3, 4, 5, 6, 7, 8, 9}},
        {10, 3, 2, {3, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SubBytes(Iota(c.size), c.start, c.count), c.expected)
            << "size " << c.size << " start " << c.start << " count " << c.count;
    }
}

TEST(ByteVector, XorBytesExtendsTheShorterFirstOperand) {
    const ByteVector a16(16, 0xFF), b32 = Iota(32);
    const ByteVector shortA = XorBytes(a16, b32);
    ASSERT_EQ(shortA.size(), 32U);
    // 0xFF ^ 0x00 here, and 0x01 ^ 0xFF = 0xFE below. Past the shorter operand the longer one's
    // bytes come through unchanged.
    EXPECT_EQ(shortA[0], 0xFF);
    EXPECT_EQ(SubBytes(shortA, 16, 16), SubBytes(b32, 16, 16));

    const ByteVector longA = XorBytes(b32, a16);
    ASSERT_EQ(longA.size(), 32U);
    EXPECT_EQ(longA[1], 0xFE);
    EXPECT_EQ(SubBytes(longA, 16, 16), SubBytes(b32, 16, 16));
}

TEST(ByteVector, AppendAndConcat) {
    ByteVector v = {1, 2};
    AppendBytes({}, v);
    EXPECT_EQ(v, (ByteVector{1, 2}));
    // Source and destination are the same vector, so growing it must not lose the bytes still to
    // be copied.
    AppendBytes(v, v);
    EXPECT_EQ(v, (ByteVector{1, 2, 1, 2}));
    EXPECT_EQ(ConcatBytes({1}, {2, 3}), (ByteVector{1, 2, 3}));
    EXPECT_TRUE(BytesFromBuffer(0, nullptr).empty());
    const unsigned char raw[] = {9, 8, 7};
    EXPECT_EQ(BytesFromBuffer(2, raw), (ByteVector{9, 8}));
}

TEST(ByteVector, WipeZeroesBeforeEmptying) {
    ByteVector v = {0x31, 0x32, 0x33, 0x34};
    // Taken before the wipe, while the vector still has its contents.
    const unsigned char* storage = v.data();
    WipeBytes(v);
    EXPECT_TRUE(v.empty());
    // clear() keeps the allocation, so the old bytes can be inspected.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(ByteVector, Sha1DigestInfoPrefix) {
    // The outer length 0x21 is 33: the 13 prefix bytes after it plus the 20 hash bytes that the
    // caller appends.
    const ByteVector expected = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    EXPECT_EQ(Sha1DigestInfoPrefix(), expected);
}

TEST(Pkcs11Exception, CaughtAsItselfAndAsStdException) {
    EXPECT_THROW(throw Pkcs11Exception(0x80106A82UL), Pkcs11Exception);
    try {
        throw Pkcs11Exception(CardSwError(0x6A82));
    } catch (const std::exception& e) {
        // The status word sits in the low 16 bits over 0x80100000. Catching by reference keeps the
        // dynamic type, so the cast can reach rv.
        EXPECT_EQ(dynamic_cast<const Pkcs11Exception&>(e).rv, 0x80106A82UL);
    }
}

}  // namespace
