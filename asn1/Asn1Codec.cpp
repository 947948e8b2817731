/*
 * Passes byte strings and structures to and from the asn1c runtime on behalf of the header's
 * templates. A decoded or zeroed structure leaves here as a raw pointer, which the templates wrap
 * in an Asn1Struct whose destructor comes back to FreeAsn1Struct. Because the runtime releases
 * memory with free(), structures and contents made here come from the C allocator.
 */
#include "asn1/Asn1Codec.h"

#include <cstdlib>
#include <cstring>

#include "asn_application.h"
#include "ber_decoder.h"
#include "channel/Pkcs11Exception.h"
#include "der_encoder.h"

namespace {

// Deep enough for every type of the module, shallow enough that nested input cannot exhaust the
// thread's stack.
constexpr size_t kDecoderStackLimit = 30000;

}  // namespace

void FreeAsn1Struct(asn_TYPE_descriptor_s& type, void* structure) {
    ASN_STRUCT_FREE(type, structure);
}

void* asn1_detail::DecodeBer(asn_TYPE_descriptor_s& type, const ByteVector& bytes,
                             Asn1DecodeCode& code) {
    asn_codec_ctx_t context{};
    context.max_stack_size = kDecoderStackLimit;
    // Starting from null makes ber_decode allocate the structure itself.
    void* structure = nullptr;
    const asn_dec_rval_t rv = ber_decode(&context, &type, &structure, bytes.data(), bytes.size());
    code = rv.code == RC_OK      ? Asn1DecodeCode::Complete
           : rv.code == RC_WMORE ? Asn1DecodeCode::Truncated
                                 : Asn1DecodeCode::Invalid;
    // Truncated input that produced no structure counts as Invalid too, so Complete and Truncated
    // come with a non-null pointer.
    if (code == Asn1DecodeCode::Invalid || structure == nullptr) {
        if (structure != nullptr) ASN_STRUCT_FREE(type, structure);
        code = Asn1DecodeCode::Invalid;
        return nullptr;
    }
    return structure;
}

void* asn1_detail::CallocStruct(size_t size) {
    // The runtime frees with free(): the structure must come from the C allocator.
    void* structure = std::calloc(1, size);
    if (structure == nullptr) throw Pkcs11Exception(CKR_HOST_MEMORY);
    return structure;
}

void asn1_detail::ReplaceContent(unsigned char*& buf, int& size, const ByteVector& bytes) {
    // The member's size is an int; the limit also keeps size() + 1 below from wrapping.
    if (bytes.size() > 0x7FFFFFFF) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);
    // The runtime keeps a terminating zero after string contents, and frees with free().
    auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size() + 1));
    if (copy == nullptr) throw Pkcs11Exception(CKR_HOST_MEMORY);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = 0;
    std::free(buf);
    buf = copy;
    size = static_cast<int>(bytes.size());
}

void asn1_detail::WipeContent(unsigned char* buf, int size) {
    if (buf == nullptr) return;
    // volatile keeps the compiler from dropping these writes as dead stores ahead of a free.
    volatile unsigned char* p = buf;
    for (int i = 0; i < size; ++i) p[i] = 0;
}

std::optional<ByteVector> EncodeDer(asn_TYPE_descriptor_s& type, void* value, size_t bufferSize) {
    ByteVector buffer(bufferSize);
    const asn_enc_rval_t rv = der_encode_to_buffer(&type, value, buffer.data(), buffer.size());
    if (rv.encoded < 0 || static_cast<size_t>(rv.encoded) > buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(rv.encoded));
    return buffer;
}

void asn1_detail::ThrowInvalidValue() { throw Pkcs11Exception(CKR_GENERAL_ERROR); }
