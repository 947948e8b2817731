// Decoding of the card-type table and of the national-eID channel parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "CardATR.h"
#include "CardTokenType.h"
#include "DerBuilder.h"
#include "Qarn-channelParams.h"
#include "RSAprivateKey.h"
#include "TokenTypesConfig.h"
#include "asn1/Asn1Codec.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "support/Hex.h"

namespace {

// Copies the content bytes of any decoded value with buf and size, so it serves OCTET STRING and
// INTEGER alike; an INTEGER keeps its leading zero byte.
template <typename S>
ByteVector Bytes(const S& s) {
    return BytesFromBuffer(static_cast<unsigned long>(s.size), s.buf);
}

template <typename S>
std::string Text(const S& s) {
    return std::string(reinterpret_cast<const char*>(s.buf), static_cast<size_t>(s.size));
}

uint32_t Number(const INTEGER_t& i) { return AsnIntegerToInt(i.buf, static_cast<size_t>(i.size)); }

// ATR and mask have the same length but different bytes, so a decoder that swapped the two members
// would fail the comparison.
const ByteVector kAtr = Hex("3B 7F 38 00 00 00 6A 44 4E 49 65");
const ByteVector kMask = Hex("FF FF FF 00 00 00 FF FF FF FF FF");

// Builds one card type. Without params the member is left out altogether, which differs from
// passing an empty string of bytes.
ByteVector CardType(const char* name, long communicationsType,
                    std::optional<ByteVector> params = std::nullopt) {
    ByteVector type = Cat({
        Utf8(name),
        SetOf({Seq({Octets(kAtr), Octets(kMask)})}),
        Int({static_cast<unsigned char>(communicationsType)}),
        Int({0x03}),
        SetOf({Int({0x00}), Int({0x01}), Int({0x06})}),
    });
    // Appended before the SEQUENCE header is put on, so that the header's length covers it.
    if (params) AppendBytes(Octets(*params), type);
    return Tlv(0x30, type);
}

// Only the last entry has params. Each entry takes 59 bytes, so the content is 177 bytes and the
// table header is three bytes long: 31 81 B1. The truncation cases rely on this layout.
const ByteVector kThreeTypes =
    SetOf({CardType("TC-VORK3", 0), CardType("VELTA1_0", 2), CardType("QARN", 1, Hex("30 00"))});

size_t CardTypeCount(const Asn1Decoded<TokenTypesConfig_t>& d) {
    return d.value ? static_cast<size_t>(d.value->list.count) : 0;
}

// Separates input that stops early from input that breaks the type: the first is Truncated and
// keeps a value, the second is Invalid and has none. Bytes after a complete table are ignored.
TEST(CardTypeTable, DecodesCompleteTruncatedAndInvalidTables) {
    // The first six members are well formed, so the extra INTEGER alone is what makes this table
    // invalid.
    const ByteVector withSeventhMember = SetOf({Tlv(
        0x30, Cat({Utf8("X"), SetOf({}), Int({1}), Int({0}), SetOf({}), Octets({}), Int({7})}))});
    const ByteVector mechanismBeforeFlags =
        SetOf({Seq({Utf8("X"), SetOf({}), Int({1}), SetOf({}), Int({0})})});
    // Invalid and not Truncated, because the SEQUENCE's own length says it is complete without the
    // mechanism.
    const ByteVector missingMechanism = SetOf({Seq({Utf8("X"), SetOf({}), Int({1}), Int({0})})});
    ByteVector overlongInner = SetOf({CardType("A", 0)});
    // Offsets 0 and 1 are the table's header, 2 is the card type's tag and 3 its length. The
    // content is 50 bytes, so the length goes from 0x32 to 0x33 while the table's stays 0x34.
    overlongInner[3] += 1;  // the card type claims one byte more than its table holds
    const struct {
        const char* what;
        ByteVector input;
        Asn1DecodeCode code;
        size_t count;
    } cases[] = {
        {"empty table", Hex("31 00"), Asn1DecodeCode::Complete, 0},
        {"three card types", kThreeTypes, Asn1DecodeCode::Complete, 3},
        {"further bytes after the table", ConcatBytes(kThreeTypes, Hex("31 00 FF")),
         Asn1DecodeCode::Complete, 3},
        {"cut inside the third card type", SubBytes(kThreeTypes, 0, kThreeTypes.size() - 6),
         Asn1DecodeCode::Truncated, 2},
        {"cut after the table header", SubBytes(kThreeTypes, 0, 3), Asn1DecodeCode::Truncated, 0},
        {"no input", {}, Asn1DecodeCode::Truncated, 0},
        {"a SEQUENCE instead of the SET", Hex("30 00"), Asn1DecodeCode::Invalid, 0},
        {"a seventh member", withSeventhMember, Asn1DecodeCode::Invalid, 0},
        {"mechanism before asn1Flags", mechanismBeforeFlags, Asn1DecodeCode::Invalid, 0},
        {"mandatory mechanism missing", missingMechanism, Asn1DecodeCode::Invalid, 0},
        {"element longer than the table", overlongInner, Asn1DecodeCode::Invalid, 0},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodeBer<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, c.input);
        EXPECT_EQ(decoded.code, c.code) << c.what;
        EXPECT_EQ(CardTypeCount(decoded), c.count) << c.what;
        // A truncated decode still yields a value, even with no entries in it.
        EXPECT_EQ(static_cast<bool>(decoded.value), c.code != Asn1DecodeCode::Invalid) << c.what;
    }
}

