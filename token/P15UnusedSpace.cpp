#include "token/P15UnusedSpace.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "PKCS15UnusedSpace.h"
#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "token/P15RecordFields.h"

namespace {

// The private value files' DF as it appears in a hex-text path.
constexpr std::string_view kPrivateDfText = "6081";
constexpr size_t kMaxBinaryPathLength = 4;
constexpr unsigned char kSequenceTag = 0x30;
constexpr unsigned char kOctetStringTag = 0x04;
constexpr unsigned char kIntegerTag = 0x02;
// The `length` member of a Path: [0] IMPLICIT INTEGER.
constexpr unsigned char kPathLengthTag = 0x80;
// Larger than any difference between a free length and a size asked for.
constexpr int kNoFitYet = 0x800000;
// The counter EF holds four hex digits.
constexpr unsigned short kCounterLength = 4;

void SelectApplication(CCommunicator* channel) {
    channel->SelectByName(kMasterFileName);
    channel->SelectFile(kPkcs15AppDfId);
}

// Reads the headers of a raw record strictly within its bytes.
class RecordReader {
  public:
    explicit RecordReader(const ByteVector& record) : record_(record) {}

    // The tag byte at the position, if there is one.
    std::optional<unsigned char> Peek() const {
        if (pos_ >= record_.size()) return std::nullopt;
        return record_[pos_];
    }
    // Steps past the header of the element at the position into its content.
    bool Enter() {
        size_t length = 0;
        const std::optional<size_t> header = Header(length);
        if (!header) return false;
        pos_ += *header;
        return true;
    }
    // Steps past the whole element, its content included; the content is returned.
    std::optional<ByteVector> Skip() {
        size_t length = 0;
        const std::optional<size_t> header = Header(length);
        if (!header || length > record_.size() - pos_ - *header) return std::nullopt;
        const auto begin = record_.begin() + static_cast<long>(pos_ + *header);
        ByteVector content(begin, begin + static_cast<long>(length));
        pos_ += *header + length;
        return content;
    }
    size_t Position() const { return pos_; }
    size_t Remaining() const { return record_.size() - pos_; }
    const ByteVector& Bytes() const { return record_; }

  private:
    std::optional<size_t> Header(size_t& length) const {
        if (pos_ >= record_.size()) return std::nullopt;
        try {
            return ParseBerHeader(record_, pos_, &length);
        } catch (const Pkcs11Exception&) {
            return std::nullopt;
        }
    }

    const ByteVector& record_;
    size_t pos_ = 0;
};

// Into the record's Path: past the record's SEQUENCE header (which must be one) and the Path's
// header (whose tag is not looked at).
bool EnterPath(RecordReader& reader) {
    if (reader.Peek() != kSequenceTag || !reader.Enter()) return false;
    return reader.Enter();
}

}  // namespace

CP15EFUS::CP15EFUS() : CP15File(kUnusedSpaceEfId) {}

bool CP15EFUS::DecodeRecord(const ByteVector& record) {
    const Asn1Decoded<PKCS15UnusedSpace_t> decoded =
        DecodeBer<PKCS15UnusedSpace_t>(asn_DEF_PKCS15UnusedSpace, record);
    if (!decoded.complete()) return false;
    if (ContentBytes(decoded.value->path.path).size() > kMaxBinaryPathLength) binaryPaths = 0;
    return true;
}

void CP15EFUS::AppendEntry(const ByteVector& record) { entries.push_back(record); }

void CP15EFUS::Load(CCommunicator* channel) {
    SelectApplication(channel);
    uint16_t offset = SfiOffset(SfiOf(fileId), 0);
    imageKnown_ = false;
    endVerified_ = false;
    cardImage_.clear();
    try {
        for (;;) {
            ByteVector record;
            channel->ReadDerObject(record, offset);
            if (!DecodeRecord(record)) throw Pkcs11Exception(CKR_DEVICE_ERROR);
            AppendEntry(record);
            AppendBytes(record, cardImage_);
            const uint32_t next = PlainOffset(offset) + record.size();
            endOffset = static_cast<uint16_t>(next);
            // Past this no plain offset can address the EF: bit 15 would name a file by SFI.
            if (next >= kPlainOffsetLimit) break;
            offset = static_cast<uint16_t>(next);
        }
    } catch (const Pkcs11Exception& e) {
        // No SEQUENCE at the offset, or an offset outside the EF: the records have ended.
        if (e.rv != CKR_DATA_INVALID) throw;
    }
    imageKnown_ = true;
    loaded = true;
}

void CP15EFUS::ReloadEntries(CCommunicator* channel) {
    std::vector<ByteVector> before = std::move(entries);
    const uint16_t endBefore = endOffset;
    entries.clear();
    try {
        Load(channel);
    } catch (const Pkcs11Exception&) {
        entries = std::move(before);
        imageKnown_ = false;
        throw;
    }
    endOffset = std::max(endOffset, endBefore);
}

