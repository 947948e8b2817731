// Attribute reading and changing through the entry points: the sensitive rule, the buffer
// protocol, values loaded from the card on demand, and the checks and write-back of a change.
#include <cryptopp/zlib.h>
#include <gtest/gtest.h>

#include <string>

#include "cardsim/Hex.h"
#include "cardsim/P15Records.h"
#include "pkcs11/ObjectCardFixture.h"

namespace {

using cardsim::Card;
using cardsim::SampleObjects;
namespace der = cardsim::der;
namespace p15 = cardsim::p15;

// The length that PKCS#11 reports for an attribute it could not deliver.
constexpr CK_ULONG kUnavailable = CK_UNAVAILABLE_INFORMATION;
// The instruction of READ PUBLIC KEY, used both to answer the command and to count it.
constexpr unsigned char kInsReadPublicKey = 0x56;

ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

ByteVector Zlib(const ByteVector& value) {
    std::string stream;
    // The compressor owns the sink and deletes it, while the sink merely refers to the string, so
    // the string has to be declared first.
    CryptoPP::ZlibCompressor zlib(new CryptoPP::StringSink(stream));
    zlib.Put(value.data(), value.size());
    // Flushes what the compressor still holds and writes the end of the stream; without it the
    // result would be incomplete.
    zlib.MessageEnd();
    return ByteVector(stream.begin(), stream.end());
}

// A value file's content from its two header lengths and the stored bytes.
ByteVector ValueFile(uint32_t fullLength, uint32_t storedLength, const ByteVector& stored) {
    // Each length takes four bytes, lowest first: 24 becomes 18 00 00 00. The lengths are written
    // as given and not compared with the stored bytes, so that a test can build a header that
    // contradicts its content.
    ByteVector out;
    for (const uint32_t n : {fullLength, storedLength}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    AppendBytes(stored, out);
    return out;
}

ByteVector DataRecord(const std::string& label, unsigned char flags, const ByteVector& path) {
    p15::DataRecord record;
    record.common = p15::CommonAttributes(der::Utf8String(label), flags);
    record.path = p15::PathOf(path);
    return record.Encode();
}

// The card's key store as far as READ PUBLIC KEY goes: per key reference, the answer for the
// exponent (tag 12) and for the modulus (tag 14), or a status word.
struct KeyAnswer {
    ByteVector exponent;
    ByteVector modulus;
    // Any status other than 0x9000 is sent in place of the two values.
    uint16_t sw = 0x9000;
};

// Replaces the card's own answer to READ PUBLIC KEY. P2 selects the key and the single data byte
// is the tag. An unknown reference, or data of any other length, gives 6A88, and a tag other than
// 12 is answered with the modulus. The handler keeps its own copy of the map because it is called
// long after this function has returned.
void ServePublicKeys(Card& card, std::map<unsigned char, KeyAnswer> keys) {
    card.Commands().Set(0x90, kInsReadPublicKey, [keys](Card&, const cardsim::Apdu& apdu) {
        const auto key = keys.find(apdu.p2);
        if (key == keys.end() || apdu.data.size() != 1) return cardsim::Response::Status(0x6A88);
        if (key->second.sw != 0x9000) return cardsim::Response::Status(key->second.sw);
        return cardsim::Response::Ok(apdu.data[0] == 0x12 ? key->second.exponent
                                                          : key->second.modulus);
    });
}

const ByteVector kExponent = {0x01, 0x00, 0x01};
ByteVector Modulus() {
    // 128 bytes are 1024 bits. The first byte has its top bit set, so the number has its full
    // length, and the last byte is odd, as in any RSA modulus. This makes it a value that the
    // module accepts.
    ByteVector modulus(128, 0xA5);
    modulus[0] = 0xC3;
    modulus.back() = 0x8B;
    return modulus;
}

class ObjectAttributes : public ObjectCardFixture {
  protected:
    void SetUp() override {
        ObjectCardFixture::SetUp();
        // Tests that need other content take this card out again and insert their own.
        InsertCard(SampleProfile());
    }
};

TEST_F(ObjectAttributes, SensitiveKeyPartsAreWithheldAndTheRestDelivered) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    const auto keys = Find(session, {{CKA_CLASS, &privateKey, sizeof privateKey}});
    ASSERT_EQ(keys.size(), 2U);
    unsigned char exponent[256];
    char label[64];
    CK_BBOOL sensitive = CK_FALSE;
    CK_ATTRIBUTE wanted[] = {{CKA_PRIVATE_EXPONENT, exponent, sizeof exponent},
                             {CKA_LABEL, label, sizeof label},
                             {CKA_SENSITIVE, &sensitive, sizeof sensitive}};
    // The refused exponent comes first in the template, which shows that the attributes behind it
    // are still filled in although the call as a whole reports the refusal.
    EXPECT_EQ(C_GetAttributeValue(session, keys[0], wanted, 3), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(wanted[0].ulValueLen, kUnavailable);
    EXPECT_EQ(std::string(label, wanted[1].ulValueLen), "Signing key");
    EXPECT_EQ(sensitive, CK_TRUE);
}

struct BufferCase {
    const char* what;
    // Buffer sizes for CKA_LABEL ("Public data", 11 bytes) and CKA_ID (absent on data objects);
    // -1 for a null buffer.
    long labelBuffer;
    // Whether CKA_ID is requested as well, and whether it stands before the label.
    bool askId;
    bool idFirst;
    CK_RV rv;
    // The length expected in the label's attribute after the call: 11 when it fits or when only
    // the length is asked for, kUnavailable when the buffer is too short.
    CK_ULONG labelLength;
};

// A later failure replaces an earlier one, and a later success does not clear it. With a 10-byte
// buffer for the 11-byte label followed by the absent ID, the short buffer is noted first, then
// the invalid type takes its place and is returned. With the absent ID first and the label
// delivered after it, the invalid type remains.
TEST_F(ObjectAttributes, EveryAttributeIsAnsweredAndTheLastFailureWins) {
    const BufferCase cases[] = {
        {"length only", -1, false, false, CKR_OK, 11},
        {"exact buffer", 11, false, false, CKR_OK, 11},
        {"large buffer", 40, false, false, CKR_OK, 11},
        {"short buffer", 10, false, false, CKR_BUFFER_TOO_SMALL, kUnavailable},
        {"absent, then short", 10, true, true, CKR_BUFFER_TOO_SMALL, kUnavailable},
        {"short, then absent", 10, true, false, CKR_ATTRIBUTE_TYPE_INVALID, kUnavailable},
        {"absent, then delivered", 11, true, true, CKR_ATTRIBUTE_TYPE_INVALID, 11},
    };
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    const CK_OBJECT_HANDLE data = FindByLabel(session, "Public data");
    for (const auto& c : cases) {
        char label[64] = {};
        unsigned char id[8];
        CK_ATTRIBUTE labelAttribute = {
            CKA_LABEL, c.labelBuffer < 0 ? nullptr : label,
            c.labelBuffer < 0 ? 0 : static_cast<CK_ULONG>(c.labelBuffer)};
        CK_ATTRIBUTE idAttribute = {CKA_ID, id, sizeof id};
        std::vector<CK_ATTRIBUTE> wanted = {labelAttribute};
        // With the ID inserted at the front the label moves to index 1, which the lookups after
        // the call allow for.
        if (c.askId) wanted.insert(c.idFirst ? wanted.begin() : wanted.end(), idAttribute);
        EXPECT_EQ(C_GetAttributeValue(session, data, wanted.data(), wanted.size()), c.rv) << c.what;
        const CK_ATTRIBUTE& gotLabel = wanted[c.askId && c.idFirst ? 1 : 0];
        EXPECT_EQ(gotLabel.ulValueLen, c.labelLength) << c.what;
        // A request for the length alone has no text to compare.
        if (c.labelLength == 11 && c.labelBuffer > 0) {
            EXPECT_EQ(std::string(label, 11), "Public data") << c.what;
        }
        if (c.askId) {
            EXPECT_EQ(wanted[c.idFirst ? 0 : 1].ulValueLen, kUnavailable) << c.what;
        }
    }
}

TEST_F(ObjectAttributes, HandleIsCheckedBeforeTheTemplate) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    const CK_OBJECT_HANDLE data = FindByLabel(session, "Public data");
    // Handle and template are both questionable here, and the handle decides the result. With a
    // valid handle, a null template is fine for a count of 0 and a bad argument for a count of 1.
    EXPECT_EQ(C_GetAttributeValue(session, 0x1234, nullptr, 0), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetAttributeValue(session, data, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_GetAttributeValue(session, data, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(ObjectAttributes, PrivateObjectsAreOutOfReachWithoutLogin) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    ASSERT_EQ(Login(session), CKR_OK);
    const CK_OBJECT_HANDLE data = FindByLabel(session, "Private data");
    ASSERT_NE(data, CK_INVALID_HANDLE);
    // The value is read while logged in, so the refusal after logout cannot come from an
    // unreadable object.
    EXPECT_EQ(Attribute(session, data, CKA_VALUE), SampleObjects::PrivateData());
    ASSERT_EQ(C_Logout(session), CKR_OK);
    CK_RV rv = CKR_OK;
    // Even the label, which needs no value file, is refused: after logout the handle itself no
    // longer counts as valid.
    Attribute(session, data, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
}

// Value files as a card may hold them, broken and not, behind one data object.
struct ValueFileCase {
    const char* what;
    ByteVector content;
    CK_RV rv;
    ByteVector value;
};

// The header gives the full length and then the stored length. In the good cases equal lengths, 24
// and 24, go with the plain value, and differing ones with a zlib stream that must inflate to
// exactly the full length. The same stream announced as 30 or as 10 bytes is refused, and so is a
// header claiming 40 stored bytes when 24 follow.
TEST_F(ObjectAttributes, BrokenValueFileFailsOnlyItsAttribute) {
    const ByteVector value = Bytes("a value of 24 bytes here");
    const ByteVector stream = Zlib(value);
    // The first half of a valid stream: it begins correctly but never reaches its end.
    const ByteVector cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
    const ValueFileCase cases[] = {
        {"stored as it is", ValueFile(24, 24, value), CKR_OK, value},
        {"compressed", ValueFile(24, static_cast<uint32_t>(stream.size()), stream), CKR_OK, value},
        {"empty value", ValueFile(0, 0, {}), CKR_OK, {}},
        {"stored length above the file", ValueFile(40, 40, value), CKR_DATA_INVALID, {}},
        {"full length above the inflated value",
         ValueFile(30, static_cast<uint32_t>(stream.size()), stream),
         CKR_DATA_INVALID,
         {}},
        {"full length below the inflated value",
         ValueFile(10, static_cast<uint32_t>(stream.size()), stream),
         CKR_DATA_INVALID,
         {}},
        {"zlib stream cut short",
         ValueFile(24, static_cast<uint32_t>(cut.size()), cut),
         CKR_DATA_INVALID,
         {}},
        {"not zlib data", ValueFile(24, 10, ByteVector(10, 0x5A)), CKR_DATA_INVALID, {}},
        {"header cut short", {0x18, 0x00, 0x00}, CKR_DATA_INVALID, {}},
        {"value over 64 KiB", ValueFile(0x10001, 4, {1, 2, 3, 4}), CKR_DATA_INVALID, {}},
    };
    for (const auto& c : cases) {
        cardsim::Profile profile = SampleProfile();
        profile.Records("5015/6005",
                        {DataRecord("Value under test", 0x40, {0x60, 0x81, 0x20, 0x01})});
        // The same file as the path bytes 60 81 20 01 in the record above.
        profile.File("6081/2001", c.content);
        ReplaceCard(profile);
        const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
        const CK_OBJECT_HANDLE data = FindByLabel(session, "Value under test");
        ASSERT_NE(data, CK_INVALID_HANDLE) << c.what;

        char label[64];
        unsigned char buffer[128];
        char application[64];
        // The value stands between two attributes that need no value file, so the checks show that
        // its failure stops neither the one before nor the one after.
        CK_ATTRIBUTE wanted[] = {{CKA_LABEL, label, sizeof label},
                                 {CKA_VALUE, buffer, sizeof buffer},
                                 {CKA_APPLICATION, application, sizeof application}};
        card->ClearLog();
        EXPECT_EQ(C_GetAttributeValue(session, data, wanted, 3), c.rv) << c.what;
        EXPECT_EQ(std::string(label, wanted[0].ulValueLen), "Value under test") << c.what;
        EXPECT_EQ(std::string(application, wanted[2].ulValueLen), "App") << c.what;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(ByteVector(buffer, buffer + wanted[1].ulValueLen), c.value) << c.what;
            // The checks below apply to failed reads only.
            continue;
        }
        EXPECT_EQ(wanted[1].ulValueLen, kUnavailable) << c.what;
        // Nothing of a failed read is kept: the next request reads the card again.
        card->ClearLog();
        // The length is both input and output, and the failed call left kUnavailable in it, so the
        // real buffer size has to be set again. The label's length is now 16, which still fits its
        // text exactly.
        wanted[1].ulValueLen = sizeof buffer;
        EXPECT_EQ(C_GetAttributeValue(session, data, wanted, 3), c.rv) << c.what;
        EXPECT_GT(ReadBinaries(), 0U) << c.what;
    }
}

TEST_F(ObjectAttributes, MissingValueFileIsADeviceError) {
    cardsim::Profile profile = SampleProfile();
    // The record points to 6081/2FFF, for which this test adds no file. A missing file is reported
    // as a device error, unlike a file with bad content, which gives CKR_DATA_INVALID.
    profile.Records("5015/6005", {DataRecord("Lost value", 0x40, {0x60, 0x81, 0x2F, 0xFF})});
    // SetUp has already put a card into the reader.
    rig.Remove(kReader);
    InsertCard(profile);
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    CK_RV rv = CKR_OK;
    Attribute(session, FindByLabel(session, "Lost value"), CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_DEVICE_ERROR);
}

TEST_F(ObjectAttributes, KeyValuesComeFromTheKeyStoreOnce) {
    // Taken straight from the simulated card's key store, so the expected values do not pass
    // through the module.
    const auto held = cardsim::PublicKeyOf(*card, 1);
    ASSERT_TRUE(held.has_value());
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    // Public state: only the public "Signing key" is found.
    const CK_OBJECT_HANDLE key = FindByLabel(session, "Signing key");
    card->ClearLog();
    // The first request loads modulus and exponent together, one command for each, so the request
    // for the exponent adds none.
    EXPECT_EQ(Attribute(session, key, CKA_MODULUS), held->modulus);
    EXPECT_EQ(Attribute(session, key, CKA_PUBLIC_EXPONENT), held->exponent);
    // Both values come in one visit to the key store.
    EXPECT_EQ(CommandsWithIns(kInsReadPublicKey), 2U);

    // A search by modulus finds the key without reading it again.
    card->ClearLog();
    // A copy, because the template needs a pointer to bytes that are not const.
    ByteVector modulus = held->modulus;
    const auto found = Find(session, {{CKA_MODULUS, modulus.data(), modulus.size()}});
    EXPECT_EQ(found, std::vector<CK_OBJECT_HANDLE>{key});
    // The other public key and the two private keys (hidden) are asked; this one is not.
    EXPECT_EQ(CommandsWithIns(kInsReadPublicKey), 2U * 3U);
    card->ClearLog();
    // The first search left the values of the other keys loaded too, so repeating it sends no READ
    // PUBLIC KEY at all.
    EXPECT_EQ(Find(session, {{CKA_MODULUS, modulus.data(), modulus.size()}}).size(), 1U);
    EXPECT_EQ(CommandsWithIns(kInsReadPublicKey), 0U);
}

struct KeyAnswerCase {
    const char* what;
    KeyAnswer answer;
};

// An answer is taken as a key only if both values are present, the modulus is odd and it has at
// most 4096 bits. The oversized one is 513 bytes of 01, which makes 512 * 8 + 1 = 4097 bits, just
// one too many, and it is odd, so its length is its only flaw.
TEST_F(ObjectAttributes, KeyStoreAnswerThatIsNoKeyLeavesTheValuesUnknown) {
    ByteVector evenModulus = Modulus();
    evenModulus.back() = 0x8A;
    const KeyAnswerCase cases[] = {
        {"refused", {{}, {}, 0x6A88}},
        {"empty modulus", {kExponent, {}}},
        {"empty exponent", {{}, Modulus()}},
        {"even modulus", {kExponent, evenModulus}},
        {"modulus above 4096 bits", {kExponent, ByteVector(513, 0x01)}},
    };
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    const CK_OBJECT_HANDLE key = FindByLabel(session, "Signing key");
    for (const auto& c : cases) {
        // Replaces the handler of the case before. Session and object stay the same, so a rejected
        // answer that was kept would spoil the cases after it.
        ServePublicKeys(*card, {{1, c.answer}});
        unsigned char modulus[600];
        unsigned char exponent[8];
        char label[64];
        CK_ATTRIBUTE wanted[] = {{CKA_MODULUS, modulus, sizeof modulus},
                                 {CKA_LABEL, label, sizeof label},
                                 {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
        card->ClearLog();
        EXPECT_EQ(C_GetAttributeValue(session, key, wanted, 3), CKR_ATTRIBUTE_TYPE_INVALID)
            << c.what;
        EXPECT_EQ(wanted[0].ulValueLen, kUnavailable) << c.what;
        EXPECT_EQ(std::string(label, wanted[1].ulValueLen), "Signing key") << c.what;
        EXPECT_EQ(wanted[2].ulValueLen, kUnavailable) << c.what;
        // Asked once per call, and again by the next call.
        EXPECT_GT(CommandsWithIns(kInsReadPublicKey), 0U) << c.what;
        // Modulus and exponent share one attempt: at most one command for each value, even though
        // the template asks for both and both fail.
        EXPECT_LE(CommandsWithIns(kInsReadPublicKey), 2U) << c.what;
    }
    ServePublicKeys(*card, {{1, {kExponent, Modulus()}}});
    // After five rejected answers a good one is still accepted, so none of the failures was
    // remembered for this key.
    EXPECT_EQ(Attribute(session, key, CKA_MODULUS), Modulus());
}

TEST_F(ObjectAttributes, CardGoneWhileAValueLoadsDropsTheToken) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    const CK_SESSION_HANDLE other = OpenSession(kReadOnly);
    const CK_OBJECT_HANDLE certificate = FindByLabel(session, "Signing certificate");
    // The handle was found while the card was present, but the value has not been loaded yet, so
    // reading it needs the card.
    rig.Remove(kReader);
    CK_RV rv = CKR_OK;
    Attribute(session, certificate, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    // The second session made no failing call itself; it ends because the token's sessions go
    // together.
    EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
