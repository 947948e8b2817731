// The VELTA card family's channel: key files chosen by use, and the key commands it sends in
// its own form, on the simulated card.
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <optional>

#include "BoundMech.h"
#include "ChannelOnCard.h"
#include "cardsim/VeltaCard.h"
#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/CommVelta1_0.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/CardChannelChoice.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
using Strings = std::vector<std::string>;

const std::string kSelectKeyDirectory = "00 A4 04 00 0A 49 43 43 2E 43 72 79 70 74 6F";

// The key files of the family, each of its own size.
Profile VeltaCard() {
    // Each size repeats the low byte of the file identifier, 0x173 for 3F73, so the size that
    // GetKeyFilePath returns tells by itself which file was selected.
    return Profile(CardType::kVelta1_0)
        .File("3F11/3F73", ByteVector(0x173, 0), cardsim::kPrivateAccess)
        .File("3F11/3F77", ByteVector(0x177, 0), cardsim::kPrivateAccess)
        .File("3F11/3F74", ByteVector(0x174, 0))
        .File("3F11/3F78", ByteVector(0x178, 0));
}

// Runs the base fixture's Start and then puts a CComm_Velta1_0 in place of the plain channel, on
// the same slot. A test can call StartVelta again for its next case and so get a fresh card, an
// empty log and an empty received list.
class VeltaChannel : public ChannelOnCard {
  protected:
    void StartVelta(Profile profile = VeltaCard()) {
        Start(std::move(profile));
        received.clear();
        channel.reset();
        channel = std::make_unique<CComm_Velta1_0>(slot.get());
        Forget();
    }

    // The card takes the proprietary command of this instruction byte with 9000 and keeps
    // what it was sent, also when the command came in ENVELOPE commands.
    void Accept(unsigned char ins) {
        // The handler is set on the current card, and StartVelta brings in a new card, so Accept
        // has to come after StartVelta.
        card->Commands().Set(kClaProprietary, ins,
                             [this](cardsim::Card&, const cardsim::Apdu& apdu) {
                                 received.push_back(apdu);
                                 return cardsim::Response::Ok();
                             });
    }

    std::vector<cardsim::Apdu> received;
};

// The use and the part decide the file: 3F73 and 3F74 are for signing, 3F77 and 3F78 for the rest,
// a usage without any use flag included. The three key references, with both ends of the range
// among them, must not change the answer.
TEST_F(VeltaChannel, KeyFileFollowsTheUsageNotTheKeyReference) {
    struct Case {
        unsigned long usage;
        const char* path;
        unsigned short size;
    };
    const Case cases[] = {
        {kUsagePrivatePart | kUsageSigningKey, "3F 11 3F 73", 0x173},
        {kUsagePrivatePart, "3F 11 3F 77", 0x177},
        {kUsagePrivatePart | kUsageDecryptionKey, "3F 11 3F 77", 0x177},
        {kUsagePublicPart | kUsageSigningKey, "3F 11 3F 74", 0x174},
        {kUsagePublicPart, "3F 11 3F 78", 0x178},
        // Both parts named: the public file.
        {kUsagePublicPart | kUsagePrivatePart | kUsageSigningKey, "3F 11 3F 74", 0x174},
        {kUsagePublicPart | kUsagePrivatePart, "3F 11 3F 78", 0x178},
    };
    StartVelta();
    for (const Case& c : cases) {
        for (unsigned char keyReference : {32, 40, 48}) {
            Forget();
            ByteVector path{0xEE};
            EXPECT_EQ(channel->GetKeyFilePath(c.usage, keyReference, path), c.size) << c.path;
            EXPECT_EQ(ToHex(path), c.path);
            // substr(6) cuts the directory off the text: "3F 11 3F 73" leaves "3F 73", as the file
            // is selected by its identifier inside the key directory.
            EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory,
                                           "00 A4 00 00 02 " + std::string(c.path).substr(6)}));
        }
    }
}