// DecodeBerOrThrow lets truncation pass. The six missing bytes are the four of the params and the
// last two of the integer 6 before them, so the third card type is incomplete and is dropped.
TEST(CardTypeTable, TruncatedTableKeepsTheCompleteCardTypes) {
    const auto decoded = DecodeBerOrThrow<TokenTypesConfig_t>(
        asn_DEF_TokenTypesConfig, SubBytes(kThreeTypes, 0, kThreeTypes.size() - 6));
    ASSERT_EQ(decoded->list.count, 2);
    EXPECT_EQ(Text(decoded->list.array[0]->name), "TC-VORK3");
    EXPECT_EQ(Text(decoded->list.array[1]->name), "VELTA1_0");
}

TEST(CardTypeTable, InvalidTableIsAGeneralError) {
    try {
        DecodeBerOrThrow<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, Hex("30 00"));
        // Reached only if nothing was thrown; an exception of another type leaves the test and
        // fails it as well.
        FAIL() << "no exception";
    } catch (const Pkcs11Exception& e) {
        EXPECT_EQ(e.rv, CKR_GENERAL_ERROR);
    }
}

TEST(CardTypeTable, CardTypeMembersReadAsWritten) {
    const auto decoded =
        DecodeBerOrThrow<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, kThreeTypes);
    ASSERT_EQ(decoded->list.count, 3);
    const CardTokenType_t& velta = *decoded->list.array[1];
    EXPECT_EQ(Text(velta.name), "VELTA1_0");
    ASSERT_EQ(velta.atrs.list.count, 1);
    EXPECT_EQ(Bytes(velta.atrs.list.array[0]->atr), kAtr);
    EXPECT_EQ(Bytes(velta.atrs.list.array[0]->mask), kMask);
    EXPECT_EQ(Number(velta.communicationsType), 2U);
    EXPECT_EQ(Number(velta.asn1Flags), 3U);
    ASSERT_EQ(velta.mechanism.list.count, 3);
    // The set's elements stay in the order they were encoded, so index 2 is the third integer of
    // the builder.
    EXPECT_EQ(Number(*velta.mechanism.list.array[2]), 6U);
    // An absent optional member is a null pointer, so test it before reading.
    EXPECT_EQ(velta.params, nullptr);

    const CardTokenType_t& qarn = *decoded->list.array[2];
    ASSERT_NE(qarn.params, nullptr);
    // The params come back as raw bytes; the SEQUENCE inside them is not decoded along with the
    // table.
    EXPECT_EQ(Bytes(*qarn.params), Hex("30 00"));
}

