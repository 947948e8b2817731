/*
 * Tests the three RSA mechanism classes through their common base CMech: the checks made when an
 * operation starts, the mechanism info, digesting, padding and the wiping of the hash on
 * destruction. Make builds a mechanism from a Kind, and RunInit starts an operation and turns a
 * returned code or a thrown Pkcs11Exception into one comparable Outcome. Each test builds its own
 * mechanism objects, so neither a remembered key nor a running hash passes from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "channel/Crypto.h"
#include "channel/Pkcs11Exception.h"
#include "token/Mech.h"
#include "token/PKCS11Object.h"

namespace {

ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// The expected DigestInfo is put together from the channel's own helpers, so these tests check
// that the mechanisms agree with them; they do not check the prefix bytes on their own.
ByteVector DigestInfoOf(const std::string& text) {
    return ConcatBytes(Sha1DigestInfoPrefix(), Sha1Digest(Bytes(text)));
}

// A key with exactly the attributes a case gives it.
class BareKey : public CPKCS11Object {
  public:
    // Both checks accept everything, so that a key without CKA_CLASS or CKA_KEY_TYPE is not turned
    // down by a template rule before it reaches the mechanism.
    bool IsValidTemplate(const CK_ATTRIBUTE*, CK_ULONG) const override { return true; }
    bool IsModifiableTemplate(const CK_ATTRIBUTE*, CK_ULONG) const override { return true; }
};

enum class Kind { RsaPkcs, KeyPairGen, Sha1RsaPkcs };
enum class Op { Sign, Verify, Decrypt };

std::unique_ptr<CMech> Make(Kind kind) {
    switch (kind) {
        case Kind::RsaPkcs:
            return std::make_unique<CMech_RSA_PKCS>();
        case Kind::KeyPairGen:
            return std::make_unique<CMech_RSA_PKCS_KEY_PAIR_GEN>();
        case Kind::Sha1RsaPkcs:
            return std::make_unique<CMech_SHA1_RSA_PKCS>();
    }
    // Not reached for the enumerators above. The tests dereference the result unchecked, so a new
    // Kind needs its own case here.
    return nullptr;
}

CK_ATTRIBUTE_TYPE UsageOf(Op op) {
    switch (op) {
        case Op::Sign:
            return CKA_SIGN;
        case Op::Verify:
            return CKA_VERIFY;
        case Op::Decrypt:
            return CKA_DECRYPT;
    }
    return CKA_SIGN;
}

// The same code may be returned or thrown, and callers see a difference, so the two are kept
// apart: {CKR_MECHANISM_INVALID, false} is not equal to Raised(CKR_MECHANISM_INVALID).
struct Outcome {
    CK_RV rv;
    bool thrown;
    bool operator==(const Outcome&) const = default;
};

// Only Pkcs11Exception is turned into an Outcome; another exception leaves the function and fails
// the test.
Outcome RunInit(CMech& mech, Op op, CPKCS11Object* key, void* parameter, CK_ULONG parameterLen) {
    try {
        switch (op) {
            case Op::Sign:
                return {mech.SignInit(key, parameter, parameterLen), false};
            case Op::Verify:
                return {mech.VerifyInit(key, parameter, parameterLen), false};
            case Op::Decrypt:
                return {mech.DecryptInit(key, parameter, parameterLen), false};
        }
    } catch (const Pkcs11Exception& e) {
        return {e.rv, true};
    }
    // Reached only for a value outside Op. No case expects this outcome, so it cannot pass for a
    // right answer.
    return {CKR_GENERAL_ERROR, false};
}

constexpr Outcome kOk{CKR_OK, false};
constexpr Outcome Raised(CK_RV rv) { return {rv, true}; }
// An operation the mechanism does not offer is answered with a returned code, whereas an unfit key
// or parameter raises an exception.
constexpr Outcome kUnsupported{CKR_MECHANISM_INVALID, false};

// An empty optional means that the attribute is not set at all, which is a different case from
// false: a missing CKA_SIGN expects CKR_ATTRIBUTE_TYPE_INVALID, a false one
// CKR_KEY_FUNCTION_NOT_PERMITTED. Pointer and length are separate fields so that a pointer of
// length 0 and a null pointer of length 4 can both be tried.
struct InitCase {
    const char* what;
    Kind kind;
    Op op;
    std::optional<CK_ULONG> keyClass;
    std::optional<CK_ULONG> keyType;
    // The operation's own usage flag; the other two get the opposite value.
    std::optional<bool> usage;
    bool parameterPointer;
    CK_ULONG parameterLen;
    Outcome expected;
};

constexpr CK_ULONG kDsa = CKK_DSA;

TEST(MechanismInit, ChecksClassThenKeyTypeThenUsageThenParameter) {
    // Rows with several faults at once pin the order of the checks. "sign, public key" also has a
    // DSA type, a false CKA_SIGN and a parameter, yet expects the class error; "sign, DSA key"
    // mends the class and expects the type error; "sign, CKA_SIGN false" mends the type too and
    // expects the usage error ahead of the parameter error. A new row with more than one fault
    // must expect the code of the earliest check.
    const InitCase cases[] = {
        {"sign, private RSA key", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, true, false, 0,
         kOk},
        {"sign, public key", Kind::RsaPkcs, Op::Sign, CKO_PUBLIC_KEY, kDsa, false, true, 4,
         Raised(CKR_KEY_HANDLE_INVALID)},
        {"sign, secret key", Kind::RsaPkcs, Op::Sign, CKO_SECRET_KEY, CKK_RSA, true, false, 0,
         Raised(CKR_KEY_HANDLE_INVALID)},
        {"sign, DSA key", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, kDsa, false, true, 4,
         Raised(CKR_KEY_TYPE_INCONSISTENT)},
        {"sign, CKA_SIGN false", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, false, true, 4,
         Raised(CKR_KEY_FUNCTION_NOT_PERMITTED)},
        {"sign, parameter pointer of length 0", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA,
         true, true, 0, Raised(CKR_MECHANISM_PARAM_INVALID)},
        {"sign, null parameter of length 4", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA,
         true, false, 4, Raised(CKR_MECHANISM_PARAM_INVALID)},
        {"sign, no CKA_CLASS", Kind::RsaPkcs, Op::Sign, std::nullopt, CKK_RSA, true, false, 0,
         Raised(CKR_ATTRIBUTE_TYPE_INVALID)},
        {"sign, no CKA_KEY_TYPE", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, std::nullopt, true,
         false, 0, Raised(CKR_ATTRIBUTE_TYPE_INVALID)},
        {"sign, no CKA_SIGN", Kind::RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, std::nullopt,
         false, 0, Raised(CKR_ATTRIBUTE_TYPE_INVALID)},
        {"verify, public RSA key", Kind::RsaPkcs, Op::Verify, CKO_PUBLIC_KEY, CKK_RSA, true, false,
         0, kOk},
        {"verify, private key", Kind::RsaPkcs, Op::Verify, CKO_PRIVATE_KEY, CKK_RSA, true, false, 0,
         Raised(CKR_KEY_HANDLE_INVALID)},
        {"verify, CKA_VERIFY false", Kind::RsaPkcs, Op::Verify, CKO_PUBLIC_KEY, CKK_RSA, false,
         false, 0, Raised(CKR_KEY_FUNCTION_NOT_PERMITTED)},
        {"decrypt, private RSA key", Kind::RsaPkcs, Op::Decrypt, CKO_PRIVATE_KEY, CKK_RSA, true,
         false, 0, kOk},
        {"decrypt, public key", Kind::RsaPkcs, Op::Decrypt, CKO_PUBLIC_KEY, CKK_RSA, true, false, 0,
         Raised(CKR_KEY_HANDLE_INVALID)},
        {"decrypt, CKA_DECRYPT false", Kind::RsaPkcs, Op::Decrypt, CKO_PRIVATE_KEY, CKK_RSA, false,
         false, 0, Raised(CKR_KEY_FUNCTION_NOT_PERMITTED)},
        {"SHA-1 sign, private RSA key", Kind::Sha1RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, true,
         false, 0, kOk},
        {"SHA-1 sign, public key", Kind::Sha1RsaPkcs, Op::Sign, CKO_PUBLIC_KEY, CKK_RSA, true,
         false, 0, Raised(CKR_KEY_HANDLE_INVALID)},
        {"SHA-1 sign, parameter", Kind::Sha1RsaPkcs, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, true, true,
         8, Raised(CKR_MECHANISM_PARAM_INVALID)},
        {"SHA-1 verify, public RSA key", Kind::Sha1RsaPkcs, Op::Verify, CKO_PUBLIC_KEY, CKK_RSA,
         true, false, 0, kOk},
        {"SHA-1 verify, CKA_VERIFY false", Kind::Sha1RsaPkcs, Op::Verify, CKO_PUBLIC_KEY, CKK_RSA,
         false, false, 0, Raised(CKR_KEY_FUNCTION_NOT_PERMITTED)},
        {"SHA-1 decrypt", Kind::Sha1RsaPkcs, Op::Decrypt, CKO_PRIVATE_KEY, CKK_RSA, true, false, 0,
         kUnsupported},
        {"key-pair generation, sign", Kind::KeyPairGen, Op::Sign, CKO_PRIVATE_KEY, CKK_RSA, true,
         false, 0, kUnsupported},
        {"key-pair generation, verify", Kind::KeyPairGen, Op::Verify, CKO_PUBLIC_KEY, CKK_RSA, true,
         false, 0, kUnsupported},
        {"key-pair generation, decrypt", Kind::KeyPairGen, Op::Decrypt, CKO_PRIVATE_KEY, CKK_RSA,
         true, false, 0, kUnsupported},
    };
    for (const auto& c : cases) {
        BareKey key;
        if (c.keyClass) key.SetULongAttribute(CKA_CLASS, *c.keyClass);
        if (c.keyType) key.SetULongAttribute(CKA_KEY_TYPE, *c.keyType);
        if (c.usage) {
            // The opposite value in the other flags exposes a mechanism that reads the wrong one:
            // a verify case with usage true has CKA_SIGN and CKA_DECRYPT false, so looking at
            // either would refuse the key.
            for (const CK_ATTRIBUTE_TYPE usage : {CKA_SIGN, CKA_VERIFY, CKA_DECRYPT})
                key.SetBoolAttribute(usage, !*c.usage);
            // Must follow the loop, which has just given the operation's own flag the opposite
            // value as well.
            key.SetBoolAttribute(UsageOf(c.op), *c.usage);
        }
        // As long as the largest parameterLen in the table, so a mechanism that reads the
        // parameter stays inside the buffer.
        unsigned char parameter[8] = {};
        const auto mech = Make(c.kind);
        const Outcome outcome =
            RunInit(*mech, c.op, &key, c.parameterPointer ? parameter : nullptr, c.parameterLen);
        EXPECT_EQ(outcome.rv, c.expected.rv) << c.what;
        EXPECT_EQ(outcome.thrown, c.expected.thrown) << c.what;
        // The mechanism takes the key only when every check has passed; after a refusal or an
        // unsupported operation the fresh object still has none.
        EXPECT_EQ(mech->key, c.expected == kOk ? &key : nullptr) << c.what;
    }
}

// Runs several inits on one mechanism, where the table above uses a fresh one for each case: a
// refused init must neither clear nor replace the key accepted earlier.
TEST(MechanismInit, ARefusalKeepsTheKeyOfTheLastSuccessfulCheck) {
    CPKCS11PrivateKeyObject privateKey;
    privateKey.SetULongAttribute(CKA_KEY_TYPE, CKK_RSA);
    privateKey.SetBoolAttribute(CKA_SIGN, true);
    CPKCS11PublicKeyObject publicKey;
    // CKA_CLASS is not set here, yet a class error is expected below and not
    // CKR_ATTRIBUTE_TYPE_INVALID, so the typed key objects must bring their class with them.
    publicKey.SetULongAttribute(CKA_KEY_TYPE, CKK_RSA);

    CMech_RSA_PKCS mech;
    ASSERT_EQ(RunInit(mech, Op::Sign, &privateKey, nullptr, 0), kOk);
    EXPECT_EQ(RunInit(mech, Op::Sign, &publicKey, nullptr, 0), Raised(CKR_KEY_HANDLE_INVALID));
    // CKA_DECRYPT was not set on this key either. The expected code is the one for a false flag,
    // so the private key object must supply false as its default.
    EXPECT_EQ(RunInit(mech, Op::Decrypt, &privateKey, nullptr, 0),
              Raised(CKR_KEY_FUNCTION_NOT_PERMITTED));
    // A null key is answered like a key of the wrong class, so it has to be caught before any
    // attribute is looked up.
    EXPECT_EQ(RunInit(mech, Op::Sign, nullptr, nullptr, 0), Raised(CKR_KEY_HANDLE_INVALID));
    EXPECT_EQ(mech.key, &privateKey);
}

TEST(MechanismInfo, GivesTypeKeySizesAndFlags) {
    struct Case {
        Kind kind;
        CK_MECHANISM_TYPE type;
        CK_FLAGS flags;
    };
    const Case cases[] = {
        {Kind::RsaPkcs, CKM_RSA_PKCS, 0x2A00},
        {Kind::KeyPairGen, CKM_RSA_PKCS_KEY_PAIR_GEN, 0x10000},
        {Kind::Sha1RsaPkcs, CKM_SHA1_RSA_PKCS, 0x2A00},
    };
    for (const auto& c : cases) {
        const auto mech = Make(c.kind);
        EXPECT_EQ(mech->mechanismType, c.type);
        // Key sizes are in bits, and the limits are the same for all three mechanisms.
        EXPECT_EQ(mech->info.ulMinKeySize, 1024u);
        EXPECT_EQ(mech->info.ulMaxKeySize, 2048u);
        EXPECT_EQ(mech->info.flags, c.flags) << "mechanism " << c.type;
        EXPECT_EQ(mech->key, nullptr);
    }
}

TEST(MechanismDigest, Sha1RsaPkcsTurnsDataIntoItsDigestInfo) {
    ByteVector data = Bytes("abc");
    CMech_SHA1_RSA_PKCS sha1;
    sha1.DigestData(data);
    // 15 bytes of DigestInfo prefix and 20 bytes of SHA-1 hash.
    EXPECT_EQ(data.size(), 35u);
    EXPECT_EQ(data, DigestInfoOf("abc"));

    // The raw mechanisms sign what they are given, so none of the digest calls may change the
    // buffer, not even DigestFinal after an update.
    for (const Kind kind : {Kind::RsaPkcs, Kind::KeyPairGen}) {
        ByteVector raw = Bytes("abc");
        const auto mech = Make(kind);
        mech->DigestData(raw);
        mech->DigestUpdate(Bytes("def"));
        mech->DigestFinal(raw);
        EXPECT_EQ(raw, Bytes("abc"));
    }
}

TEST(MechanismDigest, PartsHashLikeOneAndFinalStartsAfresh) {
    const unsigned char a[] = {'a'};
    const unsigned char bc[] = {'b', 'c'};
    CMech_SHA1_RSA_PKCS mech;
    EXPECT_EQ(mech.SignUpdate(a, 1), CKR_OK);
    // An empty part with a null pointer is accepted and adds nothing to the hash.
    EXPECT_EQ(mech.SignUpdate(nullptr, 0), CKR_OK);
    // Signing and verifying feed the same running hash: "a" from SignUpdate and "bc" from
    // VerifyUpdate together give the hash of "abc".
    EXPECT_EQ(mech.VerifyUpdate(bc, 2), CKR_OK);
    // The old content shows that DigestFinal replaces the buffer and does not append to it.
    ByteVector out = Bytes("previous content");
    mech.DigestFinal(out);
    EXPECT_EQ(out, DigestInfoOf("abc"));
    // With no update in between, this gives the hash of the empty string, which shows that the
    // first DigestFinal reset the state.
    mech.DigestFinal(out);
    EXPECT_EQ(out, DigestInfoOf(""));

    // Single-part digesting leaves the running hash alone.
    ByteVector single = Bytes("xyz");
    EXPECT_EQ(mech.SignUpdate(a, 1), CKR_OK);
    // Comes between the update and the final on purpose: if DigestData shared the running hash,
    // the result below would not be that of "a" alone.
    mech.DigestData(single);
    mech.DigestFinal(out);
    EXPECT_EQ(out, DigestInfoOf("a"));
}

// DigestUpdate is silently ignored by these mechanisms, but the sign and verify updates must
// report a code, and they return it instead of throwing.
TEST(MechanismDigest, RawMechanismsRefuseMultiPartOperations) {
    const unsigned char part[] = {1, 2, 3};
    for (const Kind kind : {Kind::RsaPkcs, Kind::KeyPairGen}) {
        const auto mech = Make(kind);
        EXPECT_EQ(mech->SignUpdate(part, sizeof part), CKR_MECHANISM_INVALID);
        EXPECT_EQ(mech->VerifyUpdate(part, sizeof part), CKR_MECHANISM_INVALID);
    }
}

TEST(MechanismPad, BuildsBlockTypeOneOfTheKeyLength) {
    const ByteVector digestInfo = DigestInfoOf("abc");
    ByteVector expected = {0x00, 0x01};
    // For a 128-byte key: 2 leading bytes, 90 of FF, one 00 and the 35 bytes of DigestInfo.
    expected.insert(expected.end(), 90, 0xFF);
    expected.push_back(0x00);
    AppendBytes(digestInfo, expected);

    for (const Kind kind : {Kind::RsaPkcs, Kind::Sha1RsaPkcs}) {
        const auto mech = Make(kind);
        ByteVector data = digestInfo;
        mech->Pad(data, 128);
        EXPECT_EQ(data, expected);

        data = digestInfo;
        try {
            // 38 bytes hold the 35 of data and the three fixed bytes but not a single FF, so the
            // padding must be refused. The test does not show where the exact limit lies.
            mech->Pad(data, 38);
            ADD_FAILURE() << "35 bytes padded into 38";
        } catch (const Pkcs11Exception& e) {
            EXPECT_EQ(e.rv, CKR_DATA_INVALID);
        }
        // The refusal must come before the buffer is touched, so the caller's data is still whole.
        EXPECT_EQ(data, digestInfo);
    }

    ByteVector untouched = digestInfo;
    // Key-pair generation has nothing to pad, so its Pad leaves the data as it is, even for a
    // length that would fit.
    CMech_RSA_PKCS_KEY_PAIR_GEN().Pad(untouched, 128);
    EXPECT_EQ(untouched, digestInfo);
}

TEST(MechanismLifetime, DestructionWipesTheRunningHash) {
    // Bytes fed but not yet hashed sit in the hash's input buffer.
    const ByteVector marker(40, 0xA5);
    // The object is built in a buffer the test owns, so its bytes can still be read after the
    // destructor has run; delete would give the memory back first. The 40 marker bytes are fewer
    // than SHA-1's 64-byte block, so they wait unhashed inside the object.
    alignas(CMech_SHA1_RSA_PKCS) unsigned char storage[sizeof(CMech_SHA1_RSA_PKCS)];
    CMech* mech = new (storage) CMech_SHA1_RSA_PKCS();
    mech->DigestUpdate(marker);
    auto holdsMarker = [&] {
        return std::search(storage, storage + sizeof storage, marker.begin(), marker.end()) !=
               storage + sizeof storage;
    };
    // Shows first that the search can find the marker. Without this, the last check would also
    // pass if the hash kept its input outside the object.
    ASSERT_TRUE(holdsMarker());
    // Placement new needs an explicit destructor call. It goes through the base pointer, so the
    // wipe also depends on the destructor of CMech being virtual.
    mech->~CMech();
    EXPECT_FALSE(holdsMarker());
}

}  // namespace
