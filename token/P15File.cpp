#include "token/P15File.h"

#include <algorithm>

#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/Slot.h"
#include "token/PKCS11ObjectStore.h"

namespace {

// A new file object: standard record types and binary paths until a record says otherwise.
constexpr int kStandardTypes = 1;
constexpr int kBinaryPaths = 2;

// The offset of the EF's first byte, addressed by its short file identifier.
uint16_t FirstRecordOffset(uint16_t fileId) { return SfiOffset(SfiOf(fileId), 0); }

// The DF that holds every PKCS#15 file; the files themselves are reached by SFI.
void SelectApplication(CCommunicator* channel) {
    channel->SelectByName(kMasterFileName);
    channel->SelectFile(kPkcs15AppDfId);
}

constexpr unsigned char kSequenceTag = 0x30;

// The offset of the first of `records` (back to back from offset 0) that the card does not
// already hold in that place, as `image` says it holds them; 0 when the image is not known, the
// end of the records when every one is in place.
size_t FirstChangedRecord(const ByteVector& image, bool imageKnown,
                          const std::vector<ByteVector>& records) {
    if (!imageKnown) return 0;
    size_t at = 0;
    for (const ByteVector& record : records) {
        // A record whose bytes are all there starts where the card's record starts: DER says
        // its own length, so the card's record there is this one.
        if (at + record.size() > image.size() ||
            !std::equal(record.begin(), record.end(), image.begin() + static_cast<long>(at))) {
            return at;
        }
        at += record.size();
    }
    return at;
}

// Writes `bytes` into the current EF at the plain offset `at`, where a record begins, so that a
// card that leaves at any exchange holds either the old records from there or the new ones,
// never a mix: what does not fit in one UPDATE BINARY goes behind a zero at `at` (which ends the
// records there) and the first piece is written last. `endsRecords` says the card already ends
// its records at `at`, so no zero is needed first.
void WriteFromRecordStart(CCommunicator* channel, uint16_t at, const ByteVector& bytes,
                          bool endsRecords) {
    if (bytes.size() <= kUpdateBinaryPiece || bytes[0] != kSequenceTag) {
        // One command changes everything at once, or the new bytes end the records at `at`
        // with their first byte: written front to back.
        channel->UpdateBinary(at, bytes.data(), bytes.size());
        return;
    }
    if (!endsRecords) {
        const unsigned char end = 0x00;
        channel->UpdateBinary(at, &end, 1);
    }
    channel->UpdateBinary(static_cast<uint16_t>(at + kUpdateBinaryPiece),
                          bytes.data() + kUpdateBinaryPiece, bytes.size() - kUpdateBinaryPiece);
    channel->UpdateBinary(at, bytes.data(), kUpdateBinaryPiece);
}

}  // namespace

CP15File::CP15File(uint16_t fileIdentifier)
    : loaded(false),
      fileId(fileIdentifier),
      usedLength(0),
      standardTypes(kStandardTypes),
      binaryPaths(kBinaryPaths) {}

CP15File::~CP15File() { DeleteObjects(); }

int CP15File::EncodeRecord(CPKCS11Object* /*object*/, ByteVector& /*record*/) { return 0; }

void CP15File::Load(CCommunicator* channel) {
    SelectApplication(channel);
    uint16_t offset = FirstRecordOffset(fileId);
    imageKnown_ = false;
    endVerified_ = false;
    cardImage_.clear();
    try {
        for (;;) {
            ByteVector record;
            channel->ReadDerObject(record, offset);
            const size_t before = objects.size();
            if (!DecodeRecord(record)) throw Pkcs11Exception(CKR_DEVICE_ERROR);
            if (objects.size() == before + 1) {
                // An object that does not encode again keeps an empty encoding, which no
                // record equals.
                ByteVector encoding;
                if (EncodeRecord(objects.back().get(), encoding) != 0) encoding.clear();
                RememberRecord(objects.back().get(), PlainOffset(offset), record,
                               std::move(encoding));
            }
            AppendBytes(record, cardImage_);
            // After the first record the EF is current and is read at plain offsets.
            const uint32_t next = PlainOffset(offset) + record.size();
            usedLength = static_cast<int32_t>(next);
            // Beyond this no plain offset can address the EF: an offset with bit 15 set would
            // name another file by SFI.
            if (next >= kPlainOffsetLimit) break;
            offset = static_cast<uint16_t>(next);
        }
    } catch (const Pkcs11Exception& e) {
        // A read that lost the secure channel ends nothing but the operation.
        if (channel->SecureChannelLost()) throw;
        // No SEQUENCE at the offset, or an offset outside the EF: the records have ended.
        if (e.rv != CKR_DATA_INVALID) {
            if (channel->slot != nullptr) channel->slot->SetTokenNotRecognized(true);
            throw;
        }
    }
    imageKnown_ = true;
    loaded = true;
}

