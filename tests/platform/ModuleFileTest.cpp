#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/ModuleFile.h"

namespace {

struct ModuleFileCase {
    const char* moduleFile;
    const char* configFile;
    bool pub;
    bool priv;
};

TEST(ModuleFileNames, GiveConfigurationFileAndFlavour) {
    const ModuleFileCase cases[] = {
        {"/usr/lib/pkcs11/libvorkzew.so", "/usr/lib/pkcs11/libvorkzew.cfg", false, false},
        {"/x/libvorkzewpub.so", "/x/libvorkzewpub.cfg", true, false},
        {"/x/libvorkzewPUB.so", "/x/libvorkzewPUB.cfg", true, false},
        {"/x/abcPRIV.so", "/x/abcPRIV.cfg", false, true},
        {"/x/libvorkzewpriv.so", "/x/libvorkzewpriv.cfg", false, true},
        // No extension: ".cfg" is appended, the markers sit at the very end.
        {"/opt/bin/vorkzew-wizardpriv", "/opt/bin/vorkzew-wizardpriv.cfg", false, true},
        {"/opt/bin/vorkzew-wizard", "/opt/bin/vorkzew-wizard.cfg", false, false},
        // A dot in a folder name is not an extension of the file name.
        {"/opt/v1.2/wizardpub", "/opt/v1.2/wizardpub.cfg", true, false},
        // Only the last extension goes; a marker must stand right before it.
        {"/x/libvorkzewpub.so.1", "/x/libvorkzewpub.so.cfg", false, false},
        {"/x/pubvorkzew.so", "/x/pubvorkzew.cfg", false, false},
        {"/x/p.so", "/x/p.cfg", false, false},
        {"relative/modpub.so", "relative/modpub.cfg", true, false}};
    for (const ModuleFileCase& c : cases) {
        SCOPED_TRACE(c.moduleFile);
        EXPECT_EQ(platform::ConfigFilePathFor(c.moduleFile), c.configFile);
        const platform::ModuleFlavour flavour = platform::ModuleFlavourOf(c.moduleFile);
        EXPECT_EQ(flavour.pub, c.pub);
        EXPECT_EQ(flavour.priv, c.priv);
    }
}

TEST(ModuleFilePath, IsTheFileHoldingTheModuleCode) {
    // Linked into this test program, the module's code lives in the executable itself.
    const std::string path = platform::ModuleFilePath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

}  // namespace
