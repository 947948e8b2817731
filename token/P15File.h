#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/ByteVector.h"
#include "token/PKCS11Object.h"

class CCommunicator;
class CPKCS11ObjectStore;

// One elementary file of the card's PKCS#15 application (DF 5015): DER records back to back
// from offset 0, ending at the first byte that is not a SEQUENCE or at the end of the EF. The
// base reads and rewrites the whole file through a card channel; a subclass turns one record
// into an object and back.
//
// Files are held by value as their own type and never deleted through this class, so the
// destructor is protected and not virtual; the concrete file classes are final.
class CP15File {
  public:
    CP15File(const CP15File&) = delete;
    CP15File& operator=(const CP15File&) = delete;

    // Takes one record into the file: a directory file appends one object to `objects`. False
    // when the record is not acceptable.
    virtual bool DecodeRecord(const ByteVector& record) = 0;
    // Writes the DER record of the object into `record`: 0 on success, non-zero when the object
    // cannot be encoded. The default writes nothing and succeeds.
    virtual int EncodeRecord(CPKCS11Object* object, ByteVector& record);
    // Reads every record of the EF; a failure other than the end of the records marks the
    // channel's slot as holding a token that is not recognised.
    virtual void Load(CCommunicator* channel);
    // Rewrites the EF from `objects`, zero-filling what is left of longer older contents.
    virtual void Save(CCommunicator* channel);

    // Lists every object of the file in the store, in file order; the file keeps owning them.
    void RegisterObjects(CPKCS11ObjectStore& store);
    // Takes the object out of the file's list and hands it, still whole, to the caller.
    // CKR_OBJECT_HANDLE_INVALID, file unchanged, for an object the file does not hold.
    std::unique_ptr<CPKCS11Object> RemoveObject(CPKCS11Object* object);
    // Destroys every object of the file.
    void DeleteObjects();

    // Whether the card still holds the records as this file last read or wrote them, bytes and
    // end alike; a file whose records are not known counts as changed. DF 5015 must be current.
    // Costs one READ BINARY per 250 bytes of records.
    bool MatchesCard(CCommunicator* channel);
    // Whether the bytes after the last record may hold records hidden by a rewrite that the
    // card's removal cut short (its zero where a record began, then the record's bytes): any
    // SEQUENCE tag there counts. True when the records on the card are not known. Reads the EF
    // from the end of the records to its end.
    bool MayHideRecords(CCommunicator* channel);

    // What Reload did to the file's objects.
    struct ReloadOutcome {
        // New objects of records no object stood for; the file owns them, the store does not
        // list them yet.
        std::vector<CPKCS11Object*> added;
        // Objects that stayed but held values read from the card before (a value, a modulus):
        // they hold only their record's attributes now.
        std::vector<CPKCS11Object*> refreshed;
        // Objects whose record has gone from the card, or changed, or moved. They stay at the
        // end of `objects` until their owner takes them out of every list and frees them.
        std::vector<CPKCS11Object*> vanished;
    };
    // Reads the records again. An object stays, in its place in memory and with its handle,
    // only when the card holds its record's bytes at the same offset as before; it then drops
    // the values read from the card before. Any other record is a new object, since nothing in
    // it tells an object that another writer changed from one it made in its place (a key
    // reference or a value file freed and taken again). When the file cannot be read, the
    // objects stay as they were.
    ReloadOutcome Reload(CCommunicator* channel);

    // Set when Load reached the end of the records and by every Save that ends normally.
    bool loaded;
    // The EF's identifier under DF 5015; its low five bits are its short file identifier.
    uint16_t fileId;
    // The objects of the file's records in file order, owned by the file.
    std::vector<std::unique_ptr<CPKCS11Object>> objects;
    // End offset of the records: set by Load, raised (never lowered) by Save.
    int32_t usedLength;
    // Record layout: 1 standard PKCS#15 types (UTF8String labels), 0 the VELTA family's
    // variant types (T61String labels).
    int standardTypes;
    // Form of written paths: 2 raw bytes, 0 hex text with a backslash before each identifier.
    int binaryPaths;

  protected:
    explicit CP15File(uint16_t fileIdentifier);
    ~CP15File();

    // Writes the records back to back from offset 0 of the current EF, in an order that leaves
    // the old records or the new ones whenever the card leaves (see WriteFromRecordStart), and
    // zeros up to oldEnd (within efSize); records the card already holds in place are not
    // written again. The card's records are these afterwards.
    void WriteRecords(CCommunicator* channel, const std::vector<ByteVector>& records,
                      uint32_t oldEnd, uint32_t efSize);

    // The records as the card holds them after the last Load or Save, back to back from offset
    // 0; meaningful only while imageKnown_.
    ByteVector cardImage_;
    bool imageKnown_ = false;
    // Whether the card is known to end the records there: no SEQUENCE (a record cut short by
    // another writer, say) starts where they end.
    bool endVerified_ = false;

  private:
    // A record as the card holds it, with what the object it became encoded to then: Save writes
    // these bytes again for an object that still encodes the same, so an unchanged record keeps
    // its place and its bytes, whatever encoding the card's writer chose.
    struct StoredRecord {
        const CPKCS11Object* object;
        // Where the record starts in the EF.
        uint32_t offset;
        ByteVector bytes;
        ByteVector encoding;
    };
    void RememberRecord(const CPKCS11Object* object, uint32_t offset, ByteVector bytes,
                        ByteVector encoding);
    std::vector<StoredRecord> storedRecords_;
};