void CP15File::Save(CCommunicator* channel) {
    SelectApplication(channel);

    // Every record is encoded, and the whole set checked against the EF's size, before the
    // first byte is written: a save that cannot complete leaves the old records in place
    // instead of a mix of old and new ones.
    std::vector<ByteVector> records;
    records.reserve(objects.size());
    uint32_t newEnd = 0;
    std::vector<ByteVector> encodings;
    encodings.reserve(objects.size());
    for (const auto& object : objects) {
        ByteVector record;
        if (EncodeRecord(object.get(), record) != 0) throw Pkcs11Exception(CKR_DEVICE_ERROR);
        encodings.push_back(record);
        const auto stored =
            std::find_if(storedRecords_.begin(), storedRecords_.end(),
                         [&](const StoredRecord& r) { return r.object == object.get(); });
        if (stored != storedRecords_.end() && stored->encoding == record) record = stored->bytes;
        newEnd += static_cast<uint32_t>(record.size());
        records.push_back(std::move(record));
    }
    const uint32_t efSize = channel->SelectFileAndSize(fileId);
    if (newEnd > efSize || newEnd > kPlainOffsetLimit) throw Pkcs11Exception(CKR_DEVICE_MEMORY);

    // usedLength keeps the old end: those bytes were written and stay in use.
    const auto oldEnd = static_cast<uint32_t>(usedLength);
    WriteRecords(channel, records, oldEnd, efSize);
    if (newEnd > oldEnd) usedLength = static_cast<int32_t>(newEnd);
    storedRecords_.clear();
    uint32_t at = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto length = static_cast<uint32_t>(records[i].size());
        RememberRecord(objects[i].get(), at, std::move(records[i]), std::move(encodings[i]));
        at += length;
    }
    loaded = true;
}

void CP15File::WriteRecords(CCommunicator* channel, const std::vector<ByteVector>& records,
                            uint32_t oldEnd, uint32_t efSize) {
    // Only what differs from the card's records is written, from the first record that is not
    // already in place; the old records' tail becomes zeros, and one zero after the new records
    // ends them whatever the EF held beyond.
    uint32_t newEnd = 0;
    for (const ByteVector& record : records) newEnd += static_cast<uint32_t>(record.size());
    const size_t from = FirstChangedRecord(cardImage_, imageKnown_, records);
    const uint32_t fillEnd = std::min(std::max(oldEnd, newEnd + 1), efSize);
    const bool unchanged = imageKnown_ && from == newEnd && newEnd == cardImage_.size();
    const bool writes = !unchanged && fillEnd > from;
    if (writes) {
        ByteVector bytes;
        size_t at = 0;
        for (const ByteVector& record : records) {
            if (at >= from) AppendBytes(record, bytes);
            at += record.size();
        }
        bytes.resize(fillEnd - from, 0x00);
        const bool endsRecords = imageKnown_ && endVerified_ && from >= cardImage_.size();
        imageKnown_ = false;
        WriteFromRecordStart(channel, static_cast<uint16_t>(from), bytes, endsRecords);
    }
    cardImage_.clear();
    for (const ByteVector& record : records) AppendBytes(record, cardImage_);
    imageKnown_ = true;
    // A zero written after the records, or the end of the EF, ends them now.
    endVerified_ = endVerified_ || writes || newEnd >= efSize;
}

void CP15File::RememberRecord(const CPKCS11Object* object, uint32_t offset, ByteVector bytes,
                              ByteVector encoding) {
    std::erase_if(storedRecords_, [&](const StoredRecord& r) { return r.object == object; });
    storedRecords_.push_back({object, offset, std::move(bytes), std::move(encoding)});
}

void CP15File::RegisterObjects(CPKCS11ObjectStore& store) {
    for (const auto& object : objects) store.AddObject(object.get());
}

std::unique_ptr<CPKCS11Object> CP15File::RemoveObject(CPKCS11Object* object) {
    const auto it = std::find_if(objects.begin(), objects.end(),
                                 [object](const auto& owned) { return owned.get() == object; });
    if (object == nullptr || it == objects.end()) throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    std::unique_ptr<CPKCS11Object> removed = std::move(*it);
    objects.erase(it);
    std::erase_if(storedRecords_, [&](const StoredRecord& r) { return r.object == object; });
    return removed;
}