// Of the types tried, 2 alone gives the VELTA channel. The last check holds for it too, since
// CComm_Velta1_0 is a CComm_Plain.
TEST_F(VeltaChannel, TokenSpeaksTheVeltaChannelForCommunicationsType2) {
    StartVelta();
    for (int communicationsType : {0, 2, 3}) {
        CCardTokenType type("VELTA1_0");
        type.communicationsType = communicationsType;
        const auto tokenChannel = CreateCardChannel(type, slot.get());
        const bool isVelta = dynamic_cast<CComm_Velta1_0*>(tokenChannel.get()) != nullptr;
        EXPECT_EQ(isVelta, communicationsType == 2) << communicationsType;
        EXPECT_NE(dynamic_cast<CComm_Plain*>(tokenChannel.get()), nullptr) << communicationsType;
    }
}

TEST_F(VeltaChannel, KeyFileWithAShortAnswerToSelectIsADeviceError) {
    StartVelta();
    // Eight bytes: one too few to hold the size where it is read.
    const ByteVector fci = Hex("6F 06 82 01 01 80 02 01");
    card->Commands().Set(kClaIso, kInsSelect, [fci](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response::Ok(fci);
    });
    ByteVector path;
    EXPECT_EQ(ThrownCode([&] { channel->GetKeyFilePath(kUsagePublicPart, 33, path); }),
              CKR_DEVICE_ERROR);
}

TEST_F(VeltaChannel, KeyReferencesRunFrom32To48) {
    StartVelta();
    EXPECT_EQ(channel->GetFirstKeyReference(), 32);
    EXPECT_EQ(channel->GetLastKeyReference(), 48);
}

// PutKeyComponent sends the component once for each use named, decryption (P1 40) before signing
// (P1 80), with instruction 52 for private and 50 for public components. The usage bits are 1 for
// the public part, 2 for the private part, 4 for signing and 8 for decryption, so 0x0E leads to
// two commands. With both parts named, 0x0B and a private component, the private instruction is
// sent, whereas GetKeyFilePath picks the public file.
TEST_F(VeltaChannel, KeyComponentGoesOncePerUseWithOneLengthByte) {
    struct Case {
        const char* what;
        unsigned long usage;
        unsigned char tag;
        size_t length;
        unsigned char keyReference;
        std::vector<std::pair<unsigned char, unsigned char>> insAndP1;  // one per command
        // The data start with the tag and one length byte: 02 40 for 64 bytes. 256 bytes are coded
        // as 00 and, with the two bytes in front, make 258, more than the 255 that one Lc byte can
        // express, hence the ENVELOPE commands.
        const char* tagAndLength;
    };
    const Case cases[] = {
        {"private part, both uses",
         0x0E,
         kKeyTagPrimeP,
         64,
         33,
         {{0x52, 0x40}, {0x52, 0x80}},
         "02 40"},
        {"public part, signing", 0x05, kKeyTagModulus, 128, 32, {{0x50, 0x80}}, "14 80"},
        {"both parts, decryption", 0x0B, kKeyTagExponent1, 1, 48, {{0x52, 0x40}}, "08 01"},
        // 256 bytes travel as length 00, in two ENVELOPE commands.
        {"2048-bit modulus", 0x0D, kKeyTagModulus, 256, 40, {{0x50, 0x40}, {0x50, 0x80}}, "14 00"},
        {"no use named", 0x01, kKeyTagModulus, 128, 32, {}, ""},
    };
    for (const Case& c : cases) {
        StartVelta();
        Accept(kInsPutPublicKeyComponent);
        Accept(kInsPutPrivateKeyComponent);
        const ByteVector value = Counting(c.length);
        EXPECT_EQ(channel->PutKeyComponent(c.usage, c.tag, value, c.keyReference), CKR_OK)
            << c.what;
        ASSERT_EQ(received.size(), c.insAndP1.size()) << c.what;
        for (size_t i = 0; i < received.size(); ++i) {
            EXPECT_EQ(received[i].ins, c.insAndP1[i].first) << c.what;
            EXPECT_EQ(received[i].p1, c.insAndP1[i].second) << c.what;
            EXPECT_EQ(received[i].p2, c.keyReference) << c.what;
            EXPECT_EQ(received[i].data, ConcatBytes(Hex(c.tagAndLength), value)) << c.what;
        }
        // True of the last case as well: with no use named the key directory is selected, no
        // component follows and the result is still CKR_OK.
        EXPECT_EQ(Commands().front(), kSelectKeyDirectory) << c.what;
    }
}

