/*
 * Builds the CK_ATTRIBUTE array for a PKCS #11 call through chained setters, each appending one
 * attribute. The typed setters all end in Bytes, which stores the value and points the new
 * attribute at it.
 */
#pragma once

#include <p11-kit/pkcs11.h>

#include <deque>
#include <string_view>
#include <vector>

#include "channel/ByteVector.h"

// A caller's attribute template; the values live as long as the template.
class ObjectTemplate {
  public:
    ObjectTemplate& Bytes(CK_ATTRIBUTE_TYPE type, ByteVector value) {
        values_.push_back(std::move(value));
        // Appending to a deque leaves its elements in place, so pointers taken for earlier
        // attributes stay valid.
        attributes_.push_back(
            {type, values_.back().data(), static_cast<CK_ULONG>(values_.back().size())});
        return *this;
    }
    ObjectTemplate& Text(CK_ATTRIBUTE_TYPE type, std::string_view text) {
        return Bytes(type, ByteVector(text.begin(), text.end()));
    }
    ObjectTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
        return Bytes(type, {static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)});
    }
    ObjectTemplate& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        // The value goes in as the bytes of a CK_ULONG in the machine's own order and size.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        return Bytes(type, ByteVector(bytes, bytes + sizeof value));
    }
    ObjectTemplate& Class(CK_OBJECT_CLASS objectClass) { return ULong(CKA_CLASS, objectClass); }
    // Drops every attribute of `type`; the others keep their order.
    ObjectTemplate& Without(CK_ATTRIBUTE_TYPE type) {
        std::erase_if(attributes_, [type](const CK_ATTRIBUTE& a) { return a.type == type; });
        return *this;
    }

    // The pointer holds until the next setter or Without call.
    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attributes_.size()); }

  private:
    std::deque<ByteVector> values_;
    std::vector<CK_ATTRIBUTE> attributes_;
};
