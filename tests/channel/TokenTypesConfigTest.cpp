/*
 * Checks how the list of known card types is built and how a card's ATR picks one of them. The
 * constructor of CTokenTypesConfig takes the module's path, reads the .cfg file of the same name
 * beside it and places the types found there before the built-in ones. The helpers encode such
 * tables in DER, and the fixture puts them on disk in a folder of its own. The order of the list
 * matters throughout, because identification stops at the first match. Other tests call ParseTable
 * and MatchAtr directly, where refusals show as exceptions or as no match.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "asn1/DerBuilder.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "support/Hex.h"

namespace {

namespace fs = std::filesystem;

// Identification order, the reverse of the built-in table. TC-VORK430r has to stay ahead of
// TC-VORK4, whose pattern matches its ATR as well.
const std::vector<std::string> kBuiltInOrder = {"TC-VORK430r", "TC-VORK4", "TC-VORK3",
                                                "VELTA",       "VELTA1_0", "Qarn"};

std::vector<std::string> Names(const CTokenTypesConfig& config) {
    std::vector<std::string> names;
    for (const auto& type : config.cardTypes) names.push_back(type->GetName());
    return names;
}

// Takes head by value and extends that copy; used to put a file's types before the built-in ones.
std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// What card identification does: the first type, in order, with a matching pattern.
const CCardTokenType* Identify(const CTokenTypesConfig& config, const ByteVector& atr) {
    // The result points into config and must not outlive it.
    for (const auto& type : config.cardTypes)
        if (type->MatchAtr(atr.data(), atr.size())) return type.get();
    return nullptr;
}

// One table entry: name, set of ATR and mask pairs, communications type, the ASN.1 flags (3), and
// mechanisms 1 and 6, which are CKM_RSA_PKCS and CKM_SHA1_RSA_PKCS. extra is already encoded and
// follows as a sixth member, the channel parameters; when empty it adds nothing.
ByteVector CardType(const char* name, const ByteVector& atr, const ByteVector& mask,
                    ByteVector communicationsType = {0x00}, ByteVector extra = {}) {
    return Seq({Utf8(name), SetOf({Seq({Octets(atr), Octets(mask)})}),
                Tlv(0x02, communicationsType), Int({0x03}), SetOf({Int({0x01}), Int({0x06})}),
                extra});
}

// The outer tag is 31, a SET; a table under 30 is refused.
ByteVector Table(std::initializer_list<ByteVector> types) { return Tlv(0x31, Cat(types)); }

// A mask byte of FF compares the ATR byte and 00 ignores it. Here bytes 2, 11 to 14 and 16 are
// free, so a different byte 2 still matches while a different byte 10 does not.
const ByteVector kVork3Atr = Hex("3b7f180000006a564f524b0302ac140380039000");
const ByteVector kVork3Mask = Hex("ffff00ffffffffffffffff00000000ff00ffffff");

// Module files in a folder of their own, with a configuration file beside them.
class ConfigurationFile : public testing::Test {
  protected:
    void SetUp() override {
        // Process number and test name keep tests that run at the same time apart. The folder is
        // cleared first, since a process number can come round again and an old file would be read
        // as configuration.
        dir = fs::temp_directory_path() /
              ("vorkzew-config-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Gives a path only; no module file is created, so finding the configuration must not depend
    // on one being there.
    std::string ModuleFile(const char* name = "libvorkzew.so") const {
        return (dir / name).string();
    }
    void WriteConfig(const ByteVector& bytes, const char* name = "libvorkzew.cfg") const {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before a configuration is built from it.
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    fs::path dir;
};

TEST_F(ConfigurationFile, AbsentLeavesTheBuiltInTypesInReverseTableOrder) {
    const CTokenTypesConfig config(ModuleFile(), "");
    EXPECT_EQ(Names(config), kBuiltInOrder);
    EXPECT_FALSE(config.pubFlavour);
    EXPECT_FALSE(config.privFlavour);
}

TEST_F(ConfigurationFile, TypesComeFirstInReverseOrder) {
    // The three ATRs differ, so none of these types hides another and the list shows plain order.
    WriteConfig(
        Table({CardType("A", {0x3b, 0x01}, {0xff, 0xff}), CardType("B", {0x3b, 0x02}, {0xff, 0xff}),
               CardType("C", {0x3b, 0x03}, {0xff, 0xff})}));
    const CTokenTypesConfig config(ModuleFile(), "");
    EXPECT_EQ(Names(config), Join({"C", "B", "A"}, kBuiltInOrder));
}

TEST_F(ConfigurationFile, TypeShadowsTheBuiltInTypeOfTheSameAtr) {
    // The built-in TC-VORK3 has the same pattern but communications type 0, so the 2 below proves
    // that the whole entry came from the file.
    WriteConfig(Table({CardType("MyVork3", kVork3Atr, kVork3Mask, {0x02})}));
    const CTokenTypesConfig config(ModuleFile(), "");
    const CCardTokenType* type = Identify(config, kVork3Atr);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->GetName(), "MyVork3");
    EXPECT_EQ(type->communicationsType, 2);
}

TEST_F(ConfigurationFile, BesideAFlavouredModuleFileIsReadAndSetsTheFlavour) {
    WriteConfig(Table({CardType("A", {0x3b}, {0xff})}), "abcpub.cfg");
    const CTokenTypesConfig pub(ModuleFile("abcpub.so"), "");
    EXPECT_TRUE(pub.pubFlavour);
    EXPECT_FALSE(pub.privFlavour);
    EXPECT_EQ(pub.cardTypes.front()->GetName(), "A");

    // The flavour is recognised in capitals too. There is no abcPRIV.cfg, and abcpub.cfg in the
    // same folder must not be taken in its place, so the built-in types stand alone.
    const CTokenTypesConfig priv(ModuleFile("abcPRIV.so"), "");
    EXPECT_FALSE(priv.pubFlavour);
    EXPECT_TRUE(priv.privFlavour);
    EXPECT_EQ(Names(priv), kBuiltInOrder);
}

TEST_F(ConfigurationFile, ThatIsNoTableLeavesTheBuiltInTypes) {
    const ByteVector three =
        Table({CardType("A", {0x3b, 0x01}, {0xff, 0xff}), CardType("B", {0x3b, 0x02}, {0xff, 0xff}),
               CardType("C", {0x3b, 0x03}, {0xff, 0xff})});
    // The last five bytes belong to the mechanism list of C. The types before the cut, A and B,
    // are kept.
    const ByteVector cutInThird(three.begin(), three.end() - 5);
    // Here A is sound and B is complete but has a mechanism number that is too long. Unlike the
    // cut table, this one is dropped as a whole, A included.
    const ByteVector longMechanism = Table(
        {CardType("A", {0x3b}, {0xff}),
         Seq({Utf8("B"), SetOf({}), Int({0x00}), Int({0x03}), SetOf({Int({1, 2, 3, 4, 5})})})});
    const ByteVector unevenPattern = Table({CardType("A", {0x3b, 0x01}, {0xff})});
    // The first empty octet string takes the place of the parameters, the sixth member; the second
    // is one member too many.
    const ByteVector seventhMember =
        Table({CardType("A", {0x3b}, {0xff}, {0x00}, Cat({Octets({}), Octets({})}))});
    // make is called in the loop and not while the table is built, because the rows put different
    // things under the same file name.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty", [&] { WriteConfig({}); }, kBuiltInOrder},
        {"empty table",
         [&] {
             WriteConfig({0x31, 0x00});
         },
         kBuiltInOrder},
        {"cut inside its third type", [&] { WriteConfig(cutInThird); },
         Join({"B", "A"}, kBuiltInOrder)},
        {"garbage", [&] { WriteConfig(Hex("deadbeef00112233")); }, kBuiltInOrder},
        {"a type with a seventh member", [&] { WriteConfig(seventhMember); }, kBuiltInOrder},
        {"a mechanism number of five bytes", [&] { WriteConfig(longMechanism); }, kBuiltInOrder},
        {"an ATR and a mask of different lengths", [&] { WriteConfig(unevenPattern); },
         kBuiltInOrder},
        {"huge",
         [&] {
             // The good table comes first, and ParseTable ignores bytes behind a table, so it is
             // the size of the file that turns it down.
             WriteConfig(Cat({three, ByteVector(2 * 1024 * 1024, 0)}));
         },
         kBuiltInOrder},
        {"a directory", [&] { fs::create_directory(dir / "libvorkzew.cfg"); }, kBuiltInOrder},
        {"a link to a directory",
         [&] {
             fs::create_directory(dir / "elsewhere");
             fs::create_directory_symlink(dir / "elsewhere", dir / "libvorkzew.cfg");
         },
         kBuiltInOrder},
        {"a pipe", [&] { ASSERT_EQ(mkfifo((dir / "libvorkzew.cfg").c_str(), 0600), 0); },
         kBuiltInOrder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory, link or pipe left by the row before would stand in the way of the next one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        // Nothing writes to the pipe, so an ordinary blocking open for reading would wait here
        // forever. Coming back from the constructor is part of what that row checks.
        const CTokenTypesConfig config(ModuleFile(), "");
        EXPECT_EQ(Names(config), c.expected);
    }
}

TEST(BuiltInTypes, CarryTheirChannelMechanismsAndPatterns) {
    const CTokenTypesConfig config("", "");
    struct Expected {
        const char* name;
        int communicationsType;
        int asn1Flags;
        std::vector<CK_MECHANISM_TYPE> mechanisms;
        size_t atrLength;
    };
    // Qarn is the exception: its list leaves out key pair generation.
    const std::vector<CK_MECHANISM_TYPE> all = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                                CKM_RSA_PKCS_KEY_PAIR_GEN};
    const Expected expected[] = {
        {"TC-VORK430r", 1, 3, all, 20}, {"TC-VORK4", 1, 3, all, 20},
        {"TC-VORK3", 0, 3, all, 20},    {"VELTA", 0, 0, all, 20},
        {"VELTA1_0", 2, 0, all, 21},    {"Qarn", 1, 3, {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS}, 20},
    };
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(config.cardTypes.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const CCardTokenType& type = *config.cardTypes[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(type.GetName(), expected[i].name);
        EXPECT_EQ(type.communicationsType, expected[i].communicationsType);
        EXPECT_EQ(type.asn1Flags, expected[i].asn1Flags);
        EXPECT_EQ(type.mechanisms, expected[i].mechanisms);
        ASSERT_EQ(type.atrPatterns.size(), 1U);
        EXPECT_EQ(type.atrPatterns[0].atr.size(), expected[i].atrLength);
        // Without a deployment no type has channel parameters.
        EXPECT_TRUE(type.params.empty());
    }
}

TEST(AtrMatching, FollowsLengthsMasksAndOrder) {
    const CTokenTypesConfig config("", "");
    // Differs from the TC-VORK3 ATR in byte 2 alone, 99 for 18, which the mask leaves free.
    const ByteVector vork3WithOtherByte2 = Hex("3b7f990000006a564f524b0302ac140380039000");
    const ByteVector vork430r = Hex("3b7f960000006a564f524b030411430404039000");
    const ByteVector qarn = Hex("3b7f000000006a5161726e000000000000009000");
    const ByteVector velta10 = Hex("3bef00004014802556454c54415705600102039000");
    struct Case {
        const char* what;
        ByteVector atr;
        const char* identifiedAs;  // null: no type
    };
    // Lengths must agree exactly: 19 bytes fail although they agree as far as they go. The 21-byte
    // row has the length of VELTA1_0 but not its bytes.
    const Case cases[] = {
        {"exact", kVork3Atr, "TC-VORK3"},
        {"a byte under a 00 mask differs", vork3WithOtherByte2, "TC-VORK3"},
        {"a byte under an FF mask differs", Hex("3b7f180000006a564f524c0302ac140380039000"),
         nullptr},
        {"one byte short", SubBytes(kVork3Atr, 0, 19), nullptr},
        {"one byte more", Cat({kVork3Atr, {0x00}}), nullptr},
        {"both national-eID VORK patterns match; the later table entry comes first", vork430r,
         "TC-VORK430r"},
        {"the national-eID card", qarn, "Qarn"},
        {"21 bytes", velta10, "VELTA1_0"},
        {"empty", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CCardTokenType* type = Identify(config, c.atr);
        if (c.identifiedAs == nullptr) {
            // The text after << is evaluated only when the check fails, that is when type is not
            // null, so GetName is not called on a null pointer.
            EXPECT_EQ(type, nullptr) << type->GetName();
        } else {
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(type->GetName(), c.identifiedAs);
        }
    }
    // The 430r ATR is a TC-VORK4 ATR too: only the order decides.
    EXPECT_TRUE(config.cardTypes[1]->MatchAtr(vork430r.data(), vork430r.size()));
}

TEST(AtrMatching, ComparesSingleBitsUnderPartialMasks) {
    CCardTokenType type("bits");
    // The mask applies to both sides: A5 under 0F leaves 5, so 05 and F5 match and 04 does not.
    // The second pattern has three bytes, so 3c 12 finds no pattern of its length and first byte.
    type.AddAtr({0x3b, 0xA5}, {0xff, 0x0F});
    type.AddAtr({0x3c, 0x00, 0x00}, {0xff, 0x00, 0x00});
    const struct {
        ByteVector atr;
        bool matches;
    } cases[] = {
        {{0x3b, 0x05}, true},  {{0x3b, 0xF5}, true},       {{0x3b, 0x04}, false},
        {{0x3a, 0x05}, false}, {{0x3c, 0x12, 0x34}, true}, {{0x3c, 0x12}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(type.MatchAtr(c.atr.data(), c.atr.size()), c.matches)
            << testing::PrintToString(c.atr);
    // The length 2 fits the first pattern, so the pointer has to be checked before bytes are
    // compared.
    EXPECT_FALSE(type.MatchAtr(nullptr, 2));
}

TEST(AtrMatching, PatternOfUnevenLengthsIsRefused) {
    CCardTokenType type("uneven");
    try {
        type.AddAtr({0x3b, 0x00}, {0xff});
        FAIL() << "no exception";
    } catch (const Pkcs11Exception& e) {
        EXPECT_EQ(e.rv, CKR_ARGUMENTS_BAD);
    }
    // The lengths are compared before anything is stored, so a refused pattern leaves no half
    // entry behind.
    EXPECT_TRUE(type.atrPatterns.empty());
}

TEST(ParseTable, TakesTheMembersAsTheTableGivesThem) {
    CTokenTypesConfig config("", "");
    // Without the built-in types the list holds just what the table brings, in reverse order:
    // index 0 is eid and index 2 is plain.
    config.cardTypes.clear();
    const ByteVector table = Table({
        CardType("plain", {0x3b}, {0xff}, {0xFF, 0x01}),
        CardType("velta", {0x3b}, {0xff}, {0x02}, Octets({})),
        CardType("eid", {0x3b}, {0xff}, {0x01}, Octets({0x30, 0x00})),
    });
    // Bytes after the table do not count.
    const ByteVector input = Cat({table, Hex("ffff")});
    config.ParseTable(input.data(), input.size());
    ASSERT_EQ(Names(config), (std::vector<std::string>{"eid", "velta", "plain"}));
    // The first content byte, unsigned.
    EXPECT_EQ(config.cardTypes[2]->communicationsType, 255);
    // No parameters member and an empty one, as in velta, both give empty params. For eid the
    // content is kept without its octet string header.
    EXPECT_TRUE(config.cardTypes[2]->params.empty());
    EXPECT_EQ(config.cardTypes[1]->communicationsType, 2);
    EXPECT_TRUE(config.cardTypes[1]->params.empty());
    EXPECT_EQ(config.cardTypes[0]->params, (ByteVector{0x30, 0x00}));
    EXPECT_EQ(config.cardTypes[0]->asn1Flags, 3);
}

TEST(ParseTable, RefusesWhatDoesNotDecodeAndAddsNothing) {
    CTokenTypesConfig config("", "");
    // The mechanisms and the flags have changed places, so the members are well formed but in the
    // wrong order.
    const ByteVector mechanismFirst =
        Table({Seq({Utf8("A"), SetOf({}), Int({0x00}), SetOf({}), Int({0x03})})});
    const ByteVector notASet = Hex("3000");
    // Both inputs go to the same object, so a type left behind by the first would also show after
    // the second. A direct call throws, whereas the constructor falls back to the built-in types
    // when the file is garbage.
    for (const ByteVector& input : {mechanismFirst, notASet}) {
        try {
            config.ParseTable(input.data(), input.size());
            // ADD_FAILURE records the failure and goes on, so the second input is still tried;
            // FAIL would leave the test.
            ADD_FAILURE() << "no exception";
        } catch (const Pkcs11Exception& e) {
            EXPECT_EQ(e.rv, CKR_GENERAL_ERROR);
        }
        EXPECT_EQ(Names(config), kBuiltInOrder);
    }
}

TEST(ModuleStart, BuildsTheConfigurationBeforeAllElse) {
    EXPECT_EQ(g_tokenTypesConfig, CTokenTypesConfig::GetInstance());
    ASSERT_NE(g_tokenTypesConfig, nullptr);
    // A lower bound, because a configuration file beside the running module may add types of its
    // own.
    EXPECT_GE(g_tokenTypesConfig->cardTypes.size(), kBuiltInOrder.size());
}

}  // namespace
