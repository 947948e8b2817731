// Signing, verification, decryption and the key commands of the card channel, against the
// simulated card's key store.
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <cstdio>
#include <memory>
#include <string>

#include "BoundMech.h"
#include "ChannelOnCard.h"
#include "QarnChannelOnCard.h"
#include "cardsim/Hex.h"
#include "cardsim/SampleObjects.h"
#include "channel/CardCommands.h"
#include "channel/Crypto.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Profile;
using Strings = std::vector<std::string>;

// 0A is the length of the name, the ten characters of ICC.Crypto.
const std::string kSelectKeyDirectory = "00 A4 04 00 0A " + ToHex(cardsim::Text("ICC.Crypto"));
const ByteVector kPin = cardsim::Text(cardsim::kDefaultPin);

// The SHA-1 prefix has 15 bytes and the digest 20, so the result has 35, the 23 (hex) seen as Lc
// in the ISO commands below.
ByteVector DigestInfoOf(const ByteVector& message) {
    return ConcatBytes(Sha1DigestInfoPrefix(), Sha1Digest(message));
}

// The block a PKCS#1 v1.5 signature of k bytes opens to.
ByteVector Type1Block(const ByteVector& digestInfo, size_t k) {
    // Filling with FF first leaves the padding in place once both ends are written. For k = 128
    // and 35 bytes of digest info the block is 00 01, 90 bytes FF, 00 and the 35 bytes. The digest
    // info must be at least three bytes shorter than k.
    ByteVector block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[k - digestInfo.size() - 1] = 0x00;
    std::copy(digestInfo.begin(), digestInfo.end(),
              block.end() - static_cast<long>(digestInfo.size()));
    return block;
}

// Opens a signature with the card's public key.
ByteVector Opened(const cardsim::Card& card, unsigned char reference, const ByteVector& signature) {
    // The result is used without a check, so the card must hold a key under this reference.
    const auto pub = cardsim::PublicKeyOf(card, reference);
    CryptoPP::RSAFunction key;
    key.Initialize(CryptoPP::Integer(pub->modulus.data(), pub->modulus.size()),
                   CryptoPP::Integer(pub->exponent.data(), pub->exponent.size()));
    // Encode fills the whole modulus length with zeros in front. Without that the block would lose
    // its leading 00 and never equal Type1Block.
    ByteVector out(pub->modulus.size());
    key.ApplyFunction(CryptoPP::Integer(signature.data(), signature.size()))
        .Encode(out.data(), out.size());
    return out;
}

// Pads and encrypts off the card with the card's public key. The PKCS#1 v1.5 padding is random, so
// two calls with one message give different cryptograms.
ByteVector Encrypted(const cardsim::Card& card, unsigned char reference,
                     const ByteVector& message) {
    const auto pub = cardsim::PublicKeyOf(card, reference);
    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(pub->modulus.data(), pub->modulus.size()),
                   CryptoPP::Integer(pub->exponent.data(), pub->exponent.size()));
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(key);
    CryptoPP::AutoSeededRandomPool rng;
    ByteVector cryptogram(encryptor.CiphertextLength(message.size()));
    encryptor.Encrypt(rng, message.data(), message.size(), cryptogram.data());
    return cryptogram;
}

// Python's cryptography package checks a SHA-1 PKCS#1 v1.5 signature: an implementation apart
// from the module's and the card's.
std::string CheckedByPython(const cardsim::PublicPart& pub, const ByteVector& message,
                            const ByteVector& signature) {
    // The script reaches the shell between double quotes, so it may use only single quotes itself.
    // Its arguments are modulus, exponent, message and signature in hex, in that order.
    const std::string script =
        "import sys\n"
        "from cryptography.hazmat.primitives import hashes\n"
        "from cryptography.hazmat.primitives.asymmetric import padding, rsa\n"
        "n, e, m, s = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
        "key = rsa.RSAPublicNumbers(int.from_bytes(e, 'big'), int.from_bytes(n, 'big'))"
        ".public_key()\n"
        "key.verify(s, m, padding.PKCS1v15(), hashes.SHA1())\n"
        "print('verified')\n";
    // ToHex separates the bytes with spaces, which the shell would split into many arguments. An
    // empty value would vanish from the command line and shift the ones after it, so none may be
    // empty.
    const auto hex = [](const ByteVector& b) {
        std::string s = ToHex(b);
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    // Error output is joined to the normal output, so a failed check shows Python's own message in
    // the test report.
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + hex(pub.modulus) + " " +
                                hex(pub.exponent) + " " + hex(message) + " " + hex(signature) +
                                " 2>&1";
    std::string output;
    // If the shell cannot be started the output stays empty, which the callers' comparison with
    // "verified" reports as a failure.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        pclose(pipe);
    }
    return output;
}

