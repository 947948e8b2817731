/*
 * Moves labels, flags, paths and numbers between decoded ASN.1 members and PKCS#11 objects. The
 * reading helpers turn empty content into zero, false or no bytes instead of failing, and the
 * writing helpers create the optional members they fill even when the object has no value for
 * them. The path form links the two directions: reading a long path lowers the caller's
 * binaryPaths, and that value later selects raw bytes or hex text for writing.
 */
#include "token/P15RecordFields.h"

#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "token/PKCS11Object.h"

namespace {

// PKCS#15 CommonObjectFlags, content byte 0.
constexpr unsigned char kFlagPrivate = 0x80;
constexpr unsigned char kFlagModifiable = 0x40;
// The flags are written as one byte holding the two bits above.
constexpr int kFlagsUnusedBits = 6;

// A path of more than this many bytes is its hex text, not its binary form.
constexpr size_t kMaxBinaryPathLength = 4;
constexpr int kBinaryPathsRaw = 2;

}  // namespace

bool BitIsSet(const BIT_STRING_t* bits, size_t index, unsigned char mask) {
    if (bits == nullptr || bits->buf == nullptr || bits->size <= 0) return false;
    // The size is signed; the test above must come first, or a negative one would become a huge
    // length in this cast.
    if (index >= static_cast<size_t>(bits->size)) return false;
    return (bits->buf[index] & mask) != 0;
}

uint32_t IntegerValue(const INTEGER_t& value) {
    if (value.buf == nullptr || value.size <= 0) return 0;
    return AsnIntegerToInt(value.buf, static_cast<size_t>(value.size));
}

// On false, `content` and `isT61` keep the values the caller gave them.
bool LabelContent(const LabelVELTA_t* label, ByteVector& content, bool& isT61) {
    if (label == nullptr) return false;
    switch (label->present) {
        case LabelVELTA_PR_tipoutf8string:
            content = ContentBytes(label->choice.tipoutf8string);
            isT61 = false;
            return true;
        case LabelVELTA_PR_tipot61string:
            content = ContentBytes(label->choice.tipot61string);
            isT61 = true;
            return true;
        default:
            return false;
    }
}

bool ReadCommonObjectAttributes(const CommonObjectAttributes_t& common, CPKCS11Object& object) {
    ByteVector label;
    bool isT61 = false;
    const bool hasLabel = LabelContent(common.label, label, isT61);
    // Without a label CKA_LABEL is left alone, whereas the two flags below are set in any case, to
    // false when the record has none.
    if (hasLabel) object.SetAttribute(CKA_LABEL, label.data(), label.size());
    object.SetBoolAttribute(CKA_PRIVATE, BitIsSet(common.flags, 0, kFlagPrivate));
    object.SetBoolAttribute(CKA_MODIFIABLE, BitIsSet(common.flags, 0, kFlagModifiable));
    return hasLabel && isT61;
}

void ReadValuePath(const Path_t& path, CPKCS11Object& object, int& binaryPaths) {
    const ByteVector bytes = ContentBytes(path.path);
    // One identifier as text is a backslash and four digits, 5 bytes and so above the limit, while
    // two raw identifiers fill 4. The value is only ever lowered here: a later short path does not
    // bring the raw form back.
    if (bytes.size() > kMaxBinaryPathLength) binaryPaths = 0;
    const int index = path.index != nullptr ? static_cast<int>(IntegerValue(*path.index)) : 0;
    const int length = path.length != nullptr ? static_cast<int>(IntegerValue(*path.length)) : 0;
    object.SetPath(bytes.size(), bytes.data(), index, length);
}

ByteVector AttributeBytes(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type) {
    const ByteVector* value = object.FindAttribute(type);
    return value != nullptr ? *value : ByteVector{};
}

void SetBits(BIT_STRING_t& bits, const ByteVector& content, int unusedBits) {
    SetAsn1Content(bits, content);
    bits.bits_unused = unusedBits;
}

ByteVector MinimalIntegerContent(ByteVector content) {
    size_t skip = 0;
    // Adding to `skip`, not subtracting from the size, keeps empty content from wrapping around,
    // and the last byte is never dropped. 00 00 12 becomes 12, 00 80 stays, and FF 80 becomes 80.
    while (skip + 1 < content.size()) {
        const unsigned char lead = content[skip];
        const bool nextHigh = (content[skip + 1] & 0x80) != 0;
        if ((lead == 0x00 && !nextHigh) || (lead == 0xFF && nextHigh)) {
            ++skip;
        } else {
            break;
        }
    }
    content.erase(content.begin(), content.begin() + static_cast<long>(skip));
    return content;
}

ByteVector Uint16IntegerContent(unsigned value) {
    const auto high = static_cast<unsigned char>((value >> 8) & 0xFF);
    const auto low = static_cast<unsigned char>(value & 0xFF);
    // 0xFFFE would otherwise shrink to FE and read back as 254; it goes out as 00 FF FE. 0xFF7F
    // needs no such care, since FF before 7F is not dropped.
    if (high == 0xFF && (low & 0x80) != 0) return {0x00, high, low};
    return MinimalIntegerContent({high, low});
}

void SetLabel(LabelVELTA_t& label, const ByteVector& content, int standardTypes) {
    if (standardTypes == 1) {
        // `present` and the union member must be set as a pair: the encoder picks the member by
        // it.
        label.present = LabelVELTA_PR_tipoutf8string;
        SetAsn1Content(label.choice.tipoutf8string, content);
    } else {
        label.present = LabelVELTA_PR_tipot61string;
        SetAsn1Content(label.choice.tipot61string, content);
    }
}

void FillCommonObjectAttributes(CommonObjectAttributes_t& common, const CPKCS11Object& object,
                                int standardTypes) {
    common.label = NewAsn1Member<LabelVELTA_t>();
    SetLabel(*common.label, AttributeBytes(object, CKA_LABEL), standardTypes);
    unsigned char flags = 0;
    if (object.GetBoolAttribute(CKA_PRIVATE)) flags |= kFlagPrivate;
    if (object.GetBoolAttribute(CKA_MODIFIABLE)) flags |= kFlagModifiable;
    common.flags = NewAsn1Member<CommonObjectFlags_t>();
    // Both bits set give C0, a private object that is not modifiable gives 80.
    SetBits(*common.flags, {flags}, kFlagsUnusedBits);
}

void FillValuePath(Path_t& path, const CPKCS11Object& object, int binaryPaths) {
    if (binaryPaths == kBinaryPathsRaw) {
        SetAsn1Content(path.path, object.path);
    } else {
        // The text conversion pads an odd path in place; the object keeps its own.
        ByteVector copy = object.path;
        SetAsn1Content(path.path, BytesToHexPath(copy));
    }
    path.index = NewAsn1Member<INTEGER_t>();
    SetAsn1Content(*path.index, {static_cast<unsigned char>(object.pathIndex & 0xFF)});
    path.length = NewAsn1Member<INTEGER_t>();
    // A length of 0 goes out as the single byte 00, not as empty content.
    SetAsn1Content(*path.length, Uint16IntegerContent(static_cast<unsigned>(object.pathLength)));
}