TEST_F(VeltaChannel, KeyComponentCommandsAreSentByteForByte) {
    StartVelta();
    Accept(kInsPutPrivateKeyComponent);
    const ByteVector value = Counting(64);
    ASSERT_EQ(channel->PutKeyComponent(0x0E, kKeyTagPrimeP, value, 33), CKR_OK);
    const std::string data = "42 02 40 " + ToHex(value);
    EXPECT_EQ(Commands(),
              (Strings{kSelectKeyDirectory, "90 52 40 21 " + data, "90 52 80 21 " + data}));
}

TEST_F(VeltaChannel, KeyComponentLongerThanOneLengthByteIsRefusedUnsent) {
    StartVelta();
    Accept(kInsPutPublicKeyComponent);
    EXPECT_EQ(
        ThrownCode([&] { channel->PutKeyComponent(0x05, kKeyTagModulus, Counting(257), 32); }),
        CKR_DATA_LEN_RANGE);
    // Not even the key directory was selected, so the length is checked before the first command.
    EXPECT_TRUE(Commands(true).empty());
}

// A status word and the way a channel method reports it. In each row one of the two codes is
// CKR_OK and the other is not, since a failure is either returned or thrown.
struct FailureCase {
    uint16_t cardSw;
    CK_RV returned;  // CKR_OK when thrown
    CK_RV thrown;    // CKR_OK when returned
};

TEST_F(VeltaChannel, KeyComponentFailuresStopBeforeTheSigningCopy) {
    const FailureCase cases[] = {
        {0x6A80, CKR_OK, CKR_DATA_INVALID},  {0x6982, CKR_OK, CKR_USER_NOT_LOGGED_IN},
        {0x6A82, CKR_OK, CKR_DEVICE_MEMORY}, {0x6A88, CKR_DEVICE_MEMORY, CKR_OK},
        {0x6985, CKR_DEVICE_MEMORY, CKR_OK}, {0x6A84, CKR_OK, CardSwError(0x6A84)},
    };
    for (const FailureCase& c : cases) {
        StartVelta();
        card->AnswerStatus(c.cardSw, ClaIns(kClaProprietary, kInsPutPrivateKeyComponent));
        // Keeps CKR_OK when the call throws, because the assignment is then never reached;
        // ThrownCode gives CKR_OK when nothing is thrown.
        CK_RV returned = CKR_OK;
        const CK_RV thrown = ThrownCode(
            [&] { returned = channel->PutKeyComponent(0x0E, kKeyTagPrimeQ, Counting(64), 33); });
        EXPECT_EQ(returned, c.returned) << std::hex << c.cardSw;
        EXPECT_EQ(thrown, c.thrown) << std::hex << c.cardSw;
        // The decryption copy failed; the signing copy was never sent.
        EXPECT_EQ(Commands().size(), 2u) << std::hex << c.cardSw;
    }
}

TEST_F(VeltaChannel, KeyCommandsWithoutTheKeyDirectoryAreDeviceErrors) {
    StartVelta(Profile::Bare(cardsim::AtrOf(CardType::kVelta1_0)));
    EXPECT_EQ(ThrownCode([&] { channel->PutKeyComponent(0x0E, kKeyTagPrimeP, Counting(8), 33); }),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(ThrownCode([&] { channel->GenerateKeyPair(0x0C, 2048, Hex("01 00 01"), 33); }),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(ThrownCode([&] { channel->EraseKey(0x0C, 33); }), CKR_DEVICE_ERROR);
    ByteVector path;
    EXPECT_EQ(ThrownCode([&] { channel->GetKeyFilePath(0x06, 33, path); }), CKR_DEVICE_ERROR);
    // Each stopped at the select of the key directory.
    EXPECT_EQ(Commands(), Strings(4, kSelectKeyDirectory));
}

// Both uses go into one command: P1 is 80 for signing, 40 for decryption and C0 for both, where
// PutKeyComponent sends one command per use. In 90 76 C0 28 03 01 00 01, P2 28 is key reference 40
// and 03 the length of the exponent after it. The key size asked for does not appear in the
// command.
TEST_F(VeltaChannel, KeyGenerationSendsTheExponentAloneInOneCommand) {
    struct Case {
        unsigned long usage;
        unsigned long bits;
        const char* exponent;
        unsigned char keyReference;
        const char* command;
    };
    const Case cases[] = {
        {0x0C, 2048, "01 00 01", 40, "90 76 C0 28 03 01 00 01"},
        {0x04, 1024, "01 00 01", 32, "90 76 80 20 03 01 00 01"},
        {0x08, 1024, "03", 48, "90 76 40 30 01 03"},
        // The part flags play no part.
        {0x0F, 2048, "01 00 01", 33, "90 76 C0 21 03 01 00 01"},
    };
    for (const Case& c : cases) {
        StartVelta();
        Accept(kInsGenerateKeyPair);
        EXPECT_EQ(channel->GenerateKeyPair(c.usage, c.bits, Hex(c.exponent), c.keyReference),
                  CKR_OK);
        EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, c.command}));
    }
}

