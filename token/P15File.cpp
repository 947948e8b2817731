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

// Writes one record of Save. A record longer than one UPDATE BINARY gets its first piece written
// last: until then its first bytes are what they were (the zeros after the old records when the
// file grows), so a card that leaves in between reads the records before it, never a record cut
// short, which would make the whole file unreadable. The EF is current.
void WriteRecordHeadLast(CCommunicator* channel, const ByteVector& record, uint16_t offset) {
    size_t head = record.size();
    if (head > kUpdateBinaryPiece) {
        head = kUpdateBinaryPiece;
        const auto rest = static_cast<uint16_t>(PlainOffset(offset) + head);
        channel->UpdateBinary(rest, record.data() + head, record.size() - head);
    }
    channel->UpdateBinary(offset, record.data(), head);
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
    try {
        for (;;) {
            ByteVector record;
            channel->ReadDerObject(record, offset);
            const size_t before = objects.size();
            if (!DecodeRecord(record)) throw Pkcs11Exception(CKR_DEVICE_ERROR);
            if (objects.size() == before + 1) {
                ByteVector encoding;
                if (EncodeRecord(objects.back().get(), encoding) == 0) {
                    RememberRecord(objects.back().get(), record, std::move(encoding));
                }
            }
            // After the first record the EF is current and is read at plain offsets.
            const uint32_t next = PlainOffset(offset) + record.size();
            usedLength = static_cast<int32_t>(next);
            // Beyond this no plain offset can address the EF: an offset with bit 15 set would
            // name another file by SFI.
            if (next >= kPlainOffsetLimit) break;
            offset = static_cast<uint16_t>(next);
        }
    } catch (const Pkcs11Exception& e) {
        // No SEQUENCE at the offset, or an offset outside the EF: the records have ended.
        if (e.rv != CKR_DATA_INVALID) {
            if (channel->slot != nullptr) channel->slot->SetTokenNotRecognized(true);
            throw;
        }
    }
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

    uint16_t offset = FirstRecordOffset(fileId);
    for (const ByteVector& record : records) {
        WriteRecordHeadLast(channel, record, offset);
        offset = static_cast<uint16_t>(PlainOffset(offset) + record.size());
    }

    const auto oldEnd = static_cast<uint32_t>(usedLength);
    if (newEnd < oldEnd) {
        // The tail of the old records becomes zeros, so that reading stops after the new ones.
        // usedLength keeps the old end: those bytes were written and stay in use.
        const uint32_t fillEnd = std::min(oldEnd, efSize);
        if (fillEnd > newEnd) {
            const ByteVector zeros(fillEnd - newEnd, 0x00);
            channel->UpdateBinary(offset, zeros.data(), zeros.size());
        }
    } else {
        usedLength = static_cast<int32_t>(newEnd);
    }
    storedRecords_.clear();
    for (size_t i = 0; i < objects.size(); ++i) {
        RememberRecord(objects[i].get(), std::move(records[i]), std::move(encodings[i]));
    }
    loaded = true;
}

void CP15File::RememberRecord(const CPKCS11Object* object, ByteVector bytes, ByteVector encoding) {
    std::erase_if(storedRecords_, [&](const StoredRecord& r) { return r.object == object; });
    storedRecords_.push_back({object, std::move(bytes), std::move(encoding)});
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
