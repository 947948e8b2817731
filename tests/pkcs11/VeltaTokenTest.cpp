// A token on a card of the VELTA family: the family's channel, its key references and its record
// layout, on the token context and through the entry points.
#include <gtest/gtest.h>

#include "cardsim/Der.h"
#include "cardsim/KeyStore.h"
#include "cardsim/VeltaCard.h"
#include "channel/CommVelta1_0.h"
#include "channel/CompressedFile.h"
#include "channel/Tlv.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/ObjectCardFixture.h"
#include "pkcs11/ObjectTemplate.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"
#include "pkcs11/TokenOnCard.h"
#include "support/Hex.h"
#include "token/P15CertDataFiles.h"
#include "token/P15KeyFiles.h"

namespace {

// A VELTA card whose private-key directory holds records of the family for these key
// references.
cardsim::Profile VeltaWithKeys(unsigned char first, unsigned char last) {
    // The records end up back to back in a single directory file, the form in which the context
    // has to read them. Only the reference and the identifier differ from one record to the next.
    ByteVector records;
    // Both ends count: 32 to 33 gives two records, 32 to 48 gives seventeen. The counter is an
    // int, so a last value of 255 still ends the loop, where an unsigned char would wrap to 0 and
    // run on.
    for (int k = first; k <= last; ++k) {
        cardsim::p15::KeyRecord record = cardsim::VeltaKeyRecord(
            true, static_cast<unsigned char>(k), cardsim::kVeltaSigningPrivateFile);
        // The identifier repeats the reference as one byte, so no two records of the file share an
        // identifier.
        record.id = {static_cast<unsigned char>(k)};
        AppendBytes(record.Encode(), records);
    }
    return cardsim::VeltaProfile().File("5015/6001", records, cardsim::kPublicAccess, 2048);
}

// These tests work on the context itself, without the C_ entry points. The context is null until
// Open has run, so each test calls Open first.
class VeltaToken : public TokenOnCard {};

TEST_F(VeltaToken, SpeaksTheFamilysChannelAndWritesItsLayout) {
    Open(VeltaWithKeys(32, 33));
    // The cast gives null for a channel of another class, so this checks which channel the context
    // chose for the card.
    EXPECT_NE(dynamic_cast<CComm_Velta1_0*>(context->cardChannel.get()), nullptr);
    // Zero in both fields stands for the family's record layout: labels as T61String and paths as
    // hex text.
    EXPECT_EQ(context->standardTypes, 0);
    EXPECT_EQ(context->binaryPaths, 0);
    EXPECT_EQ(context->prkdf.objects.size(), 2u);
    // References 32 and 33 are taken by the two records, so the next one is 34.
    EXPECT_EQ(context->FindFreeKeyReference(), 34);
}

TEST_F(VeltaToken, SeventeenKeyPairsLeaveNoFreeKeyReference) {
    // 32 to 48 is 48 - 32 + 1 = 17 records. With all of them taken the answer has to be 0, meaning
    // none is free, and not 49.
    Open(VeltaWithKeys(32, 48));
    EXPECT_EQ(context->prkdf.objects.size(), 17u);
    EXPECT_EQ(context->FindFreeKeyReference(), 0);
}

// The sample VELTA card (key pair and certificate at reference 32) in the reader, through the
// module's entry points.
class VeltaCardToken : public ObjectCardFixture {
  protected:
    void SetUp() override {
        // The base step comes first, because the reader has to exist before a card can go into it.
        ObjectCardFixture::SetUp();
        InsertCard(cardsim::VeltaSampleProfile());
    }

    std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls) {
        // The attribute points at the by-value parameter, which lives until the search has
        // returned its handles.
        return Find(session, {{CKA_CLASS, &cls, sizeof cls}});
    }