class KeyCommandsOnCard : public ChannelOnCard {
  protected:
    // Starts the card, logs in and then clears the command log, so that Commands() afterwards
    // lists only what the test itself causes.
    void StartLoggedIn(Profile profile) {
        Start(std::move(profile));
        channel->VerifyPin(kPin.data(), kPin.size());
        Forget();
    }
};

// The raw mechanism gets a finished digest info and adds only the type 1 padding. The 128-byte
// block fits a single command with Lc 80; the sign command carries the key reference 03 in P2 and
// asks for 80 (hex) = 128 bytes.
TEST_F(KeyCommandsOnCard, ThousandTwentyFourBitSignatureIsOneLoadBlockAndSignWithLe80) {
    StartLoggedIn(Profile(CardType::kTcVork3).Key(3, 1024, 21));
    BoundMech m = RawRsa(3, 1024);
    const ByteVector digestInfo = DigestInfoOf(cardsim::Text("abc"));
    // The digest info goes in as a copy, since the original is needed for the expected block.
    ByteVector data = digestInfo;
    ByteVector signature;
    channel->Sign(m.mech.get(), data, signature);
    const ByteVector block = Type1Block(digestInfo, 128);
    EXPECT_EQ(Commands(), (Strings{"90 58 00 00 80 " + ToHex(block), "90 5A 80 03 80"}));
    ASSERT_EQ(signature.size(), 128U);
    EXPECT_EQ(Opened(*card, 3, signature), block);
}

TEST_F(KeyCommandsOnCard, TwoThousandFortyEightBitSignatureInPartsVerifiesOffTheCard) {
    StartLoggedIn(Profile(CardType::kTcVork3).Key(7, 2048, 22));
    BoundMech m = Sha1Rsa(7, 2048);
    // The empty part in the middle must leave the running hash unchanged.
    for (const char* part : {"signed ", "", "on the card"}) {
        channel->SignUpdate(m.mech.get(), cardsim::Text(part));
    }
    // The parts are hashed off the card; the card hears nothing until SignFinal.
    EXPECT_TRUE(Commands().empty());
    ByteVector signature;
    channel->SignFinal(m.mech.get(), signature);
    const Strings sent = Commands();
    ASSERT_EQ(sent.size(), 3U);
    // The 256-byte block in two ENVELOPEs, then SIGN with Le 00.
    EXPECT_EQ(sent[0].substr(0, 27), "90 C2 00 00 FA 90 58 00 00 ");
    // The inner command has 4 header bytes, 3 bytes of extended length and the 256-byte block, 263
    // in all: FA (250) go in the first envelope and 0D (13) in the second.
    EXPECT_EQ(sent[1].substr(0, 15), "90 C2 00 00 0D ");
    EXPECT_EQ(sent[2], "90 5A 80 07 00");
    ASSERT_EQ(signature.size(), 256U);
    EXPECT_EQ(CheckedByPython(*cardsim::PublicKeyOf(*card, 7), cardsim::Text("signed on the card"),
                              signature),
              "verified\n");

    // The one-part form gives the same signature.
    BoundMech again = Sha1Rsa(7, 256);
    ByteVector data = cardsim::Text("signed on the card");
    ByteVector second;
    channel->Sign(again.mech.get(), data, second);
    // PKCS#1 v1.5 signatures contain nothing random, so the same message and key must give the
    // same bytes.
    EXPECT_EQ(second, signature);
}

