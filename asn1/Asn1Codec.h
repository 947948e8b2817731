#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "channel/ByteVector.h"

// The project's one way through the asn1c runtime: decode BER, encode DER, free. The generated
// type headers (CardTokenType.h, PrivateKeyObject.h, ...) give the descriptors asn_DEF_<Type>.
struct asn_TYPE_descriptor_s;

// Output buffers of the DER encoder: every directory record, and one unused-space record.
inline constexpr size_t kDirectoryRecordBufferSize = 1024;
inline constexpr size_t kUnusedSpaceRecordBufferSize = 128;

// Frees a structure of `type` that the runtime allocated, with everything it holds.
void FreeAsn1Struct(asn_TYPE_descriptor_s& type, void* structure);

// Owns one runtime-allocated structure of `type`; frees it when it goes away.
template <typename T>
class Asn1Struct {
  public:
    Asn1Struct() = default;
    Asn1Struct(asn_TYPE_descriptor_s& type, T* value) : type_(&type), value_(value) {}
    Asn1Struct(Asn1Struct&& other) noexcept
        : type_(other.type_), value_(std::exchange(other.value_, nullptr)) {}
    Asn1Struct& operator=(Asn1Struct&& other) noexcept {
        if (this != &other) {
            reset();
            type_ = other.type_;
            value_ = std::exchange(other.value_, nullptr);
        }
        return *this;
    }
    Asn1Struct(const Asn1Struct&) = delete;
    Asn1Struct& operator=(const Asn1Struct&) = delete;
    ~Asn1Struct() { reset(); }

    T* get() const { return value_; }
    T* operator->() const { return value_; }
    std::add_lvalue_reference_t<T> operator*() const { return *value_; }
    explicit operator bool() const { return value_ != nullptr; }

    void reset() {
        if (value_ != nullptr) FreeAsn1Struct(*type_, value_);
        value_ = nullptr;
    }

  private:
    asn_TYPE_descriptor_s* type_ = nullptr;
    T* value_ = nullptr;
};

// The runtime's result codes: RC_OK, RC_WMORE (the input ended inside the value), RC_FAIL.
enum class Asn1DecodeCode { Complete, Truncated, Invalid };

template <typename T>
struct Asn1Decoded {
    Asn1DecodeCode code = Asn1DecodeCode::Invalid;
    Asn1Struct<T> value;  // set exactly when code is not Invalid

    bool complete() const { return code == Asn1DecodeCode::Complete; }
};

namespace asn1_detail {
void* DecodeBer(asn_TYPE_descriptor_s& type, const ByteVector& bytes, Asn1DecodeCode& code);
void* CallocStruct(size_t size);
void ReplaceContent(unsigned char*& buf, int& size, const ByteVector& bytes);
void WipeContent(unsigned char* buf, int size);
[[noreturn]] void ThrowInvalidValue();
}  // namespace asn1_detail

// The module's decoding rule. The whole input goes to ber_decode (stack limit 30000 bytes);
// RC_FAIL yields nothing (the partial structure is freed); RC_OK and RC_WMORE both yield what
// the runtime decoded: a list cut short holds the elements completed before the end. Bytes after
// the first complete value are ignored. Readers that accept only a complete value test
// complete().
template <typename T>
Asn1Decoded<T> DecodeBer(asn_TYPE_descriptor_s& type, const ByteVector& bytes) {
    Asn1Decoded<T> result;
    void* value = asn1_detail::DecodeBer(type, bytes, result.code);
    result.value = Asn1Struct<T>(type, static_cast<T*>(value));
    return result;
}

// The same rule for readers that report an invalid value as CKR_GENERAL_ERROR.
template <typename T>
Asn1Struct<T> DecodeBerOrThrow(asn_TYPE_descriptor_s& type, const ByteVector& bytes) {
    Asn1Decoded<T> decoded = DecodeBer<T>(type, bytes);
    if (decoded.code == Asn1DecodeCode::Invalid) asn1_detail::ThrowInvalidValue();
    return std::move(decoded.value);
}

// A zeroed structure of `type` for a writer to fill (CKR_HOST_MEMORY when none can be had);
// members it points to must come from malloc too (OCTET_STRING_fromBuf does).
template <typename T>
Asn1Struct<T> MakeAsn1Struct(asn_TYPE_descriptor_s& type) {
    return Asn1Struct<T>(type, static_cast<T*>(asn1_detail::CallocStruct(sizeof(T))));
}

// A zeroed member for an OPTIONAL pointer of a structure (CKR_HOST_MEMORY when none can be
// had); the structure owns it once it is stored there.
template <typename T>
T* NewAsn1Member() {
    return static_cast<T*>(asn1_detail::CallocStruct(sizeof(T)));
}

// The content bytes of a primitive member (INTEGER_t, OCTET_STRING_t, UTF8String_t, ANY_t...)
// become a copy of `bytes`, as OCTET_STRING_fromBuf does for strings; CKR_HOST_MEMORY when no
// memory can be had, leaving the member as it was.
template <typename Primitive>
void SetAsn1Content(Primitive& member, const ByteVector& bytes) {
    asn1_detail::ReplaceContent(member.buf, member.size, bytes);
}

// Zeroes the content bytes of a primitive member that held key material, before the structure
// is freed (the runtime frees without wiping).
template <typename Primitive>
void WipeAsn1Content(Primitive& member) {
    asn1_detail::WipeContent(member.buf, member.size);
}

// The DER encoding of `value` through der_encode_to_buffer into a buffer of `bufferSize`
// bytes; nothing when it does not fit or the structure cannot be encoded (the runtime's -1).
// The encoder drops superfluous leading bytes of INTEGER members in place.
std::optional<ByteVector> EncodeDer(asn_TYPE_descriptor_s& type, void* value, size_t bufferSize);
