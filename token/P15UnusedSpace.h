#pragma once

#include <cstdint>
#include <vector>

#include "channel/ByteVector.h"
#include "token/P15File.h"

class CCommunicator;

// The unused-space file (EF 5033): the value files of destroyed certificates and data objects,
// kept for reuse by a later object of the same privacy whose value fits. It builds no objects:
// each record stays as its raw DER bytes, and the path, privacy and length of a free space are
// read straight from them. Every change rewrites the whole list.
class CP15EFUS final : public CP15File {
  public:
    CP15EFUS();
    ~CP15EFUS() = default;

    // Accepts a record that decodes completely as an unused-space record; it keeps nothing
    // itself (Load keeps the raw record). A hex-text path drops binaryPaths to 0.
    bool DecodeRecord(const ByteVector& record) override;
    // Appends the records of the EF to `entries`. Unlike the directory files, a failure does not
    // mark the slot.
    void Load(CCommunicator* channel) override;
    // Rewrites the EF from `entries`, zero-filling what is left of longer older contents. The
    // entries that do not fit the EF are kept in memory only.
    void Save(CCommunicator* channel) override;
    // Reads the entries again (when MatchesCard says another writer changed them); when the
    // file cannot be read, the entries stay as they were.
    void ReloadEntries(CCommunicator* channel);

    void AppendEntry(const ByteVector& record);
    // The entry of the given privacy whose free length exceeds `size` by the least (an entry of
    // exactly `size` is not taken; of equal fits the first wins); its path goes to outPath.
    // Returns the entry's index, or -1 with outPath untouched.
    int FindUnusedSpace(CCommunicator* channel, bool isPrivate, int size, ByteVector& outPath);
    // Appends a record for the file at `path` (index and length when given) and saves. False,
    // with nothing changed, when the record cannot be encoded.
    bool AddUnusedSpace(const ByteVector& path, CCommunicator* channel, const unsigned char* index,
                        const int* length);
    // Drops the entry that FindUnusedSpace has just returned and saves.
    void RemoveEntry(CCommunicator* channel, unsigned index);

    // The records of the file, in file order.
    std::vector<ByteVector> entries;
    // End offset of the records as last read or written; it only grows.
    uint16_t endOffset = 0;
};

// On one raw record. A record whose headers claim more bytes than it has yields -1 (or false).

// True when the text "6081", the private value files' DF, occurs in the record: only a hex-text
// path can name it, so a binary path never counts as private.
bool UnusedSpaceIsPrivate(const ByteVector& record);
// The record's path in binary form (a hex-text path converted) into outPath: 1, or -1.
int GetUnusedSpacePath(const ByteVector& record, ByteVector& outPath);
// The free length of the record, or -1 when it has none that can be read: the length must
// follow a path and an index.
int GetUnusedSpaceLength(const ByteVector& record);

// The next value-file identifier from the counter EF 60A1 (four hex digits at offset 0), which
// then holds it: FFFF is followed by 0000.
int AllocateFileId(CCommunicator* channel);
