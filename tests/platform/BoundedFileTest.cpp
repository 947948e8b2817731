/*
 * Runs platform::ReadBoundedFile on real files, links, a pipe and a device, with a size limit per
 * call. The fixture gives each test its own scratch directory and an output buffer that starts
 * non-empty, so old bytes that survive a call show up. Successful reads must replace those bytes,
 * and refused ones must leave the buffer empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/BoundedFile.h"

namespace {

namespace fs = std::filesystem;
using platform::ReadFileResult;

class BoundedFileRead : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests running in parallel processes out of each
        // other's directory.
        dir = fs::temp_directory_path() /
              ("vorkzew-bounded-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& content) {
        const fs::path p = dir / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    fs::path dir;
    platform::WipedBytes out{1, 2, 3};
};

TEST_F(BoundedFileRead, ReadsAWholeRegularFile) {
    // The explicit length keeps the zero byte, at which a plain literal would end. Three bytes
    // under a limit of 3 show that the limit is inclusive.
    const std::string path = Write("table.cfg", std::string("\x31\x00\xFF", 3));
    EXPECT_EQ(platform::ReadBoundedFile(path, 3, out), ReadFileResult::Read);
    EXPECT_EQ(out, (platform::WipedBytes{0x31, 0x00, 0xFF}));
}

TEST_F(BoundedFileRead, FollowsALinkToARegularFile) {
    const std::string target = Write("real.cfg", "ab");
    fs::create_symlink(target, dir / "link.cfg");
    EXPECT_EQ(platform::ReadBoundedFile((dir / "link.cfg").string(), 16, out),
              ReadFileResult::Read);
    EXPECT_EQ(out.size(), 2U);
}

TEST_F(BoundedFileRead, RefusesWhatIsNoSmallRegularFileAndLeavesNothing) {
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        size_t maxSize;
        ReadFileResult expected;
    };
    const Case cases[] = {
        {(dir / "absent.cfg").string(), 16, ReadFileResult::Absent},
        {(dir / "absent" / "below.cfg").string(), 16, ReadFileResult::Absent},
        {(dir / "dangling").string(), 16, ReadFileResult::Absent},
        {"", 16, ReadFileResult::Absent},
        {Write("empty.cfg", ""), 16, ReadFileResult::Empty},
        {Write("big.cfg", std::string(17, 'x')), 16, ReadFileResult::TooLarge},
        {(dir / "folder").string(), 16, ReadFileResult::NotAFile},
        {(dir / "folder-link").string(), 16, ReadFileResult::NotAFile},
        // A pipe must not block the reader waiting for a writer.
        {(dir / "pipe").string(), 16, ReadFileResult::NotAFile},
        {"/dev/zero", 16, ReadFileResult::NotAFile},
    };
    for (const Case& c : cases) {
        // The case before left the buffer empty, so without refilling it the emptiness check below
        // would prove nothing.
        out = {1, 2, 3};
        EXPECT_EQ(platform::ReadBoundedFile(c.path, c.maxSize, out), c.expected) << c.path;
        EXPECT_TRUE(out.empty()) << c.path;
    }
}

}  // namespace
