// The simulated card's key store and key commands, spoken to as APDUs.
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include <string>

#include "cardsim/Card.h"
#include "cardsim/Hex.h"
#include "cardsim/Profile.h"

namespace {

using cardsim::CardType;
using cardsim::Hex;
using cardsim::Profile;
using cardsim::ToHex;

// Sends key commands as raw APDUs straight to simulated cards and checks the status words, the
// data and the key store behind them. A signature takes a fixed order: verify the PIN, load a
// block with 90 58, sign with 90 5A, which uses the block up. A command whose data does not fit a
// one-byte length is built with a three-byte length and carried inside two 90 C2 commands, the
// second of which answers for the whole.
struct Answer {
    ByteVector data;
    uint16_t sw = 0;
};

// One command, its 61xx answer fetched with GET RESPONSE as the module does.
Answer Exchange(cardsim::Card& card, const ByteVector& command) {
    ByteVector r = card.Transmit(command).response;
    Answer a;
    for (;;) {
        // Without two bytes there is no status word; 0 matches none of the statuses expected in
        // the tests, so the comparison there fails.
        if (r.size() < 2) return {{}, 0};
        a.sw = static_cast<uint16_t>((r[r.size() - 2] << 8) | r.back());
        // Data is collected before the status is looked at, because a 61xx answer may carry a part
        // of it.
        a.data.insert(a.data.end(), r.begin(), r.end() - 2);
        if ((a.sw & 0xFF00) != 0x6100) return a;
        // The cast keeps the low byte of 61xx, the number of bytes waiting, as Le: 6180 asks for
        // 128, and 6100 gives Le 00, which means 256.
        r = card.Transmit({0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(a.sw)}).response;
    }
}
Answer Exchange(cardsim::Card& card, const std::string& hex) { return Exchange(card, Hex(hex)); }

// header, Lc, data
ByteVector WithData(const std::string& header, const ByteVector& data) {
    ByteVector c = Hex(header);
    // One byte of length, so the data must not exceed 255 bytes; callers send longer data in
    // pieces.
    c.push_back(static_cast<unsigned char>(data.size()));
    AppendBytes(data, c);
    return c;
}

ByteVector Block(size_t k, unsigned char fill) {
    ByteVector b(k, fill);
    // A leading zero byte keeps the number below a modulus that fills all k bytes, as an RSA input
    // must be. k must be at least 1.
    b[0] = 0x00;
    return b;
}

const std::string kVerifyPin = "00 20 00 00 04 31 32 33 34";

CryptoPP::RSAFunction RsaPublicKey(const cardsim::Card& card, unsigned char reference) {
    const auto pub = cardsim::PublicKeyOf(card, reference);
    CryptoPP::RSAFunction key;
    // A reference without a key gives back a function with no numbers set, so the tests use this
    // with keys they know to exist.
    if (pub) {
        key.Initialize(CryptoPP::Integer(pub->modulus.data(), pub->modulus.size()),
                       CryptoPP::Integer(pub->exponent.data(), pub->exponent.size()));
    }
    return key;
}

TEST(CardKeyStore, SeededKeysRepeatAndReadBackThroughTheCard) {
    // Reference, size in bits and seed: the first two cards share seed 7 and must hold the same
    // key, the third differs in the seed alone.
    auto first = Profile(CardType::kTcVork3).Key(3, 1024, 7).Build();
    auto again = Profile(CardType::kTcVork3).Key(3, 1024, 7).Build();
    auto other = Profile(CardType::kTcVork3).Key(3, 1024, 8).Build();
    const auto pub = cardsim::PublicKeyOf(*first, 3);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->modulus.size(), 128U);
    EXPECT_EQ(pub->exponent, Hex("01 00 01"));
    EXPECT_EQ(cardsim::PublicKeyOf(*again, 3)->modulus, pub->modulus);
    EXPECT_NE(cardsim::PublicKeyOf(*other, 3)->modulus, pub->modulus);
    EXPECT_FALSE(cardsim::PublicKeyOf(*first, 4));