    // The SHA-1 RSA signature of message by key, its length asked first as a client does.
    ByteVector Sha1Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, std::string message) {
        CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_SignInit(session, &mechanism, key), CKR_OK);
        auto* data = reinterpret_cast<CK_BYTE_PTR>(message.data());
        CK_ULONG length = 0;
        EXPECT_EQ(C_Sign(session, data, message.size(), nullptr, &length), CKR_OK);
        ByteVector signature(length);
        EXPECT_EQ(C_Sign(session, data, message.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    // The records the card's directory file holds now, read by the module's file class: each
    // must be in the family's layout, with its label a T61String and its path hex text.
    template <typename File>
    void ReadBack(uint16_t fileId, File& file) {
        // The bytes come from the simulated card and not from the module's own object list, so a
        // change that was never written to the card shows up here. The file must exist, since the
        // result of Find is dereferenced unchecked.
        const ByteVector& content = card->Files().Find({0x5015, fileId})->content;
        // The walk ends at the end of the file or at the first byte that is not a SEQUENCE tag, so
        // unused space behind the last record is not read as a record.
        for (size_t at = 0; at < content.size() && content[at] == 0x30;) {
            size_t length = 0;
            // The return value is the size of tag and length bytes together, and length is what
            // follows them. A record starting 30 2E has a header of 2 and a length of 46, so it
            // takes 48 bytes and the next one starts 48 further on.
            const size_t header = ParseBerHeader(content, at, &length);
            const ByteVector record = SubBytes(content, static_cast<long>(at), header + length);
            // Decoding adds an object to the file passed in, which is how callers can count the
            // records afterwards. A failed assertion leaves only this helper, not the calling
            // test, so callers assert the object count themselves.
            ASSERT_TRUE(file.DecodeRecord(record)) << ToHex(record);
            // Checked after each record, so that one record in the other layout cannot hide behind
            // a later one.
            EXPECT_EQ(file.standardTypes, 0) << ToHex(record);
            EXPECT_EQ(file.binaryPaths, 0) << ToHex(record);
            // The record, its common attributes, their label.
            size_t commonLength = 0;
            // This parses the header nested directly inside the record. With two-byte headers at
            // both levels the label's tag is at index 2 + 2 = 4, and 0x14 there is the tag of a
            // T61String.
            const size_t commonHeader = ParseBerHeader(record, header, &commonLength);
            EXPECT_EQ(record.at(header + commonHeader), 0x14) << ToHex(record);
            at += header + length;
        }
    }

    CTokenContext& Context(CK_SESSION_HANDLE session) {
        // The context stays with the session manager; callers only borrow it. For a handle that is
        // not open the lookup throws, so the session must be opened first.
        return *g_sessionManager->GetContextBySession(session);
    }
};

TEST_F(VeltaCardToken, SessionsAndLoginRunOverTheFamilysChannel) {
    const CK_SESSION_HANDLE session = OpenSession();
    CTokenContext& context = Context(session);
    EXPECT_NE(dynamic_cast<CComm_Velta1_0*>(context.cardChannel.get()), nullptr);
    EXPECT_EQ(context.standardTypes, 0);
    EXPECT_EQ(context.binaryPaths, 0);
    // The sample card has one key pair and one certificate, so each of the three directories
    // yields one object.
    EXPECT_EQ(context.prkdf.objects.size(), 1u);
    EXPECT_EQ(context.pukdf.objects.size(), 1u);
    EXPECT_EQ(context.cdf.objects.size(), 1u);

    // A wrong PIN must leave the session public and still able to log in, so the right PIN is
    // tried on the same session straight afterwards.
    EXPECT_EQ(Login(session, CKU_USER, "4321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_USER_FUNCTIONS);
    // The session state is the module's view; this asks the card, to show that the PIN really
    // reached it.
    EXPECT_TRUE(card->Pin().verified);
    EXPECT_EQ(C_Logout(session), CKR_OK);
    EXPECT_EQ(State(session), CKS_RW_PUBLIC_SESSION);
}

ByteVector CommonName(std::string_view name) {
    namespace der = cardsim::der;
    // The result is compared byte for byte, so nesting and string type both matter. For "VELTA
    // Holder" the string takes 2 + 12 bytes and the identifier 5, so the inner sequence holds 19
    // bytes, the set 21 and the outer sequence 23, 25 bytes in all.
    return der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString(name)})})});
}

