// Malformed input that once drove the asn1c runtime into undefined behaviour (caught by the
// sanitizer build, which aborts on it) ends in a plain result code.
#include <gtest/gtest.h>

#include "CardATR.h"
#include "DataObject.h"
#include "DerBuilder.h"
#include "TokenInfo.h"
#include "TokenTypesConfig.h"
#include "asn1/Asn1Codec.h"
#include "support/Hex.h"

namespace {

TEST(MalformedBer, OverlongLengthFieldsFail) {
    for (const char* input : {
             "31 88 FD FD FD FD FD FD FD FD",  // would shift into the sign bit
             "31 88 7F FF FF FF FF FF FF FF",
             "31 89 01 00 00 00 00 00 00 00 00",
             "31 FF 00",
         }) {
        EXPECT_EQ(DecodeBer<void>(asn_DEF_TokenTypesConfig, Hex(input)).code,
                  Asn1DecodeCode::Invalid)
            << input;
    }
}

TEST(MalformedBer, BitStringUnusedBitsAboveSevenFail) {
    const auto tokenInfo = [](const char* flags) {
        return Seq(
            {Int({0}), Octets(Hex("01")), Utf8("M"), Tlv(0x80, Hex("41")), Tlv(0x03, Hex(flags))});
    };
    EXPECT_EQ(DecodeBer<void>(asn_DEF_TokenInfo, tokenInfo("08 40")).code, Asn1DecodeCode::Invalid);
    EXPECT_EQ(DecodeBer<void>(asn_DEF_TokenInfo, tokenInfo("72 40")).code, Asn1DecodeCode::Invalid);
    const auto seven = DecodeBer<TokenInfo_t>(asn_DEF_TokenInfo, tokenInfo("07 FF"));
    ASSERT_TRUE(seven.complete());
    EXPECT_EQ(seven.value->tokenflags.buf[0], 0x80) << "unused bits are cleared";
}

TEST(MalformedBer, EmptyConstructedStringsEncode) {
    // Constructed, indefinite and empty: the decoded strings hold no buffer at all.
    auto atr = DecodeBer<CardATR_t>(asn_DEF_CardATR, Hex("30 80 24 80 00 00 24 80 00 00 00 00"));
    ASSERT_TRUE(atr.complete());
    EXPECT_EQ(ToHex(EncodeDer(asn_DEF_CardATR, atr.value.get(), 64).value()), "30 04 04 00 04 00");
}

TEST(MalformedBer, DeepNestingEndsWithoutExhaustingTheStack) {
    const auto record = [](const ByteVector& subClass) {
        return Seq(
            {Seq({}), Seq({}), Tlv(0xA0, subClass), Tlv(0xA1, Hex("30 06 04 04 3F 00 50 15"))});
    };
    // Indefinite lengths a hundred thousand levels deep make the decoder descend.
    ByteVector indefinite;
    for (int i = 0; i < 100000; ++i) AppendBytes(Hex("A0 80"), indefinite);
    EXPECT_EQ(DecodeBer<void>(asn_DEF_DataObject, record(indefinite)).code,
              Asn1DecodeCode::Invalid);
    // Definite lengths are taken whole: the ANY keeps the nested value as raw bytes.
    ByteVector definite = Hex("05 00");
    for (int i = 0; i < 2000; ++i) definite = Tlv(0x30, definite);
    const auto decoded = DecodeBer<DataObject_t>(asn_DEF_DataObject, record(definite));
    ASSERT_TRUE(decoded.complete());
    EXPECT_EQ(static_cast<size_t>(decoded.value->subClassAttributes->size), definite.size());
}

}  // namespace