// A signature answer reaches the caller as long as the key, unless it is longer than the key,
// which no signature is.
TEST_F(KeyCommandsOnCard, SignatureAnswersAreDeliveredAtTheKeyLengthAndLongerOnesRefused) {
    // answerLength is what the card sends, delivered is the length the caller must find in the
    // signature, also after a throw.
    struct Case {
        size_t answerLength;
        CK_RV thrown;
        size_t delivered;
    };
    // For a 128-byte key, 1 to 127 bytes are filled up to 128, an empty answer stays empty, and
    // 129 is already refused.
    const Case cases[] = {
        {0, CKR_OK, 0},     {1, CKR_OK, 128},           {127, CKR_OK, 128},
        {128, CKR_OK, 128}, {129, CKR_DATA_INVALID, 0}, {256, CKR_DATA_INVALID, 0}};
    // Neither a key nor a login is needed, because the card's handler for the sign command is
    // replaced in the loop.
    Start(Profile(CardType::kTcVork3));
    for (const auto& c : cases) {
        // The handler holds c by reference; that works because each pass installs a new one before
        // signing.
        card->Commands().Set(0x90, kInsSign, [&](cardsim::Card&, const cardsim::Apdu&) {
            return cardsim::Response::Ok(Counting(c.answerLength));
        });
        BoundMech m = RawRsa(1, 1024);
        ByteVector data = DigestInfoOf(cardsim::Text("x"));
        // The stale byte shows that the output is emptied even when the answer is empty or
        // refused.
        ByteVector signature{0xEE};
        EXPECT_EQ(ThrownCode([&] { channel->Sign(m.mech.get(), data, signature); }), c.thrown)
            << c.answerLength;
        ASSERT_EQ(signature.size(), c.delivered) << c.answerLength;
        // What the card sent stands at the end, behind the zeros it left out.
        if (c.delivered != 0) {
            // With an answer of one byte, the last of the 128 bytes is compared; the zeros fill
            // the other 127.
            EXPECT_EQ(
                ByteVector(signature.end() - static_cast<long>(c.answerLength), signature.end()),
                Counting(c.answerLength));
        }
    }
}

// Signs on the card, then has the card check the signature in one call, in parts and after a
// changed bit.
TEST_F(KeyCommandsOnCard, CardVerifiesSignaturesPaddedToTheirOwnLength) {
    StartLoggedIn(Profile(CardType::kTcVork3).Key(4, 1024, 23));
    const ByteVector message = cardsim::Text("to be verified");
    BoundMech signer = Sha1Rsa(4, 1024);
    ByteVector data = message;
    ByteVector signature;
    channel->Sign(signer.mech.get(), data, signature);

    // The key's modulus length plays no part in verification: the signature's length does.
    BoundMech verifier = Sha1Rsa(4, 0);
    data = message;
    Forget();
    channel->Verify(data, verifier.mech.get(), signature);
    // Verification first loads the padded block, 128 bytes long like the signature, and then sends
    // the signature to be compared with it.
    EXPECT_EQ(Commands(),
              (Strings{"90 58 00 00 80 " + ToHex(Type1Block(DigestInfoOf(message), 128)),
                       "90 5E 80 04 80 " + ToHex(signature)}));

    BoundMech parts = Sha1Rsa(4, 0);
    channel->VerifyUpdate(cardsim::Text("to be "), parts.mech.get());
    channel->VerifyUpdate({}, parts.mech.get());
    channel->VerifyUpdate(cardsim::Text("verified"), parts.mech.get());
    // Nothing is returned: a mismatch would be thrown and fail the test here.
    channel->VerifyFinal(parts.mech.get(), signature);

    ByteVector tampered = signature;
    // A single flipped bit has to come back as CKR_SIGNATURE_INVALID, apart from the codes for
    // device or data errors.
    tampered[5] ^= 0x40;
    data = message;
    EXPECT_EQ(ThrownCode([&] { channel->Verify(data, verifier.mech.get(), tampered); }),
              CKR_SIGNATURE_INVALID);
}

// One kind of card answers with the whole padded block, the other with the bare message; the
// caller has to receive the same message from both.
TEST_F(KeyCommandsOnCard, DecryptionRoundTripsInBothAnswerForms) {
    const ByteVector message = cardsim::Text("a secret of twenty-four");
    for (auto form : {cardsim::DecryptAnswer::kWholeBlock, cardsim::DecryptAnswer::kMessage}) {
        for (unsigned bits : {1024U, 2048U}) {
            StartLoggedIn(Profile(CardType::kTcVork3).Key(2, bits, 24).Decrypts(form));
            const ByteVector cryptogram = Encrypted(*card, 2, message);
            ByteVector out{0xEE};
            channel->Decrypt(cryptogram, 2, out);
            EXPECT_EQ(out, message) << bits;
            // The 128 bytes of a 1024-bit cryptogram fit Lc 80. With 2048 bits there are 256, one
            // more than a single length byte can hold, so the command takes the extended length 00
            // 01 00 and travels in envelopes.
            const std::string start =
                bits == 1024 ? "90 74 40 02 80 " : "90 C2 00 00 FA 90 74 40 02 00 01 00 ";
            EXPECT_EQ(Commands().at(0).substr(0, start.size()), start) << bits;
        }
    }
}