TEST_F(VeltaCardToken, SearchShowsTheCardsObjectsAndReadsThePublicKeyFromTheCard) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const auto privateKeys = FindClass(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    EXPECT_EQ(Label(session, privateKeys[0]), "VELTA key");
    EXPECT_EQ(Attribute(session, privateKeys[0], CKA_ID), Hex("45"));

    const auto certificates = FindClass(session, CKO_CERTIFICATE);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(Attribute(session, certificates[0], CKA_ISSUER), CommonName("VELTA Test CA"));
    EXPECT_EQ(Attribute(session, certificates[0], CKA_SUBJECT), CommonName("VELTA Holder"));
    const ByteVector& file = card->Files().Find({0x6061, 0x0001})->content;
    ByteVector value;
    // The card keeps the certificate compressed behind a header. Unpacking the card's own bytes
    // gives the expected value, so the test needs no second copy of the certificate.
    DecodeCompressedValue(ParseCompressedFileHeader(file),
                          SubBytes(file, kCompressedFileHeaderSize, file.size()), value);
    EXPECT_EQ(Attribute(session, certificates[0], CKA_VALUE), value);

    const auto publicKeys = FindClass(session, CKO_PUBLIC_KEY);
    ASSERT_EQ(publicKeys.size(), 1u);
    // The search has already exchanged commands with the card. Clearing the log here leaves only
    // those caused by reading the modulus.
    card->ClearLog();
    EXPECT_EQ(Attribute(session, publicKeys[0], CKA_MODULUS),
              cardsim::PublicKeyOf(*card, 32)->modulus);
    // Read from the card by the key's reference.
    EXPECT_EQ(CommandsWithIns(0x56), 2u);
}

TEST_F(VeltaCardToken, ChangedObjectIsWrittenBackInTheFamilysLayout) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const auto privateKeys = FindClass(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(privateKeys.size(), 1u);
    std::string label = "Renamed key";
    // The attribute refers to the string's own buffer, so the string has to stay alive and
    // unchanged during the call.
    CK_ATTRIBUTE change{CKA_LABEL, label.data(), label.size()};
    ASSERT_EQ(C_SetAttributeValue(session, privateKeys[0], &change, 1), CKR_OK);

    CP15PrKDF prkdf;
    ReadBack(0x6001, prkdf);
    ASSERT_EQ(prkdf.objects.size(), 1u);
    const auto& key = static_cast<const CPKCS11KeyObject&>(*prkdf.objects[0]);
    EXPECT_EQ(*key.FindAttribute(CKA_LABEL), ByteVector(label.begin(), label.end()));
    // Only the label was changed. The reference, path and usage flags must survive the rewriting
    // of the record, else the entry would no longer lead to its key.
    EXPECT_EQ(key.keyReference, 32);
    EXPECT_EQ(key.path, Hex("3F 11 3F 73"));
    EXPECT_TRUE(key.GetBoolAttribute(CKA_SIGN));
    EXPECT_TRUE(key.GetBoolAttribute(CKA_DECRYPT));
}