void CP15File::DeleteObjects() {
    storedRecords_.clear();
    objects.clear();
}

bool CP15File::MayHideRecords(CCommunicator* channel) {
    if (!imageKnown_) return true;
    SelectApplication(channel);
    const uint32_t efSize =
        std::min<uint32_t>(channel->SelectFileAndSize(fileId), kPlainOffsetLimit);
    if (efSize <= cardImage_.size()) return false;
    ByteVector rest;
    channel->ReadBinary(static_cast<uint16_t>(cardImage_.size()),
                        static_cast<unsigned short>(efSize - cardImage_.size()), rest);
    // A hidden record keeps its inner SEQUENCEs; zeros and an erased EF's fill hold none.
    return std::find(rest.begin(), rest.end(), kSequenceTag) != rest.end();
}

bool CP15File::MatchesCard(CCommunicator* channel) {
    if (!loaded || !imageKnown_) return false;
    ByteVector now;
    try {
        // One byte beyond the records shows whether another record follows them now.
        channel->ReadBinary(FirstRecordOffset(fileId),
                            static_cast<unsigned short>(cardImage_.size() + 1), now);
    } catch (const Pkcs11Exception& e) {
        // The card refused the read (a file that ends with its records, say): a reload tells,
        // unless the refusal lost the secure channel.
        if (channel->SecureChannelLost()) throw;
        if ((e.rv & ~static_cast<CK_RV>(0xFFFF)) == CARD_SW_ERROR_BASE ||
            e.rv == CKR_DATA_LEN_RANGE) {
            return false;
        }
        throw;
    }
    if (now.size() < cardImage_.size() ||
        !std::equal(cardImage_.begin(), cardImage_.end(), now.begin())) {
        return false;
    }
    endVerified_ = now.size() == cardImage_.size() || now[cardImage_.size()] != kSequenceTag;
    return endVerified_;
}

CP15File::ReloadOutcome CP15File::Reload(CCommunicator* channel) {
    std::vector<std::unique_ptr<CPKCS11Object>> before = std::move(objects);
    std::vector<StoredRecord> storedBefore = std::move(storedRecords_);
    objects.clear();
    storedRecords_.clear();
    const int32_t usedBefore = usedLength;
    const bool loadedBefore = loaded;
    loaded = false;
    try {
        Load(channel);
    } catch (const Pkcs11Exception&) {
        // The objects decoded so far were never listed anywhere.
        objects = std::move(before);
        storedRecords_ = std::move(storedBefore);
        loaded = loadedBefore;
        usedLength = usedBefore;
        imageKnown_ = false;
        throw;
    }
    usedLength = std::max(usedLength, usedBefore);

    const auto recordOf = [](const std::vector<StoredRecord>& stored,
                             const CPKCS11Object* object) -> const StoredRecord* {
        for (const StoredRecord& r : stored) {
            if (r.object == object) return &r;
        }
        return nullptr;
    };
    // Another writer may have removed a record and written another object's record with the
    // very same key reference or value file, or the very same bytes somewhere else: neither
    // tells the old object. An object stays only where the card holds its record's bytes at
    // the offset they had; every other record is a new object.
    ReloadOutcome outcome;
    std::vector<bool> kept(before.size(), false);
    for (auto& slotInFile : objects) {
        CPKCS11Object* fresh = slotInFile.get();
        const StoredRecord* now = recordOf(storedRecords_, fresh);
        size_t match = before.size();
        for (size_t j = 0; j < before.size() && now != nullptr; ++j) {
            const StoredRecord* old = recordOf(storedBefore, before[j].get());
            if (!kept[j] && old != nullptr && old->offset == now->offset &&
                old->bytes == now->bytes) {
                match = j;
                break;
            }
        }
        if (match == before.size()) {
            outcome.added.push_back(fresh);
            continue;
        }
        kept[match] = true;
        // The file changed, so values read from the card for this record no longer count: the
        // object says what its record says, until they are read again.
        CPKCS11Object& old = *before[match];
        if (!old.HasAttributesOf(*fresh)) {
            old.TakeAttributesOf(*fresh);
            outcome.refreshed.push_back(&old);
        }
        for (StoredRecord& r : storedRecords_) {
            if (r.object == fresh) r.object = &old;
        }
        slotInFile = std::move(before[match]);
    }
    for (size_t j = 0; j < before.size(); ++j) {
        if (kept[j]) continue;
        outcome.vanished.push_back(before[j].get());
        objects.push_back(std::move(before[j]));
    }
    return outcome;
}
