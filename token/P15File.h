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

  private:
    // A record as the card holds it, with what the object it became encoded to then: Save writes
    // these bytes again for an object that still encodes the same, so an unchanged record keeps
    // its place and its bytes, whatever encoding the card's writer chose.
    struct StoredRecord {
        const CPKCS11Object* object;
        ByteVector bytes;
        ByteVector encoding;
    };
    void RememberRecord(const CPKCS11Object* object, ByteVector bytes, ByteVector encoding);
    std::vector<StoredRecord> storedRecords_;
};