TEST_F(VeltaCardToken, ImportedKeyTakesTheNextReferenceOncePerUseAndLeavesWhenDestroyed) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    namespace keytag = cardsim::keytag;
    const cardsim::KeyPair key = DonorKey(77);
    ObjectTemplate t = PrivateKeyToImport(key, Hex("46"));
    // Allowing decryption as well gives the key two uses, which is why the card receives each
    // component twice.
    t.Bool(CKA_DECRYPT, true);
    card->ClearLog();
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);

    // Reference 32 holds the sample key: the import takes 33, every component once per use, the
    // decryption copy first.
    const cardsim::KeyPair* stored = card->Keys().Find(cardsim::KeyId{33, 0});
    // Fatal, because the pointer is dereferenced in the checks that follow.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uses, cardsim::keyuse::kSigning | cardsim::keyuse::kDecryption);
    EXPECT_EQ(stored->Component(keytag::kPrimeP), key.Component(keytag::kPrimeP));
    EXPECT_EQ(stored->Component(keytag::kModulus), key.Component(keytag::kModulus));
    std::vector<std::string> puts;
    for (const ByteVector& command : card->CommandsReceived()) {
        if (command.size() > 4 && command[0] == 0x90 &&
            (command[1] == 0x50 || command[1] == 0x52)) {
            // Only the four header bytes are kept: they carry the use and the reference, while the
            // data behind them differs with each component.
            puts.push_back(ToHex(SubBytes(command, 0, 4)));
        }
    }
    // Fourteen commands are seven components sent twice: five with instruction 52, then two with
    // 50.
    ASSERT_EQ(puts.size(), 14u);
    for (size_t i = 0; i < puts.size(); ++i) {
        // Even positions carry 40, the decryption copy, and odd ones 80, the signing copy; 21 hex
        // is reference 33. So position 0 is "90 52 40 21", position 1 is "90 52 80 21" and
        // position 10 is "90 50 40 21".
        EXPECT_EQ(puts[i],
                  std::string(i < 10 ? "90 52 " : "90 50 ") + (i % 2 ? "80" : "40") + " 21");
    }

    CP15PrKDF prkdf;
    ReadBack(0x6001, prkdf);
    ASSERT_EQ(prkdf.objects.size(), 2u);
    // The new record follows the sample key's, so the import is the second object.
    const auto& imported = static_cast<const CPKCS11KeyObject&>(*prkdf.objects[1]);
    EXPECT_EQ(imported.keyReference, 33);
    EXPECT_EQ(imported.path, Hex("3F 11 3F 73"));
    EXPECT_EQ(*imported.FindAttribute(CKA_LABEL), Hex("49 6D 70 6F 72 74 65 64"));

    card->ClearLog();
    ASSERT_EQ(C_DestroyObject(session, handle), CKR_OK);
    std::vector<std::string> erases;
    for (const ByteVector& command : card->CommandsReceived()) {
        if (command.size() >= 2 && command[0] == 0x90 && command[1] == 0x54) {
            erases.push_back(ToHex(command));
        }
    }
    // The comparison covers order too: the signing copy goes first and the decryption copy second,
    // the reverse of the import. Both have to go, or half of the key would stay on the card.
    EXPECT_EQ(erases, (std::vector<std::string>{"90 54 80 21 00", "90 54 40 21 00"}));
    EXPECT_EQ(card->Keys().Find(cardsim::KeyId{33, 0}), nullptr);
    // A fresh object is needed, because decoding adds to what the file object already holds and
    // the two earlier entries would be counted again.
    CP15PrKDF after;
    ReadBack(0x6001, after);
    ASSERT_EQ(after.objects.size(), 1u);
    EXPECT_EQ(static_cast<const CPKCS11KeyObject&>(*after.objects[0]).keyReference, 32);
}