// The card's answer to DECRYPT, whatever it is, ends in a result or a code, never outside a
// buffer.
TEST_F(KeyCommandsOnCard, DecryptAnswersOfEveryLengthEndInAResultOrACode) {
    const ByteVector cryptogram = Counting(128);
    // A valid type 2 block: 00 02, eight nonzero padding bytes, 00 and 117 bytes of message make
    // 128.
    const ByteVector block = ConcatBytes(Hex("00 02 11 22 33 44 55 66 77 88 00"), Counting(117));
    struct Case {
        ByteVector answer;
        CK_RV thrown;
        ByteVector out;
    };
    // The answer's length decides how it is read. Anything shorter than the 128-byte cryptogram is
    // taken as the bare message, exactly 128 bytes must be a padded block, and a longer answer is
    // a device error. So 127 bytes pass unchanged, while 128 bytes without valid padding are
    // CKR_ENCRYPTED_DATA_INVALID.
    const Case cases[] = {
        {{}, CKR_OK, {}},
        {Counting(20), CKR_OK, Counting(20)},
        {Counting(127), CKR_OK, Counting(127)},
        {block, CKR_OK, Counting(117)},
        {Counting(128), CKR_ENCRYPTED_DATA_INVALID, {}},
        {Counting(129), CKR_DEVICE_ERROR, {}},
        {Counting(250), CKR_DEVICE_ERROR, {}},
    };
    Start(Profile(CardType::kTcVork3));
    for (const auto& c : cases) {
        card->Commands().Set(0x90, kInsDecrypt, [&](cardsim::Card&, const cardsim::Apdu&) {
            return cardsim::Response::Ok(c.answer);
        });
        ByteVector out;
        EXPECT_EQ(ThrownCode([&] { channel->Decrypt(cryptogram, 1, out); }), c.thrown)
            << c.answer.size();
        // The content of the output is compared only after success; on a throw the code alone
        // counts.
        if (c.thrown == CKR_OK) {
            EXPECT_EQ(out, c.out) << c.answer.size();
        }
    }
}

TEST_F(KeyCommandsOnCard, KeyComponentsGoOutWithTheirDerLength) {
    // This second card serves only as a source of key material. It must stay alive through the
    // test, because original refers to a key in its store.
    auto source = Profile(CardType::kTcVork3).Key(1, 1024, 25).Build();
    const cardsim::KeyPair& original = *source->Keys().Find({1, 0});
    StartLoggedIn(Profile(CardType::kTcVork3));
    const ByteVector modulus = original.Component(0x14);
    ASSERT_EQ(modulus.size(), 128U);
    EXPECT_EQ(channel->PutKeyComponent(0x05, 0x14, modulus, 3), CKR_OK);
    // A length of 128 no longer fits the one-byte DER form, so it is written 81 80. Lc 83 (131) is
    // the tag, those two bytes and the 128 of the modulus.
    EXPECT_EQ(Commands(),
              (Strings{kSelectKeyDirectory, "90 50 80 03 83 14 81 80 " + ToHex(modulus)}));
    Forget();
    EXPECT_EQ(channel->PutKeyComponent(0x05, 0x12, Hex("01 00 01"), 3), CKR_OK);
    // Three bytes fit the short form: tag 12, length 03 and the value make Lc 05.
    EXPECT_EQ(Commands().back(), "90 50 80 03 05 12 03 01 00 01");
    // The five private components go out with instruction 52, where the modulus and public
    // exponent use 50. Twelve characters of the log are the four header bytes with their spaces.
    for (unsigned char tag : {0x02, 0x04, 0x06, 0x08, 0x0A}) {
        Forget();
        EXPECT_EQ(channel->PutKeyComponent(0x07, tag, original.Component(tag), 3), CKR_OK);
        EXPECT_EQ(Commands().back().substr(0, 12), "90 52 80 03 ") << int{tag};
    }
    // The written key signs as the original does.
    BoundMech m = RawRsa(3, 1024);
    ByteVector data = DigestInfoOf(cardsim::Text("same key"));
    ByteVector signature;
    channel->Sign(m.mech.get(), data, signature);
    // Opening with the original's public key proves that all the components arrived intact and
    // under the right tags.
    EXPECT_EQ(original.PublicOperation(signature),
              Type1Block(DigestInfoOf(cardsim::Text("same key")), 128));
}