    // The data byte names the component wanted: 12 is the public exponent and 14 the modulus. Tag
    // 02, tried below, belongs to the private part and is refused with 6A80, while a reference
    // without a key gives 6A88.
    const Answer exponent = Exchange(*first, "90 56 80 03 01 12");
    const Answer modulus = Exchange(*first, "90 56 80 03 01 14");
    EXPECT_EQ(exponent.sw, 0x9000);
    EXPECT_EQ(exponent.data, pub->exponent);
    EXPECT_EQ(modulus.data, pub->modulus);
    EXPECT_EQ(Exchange(*first, "90 56 80 04 01 14").sw, 0x6A88);
    EXPECT_EQ(Exchange(*first, "90 56 80 03 01 02").sw, 0x6A80);
}

TEST(CardKeyStore, PrivateKeyCommandsNeedThePinOfThisCardSession) {
    auto card = Profile(CardType::kTcVork3).Key(1, 1024, 1).Build();
    const ByteVector cryptogram = Block(128, 0x11);
    // In order: sign, decrypt, generate, write a public component, write a private one, erase.
    const std::string commands[] = {
        "90 5A 80 01 80",
        ToHex(WithData("90 74 40 01", cryptogram)),
        "90 76 80 02 09 80 02 04 00 82 03 01 00 01",
        "90 50 80 02 04 12 02 01 01",
        "90 52 80 02 04 02 02 01 01",
        "90 54 C0 01 00",
    };
    // The second round starts after a PIN was verified and the card reset, so it shows that the
    // reset took the PIN away.
    for (int session = 0; session < 2; ++session) {
        for (const auto& command : commands) {
            // Loading needs no PIN. With a block in place, the refusal of the signature comes from
            // the PIN and not from a missing block, which would answer 6985.
            EXPECT_EQ(Exchange(*card, WithData("90 58 00 00", Block(128, 0x22))).sw, 0x9000);
            EXPECT_EQ(Exchange(*card, command).sw, 0x6982) << command << " in session " << session;
        }
        EXPECT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
        EXPECT_EQ(Exchange(*card, WithData("90 58 00 00", Block(128, 0x22))).sw, 0x9000);
        EXPECT_EQ(Exchange(*card, "90 5A 80 01 80").sw, 0x9000);
        card->Reset();
    }
}

TEST(CardKeyStore, SignatureOfTheLoadedBlockVerifiesOnAndOffTheCard) {
    auto card = Profile(CardType::kTcVork3).Key(2, 2048, 5).Build();
    ASSERT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
    const ByteVector block = Block(256, 0x5C);
    // A block of 256 bytes reaches the card in two ENVELOPEs.
    ByteVector inner = Hex("90 58 00 00 00 01 00");
    // The inner header ends in 00 01 00, a three-byte length of 256. Seven header bytes and the
    // block make 263, sent as 250 and 13.
    AppendBytes(block, inner);
    EXPECT_EQ(Exchange(*card, WithData("90 C2 00 00", SubBytes(inner, 0, 250))).sw, 0x9000);
    EXPECT_EQ(Exchange(*card, WithData("90 C2 00 00", SubBytes(inner, 250, 100))).sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "90 5A 80 02 80").sw, 0x6C00);  // Le of a 128-byte key
    // Le 00 asks for 256 bytes. The refused attempt before it left the block loaded, or this one
    // would fail.
    const Answer signature = Exchange(*card, "90 5A 80 02 00");
    ASSERT_EQ(signature.sw, 0x9000);
    ASSERT_EQ(signature.data.size(), 256U);
    EXPECT_EQ(Exchange(*card, "90 5A 80 02 00").sw, 0x6985);  // the block went with the signature

    // Applying the public key to the signature must give the block back. Both sides are compared
    // as numbers, so the leading zero byte of the block does not matter.
    const CryptoPP::Integer opened = RsaPublicKey(*card, 2).ApplyFunction(
        CryptoPP::Integer(signature.data.data(), signature.data.size()));
    EXPECT_EQ(opened, CryptoPP::Integer(block.data(), block.size()));

    ByteVector bad = signature.data;
    // One flipped bit away from the leading bytes keeps the length and the rough size of the
    // number, so the card gets as far as comparing and answers 6300.
    bad[100] ^= 0x01;
    for (const auto& [sig, sw] : {std::pair{signature.data, 0x9000}, std::pair{bad, 0x6300}}) {
        ByteVector load = Hex("90 58 00 00 00 01 00");
        AppendBytes(block, load);
        ByteVector verify = Hex("90 5E 80 02 00 01 00");
        AppendBytes(sig, verify);
        // Load comes first: the verification compares against the block on the card, and the round
        // before may have used it up.
        for (const ByteVector* command : {&load, &verify}) {
            ASSERT_EQ(Exchange(*card, WithData("90 C2 00 00", SubBytes(*command, 0, 250))).sw,
                      0x9000);
            const Answer last =
                Exchange(*card, WithData("90 C2 00 00", SubBytes(*command, 250, 100)));
            // The outcome of the check shows in the last piece of the verify command; the pieces
            // of the load succeed for the good and the bad signature alike.
            EXPECT_EQ(last.sw, command == &verify ? sw : 0x9000);
        }
    }
}