TEST_F(VeltaCardToken, SampleKeySignsOverTheFamilysChannel) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const auto keys = FindClass(session, CKO_PRIVATE_KEY);
    ASSERT_EQ(keys.size(), 1u);
    CK_MECHANISM mechanism{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(C_SignInit(session, &mechanism, keys[0]), CKR_OK);
    std::string message = "signed on a VELTA card";
    auto* data = reinterpret_cast<CK_BYTE_PTR>(message.data());
    // Cleared before both calls to C_Sign, so the count below also shows that asking for the
    // length does not make the card sign.
    card->ClearLog();
    CK_ULONG length = 0;
    // A null buffer asks only for the length and leaves the operation active, so the next call can
    // sign without another C_SignInit.
    ASSERT_EQ(C_Sign(session, data, message.size(), nullptr, &length), CKR_OK);
    ByteVector signature(length);
    ASSERT_EQ(C_Sign(session, data, message.size(), signature.data(), &length), CKR_OK);
    signature.resize(length);
    // 128 bytes is the signature length of a 1024-bit RSA key.
    ASSERT_EQ(signature.size(), 128u);

    EXPECT_TRUE(IsSha1Signature(ByteVector(message.begin(), message.end()), signature, 32));
    // The card signed with the key of reference 32 for signing.
    size_t signCommands = 0;
    for (const ByteVector& command : card->CommandsReceived()) {
        // The whole command is compared, so signing with another reference or with the decryption
        // copy would not count. 20 hex is reference 32.
        if (ToHex(command) == "90 5A 80 20 80") ++signCommands;
    }
    EXPECT_EQ(signCommands, 1u);
}

// A pair generated on a VELTA card takes the next reference of the family's range (32 is the
// sample key's), one GENERATE KEY PAIR for both uses with the exponent alone, directory entries in
// the family's layout, and its private key signs. The card is not told the size and makes 2048-bit
// keys: a pair asked for with 1024 bits is recorded with the card's size, else it could not sign.
TEST_F(VeltaCardToken, GeneratedPairTakesTheNextReferenceAndSigns) {
    for (const CK_ULONG requested : {CK_ULONG{2048}, CK_ULONG{1024}}) {
        SCOPED_TRACE(std::to_string(requested) + " bits asked for");
        C_CloseAllSessions(slot);
        rig.Remove(kReader);
        InsertCard(cardsim::VeltaSampleProfile());
        const CK_SESSION_HANDLE session = OpenUserSession();
        KeyPairTemplates t = SigningPair(requested);
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        card->ClearLog();
        ASSERT_EQ(C_GenerateKeyPair(session, &generation, t.pub.data(), t.pub.size(), t.priv.data(),
                                    t.priv.size(), &publicKey, &privateKey),
                  CKR_OK);
        size_t generateCommands = 0;
        for (const ByteVector& command : card->CommandsReceived()) {
            if (command.size() >= 4 && command[0] == 0x90 && command[1] == 0x76) {
                ++generateCommands;
                EXPECT_EQ(command[3], 33);
            }
        }
        EXPECT_EQ(generateCommands, 1u);
        const auto onCard = cardsim::PublicKeyOf(*card, 33);
        ASSERT_TRUE(onCard);
        ASSERT_EQ(onCard->modulus.size(), 256u);
        CK_ULONG bits = 0;
        CK_ATTRIBUTE modulusBits{CKA_MODULUS_BITS, &bits, sizeof bits};
        ASSERT_EQ(C_GetAttributeValue(session, publicKey, &modulusBits, 1), CKR_OK);
        EXPECT_EQ(bits, 2048u);
        CP15PrKDF prkdf;
        ReadBack(0x6001, prkdf);
        CP15PuKDF pukdf;
        ReadBack(0x6002, pukdf);
        ASSERT_EQ(prkdf.objects.size(), 2u);
        ASSERT_EQ(pukdf.objects.size(), 2u);
        for (const CP15File* file :
             {static_cast<const CP15File*>(&prkdf), static_cast<const CP15File*>(&pukdf)}) {
            const auto& entry = static_cast<const CPKCS11KeyObject&>(*file->objects.back());
            EXPECT_EQ(entry.keyReference, 33);
            EXPECT_EQ(entry.modulusLength, 2048);
        }

        const std::string message = "signed with a generated VELTA key";
        const ByteVector signature = Sha1Sign(session, privateKey, message);
        EXPECT_TRUE(IsSha1Signature(ByteVector(message.begin(), message.end()), signature, 33));
    }
}

}  // namespace

