#include "platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/LockHolderProcess.h"

namespace {

using platform::NamedMutex;
using Clock = std::chrono::steady_clock;

std::unique_ptr<NamedMutex> OpenOrFail(const std::string& name) {
    NamedMutex::OpenError error{};
    auto m = NamedMutex::Open(name, error);
    EXPECT_TRUE(m) << name;
    return m;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(NamedMutex, ExcludesAnotherProcessUntilItReleases) {
    LockHolderProcess holder("excl-release", 1500);
    ASSERT_TRUE(holder.locked());
    auto m = OpenOrFail("excl-release");
    const auto start = Clock::now();
    EXPECT_EQ(m->Wait(200), NamedMutex::WaitResult::Timeout);
    EXPECT_EQ(m->Wait(10000), NamedMutex::WaitResult::Signalled);
    EXPECT_GE(ElapsedMs(start), 1000);
    EXPECT_TRUE(m->Release());
}

TEST(NamedMutex, HolderThatDiesReleasesTheMutex) {
    LockHolderProcess holder("excl-dies", -1);
    ASSERT_TRUE(holder.locked());
    auto m = OpenOrFail("excl-dies");
    EXPECT_EQ(m->Wait(100), NamedMutex::WaitResult::Timeout);
    holder.Kill();
    EXPECT_EQ(m->Wait(2000), NamedMutex::WaitResult::Signalled);
    m->Release();
}

TEST(NamedMutex, ReentrantForTheOwnerThreadOnly) {
    auto m = OpenOrFail("reentry");
    auto second = OpenOrFail("reentry");  // another handle of the same object
    ASSERT_EQ(m->Wait(100), NamedMutex::WaitResult::Signalled);
    ASSERT_EQ(second->Wait(100), NamedMutex::WaitResult::Signalled);
    NamedMutex::WaitResult other{};
    std::thread t([&] { other = m->Wait(200); });
    t.join();
    EXPECT_EQ(other, NamedMutex::WaitResult::Timeout);
    EXPECT_TRUE(m->Release());
    bool releasedByOther = true;
    std::thread t2([&] {
        other = m->Wait(200);
        releasedByOther = m->Release();
    });
    t2.join();
    EXPECT_EQ(other, NamedMutex::WaitResult::Timeout);  // still held once
    EXPECT_FALSE(releasedByOther);
    EXPECT_TRUE(m->Release());
    EXPECT_FALSE(m->Release());  // not owned any more
    // Now another process gets it at once.
    LockHolderProcess holder("reentry", 0);
    EXPECT_TRUE(holder.locked());
}

TEST(NamedMutex, NamesNeverLeaveTheLockDirectory) {
    const std::string dir = platform::LockDirectory();
    const std::string names[] = {"../../etc/passwd", "a/b", "..", "reader\n1", std::string(1, '\0'),
                                 std::string(600, '/'), std::string(300, 'x') + "/../y"};
    for (const auto& name : names) {
        const std::filesystem::path p(platform::LockFilePath(name));
        EXPECT_EQ(p.parent_path().string(), dir) << name;
        EXPECT_LT(p.filename().string().size(), 255U) << name;
        EXPECT_NE(p.filename().string(), "..");
    }
    EXPECT_NE(platform::LockFilePath(std::string(300, 'x') + "1"),
              platform::LockFilePath(std::string(300, 'x') + "2"));
}

TEST(NamedMutex, RefusesWhatIsNotARegularFile) {
    const std::string target = platform::LockDirectory() + "/planted-target";
    unlink(platform::LockFilePath("planted-link").c_str());
    ASSERT_EQ(symlink(target.c_str(), platform::LockFilePath("planted-link").c_str()), 0);
    NamedMutex::OpenError error{};
    EXPECT_FALSE(NamedMutex::Open("planted-link", error));
    EXPECT_EQ(error, NamedMutex::OpenError::Other);
    EXPECT_FALSE(std::filesystem::exists(target));

    unlink(platform::LockFilePath("planted-fifo").c_str());
    ASSERT_EQ(mkfifo(platform::LockFilePath("planted-fifo").c_str(), 0666), 0);
    EXPECT_FALSE(NamedMutex::Open("planted-fifo", error));  // and does not block on it

    unlink(platform::LockFilePath("planted-dir").c_str());
    rmdir(platform::LockFilePath("planted-dir").c_str());
    ASSERT_EQ(mkdir(platform::LockFilePath("planted-dir").c_str(), 0777), 0);
    EXPECT_FALSE(NamedMutex::Open("planted-dir", error));
}

TEST(NamedMutex, LockFilesAreOpenToEveryLocalUser) {
    unlink(platform::LockFilePath("mode-check").c_str());
    const mode_t old = umask(077);
    auto m = OpenOrFail("mode-check");
    umask(old);
    struct stat st = {};
    ASSERT_EQ(stat(platform::LockFilePath("mode-check").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666U);
}

}  // namespace
