/*
 * Converts between raw bytes and the forms the module works with: BER headers, PKCS#1 and ISO 7816
 * padding, small integers and hexadecimal text. The functions share no state; ParseBerHeader reads
 * the length forms that WrapTlv writes, and UnpadIso7816 undoes PadIso7816. Rejected input leaves
 * through Fail as a Pkcs11Exception, with sizes checked before the bytes they cover are read.
 */
#include "channel/Tlv.h"

#include <algorithm>
#include <cstring>

#include "channel/Pkcs11Exception.h"

namespace {

[[noreturn]] void Fail(CK_RV rv) { throw Pkcs11Exception(rv); }

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

size_t ParseBerHeader(const unsigned char* data, size_t available, size_t* length, unsigned* tag) {
    if (data == nullptr || available < 2) Fail(CKR_DATA_INVALID);
    size_t pos = 0;
    unsigned t = data[pos++];
    if ((t & 0x1F) == 0x1F) {
        t = t << 8 | data[pos++];
        // The first check vouched for two bytes, and a long tag such as 7F 49, delivered as
        // 0x7F49, has used both; the length byte needs a check of its own.
        if (pos >= available) Fail(CKR_DATA_INVALID);
    }
    const unsigned char first = data[pos++];
    size_t len;
    // 80 is read as 128, not as the indefinite form: the card never sends that form here.
    if (first <= 0x80) {
        len = first;
    } else if (first == 0x81) {
        if (available - pos < 1) Fail(CKR_DATA_INVALID);
        len = data[pos++];
    } else if (first == 0x82) {
        if (available - pos < 2) Fail(CKR_DATA_INVALID);
        // 82 01 00 gives 256. Longer forms than needed are accepted, so 82 00 05 reads as 5.
        len = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
        pos += 2;
    } else {
        Fail(CKR_DATA_INVALID);
    }
    if (length != nullptr) *length = len;
    if (tag != nullptr) *tag = t;
    return pos;
}

size_t ParseBerHeader(const ByteVector& bytes, size_t offset, size_t* length, unsigned* tag) {
    if (offset >= bytes.size()) Fail(CKR_DATA_INVALID);
    return ParseBerHeader(bytes.data() + offset, bytes.size() - offset, length, tag);
}

void WrapTlv(unsigned char tag, ByteVector& value) {
    const size_t n = value.size();
    if (n >= 0x10000) Fail(CKR_DATA_LEN_RANGE);
    ByteVector header{tag};
    // The shortest form, as DER demands: 127 becomes 7F, 128 becomes 81 80 and 256 becomes 82 01
    // 00.
    if (n < 0x80) {
        header.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        header.push_back(0x81);
        header.push_back(static_cast<unsigned char>(n));
    } else {
        header.push_back(0x82);
        header.push_back(static_cast<unsigned char>(n >> 8));
        header.push_back(static_cast<unsigned char>(n));
    }
    value.insert(value.begin(), header.begin(), header.end());
}

void PadPkcs1Type1(size_t k, ByteVector& data) {
    const size_t len = data.size();
    // The four extra bytes are 00, 01, at least one FF and the 00 separator. With k = 128 and 35
    // data bytes, the separator lands at index 92, after 90 bytes of FF.
    if (k < len + 4) Fail(CKR_DATA_INVALID);
    ByteVector block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - len - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<long>(len));
    data.swap(block);
}

void PadIso7816(ByteVector& data) {
    // The marker is added even to aligned data, so that unpadding can tell it from data that
    // itself ends in 80 or 00.
    data.push_back(0x80);
    while (data.size() % 8 != 0) data.push_back(0x00);
}

void UnpadIso7816(ByteVector& data) {
    if (data.empty()) Fail(CKR_DATA_INVALID);
    size_t i = data.size() - 1;
    while (i > 0 && data[i] == 0x00) --i;
    // The scan stops at index 0, so all-zero data ends here as an error. 41 80 00 00 stops at
    // index 1 and leaves 41.
    if (data[i] != 0x80) Fail(CKR_DATA_INVALID);
    std::fill(data.begin() + static_cast<long>(i), data.end(), 0);
    data.resize(i);
}

