#pragma once

// The members that the directory records of keys, certificates and data objects share, read
// into and written from PKCS#11 objects. Only the directory file classes include this header: it
// pulls in the generated record types.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "ANY.h"
#include "BIT_STRING.h"
#include "CommonObjectAttributes.h"
#include "INTEGER.h"
#include "LabelVELTA.h"
#include "OCTET_STRING.h"
#include "Path.h"
#include "asn1/Asn1Codec.h"
#include "channel/ByteVector.h"

class CPKCS11Object;

// Results of the directory files' EncodeRecord.
inline constexpr int kRecordEncoded = 0;
inline constexpr int kRecordNotEncodable = 1;

// --- reading -----------------------------------------------------------------------------------

// The content bytes of a string, OCTET STRING, INTEGER, BIT STRING or ANY as the runtime holds
// them.
template <typename T>
ByteVector ContentBytes(const T& member) {
    if (member.buf == nullptr || member.size <= 0) return {};
    return ByteVector(member.buf, member.buf + member.size);
}

// The bit with `mask` in content byte `index` (after the unused-bits octet); a byte the string
// does not have reads as 0.
bool BitIsSet(const BIT_STRING_t* bits, size_t index, unsigned char mask);

// An INTEGER as an unsigned big-endian number: CKR_DATA_LEN_RANGE above 4 content bytes.
uint32_t IntegerValue(const INTEGER_t& value);

// The content of either string type of a label or application name; false when none was decoded.
// isT61 tells which alternative carried it.
bool LabelContent(const LabelVELTA_t* label, ByteVector& content, bool& isT61);

// label (when present), CKA_PRIVATE and CKA_MODIFIABLE from the flags; authId is not read.
// Returns whether the label was a T61String.
bool ReadCommonObjectAttributes(const CommonObjectAttributes_t& common, CPKCS11Object& object);

// The object's path, index and length. A path of more than 4 bytes is hex text: binaryPaths
// then drops to 0.
void ReadValuePath(const Path_t& path, CPKCS11Object& object, int& binaryPaths);

// --- writing -----------------------------------------------------------------------------------

// A copy of the attribute, empty when the object has none.
ByteVector AttributeBytes(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type);

// A BIT STRING of the given content bytes and unused bits in the last one.
void SetBits(BIT_STRING_t& bits, const ByteVector& content, int unusedBits);

// INTEGER content in minimal DER form: redundant leading 00 (before a byte below 80) and FF
// (before a byte of 80 or more) removed, at least one byte kept; empty stays empty.
ByteVector MinimalIntegerContent(ByteVector content);

// The low 16 bits of a number as INTEGER content: two bytes, high first, in minimal form. The
// readers take INTEGERs as unsigned, so a value whose high byte is FF keeps a leading 00 that the
// encoder would otherwise take for a sign extension and drop.
ByteVector Uint16IntegerContent(unsigned value);

// A label or application name in the string type of the layout: UTF8String for the standard
// layout (standardTypes 1), T61String for the VELTA layout.
void SetLabel(LabelVELTA_t& label, const ByteVector& content, int standardTypes);

// Always the label (empty when the object has none) and one byte of flags with the private and
// modifiable bits; no authId.
void FillCommonObjectAttributes(CommonObjectAttributes_t& common, const CPKCS11Object& object,
                                int standardTypes);

// The object's path as raw bytes (binaryPaths 2) or hex text (any other value), index as one
// byte and length as a 16-bit INTEGER, both always present.
void FillValuePath(Path_t& path, const CPKCS11Object& object, int binaryPaths);