void CP15EFUS::Save(CCommunicator* channel) {
    SelectApplication(channel);
    const uint32_t efSize =
        std::min<uint32_t>(channel->SelectFileAndSize(fileId), kPlainOffsetLimit);
    // The entries that fit the EF, in order: the first one that does not (or that is not one
    // DER object) and those after it stay in memory only.
    std::vector<ByteVector> written;
    uint32_t newEnd = 0;
    for (const ByteVector& entry : entries) {
        size_t content = 0;
        size_t header = 0;
        try {
            header =
                entry.empty() || entry[0] != kSequenceTag ? 0 : ParseBerHeader(entry, 0, &content);
        } catch (const Pkcs11Exception&) {
            header = 0;
        }
        if (header == 0 || header + content != entry.size() || newEnd + entry.size() > efSize)
            break;
        written.push_back(entry);
        newEnd += static_cast<uint32_t>(entry.size());
    }

    WriteRecords(channel, written, endOffset, efSize);
    if (newEnd > endOffset) endOffset = static_cast<uint16_t>(newEnd);
    loaded = true;
}

int CP15EFUS::FindUnusedSpace(CCommunicator* channel, bool isPrivate, int size,
                              ByteVector& outPath) {
    if (!loaded) Load(channel);
    int best = kNoFitYet;
    int found = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (UnusedSpaceIsPrivate(entries[i]) != isPrivate) continue;
        const int length = GetUnusedSpaceLength(entries[i]);
        if (length < 0) continue;
        const long long excess = static_cast<long long>(length) - size;
        if (excess >= 1 && excess < best) {
            best = static_cast<int>(excess);
            found = static_cast<int>(i);
        }
    }
    if (found < 0) return -1;
    GetUnusedSpacePath(entries[static_cast<size_t>(found)], outPath);
    return found;
}

bool CP15EFUS::AddUnusedSpace(const ByteVector& path, CCommunicator* channel,
                              const unsigned char* index, const int* length) {
    if (!loaded) Load(channel);
    std::optional<ByteVector> encoded;
    {
        Asn1Struct<PKCS15UnusedSpace_t> record =
            MakeAsn1Struct<PKCS15UnusedSpace_t>(asn_DEF_PKCS15UnusedSpace);
        Path_t& recordPath = record->path;
        if (binaryPaths != 0) {
            SetAsn1Content(recordPath.path, path);
        } else {
            ByteVector copy = path;
            SetAsn1Content(recordPath.path, BytesToHexPath(copy));
        }
        if (index != nullptr) {
            recordPath.index = NewAsn1Member<INTEGER_t>();
            SetAsn1Content(*recordPath.index, {*index});
        }
        if (length != nullptr) {
            recordPath.length = NewAsn1Member<INTEGER_t>();
            SetAsn1Content(*recordPath.length,
                           Uint16IntegerContent(static_cast<unsigned>(*length)));
        }
        encoded = EncodeDer(asn_DEF_PKCS15UnusedSpace, record.get(), kUnusedSpaceRecordBufferSize);
    }
    if (!encoded) return false;
    AppendEntry(*encoded);
    Save(channel);
    return true;
}

void CP15EFUS::RemoveEntry(CCommunicator* channel, unsigned index) {
    // Only an index that FindUnusedSpace has just returned is meant; any other changes nothing.
    if (index >= entries.size()) return;
    entries.erase(entries.begin() + index);
    Save(channel);
}

bool UnusedSpaceIsPrivate(const ByteVector& record) {
    const std::string_view bytes(reinterpret_cast<const char*>(record.data()), record.size());
    return bytes.find(kPrivateDfText) != std::string_view::npos;
}

int GetUnusedSpacePath(const ByteVector& record, ByteVector& outPath) {
    RecordReader reader(record);
    if (!EnterPath(reader) || reader.Peek() != kOctetStringTag) return -1;
    const std::optional<ByteVector> path = reader.Skip();
    if (!path) return -1;
    if (path->size() <= kMaxBinaryPathLength) {
        outPath = *path;
    } else {
        HexPathToBytes(reinterpret_cast<const char*>(path->data()), path->size(), outPath);
    }
    return 1;
}

int GetUnusedSpaceLength(const ByteVector& record) {
    RecordReader reader(record);
    if (!EnterPath(reader)) return -1;
    if (reader.Peek() != kOctetStringTag || !reader.Skip()) return -1;
    if (reader.Peek() != kIntegerTag || !reader.Skip()) return -1;
    if (reader.Peek() != kPathLengthTag || reader.Remaining() < 2) return -1;
    // The length byte is taken as it stands: a short-form length, as DER writes one this small.
    const ByteVector& bytes = reader.Bytes();
    const size_t at = reader.Position();
    const unsigned char declared = bytes[at + 1];
    const size_t content = at + 2;
    if (declared == 0) return 0;
    if (declared < 2) return content < bytes.size() ? bytes[content] : -1;
    if (content + 2 > bytes.size()) return -1;
    return (bytes[content] << 8) | bytes[content + 1];
}

int AllocateFileId(CCommunicator* channel) {
    channel->SelectByName(kMasterFileName);
    channel->SelectFile(kValueFileCounterEfId);
    ByteVector text;
    channel->ReadBinary(0, kCounterLength, text);

    unsigned last = 0;
    for (size_t i = 0; i < text.size() && i < kCounterLength; ++i) {
        const unsigned char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        last = last << 4 | digit;
    }
    const unsigned next = (last + 1) & 0xFFFF;

    char digits[kCounterLength];
    const unsigned char value[2] = {static_cast<unsigned char>(next >> 8),
                                    static_cast<unsigned char>(next)};
    BytesToHex(digits, sizeof digits, value, sizeof value);
    channel->UpdateBinary(0, reinterpret_cast<const unsigned char*>(digits), sizeof digits);
    return static_cast<int>(next);
}