void StripPkcs1DigestInfo(CryptoPP::SecByteBlock& block) {
    const ByteVector& prefix = Sha1DigestInfoPrefix();
    const size_t size = block.size();
    if (size < 40 || block[0] != 0x00 || block[1] != 0x01) Fail(CKR_DATA_INVALID);
    // The size check above keeps size - 2 from wrapping. Stopping the scan there leaves at least
    // one byte after the separator, so prefixStart stays inside the block.
    size_t i = 2;
    while (i < size - 2 && block[i] == 0xFF) ++i;
    if (block[i] != 0x00) Fail(CKR_DATA_INVALID);
    const size_t prefixStart = i + 1;
    if (size - prefixStart < prefix.size() ||
        !std::equal(prefix.begin(), prefix.end(), block.begin() + prefixStart))
        Fail(CKR_DATA_INVALID);
    const size_t start = prefixStart + prefix.size();
    CryptoPP::SecByteBlock tail(block.data() + start, size - start);
    // SecByteBlock zeroes its storage when it releases it; the swap hands the old block to
    // tail's destructor.
    block.swap(tail);
}

void UnpadPkcs1(ByteVector block, ByteVector& out) {
    SecureBytes guard(std::move(block));
    const ByteVector& b = guard.get();
    if (b.size() < 2 || b[0] != 0x00) Fail(CKR_DATA_INVALID);
    size_t i = 2;
    switch (b[1]) {
        // Type 0 has no separator, so leading zeros of the message itself are lost with the
        // padding.
        case 0x00:
            while (i < b.size() && b[i] == 0x00) ++i;
            break;
        case 0x01:
            while (i < b.size() && b[i] == 0xFF) ++i;
            if (i == b.size() || b[i] != 0x00) Fail(CKR_DATA_INVALID);
            ++i;
            break;
        // This padding holds no zero byte, so the first 00 ends it and later ones belong to the
        // message.
        case 0x02:
            while (i < b.size() && b[i] != 0x00) ++i;
            if (i == b.size()) Fail(CKR_DATA_INVALID);
            ++i;
            break;
        default:
            Fail(CKR_DATA_INVALID);
    }
    const size_t start = std::min(i, b.size());
    out.resize(b.size() - start);
    std::copy(b.begin() + static_cast<long>(start), b.end(), out.begin());
}

uint32_t AsnIntegerToInt(const unsigned char* content, size_t count) {
    // Bytes are counted, not magnitude: a leading 00 sign byte uses up one of the four, and no
    // bytes at all give 0.
    if (count > 4) Fail(CKR_DATA_LEN_RANGE);
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = value << 8 | content[i];
    return value;
}

void HexPathToBytes(const char* text, size_t length, ByteVector& out) {
    out.clear();
    size_t pos = 0;
    for (;;) {
        while (pos < length && text[pos] == '\\') ++pos;
        if (pos >= length) break;
        // Only the last four digits of a longer group are kept; a group counts as zero only
        // when every one of its digits is zero.
        unsigned value = 0;
        bool nonZero = false;
        for (int d; pos < length && (d = HexDigitValue(text[pos])) >= 0; ++pos) {
            value = (value << 4 | static_cast<unsigned>(d)) & 0xFFFF;
            nonZero = nonZero || d != 0;
        }
        // This also ends the loop at a foreign character: no digit was read, so nonZero is still
        // false. A group 10000 is kept, as 00 00, because one of its digits is not zero.
        if (!nonZero) break;
        out.push_back(static_cast<unsigned char>(value >> 8));
        out.push_back(static_cast<unsigned char>(value));
    }
}

char* BytesToHex(char* out, size_t capacity, const unsigned char* data, size_t len) {
    const size_t n = std::min(len, capacity / 2);
    for (size_t i = 0; i < n; ++i) {
        *out++ = kUpperHex[data[i] >> 4];
        *out++ = kUpperHex[data[i] & 0x0F];
    }
    return out;
}

ByteVector BytesToHexPath(ByteVector& path) {
    // 3F 00 50 becomes \3F00\5000. A pair 00 00 is written as \0000, where HexPathToBytes would
    // stop.
    if (path.size() % 2 != 0) path.push_back(0x00);
    ByteVector text;
    text.reserve(path.size() / 2 * 5);
    for (size_t i = 0; i < path.size(); i += 2) {
        text.push_back('\\');
        for (size_t j = i; j < i + 2; ++j) {
            text.push_back(static_cast<unsigned char>(kUpperHex[path[j] >> 4]));
            text.push_back(static_cast<unsigned char>(kUpperHex[path[j] & 0x0F]));
        }
    }
    return text;
}