// The same status word is reported differently after different commands. 6A84 becomes
// CKR_DEVICE_MEMORY here but passes as CardSwError from PutKeyComponent; 6A82 is CKR_DEVICE_ERROR
// here and CKR_DEVICE_MEMORY there; 6985 is thrown here and returned there. A change to one
// mapping must not be carried over to the other methods.
TEST_F(VeltaChannel, KeyGenerationFailures) {
    const FailureCase cases[] = {
        {0x6A82, CKR_OK, CKR_DEVICE_ERROR},  {0x6A84, CKR_OK, CKR_DEVICE_MEMORY},
        {0x6A88, CKR_DEVICE_MEMORY, CKR_OK}, {0x6982, CKR_OK, CKR_DEVICE_ERROR},
        {0x6985, CKR_OK, CKR_DEVICE_ERROR},
    };
    for (const FailureCase& c : cases) {
        StartVelta();
        card->AnswerStatus(c.cardSw, ClaIns(kClaProprietary, kInsGenerateKeyPair));
        CK_RV returned = CKR_OK;
        const CK_RV thrown = ThrownCode(
            [&] { returned = channel->GenerateKeyPair(0x0C, 2048, Hex("01 00 01"), 40); });
        EXPECT_EQ(returned, c.returned) << std::hex << c.cardSw;
        EXPECT_EQ(thrown, c.thrown) << std::hex << c.cardSw;
    }
    // An exponent whose length does not fit Lc.
    StartVelta();
    EXPECT_EQ(ThrownCode([&] { channel->GenerateKeyPair(0x0C, 2048, Counting(256), 40); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(Commands(true).empty());
}

// EraseKey sends the signing use (P1 80) before the decryption use (P1 40), the reverse of the
// order in PutKeyComponent. A usage with only part flags, 0x03, selects the key directory, erases
// nothing and returns CKR_OK.
TEST_F(VeltaChannel, EraseKeyTakesTheSigningKeyFirst) {
    struct Case {
        unsigned long usage;
        Strings commands;
    };
    const Case cases[] = {
        {0x0C, {kSelectKeyDirectory, "90 54 80 21 00", "90 54 40 21 00"}},
        {0x04, {kSelectKeyDirectory, "90 54 80 21 00"}},
        {0x0A, {kSelectKeyDirectory, "90 54 40 21 00"}},
        {0x03, {kSelectKeyDirectory}},
    };
    for (const Case& c : cases) {
        StartVelta();
        Accept(kInsEraseKey);
        EXPECT_EQ(channel->EraseKey(c.usage, 33), CKR_OK);
        EXPECT_EQ(Commands(), c.commands);
    }
}

TEST_F(VeltaChannel, EraseKeyOfAReferenceTheCardDoesNotHoldSucceeds) {
    StartVelta();
    // The 2 lets the refusal cover both erase commands. 6A88 counts as already erased, so the
    // second use is still tried.
    card->AnswerStatus(0x6A88, ClaIns(kClaProprietary, kInsEraseKey), 2);
    EXPECT_EQ(channel->EraseKey(0x0C, 33), CKR_OK);
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "90 54 80 21 00", "90 54 40 21 00"}));
}

