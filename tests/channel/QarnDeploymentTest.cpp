/*
 * Follows the national-eID channel parameters from a deployment file to the card types that use
 * them. The file is parsed into a CQarnDeployment, BuiltInTokenTypesTable builds a DER table from
 * it, and CTokenTypesConfig parses that table into card types whose params are compared with the
 * expected ones. A second group of tests covers the file itself: how it is generated, found, left
 * out or refused. The tests share one seeded deployment, and one of them relies on the
 * configuration made at start-up, so the environment variable must be set before the process runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "asn1/DerBuilder.h"
#include "channel/BuiltInTokenTypes.h"
#include "channel/QarnDeployment.h"
#include "channel/TokenTypesConfig.h"
#include "support/Hex.h"
#include "support/TestDeployment.h"

namespace {

using testdeployment::ExpectedChannelParams;
using testdeployment::MakeTestDeployment;

// The deployment is built at the first call and lives until the process ends, so references into
// it, such as the terminal identity taken further down, stay valid.
const testdeployment::TestDeployment& Deployment() {
    static const testdeployment::TestDeployment deployment = MakeTestDeployment();
    return deployment;
}

// A failed parse marks the test as failed but does not stop it; the caller then goes on with
// whatever the object holds.
CQarnDeployment Parsed(const ByteVector& file) {
    CQarnDeployment deployment;
    EXPECT_TRUE(deployment.Parse(file));
    return deployment;
}

// The config keeps ownership, so the pointer is good only as long as the config lives. The first
// type of that name is returned, or null if there is none.
const CCardTokenType* TypeNamed(const CTokenTypesConfig& config, const std::string& name) {
    for (const auto& type : config.cardTypes)
        if (type->GetName() == name) return type.get();
    return nullptr;
}

TEST(BuiltInTable, WithTheTestDeploymentHasItsFixedSizeAndHead) {
    const CQarnDeployment deployment = Parsed(testdeployment::EncodeDeploymentFile(Deployment()));
    const SecureBytes table = BuiltInTokenTypesTable(deployment);
    EXPECT_EQ(table.get().size(), 3188U);
    // 31 is the DER tag of a SET and 82 announces two length bytes. 0C70 is 3184, which with these
    // 4 bytes gives the 3188 above.
    EXPECT_EQ(SubBytes(table.get(), 0, 4), Hex("31820c70"));
}

TEST(BuiltInTable, CarriesTheChannelParametersOfEachNationalEidType) {
    const CQarnDeployment deployment = Parsed(testdeployment::EncodeDeploymentFile(Deployment()));
    const struct {
        const char* name;
        size_t size;
    } cases[] = {{"Qarn", 901}, {"TC-VORK4", 904}, {"TC-VORK430r", 904}};
    CTokenTypesConfig config("", "");
    // The constructor has already filled the list, and TypeNamed takes the first match. Without
    // clearing it, an entry from the constructor could be compared instead of the parsed one.
    config.cardTypes.clear();
    const SecureBytes table = BuiltInTokenTypesTable(deployment);
    config.ParseTable(table.get().data(), table.get().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CCardTokenType* type = TypeNamed(config, c.name);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->params.size(), c.size);
        EXPECT_EQ(type->params, ExpectedChannelParams(Deployment().For(c.name)));
    }
    // Types without the national-eID application stay without parameters even when a deployment is
    // given.
    for (const char* plain : {"VELTA1_0", "VELTA", "TC-VORK3"})
        EXPECT_TRUE(TypeNamed(config, plain)->params.empty()) << plain;
}

TEST(BuiltInTable, GivesEachNationalEidTypeItsOwnTerminal) {
    const CQarnDeployment deployment = Parsed(testdeployment::EncodeDeploymentFile(Deployment()));
    const SecureBytes a = QarnChannelParams(*deployment.Find("TC-VORK4"), 8);
    const SecureBytes b = QarnChannelParams(*deployment.Find("TC-VORK430r"), 8);
    EXPECT_EQ(a.get().size(), b.get().size());
    EXPECT_NE(a.get(), b.get());
}

TEST(DeploymentFile, BuiltWithTheTestsIsTheSeededDeployment) {
    // The build generates it with the same generator and seed: the same bytes every time.
    std::ifstream in(VORKZEW_TEST_DEPLOYMENT_FILE, std::ios::binary);
    ASSERT_TRUE(in) << VORKZEW_TEST_DEPLOYMENT_FILE;
    const ByteVector file{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(file, testdeployment::EncodeDeploymentFile(Deployment()));
    // A different seed must give a different file; otherwise the comparison above would say
    // nothing about the seed.
    EXPECT_NE(file, testdeployment::EncodeDeploymentFile(MakeTestDeployment("another seed")));
}

TEST(DeploymentFile, InForceGivesTheModuleItsChannelParameters) {
    // The tests run with VORKZEW_DEPLOYMENT_FILE set to the generated file.
    ASSERT_EQ(CQarnDeployment::FilePath(), VORKZEW_TEST_DEPLOYMENT_FILE);
    // The module's own configuration read it at start-up.
    for (const char* name : {"Qarn", "TC-VORK4", "TC-VORK430r"}) {
        EXPECT_EQ(TypeNamed(*g_tokenTypesConfig, name)->params,
                  ExpectedChannelParams(Deployment().For(name)))
            << name;
    }
}

TEST(DeploymentFile, AbsentLeavesTheNationalEidTypesWithoutParameters) {
    const CTokenTypesConfig config("", "/nonexistent/qarn-deployment.der");
    // A missing file is no error: all six types are still there, three national-eID and three
    // plain ones, and the communications type is set as well.
    ASSERT_EQ(config.cardTypes.size(), 6U);
    for (const auto& type : config.cardTypes) EXPECT_TRUE(type->params.empty()) << type->name;
    EXPECT_EQ(TypeNamed(config, "TC-VORK4")->communicationsType, 1);
}

TEST(DeploymentFile, ThatIsMalformedIsRefusedWhole) {
    const ByteVector good = testdeployment::EncodeDeploymentFile(Deployment());
    const testdeployment::TerminalIdentity& id = Deployment().For("Qarn");
    // Builds one terminal record with its members in file order. The holder reference and the
    // private key are parameters, so that a case can spoil one of them and leave the rest valid.
    const auto identity = [&](const ByteVector& holderRef, const ByteVector& sk) {
        return Seq({Utf8("Qarn"), testdeployment::RsaPublicKeyDer(id.rootKey),
                    Octets(id.caCvCertificate), Octets(holderRef), Octets(id.ifdCvCertificate),
                    Octets(id.ifdKeyRef), Octets(id.snIfd), sk});
    };
    const ByteVector sk = testdeployment::RsaPrivateKeyDer(id.ifdKey);
    // Nine integers, the version and eight numbers, are the shape of a PKCS#1 RSAPrivateKey, which
    // the parser does not accept in this place.
    const ByteVector pkcs1Key = Seq(
        {Int({0}), Int({1}), Int({2}), Int({3}), Int({4}), Int({5}), Int({6}), Int({7}), Int({8})});
    const struct {
        const char* what;
        ByteVector file;
    } cases[] = {
        {"empty", {}},
        {"cut short", SubBytes(good, 0, good.size() - 1)},
        {"followed by more bytes", Cat({good, {0x00}})},
        {"not a sequence", Tlv(0x31, Cat({identity(id.caHolderReference, sk)}))},
        {"a holder reference of 7 bytes",
         Seq({identity(SubBytes(id.caHolderReference, 0, 7), sk)})},
        {"a private key in PKCS#1 form", Seq({identity(id.caHolderReference, pkcs1Key)})},
        {"a member missing", Seq({Seq({Utf8("Qarn")})})},
    };
    for (const auto& c : cases) {
        CQarnDeployment deployment;
        EXPECT_FALSE(deployment.Parse(c.file)) << c.what;
        // Nothing may be left from a refused file, not even the records read before the fault.
        EXPECT_TRUE(deployment.Empty()) << c.what;
    }
    // The well-formed variant of the same fixture is taken.
    CQarnDeployment deployment;
    EXPECT_TRUE(deployment.Parse(Seq({identity(id.caHolderReference, sk)})));
    ASSERT_NE(deployment.Find("Qarn"), nullptr);
    // A file may hold only some of the types; Find returns null for the others.
    EXPECT_EQ(deployment.Find("TC-VORK4"), nullptr);
}

TEST(DeploymentFile, PathComesFromTheEnvironmentFirst) {
    // Taken before the variable changes, because FilePath reads the environment at each call. The
    // checks in between do not end the test when they fail, so the last line still restores the
    // path for later tests.
    const std::string saved = CQarnDeployment::FilePath();
    setenv("VORKZEW_DEPLOYMENT_FILE", "/somewhere/else.der", 1);
    EXPECT_EQ(CQarnDeployment::FilePath(), "/somewhere/else.der");
    unsetenv("VORKZEW_DEPLOYMENT_FILE");
    EXPECT_EQ(CQarnDeployment::FilePath(), VORKZEW_DEPLOYMENT_FILE);
    setenv("VORKZEW_DEPLOYMENT_FILE", saved.c_str(), 1);
}

}  // namespace