namespace {

// The uses a pair's two halves name, as a client's templates give them.
struct PairUses {
    const char* name;
    bool sign;
    bool decrypt;
    bool verify;
    bool encrypt;
};
constexpr PairUses kPairUses[] = {
    {"private signs and decrypts, public verifies", true, true, true, false},
    {"private signs, public encrypts", true, false, false, true},
    {"private decrypts, public verifies and encrypts", false, true, true, true},
    {"private signs, public verifies", true, false, true, false},
};

ObjectTemplate PrivateHalf(const PairUses& uses, const ByteVector& id) {
    ObjectTemplate t;
    t.Class(CKO_PRIVATE_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, true)
        .Bool(CKA_SIGN, uses.sign)
        .Bool(CKA_DECRYPT, uses.decrypt)
        .Text(CKA_LABEL, "Pair")
        .Bytes(CKA_ID, id);
    return t;
}

ObjectTemplate PublicHalf(const PairUses& uses, const ByteVector& id) {
    ObjectTemplate t;
    t.Class(CKO_PUBLIC_KEY)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_VERIFY, uses.verify)
        .Bool(CKA_ENCRYPT, uses.encrypt)
        .Text(CKA_LABEL, "Pair")
        .Bytes(CKA_ID, id);
    return t;
}

// A pair whose halves name different uses, generated or imported under reference 33 of a VELTA
// card, and its two objects destroyed in either order: the card keeps the key of each use
// apart, so the last destruction must leave nothing under the reference, whichever half's uses
// it names; the sample key at 32 stays.
TEST_F(VeltaCardToken, DestroyedPairLeavesNoKeyInAnyUse) {
    const cardsim::KeyPair donor = DonorKey(53);
    for (const PairUses& uses : kPairUses) {
        for (const bool generate : {true, false}) {
            for (const bool privateFirst : {true, false}) {
                SCOPED_TRACE(std::string(uses.name) + (generate ? ", generated" : ", imported") +
                             (privateFirst ? ", private destroyed first" : ", public first"));
                C_CloseAllSessions(slot);
                rig.Remove(kReader);
                InsertCard(cardsim::VeltaSampleProfile());
                const CK_SESSION_HANDLE session = OpenUserSession();
                ObjectTemplate priv = PrivateHalf(uses, Hex("47"));
                ObjectTemplate pub = PublicHalf(uses, Hex("47"));
                CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
                CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
                if (generate) {
                    pub.ULong(CKA_MODULUS_BITS, 1024).Bytes(CKA_PUBLIC_EXPONENT, Hex("01 00 01"));
                    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
                    ASSERT_EQ(C_GenerateKeyPair(session, &generation, pub.data(), pub.size(),
                                                priv.data(), priv.size(), &publicKey,
                                                &privateKey),
                              CKR_OK);
                } else {
                    WithRsaComponents(priv, donor);
                    ASSERT_EQ(C_CreateObject(session, priv.data(), priv.size(), &privateKey),
                              CKR_OK);
                    pub.Bytes(CKA_MODULUS, donor.Component(cardsim::keytag::kModulus))
                        .Bytes(CKA_PUBLIC_EXPONENT,
                               donor.Component(cardsim::keytag::kPublicExponent));
                    ASSERT_EQ(C_CreateObject(session, pub.data(), pub.size(), &publicKey),
                              CKR_OK);
                }
                ASSERT_NE(card->Keys().Find(cardsim::KeyId{33, 0}), nullptr);

                ASSERT_EQ(C_DestroyObject(session, privateFirst ? privateKey : publicKey),
                          CKR_OK);
                // The other half still names the reference: its key stays.
                EXPECT_NE(card->Keys().Find(cardsim::KeyId{33, 0}), nullptr);
                ASSERT_EQ(C_DestroyObject(session, privateFirst ? publicKey : privateKey),
                          CKR_OK);
                const cardsim::KeyPair* left = card->Keys().Find(cardsim::KeyId{33, 0});
                EXPECT_EQ(left, nullptr) << "uses left: " << int(left ? left->uses : 0);
                EXPECT_NE(card->Keys().Find(cardsim::KeyId{32, 0}), nullptr);
            }
        }
    }
}