// Empty is not the same as missing: an empty mechanism set satisfies the mandatory member, and
// empty params give a non-null pointer with size 0.
TEST(CardTypeTable, EmptyParamsAndEmptyMechanismSetArePresentButEmpty) {
    const ByteVector table =
        SetOf({Seq({Utf8("PLAIN"), SetOf({}), Int({0}), Int({0}), SetOf({}), Octets({})})});
    const auto decoded = DecodeBerOrThrow<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, table);
    ASSERT_EQ(decoded->list.count, 1);
    const CardTokenType_t& type = *decoded->list.array[0];
    EXPECT_EQ(type.mechanism.list.count, 0);
    EXPECT_EQ(type.atrs.list.count, 0);
    ASSERT_NE(type.params, nullptr);
    EXPECT_EQ(type.params->size, 0);
}

TEST(CardTypeTable, AcceptsBerLengthAndStringForms) {
    // Long-form lengths, indefinite lengths and a constructed UTF8String, as a table produced
    // by a BER writer may carry them.
    const ByteVector ber =
        Hex("31 82 00 2B"                             // long-form length of the table
            "30 80"                                   // indefinite card type
            "2C 80 0C 02 56 45 0C 03 4C 54 41 00 00"  // "VE" + "LTA", constructed
            "31 81 0C 30 0A 04 02 3B 7F 04 04 FF FF 00 00"
            "02 01 02 02 01 01"
            "31 03 02 01 06"
            "00 00");
    const auto decoded = DecodeBer<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, ber);
    ASSERT_EQ(decoded.code, Asn1DecodeCode::Complete);
    ASSERT_EQ(decoded.value->list.count, 1);
    const CardTokenType_t& type = *decoded.value->list.array[0];
    // The two chunks of 2 and 3 bytes are joined into one 5-byte name.
    EXPECT_EQ(Text(type.name), "VELTA");
    // The closing 00 00 belongs to the mask, whose length is 4; it is not taken as the end marker
    // of the surrounding indefinite-length card type.
    EXPECT_EQ(Bytes(type.atrs.list.array[0]->mask), Hex("FF FF 00 00"));
    EXPECT_EQ(Number(*type.mechanism.list.array[0]), 6U);
}

// Channel parameters with recognisable member contents; macLen empty leaves mac-Len out.
ByteVector ChannelParams(std::optional<unsigned char> macLen) {
    ByteVector modulus(129, 0xC3);
    // 0xC3 has its top bit set, so without the leading zero the INTEGER would be negative. That
    // makes 129 bytes for a 128-byte modulus; the private exponent of 0x5A bytes needs no such
    // zero.
    modulus[0] = 0x00;
    ByteVector members = Cat({
        Seq({Tlv(0x02, modulus), Int({0x01, 0x00, 0x01})}),
        Octets(Hex("83 02 02 0F")),
        Octets(Hex("7F 21 81 CE")),
        Octets(Hex("83 08 65 73 53 44 49 60 00 06")),
        Octets(Hex("7F 21 81 CD")),
        Octets(Hex("00 00 00 00 00 00 00 00 01")),
        Octets(Hex("D0 D1 D2 D3 D4 D5 D6 D7")),
        Octets(Hex("83 0C 00 00 00 00 20 00 00 00 00 00 00 01")),
        Octets(Hex("84 02 02 1F")),
        Seq({Tlv(0x02, modulus), Int({0x01, 0x00, 0x01}), Tlv(0x02, ByteVector(128, 0x5A))}),
    });
    if (macLen) AppendBytes(Int({*macLen}), members);
    return Tlv(0x30, members);
}

