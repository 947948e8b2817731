/*
 * Converts between an object's value and the file content that holds it: two little-endian lengths
 * followed by either the value or a zlib stream. Reading parses and bounds the header first, then
 * copies the stored bytes or inflates them through a sink that stops at the announced length. A
 * caller can take these two steps separately or have both done on a whole file. Building runs the
 * other way and picks the stored form by comparing lengths. Results are assembled apart from the
 * output parameter, which is assigned only once everything has succeeded.
 */
#include "channel/CompressedFile.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/simple.h>
#include <cryptopp/zlib.h>

#include <exception>

#include "channel/Pkcs11Exception.h"

namespace {

constexpr unsigned kDeflateLevel = 6;
// Two to the power 15 gives a window of 32768 bytes, the largest that zlib allows.
constexpr unsigned kDeflateWindowBits = 15;

// The caller must make sure that four bytes exist from `at` on. The bytes 00 01 00 00 give 256.
// Each byte is widened before its shift, since a byte of 80 or more shifted by 24 would not fit a
// signed int.
uint32_t ReadLe32(const ByteVector& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void AppendLe32(uint32_t value, ByteVector& out) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// Takes the inflater's output up to a limit: a stream that inflates to more than its header
// announces (a zlib bomb among them) stops at the first byte too many.
class BoundedSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
  public:
    // Keeps a reference, so the vector must outlive the sink, and it must not already hold more
    // than the limit.
    BoundedSink(ByteVector& out, size_t limit) : out_(out), limit_(limit) {}

    size_t Put2(const CryptoPP::byte* data, size_t length, int, bool) override {
        // Subtracting cannot wrap because out_ never grows past limit_. With a limit of 100 and 90
        // bytes held, 10 more are taken and 11 are refused whole.
        if (length > limit_ - out_.size()) {
            throw CryptoPP::Exception(CryptoPP::Exception::INVALID_DATA_FORMAT,
                                      "inflated value longer than its header says");
        }
        out_.insert(out_.end(), data, data + length);
        // Zero tells the library that no byte was left unprocessed.
        return 0;
    }

  private:
    ByteVector& out_;
    size_t limit_;
};

}  // namespace

CompressedFileHeader ParseCompressedFileHeader(const ByteVector& header) {
    if (header.size() < kCompressedFileHeaderSize) throw Pkcs11Exception(CKR_DATA_INVALID);
    const CompressedFileHeader parsed{ReadLe32(header, 0), ReadLe32(header, 4)};
    // The limits themselves are allowed, so a full length of exactly 65536 passes.
    if (parsed.fullLength > kMaxCompressedValueLength || parsed.storedLength > kMaxStoredLength) {
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    return parsed;
}

void DecodeCompressedValue(const CompressedFileHeader& header, const ByteVector& stored,
                           ByteVector& out) {
    if (stored.size() != header.storedLength) throw Pkcs11Exception(CKR_DATA_INVALID);
    if (header.fullLength == header.storedLength) {
        out = stored;
        return;
    }
    // Expects a header that passed ParseCompressedFileHeader, whose bound keeps this reservation
    // small.
    ByteVector value;
    value.reserve(header.fullLength);
    try {
        BoundedSink sink(value, header.fullLength);
        // The inflater owns its attachment; the redirector only forwards to the sink above.
        CryptoPP::ZlibDecompressor inflater(new CryptoPP::Redirector(sink));
        inflater.Put(stored.data(), stored.size());
        // Pushes out what the inflater still holds, so that the size compared below is the final
        // one.
        inflater.Flush(true);
    } catch (const std::exception&) {
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    // A stream that ends early inflates short: the value is not all there.
    if (value.size() != header.fullLength) throw Pkcs11Exception(CKR_DATA_INVALID);
    out = std::move(value);
}

void DecodeCompressedFile(const ByteVector& content, ByteVector& out) {
    const CompressedFileHeader header = ParseCompressedFileHeader(content);
    // The subtraction cannot wrap, because the parser has already refused content shorter than the
    // header.
    if (content.size() - kCompressedFileHeaderSize < header.storedLength) {
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    const auto begin = content.begin() + kCompressedFileHeaderSize;
    DecodeCompressedValue(header, ByteVector(begin, begin + header.storedLength), out);
}

void BuildCompressedFile(const ByteVector& value, ByteVector& out) {
    if (value.size() > kMaxCompressedValueLength) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    ByteVector stream;
    try {
        // Without an attachment the deflater keeps its output inside. MessageEnd must come before
        // MaxRetrievable, or the end of the stream would be missing from the count.
        CryptoPP::ZlibCompressor deflater(nullptr, kDeflateLevel, kDeflateWindowBits);
        deflater.Put(value.data(), value.size());
        deflater.MessageEnd();
        stream.resize(deflater.MaxRetrievable());
        deflater.Get(stream.data(), stream.size());
    } catch (const std::exception&) {
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    // Equal lengths tell the reader that the value is stored as it is.
    const ByteVector& stored = stream.size() == value.size() ? value : stream;
    // The bound on the value does not bound the stream, which is longer than the value when the
    // data does not compress. Such a longer stream is still what gets stored, as only equal
    // lengths mark a plain value.
    if (stored.size() > kMaxStoredLength) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    ByteVector content;
    content.reserve(kCompressedFileHeaderSize + stored.size());
    AppendLe32(static_cast<uint32_t>(value.size()), content);
    AppendLe32(static_cast<uint32_t>(stored.size()), content);
    content.insert(content.end(), stored.begin(), stored.end());
    out = std::move(content);
}
