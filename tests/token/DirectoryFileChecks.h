#pragma once

#include <gtest/gtest.h>

#include "channel/ByteVector.h"
#include "token/PKCS11Object.h"

namespace p15test {

// Decodes one record into a fresh directory file, which must take it as its one object.
template <typename Object = CPKCS11Object, typename File>
Object& DecodeOne(File& file, const ByteVector& record) {
    EXPECT_TRUE(file.DecodeRecord(record));
    EXPECT_EQ(file.objects.size(), 1u);
    return static_cast<Object&>(*file.objects.back());
}

// The record the file writes for the object, which it must accept.
template <typename File>
ByteVector Encode(File& file, CPKCS11Object& object) {
    ByteVector out;
    EXPECT_EQ(file.EncodeRecord(&object, out), 0);
    return out;
}

// An attribute's value, or DE AD when the object has none.
inline ByteVector Attr(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type) {
    const ByteVector* value = object.FindAttribute(type);
    return value ? *value : ByteVector{0xDE, 0xAD};
}

}  // namespace p15test