TEST(CardKeyStore, DecryptAnswersTheBlockOrTheMessageAsTheCardIsSet) {
    const ByteVector message = cardsim::Text("session key bytes");
    for (auto form : {cardsim::DecryptAnswer::kWholeBlock, cardsim::DecryptAnswer::kMessage}) {
        auto card = Profile(CardType::kTcVork3).Key(4, 1024, 9).Decrypts(form).Build();
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(RsaPublicKey(*card, 4));
        ByteVector cryptogram(encryptor.CiphertextLength(message.size()));
        encryptor.Encrypt(rng, message.data(), message.size(), cryptogram.data());
        ASSERT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
        const Answer answer = Exchange(*card, WithData("90 74 40 04", cryptogram));
        ASSERT_EQ(answer.sw, 0x9000);
        if (form == cardsim::DecryptAnswer::kMessage) {
            EXPECT_EQ(answer.data, message);
        } else {
            ASSERT_EQ(answer.data.size(), 128U);
            EXPECT_EQ(ToHex(SubBytes(answer.data, 0, 2)), "00 02");
            // The opened block is 00 02, nonzero padding, 00, message. The message has 17 bytes,
            // so the cut starts 18 from the end and takes in the zero separator; the length of 100
            // just reaches past the end.
            EXPECT_EQ(SubBytes(answer.data, -static_cast<long>(message.size()) - 1, 100),
                      ConcatBytes({0x00}, message));
        }
        // A cryptogram that is no number below the modulus.
        EXPECT_EQ(Exchange(*card, WithData("90 74 40 04", ByteVector(128, 0xFF))).sw, 0x6A80);
    }
}

TEST(CardKeyStore, KeyFilesActivateWithAWarningAndEraseBackToDeactivated) {
    auto card = Profile(CardType::kTcVork3).Key(6, 1024, 2).Build();
    // 0A is the length of the name, ten characters.
    const std::string selectKeys = "00 A4 04 00 0A " + ToHex(cardsim::Text("ICC.Crypto"));
    ASSERT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
    EXPECT_EQ(Exchange(*card, selectKeys).sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "90 44 00 00 00").sw, 0x6986);  // a DF is no key file
    EXPECT_EQ(Exchange(*card, "00 A4 00 00 02 01 06").sw, 0x9000);
    // File 01 06 belongs to key 6: it activates without a warning as long as that key exists.
    EXPECT_EQ(Exchange(*card, "90 44 00 00 00").sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "90 54 C0 06 00").sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "90 54 C0 06 00").sw, 0x6A88);
    EXPECT_FALSE(cardsim::PublicKeyOf(*card, 6));
    // The key file is still the selected one after the erase. Now empty, it activates with the
    // warning 6283, and a repeat finds it active already. File 01 07 warns in the same way, as key
    // 7 was never made.
    EXPECT_EQ(Exchange(*card, "90 44 00 00 00").sw, 0x6283);
    EXPECT_EQ(Exchange(*card, "90 44 00 00 00").sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "00 A4 00 00 02 01 07").sw, 0x9000);
    EXPECT_EQ(Exchange(*card, "90 44 00 00 00").sw, 0x6283);
    EXPECT_EQ(Exchange(*card, "00 B0 00 00 10").sw, 0x6982);  // key files are never read
}