TEST_F(VeltaChannel, EraseKeyFailureStopsBeforeTheSecondUse) {
    const FailureCase cases[] = {
        {0x6A84, CKR_OK, CKR_DEVICE_MEMORY},
        {0x6A82, CKR_OK, CKR_DEVICE_ERROR},
        {0x6985, CKR_OK, CardSwError(0x6985)},
    };
    for (const FailureCase& c : cases) {
        StartVelta();
        card->AnswerStatus(c.cardSw, ClaIns(kClaProprietary, kInsEraseKey));
        CK_RV returned = CKR_OK;
        const CK_RV thrown = ThrownCode([&] { returned = channel->EraseKey(0x0C, 33); });
        EXPECT_EQ(returned, c.returned) << std::hex << c.cardSw;
        EXPECT_EQ(thrown, c.thrown) << std::hex << c.cardSw;
        EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "90 54 80 21 00"}));
    }
}

}  // namespace

namespace {

// The private key is written in CRT form, as five components; with the two public ones a key takes
// seven calls of PutKeyComponent.
constexpr unsigned char kPrivateTags[] = {kKeyTagPrimeP, kKeyTagPrimeQ, kKeyTagCoefficient,
                                          kKeyTagExponent1, kKeyTagExponent2};
constexpr unsigned char kPublicTags[] = {kKeyTagPublicExponent, kKeyTagModulus};

// The VELTA card's own key commands, driven by the channel.
class VeltaCardKeys : public VeltaChannel {
  protected:
    // The key commands need the verified PIN, so it is presented here, and Forget takes that
    // command out of the log. 1024 is the card's own key size, which holds whatever size a test
    // asks for.
    void SetUp() override {
        StartVelta(cardsim::VeltaProfile(1024));
        const std::string pin(cardsim::kDefaultPin);
        channel->VerifyPin(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
        Forget();
    }

    // Looks into the card's own key store, past the channel. Null when the card holds no key under
    // the reference. The tests look the key up again after each erase and do not keep an earlier
    // pointer.
    const cardsim::KeyPair* KeyAt(unsigned char keyReference) {
        return card->Keys().Find(cardsim::KeyId{keyReference, 0});
    }

    // A fresh 1024-bit key written through the channel for the uses given (4, 8 or both).
    cardsim::KeyPair WriteKey(unsigned long uses, unsigned char keyReference) {
        // The key is made outside the card and returned, so that a test can compare or verify with
        // the very values it sent. Each loop adds its part flag, since uses carries only the
        // signing and decryption bits.
        CryptoPP::AutoSeededRandomPool rng;
        cardsim::KeyPair source;
        source.Generate(1024, Hex("01 00 01"), rng);
        for (unsigned char tag : kPrivateTags) {
            EXPECT_EQ(channel->PutKeyComponent(uses | kUsagePrivatePart, tag, source.Component(tag),
                                               keyReference),
                      CKR_OK);
        }
        for (unsigned char tag : kPublicTags) {
            EXPECT_EQ(channel->PutKeyComponent(uses | kUsagePublicPart, tag, source.Component(tag),
                                               keyReference),
                      CKR_OK);
        }
        return source;
    }
};

TEST_F(VeltaCardKeys, KeyWrittenForBothUsesIsErasedOneUseAtATime) {
    // Seven components cost three commands each, one SELECT of the key directory and two writes:
    // 21.
    const cardsim::KeyPair source = WriteKey(kUsageSigningKey | kUsageDecryptionKey, 33);
    // Each component went twice, once per use; the 128-byte modulus with its one length byte.
    EXPECT_EQ(Commands().size(), 7u * 3);
    const cardsim::KeyPair* key = KeyAt(33);
    ASSERT_NE(key, nullptr);
    for (unsigned char tag : kPrivateTags) EXPECT_EQ(key->Component(tag), source.Component(tag));
    for (unsigned char tag : kPublicTags) EXPECT_EQ(key->Component(tag), source.Component(tag));
    EXPECT_EQ(key->uses, cardsim::keyuse::kSigning | cardsim::keyuse::kDecryption);
    ByteVector exponent, modulus;
    channel->ReadPublicKey(33, exponent, modulus);
    EXPECT_EQ(modulus, source.Component(kKeyTagModulus));

    // Erasing one use leaves the key on the card with the other; the key itself goes with its last
    // use.
    ASSERT_EQ(channel->EraseKey(kUsageSigningKey, 33), CKR_OK);
    ASSERT_NE(KeyAt(33), nullptr);
    EXPECT_EQ(KeyAt(33)->uses, cardsim::keyuse::kDecryption);
    // The signing key is gone already: the card's 6A88 to it does not stop the second command.
    Forget();
    EXPECT_EQ(channel->EraseKey(0x0C, 33), CKR_OK);
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "90 54 80 21 00", "90 54 40 21 00"}));
    EXPECT_EQ(KeyAt(33), nullptr);
}

