#pragma once

// What every directory file must do with a record from the card: take it or refuse it without
// harm, and write what it took as a record that it reads back, the same when written again.
#include "channel/Pkcs11Exception.h"
#include "token/P15File.h"
#include "token/PKCS11Object.h"

// A path in hex text ends at its first all-zero identifier, so one holding 0000 loses its tail
// when it is first written as text.
inline bool PathLosesItsTailAsText(const CP15File& file) {
    if (file.binaryPaths != 0) return false;
    const ByteVector& path = file.objects[0]->path;
    for (size_t i = 0; i + 1 < path.size(); i += 2) {
        if (path[i] == 0 && path[i + 1] == 0) return true;
    }
    return false;
}

// Writes the file's one object and reads the record into `again`; false when the object is
// refused as not writable.
template <typename File>
bool WriteAndReadBack(File& file, File& again, ByteVector& written) {
    if (file.EncodeRecord(file.objects[0].get(), written) != 0) return false;
    if (!again.DecodeRecord(written) || again.objects.size() != 1) __builtin_trap();
    if (again.standardTypes != file.standardTypes) __builtin_trap();
    // The token's setting, not the last record read, decides the next write.
    again.binaryPaths = file.binaryPaths;
    return true;
}

template <typename File>
void CheckDirectoryRecord(const ByteVector& record) {
    File file;
    try {
        if (!file.DecodeRecord(record)) {
            if (!file.objects.empty()) __builtin_trap();
            return;
        }
    } catch (const Pkcs11Exception& e) {
        // An INTEGER too long for the readers.
        if (e.rv != CKR_DATA_LEN_RANGE) __builtin_trap();
        return;
    }
    if (file.objects.size() != 1) __builtin_trap();

    File second;
    ByteVector first;
    if (!WriteAndReadBack(file, second, first)) return;
    File third;
    ByteVector rewritten;
    // What was written once is written again: never refused, and the same bytes.
    if (!WriteAndReadBack(second, third, rewritten)) __builtin_trap();
    if (rewritten != first && !PathLosesItsTailAsText(file)) __builtin_trap();
    File fourth;
    ByteVector again;
    if (!WriteAndReadBack(third, fourth, again) || again != rewritten) __builtin_trap();
}
