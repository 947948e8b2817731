#pragma once

// What every directory file must do with a record from the card: take it or refuse it without
// harm, and write what it took as a record that it reads back, the same when written again.
#include "channel/Pkcs11Exception.h"
#include "token/P15File.h"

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
    ByteVector written;
    if (file.EncodeRecord(file.objects[0].get(), written) != 0) return;

    File again;
    if (!again.DecodeRecord(written)) __builtin_trap();
    if (again.standardTypes != file.standardTypes) __builtin_trap();
    again.binaryPaths = file.binaryPaths;
    ByteVector rewritten;
    if (again.EncodeRecord(again.objects[0].get(), rewritten) != 0) __builtin_trap();
    if (rewritten != written) __builtin_trap();
}