// A key of another use left under a reference that no entry names (a pair destroyed by an
// earlier program): a signing key imported there must not find the old decryption key serving
// beside it.
TEST_F(VeltaCardToken, ImportOntoAReferenceErasesTheKeyOfEveryUse) {
    C_CloseAllSessions(slot);
    rig.Remove(kReader);
    cardsim::Profile profile = cardsim::VeltaSampleProfile();
    profile.Key(33, 1024, 0x51A1E);
    profile.Build()->Keys().Find(cardsim::KeyId{33, 0})->uses = cardsim::keyuse::kDecryption;
    InsertCard(std::move(profile));
    const CK_SESSION_HANDLE session = OpenUserSession();
    const cardsim::KeyPair key = DonorKey(61);
    ObjectTemplate t = PrivateKeyToImport(key, Hex("48"));
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(C_CreateObject(session, t.data(), t.size(), &handle), CKR_OK);
    const cardsim::KeyPair* stored = card->Keys().Find(cardsim::KeyId{33, 0});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->uses, cardsim::keyuse::kSigning);
    EXPECT_EQ(stored->Component(cardsim::keytag::kPrimeP), key.Component(cardsim::keytag::kPrimeP));
}

// The card is not told the size and makes keys of its own, whatever the size: the objects record
// what the card made, so that CKA_MODULUS_BITS matches CKA_MODULUS and the key signs. (A
// signature longer than 256 bytes does not fit the one-byte Le of SIGN, so a 3072-bit key is
// recorded, not signed with.)
TEST_F(VeltaCardToken, GeneratedPairRecordsTheSizeTheCardMade) {
    for (const unsigned cardBits : {1024u, 1536u, 2048u, 3072u}) {
        SCOPED_TRACE(std::to_string(cardBits) + " bits made, 1024 asked for");
        C_CloseAllSessions(slot);
        rig.Remove(kReader);
        InsertCard(cardsim::VeltaSampleProfile(cardBits));
        const CK_SESSION_HANDLE session = OpenUserSession();
        KeyPairTemplates t = SigningPair(1024);
        CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        ASSERT_EQ(C_GenerateKeyPair(session, &generation, t.pub.data(), t.pub.size(), t.priv.data(),
                                    t.priv.size(), &publicKey, &privateKey),
                  CKR_OK);
        CK_ULONG bits = 0;
        CK_ATTRIBUTE modulusBits{CKA_MODULUS_BITS, &bits, sizeof bits};
        ASSERT_EQ(C_GetAttributeValue(session, publicKey, &modulusBits, 1), CKR_OK);
        EXPECT_EQ(bits, cardBits);
        EXPECT_EQ(Attribute(session, publicKey, CKA_MODULUS).size(), cardBits / 8);
        EXPECT_EQ(Attribute(session, publicKey, CKA_MODULUS),
                  cardsim::PublicKeyOf(*card, 33)->modulus);
        CP15PuKDF pukdf;
        ReadBack(0x6002, pukdf);
        ASSERT_EQ(pukdf.objects.size(), 2u);
        EXPECT_EQ(static_cast<const CPKCS11KeyObject&>(*pukdf.objects.back()).modulusLength,
                  static_cast<int>(cardBits));
        if (cardBits > 2048) continue;

        const std::string message = "signed with a key of the card's size";
        const ByteVector signature = Sha1Sign(session, privateKey, message);
        EXPECT_EQ(signature.size(), cardBits / 8);
        EXPECT_TRUE(IsSha1Signature(ByteVector(message.begin(), message.end()), signature, 33));
    }
}

}  // namespace