TEST_F(KeyCommandsOnCard, GeneratedKeyPairIsActivatedAroundGenerationAndSigns) {
    StartLoggedIn(Profile(CardType::kTcVork3));
    EXPECT_EQ(channel->GenerateKeyPair(0x04, 1024, Hex("01 00 01"), 2), CKR_OK);
    // The key's file 01 02 ends in the key reference and is selected before the first activation.
    // Lc 09 covers 80 02 04 00, the modulus size 0x0400 = 1024 bits, and 82 03 01 00 01, the
    // public exponent.
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "00 A4 00 00 02 01 02", "90 44 00 00 00",
                                   "90 76 80 02 09 80 02 04 00 82 03 01 00 01", "90 44 00 00 00"}));
    ByteVector exponent;
    ByteVector modulus;
    // Reading the key back shows that the card stored what was asked for, before the signature
    // below uses it.
    channel->ReadPublicKey(2, exponent, modulus);
    EXPECT_EQ(exponent, Hex("01 00 01"));
    EXPECT_EQ(modulus.size(), 128U);
    BoundMech m = Sha1Rsa(2, 1024);
    ByteVector data = cardsim::Text("fresh key");
    ByteVector signature;
    channel->Sign(m.mech.get(), data, signature);
    EXPECT_EQ(Opened(*card, 2, signature),
              Type1Block(DigestInfoOf(cardsim::Text("fresh key")), 128));
}

// The usages 0x0C become C0 in P1 of a single erase command, sent after the key's file is selected
// and activated.
TEST_F(KeyCommandsOnCard, EraseKeySendsOneCommandForBothUsagesAndFindsNothingTheSecondTime) {
    StartLoggedIn(Profile(CardType::kTcVork3).Key(5, 1024, 26));
    EXPECT_EQ(channel->EraseKey(0x0C, 5), CKR_OK);
    EXPECT_EQ(Commands(), (Strings{kSelectKeyDirectory, "00 A4 00 00 02 01 05", "90 44 00 00 00",
                                   "90 54 C0 05 00"}));
    EXPECT_FALSE(cardsim::PublicKeyOf(*card, 5));
    // Erasing a key that is no longer there is reported as a return value, not as an exception.
    EXPECT_EQ(channel->EraseKey(0x0C, 5), CKR_DEVICE_MEMORY);
}

// A channel of the ISO signing form, which the national-eID card speaks.
class IsoSigningChannel : public CCommunicator {
  public:
    using CCommunicator::CCommunicator;
    // Passes each command on unchanged, so the log shows the ISO commands just as CCommunicator
    // builds them.
    void Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                  unsigned short expectedSw) override {
        TransmitRaw(apdu, length, response, expectedSw);
    }
};

TEST_F(KeyCommandsOnCard, IsoSigningSetsTheKeyThenComputesOverTheDigest) {
    Start(Profile(CardType::kTcVork3));
    IsoSigningChannel iso(slot.get());
    card->AnswerStatus(0x9000, ClaIns(0x00, kInsManageSecurityEnvironment), 2);
    // The replacement answers with a status and no data. The test therefore looks at the commands
    // sent and not at the signature.
    card->Commands().Set(
        0x00, kInsPerformSecurityOperation,
        [](cardsim::Card&, const cardsim::Apdu&) { return cardsim::Response::Status(0x9000); });
    Forget();
    BoundMech m = Sha1Rsa(9, 1024);
    ByteVector data = cardsim::Text("iso");
    ByteVector signature;
    iso.Sign(m.mech.get(), data, signature);
    const ByteVector digestInfo = DigestInfoOf(cardsim::Text("iso"));
    // The first command names the key through the file reference 01 09. The second carries the
    // bare 35-byte digest info (Lc 23), without the type 1 padding that the 90 58 form loads.
    EXPECT_EQ(Commands(),
              (Strings{"00 22 41 B6 04 84 02 01 09", "00 2A 9E 9A 23 " + ToHex(digestInfo)}));

    // Data that Lc cannot carry is refused before anything is sent.
    BoundMech raw = RawRsa(9, 2048);
    // 256 is one more than the 255 a one-byte Lc can state.
    ByteVector tooLong(256, 0x01);
    Forget();
    EXPECT_EQ(ThrownCode([&] { iso.Sign(raw.mech.get(), tooLong, signature); }),
              CKR_DATA_LEN_RANGE);
    // The modulus size takes 4 bytes and the exponent at least 2 + 250, so the data come to 256 or
    // more and do not fit either. Even the selection of the key directory must not have gone out.
    EXPECT_EQ(ThrownCode([&] { channel->GenerateKeyPair(0x04, 1024, ByteVector(250, 0x01), 2); }),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(Commands().empty());
}

// Messages whose SHA-1 signatures by the sample signing key (key reference 1) begin with no,
// one and two zero bytes.
struct ShortSignatureCase {
    // leadingZeros holds only for the sample key: another key needs other messages.
    const char* message;
    size_t leadingZeros;
};
// A given number of leading zero bytes is rare, about one signature in 256 for one and one in
// 65536 for two, which is why the numbers in the messages run so high.
constexpr ShortSignatureCase kShortSignatureCases[] = {
    {"short signature 0", 0}, {"short signature 524", 1}, {"short signature 226983", 2}};

// The card's answers to one command lose their leading zero bytes, as a card that sends the
// signature as the integer it is.
void DropLeadingZerosOfAnswers(cardsim::Card& card, unsigned char cla, unsigned char ins) {
    // The handler is copied before Set replaces it; the new one keeps the copy and calls it, so
    // the card really signs.
    const cardsim::CommandHandler original = *card.Commands().Find(cla, ins);
    card.Commands().Set(cla, ins, [original](cardsim::Card& c, const cardsim::Apdu& apdu) {
        cardsim::Response answer = original(c, apdu);
        const auto first = std::find_if(answer.data.begin(), answer.data.end(),
                                        [](unsigned char b) { return b != 0; });
        // Only the data are shortened and the status stays. An answer of nothing but zeros would
        // become empty.
        answer.data.erase(answer.data.begin(), first);
        return answer;
    });
}

// Gives the full length when every byte is zero, and 0 for an empty vector.
size_t LeadingZeros(const ByteVector& bytes) {
    return static_cast<size_t>(
        std::find_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }) -
        bytes.begin());
}