TEST(CardKeyStore, GeneratedKeysHaveTheAskedSizeAndExponent) {
    auto card = Profile(CardType::kTcVork3).Build();
    ASSERT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
    // The data asks for 04 00, that is 1024 bits, and for exponent 3; the last header byte before
    // the length, 09, is the reference of the new key.
    EXPECT_EQ(Exchange(*card, "90 76 40 09 07 80 02 04 00 82 01 03").sw, 0x9000);
    const auto pub = cardsim::PublicKeyOf(*card, 9);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->modulus.size(), 128U);
    EXPECT_EQ(pub->exponent, Hex("03"));
    // Used for decryption only: SIGN is refused.
    EXPECT_EQ(Exchange(*card, WithData("90 58 00 00", Block(128, 0x33))).sw, 0x9000);
    // A missing block gives 6985 as well, so the block loaded just before is what ties this
    // refusal to the use of the key.
    EXPECT_EQ(Exchange(*card, "90 5A 80 09 80").sw, 0x6985);
    // The last entry announces two exponent bytes but carries one.
    for (const char* refused : {"90 76 80 09 07 80 02 03 00 82 01 03",  // 768 bits
                                "90 76 80 09 07 80 02 04 00 82 01 04",  // even exponent
                                "90 76 80 09 07 80 02 04 00 82 01 01",  // exponent 1
                                "90 76 80 09 07 80 02 04 00 82 02 03"}) {
        EXPECT_EQ(Exchange(*card, refused).sw, 0x6A80) << refused;
    }
}

TEST(CardKeyStore, WrittenComponentsMakeTheSameKeyAsTheOriginal) {
    auto source = Profile(CardType::kTcVork3).Key(1, 2048, 11).Build();
    // Refers into the store of the source card, which has to stay alive to the end of the test.
    const cardsim::KeyPair& original = *source->Keys().Find({1, 0});
    auto card = Profile(CardType::kTcVork3).Build();
    ASSERT_EQ(Exchange(*card, kVerifyPin).sw, 0x9000);
    for (unsigned char tag : {0x02, 0x04, 0x06, 0x08, 0x0A, 0x12, 0x14}) {
        const ByteVector& value = original.Component(tag);
        ByteVector data{tag};
        // The length form follows the size: a modulus of 256 bytes gets 82 01 00, a value of 128
        // bytes gets 81 80, and the exponent of 3 bytes gets a plain 03.
        if (value.size() >= 256) {
            data.insert(data.end(), {0x82, static_cast<unsigned char>(value.size() >> 8),
                                     static_cast<unsigned char>(value.size())});
        } else if (value.size() >= 128) {
            data.insert(data.end(), {0x81, static_cast<unsigned char>(value.size())});
        } else {
            data.push_back(static_cast<unsigned char>(value.size()));
        }
        AppendBytes(value, data);
        const std::string header = tag >= 0x12 ? "90 50 C0 05" : "90 52 C0 05";
        // The public part refuses private tags and the other way round.
        if (data.size() <= 255) {
            // The two headers are swapped here on purpose. Data over 255 bytes is left out, as it
            // would not fit the one-byte length.
            EXPECT_EQ(
                Exchange(*card, WithData(tag >= 0x12 ? "90 52 C0 05" : "90 50 C0 05", data)).sw,
                0x6A80);
        }
        ByteVector command = Hex(header);
        if (data.size() > 255) {
            // For the modulus the data is 4 + 256 = 260 bytes and the command 7 + 260 = 267, so
            // the pieces are 250 and 17.
            command.insert(command.end(), {0x00, static_cast<unsigned char>(data.size() >> 8),
                                           static_cast<unsigned char>(data.size())});
            AppendBytes(data, command);
            ASSERT_EQ(Exchange(*card, WithData("90 C2 00 00", SubBytes(command, 0, 250))).sw,
                      0x9000);
            EXPECT_EQ(Exchange(*card, WithData("90 C2 00 00", SubBytes(command, 250, 250))).sw,
                      0x9000);
        } else {
            EXPECT_EQ(Exchange(*card, WithData(header, data)).sw, 0x9000) << int{tag};
        }
    }
    EXPECT_EQ(cardsim::PublicKeyOf(*card, 5)->modulus, cardsim::PublicKeyOf(*source, 1)->modulus);
    const ByteVector block = Block(256, 0x44);
    // An equal modulus says nothing about the private components; the same result of a private
    // operation does.
    EXPECT_EQ(card->Keys().Find({5, 0})->PrivateOperation(block), original.PrivateOperation(block));
    // A length that does not match the data.
    EXPECT_EQ(Exchange(*card, "90 50 C0 05 04 12 81 02 03").sw, 0x6A80);
    // Three bytes announced, two present.
    EXPECT_EQ(Exchange(*card, "90 50 C0 05 04 12 03 01 03").sw, 0x6A80);
}

}  // namespace