// The 2048 asked for is not sent to the card, which makes a key of its profile's 1024 bits: a
// modulus of 128 bytes.
TEST_F(VeltaCardKeys, CardGeneratesAKeyOfItsOwnSizeForTheUsesAsked) {
    ASSERT_EQ(channel->GenerateKeyPair(0x0C, 2048, Hex("01 00 01"), 40), CKR_OK);
    const cardsim::KeyPair* key = KeyAt(40);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->ModulusBytes(), 128u);
    EXPECT_EQ(key->uses, cardsim::keyuse::kSigning | cardsim::keyuse::kDecryption);
    ByteVector exponent, modulus;
    channel->ReadPublicKey(40, exponent, modulus);
    EXPECT_EQ(exponent, Hex("01 00 01"));
    EXPECT_EQ(modulus, cardsim::PublicKeyOf(*card, 40)->modulus);

    ASSERT_EQ(channel->GenerateKeyPair(kUsageSigningKey, 1024, Hex("03"), 41), CKR_OK);
    EXPECT_EQ(KeyAt(41)->uses, cardsim::keyuse::kSigning);
}

TEST_F(VeltaCardKeys, KeyCommandsNeedTheVerifiedPin) {
    // The reset takes the verified PIN away from the card. Its refusal reaches the caller as two
    // codes, in line with the 6982 rows of the two failure tables: CKR_USER_NOT_LOGGED_IN from
    // PutKeyComponent, CKR_DEVICE_ERROR from GenerateKeyPair.
    card->Reset();
    EXPECT_EQ(ThrownCode([&] { channel->PutKeyComponent(0x0E, kKeyTagPrimeP, Counting(64), 33); }),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(ThrownCode([&] { channel->GenerateKeyPair(0x0C, 1024, Hex("01 00 01"), 33); }),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(KeyAt(33), nullptr);
}

// The signature made on the card is verified off the card with the public half of the key that was
// written, which succeeds only if the private components arrived intact and in their places.
TEST_F(VeltaCardKeys, KeyWrittenForSigningSignsAndServesNoOtherUse) {
    const cardsim::KeyPair source = WriteKey(kUsageSigningKey, 34);
    BoundMech m = Sha1Rsa(34, 1024);
    const ByteVector message = Hex("5349474E4544");
    ByteVector data = message;
    ByteVector signature;
    Forget();
    channel->Sign(m.mech.get(), data, signature);
    // P1 80 is the signing use, P2 22 key reference 34, and the last 80 asks for the 128 bytes of
    // the signature.
    EXPECT_EQ(Commands().back(), "90 5A 80 22 80");
    const auto component = [&](unsigned char tag) {
        return CryptoPP::Integer(source.Component(tag).data(), source.Component(tag).size());
    };
    CryptoPP::RSA::PublicKey publicKey;
    publicKey.Initialize(component(kKeyTagModulus), component(kKeyTagPublicExponent));
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(publicKey);
    EXPECT_TRUE(
        verifier.VerifyMessage(message.data(), message.size(), signature.data(), signature.size()));
    // Written for signing only: the card refuses it for decryption.
    ByteVector plaintext;
    // A block that begins with 01 is smaller than the 1024-bit modulus, so its value is no ground
    // for the refusal; the missing use is.
    EXPECT_EQ(ThrownCode([&] { channel->Decrypt(ByteVector(128, 0x01), 34, plaintext); }),
              CardSwError(0x6985));
}

}  // namespace