// Signs each message in one call and in parts: every signature is as long as the key, keeps
// its zeros in front and verifies off the card.
void ExpectShortSignaturesDeliveredWhole(CCommunicator& channel, const cardsim::PublicPart& pub) {
    // The message with no leading zero is the control: it shows that an answer of full length is
    // left alone.
    for (const auto& c : kShortSignatureCases) {
        const ByteVector message = cardsim::Text(c.message);
        BoundMech whole = Sha1Rsa(1, 1024);
        ByteVector data = message;
        ByteVector signature;
        channel.Sign(whole.mech.get(), data, signature);
        BoundMech parts = Sha1Rsa(1, 1024);
        channel.SignUpdate(parts.mech.get(), message);
        ByteVector final;
        channel.SignFinal(parts.mech.get(), final);
        for (const ByteVector* s : {&signature, &final}) {
            // Checked first and as an assertion, so that a short signature ends this helper before
            // the zeros are counted and Python is started.
            ASSERT_EQ(s->size(), 128U) << c.message;
            EXPECT_EQ(LeadingZeros(*s), c.leadingZeros) << c.message;
            EXPECT_EQ(CheckedByPython(pub, message, *s), "verified\n") << c.message;
        }
    }
}

TEST_F(KeyCommandsOnCard, SignatureAnswerWithoutItsLeadingZerosIsDeliveredAtTheKeyLength) {
    // The sample objects bring the key with reference 1, for which the messages were picked.
    Profile profile(CardType::kTcVork3);
    cardsim::SampleObjects::AddTo(profile);
    StartLoggedIn(std::move(profile));
    DropLeadingZerosOfAnswers(*card, 0x90, kInsSign);
    ExpectShortSignaturesDeliveredWhole(*channel, *cardsim::PublicKeyOf(*card, 1));
}

// Gives these tests a suite name of their own; all the set-up comes from the base class.
class IsoSigningOnNationalEidCard : public QarnChannelOnCard {};

TEST_F(IsoSigningOnNationalEidCard,
       SignatureAnswerWithoutItsLeadingZerosIsDeliveredAtTheKeyLength) {
    Profile profile(CardType::kQarn);
    cardsim::SampleObjects::AddTo(profile);
    StartQarn(std::move(profile));
    // The login comes before the handler is wrapped, so the wrapper sees nothing but the signing
    // commands.
    qarn->VerifyPin(kPin.data(), kPin.size());
    // The card answers the protected command inside secure messaging, after taking it apart.
    DropLeadingZerosOfAnswers(*card, 0x00, kInsPerformSecurityOperation);
    ExpectShortSignaturesDeliveredWhole(*qarn, *cardsim::PublicKeyOf(*card, 1));
}

}  // namespace