TEST(ChannelParams, DecodeWithAndWithoutMacLength) {
    const auto with =
        DecodeBerOrThrow<Qarn_channelParams_t>(asn_DEF_Qarn_channelParams, ChannelParams(8));
    ASSERT_NE(with->mac_Len, nullptr);
    EXPECT_EQ(Number(*with->mac_Len), 8U);
    // 129 and not 128: the decoder leaves the sign byte in place, so code that needs the bare
    // modulus has to allow for it.
    EXPECT_EQ(with->pk_RCAicc.n.size, 129);
    EXPECT_EQ(with->pk_RCAicc.n.buf[0], 0x00);
    EXPECT_EQ(Bytes(with->pk_RCAicc.e), Hex("01 00 01"));
    EXPECT_EQ(Bytes(with->sn_IFD), Hex("D0 D1 D2 D3 D4 D5 D6 D7"));
    EXPECT_EQ(Bytes(with->sk_ICC_AUT_keyRef), Hex("84 02 02 1F"));
    EXPECT_EQ(with->sk_IFD_AUT.d.size, 128);

    // The empty braces make an empty optional, not a MAC length of 0.
    const auto without =
        DecodeBerOrThrow<Qarn_channelParams_t>(asn_DEF_Qarn_channelParams, ChannelParams({}));
    EXPECT_EQ(without->mac_Len, nullptr);
    EXPECT_EQ(Bytes(without->c_CV_IFD_AUT), Hex("7F 21 81 CD"));
}

TEST(ChannelParams, TruncatedInputKeepsTheMembersBeforeTheCut) {
    const ByteVector full = ChannelParams(8);
    // Cut inside the fifth member, c-CV-IFD-AUT.
    const ByteVector fifth = Octets(Hex("7F 21 81 CD"));
    // The third member differs from the fifth only in its last byte, CE against CD, so the search
    // has to match the whole encoding to land on the fifth.
    const auto at = std::search(full.begin(), full.end(), fifth.begin(), fifth.end());
    ASSERT_NE(at, full.end());
    // Keeps the fifth member's tag, its length and one of its four content bytes.
    const ByteVector truncated(full.begin(), at + 3);

    const auto decoded = DecodeBer<Qarn_channelParams_t>(asn_DEF_Qarn_channelParams, truncated);
    ASSERT_EQ(decoded.code, Asn1DecodeCode::Truncated);
    EXPECT_EQ(decoded.value->pk_RCAicc.n.size, 129);
    EXPECT_EQ(Bytes(decoded.value->pk_RCA_AUT_keyRef), Hex("83 02 02 0F"));
    EXPECT_EQ(Bytes(decoded.value->pk_CA_CS_AUT_keyRef), Hex("83 08 65 73 53 44 49 60 00 06"));
    // Members after the cut are left zeroed: size 0 for the mandatory ones, a null pointer for the
    // optional mac-Len.
    EXPECT_EQ(decoded.value->sn_IFD.size, 0);
    EXPECT_EQ(decoded.value->sk_IFD_AUT.n.size, 0);
    EXPECT_EQ(decoded.value->mac_Len, nullptr);
}

TEST(ChannelParams, TerminalKeyCanBeWipedBeforeTheStructureIsFreed) {
    const auto params =
        DecodeBerOrThrow<Qarn_channelParams_t>(asn_DEF_Qarn_channelParams, ChannelParams(8));
    WipeAsn1Content(params->sk_IFD_AUT.d);
    // Wiping zeroes the content but keeps its length, hence 128 zero bytes and not an empty value.
    EXPECT_EQ(Bytes(params->sk_IFD_AUT.d), ByteVector(128, 0x00));
}

// The module's key is just n, e and d. A PKCS#1 key starts with a version and has nine integers,
// so its version 0 would be read as n, 0xC3 as e and 3 as d, and the fourth integer has no member
// to go to.
TEST(ChannelParams, TerminalKeyIsNotAPkcs1PrivateKey) {
    const ByteVector ownForm = Seq({Int({0x00, 0xC3}), Int({0x03}), Int({0x07})});
    EXPECT_EQ(DecodeBer<RSAprivateKey_t>(asn_DEF_RSAprivateKey, ownForm).code,
              Asn1DecodeCode::Complete);
    const ByteVector pkcs1 = Seq({Int({0x00}), Int({0x00, 0xC3}), Int({0x03}), Int({0x07}),
                                  Int({0x0B}), Int({0x11}), Int({0x01}), Int({0x02}), Int({0x03})});
    EXPECT_EQ(DecodeBer<RSAprivateKey_t>(asn_DEF_RSAprivateKey, pkcs1).code,
              Asn1DecodeCode::Invalid);
}

}  // namespace
