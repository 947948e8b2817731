#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/LockHolderProcess.h"

namespace {

using platform::NamedMutex;
using Clock = std::chrono::steady_clock;

// Records a failure and still returns the null pointer, because ASSERT cannot be used in a
// function that returns a value.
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

// CLOCK_MONOTONIC is common to all processes of the machine, so these values can be set against
// the lock times that helper processes report. 12 s and 345000000 ns give 12345.
long long MonotonicMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A process that is to wait for the mutex; started a while after the one before it, so that
// the waiters queue in the order they were started.
std::unique_ptr<LockHolderProcess> QueuedWaiter(const std::string& name, long holdMs) {
    auto waiter = std::make_unique<LockHolderProcess>(name, holdMs, 30000, 0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return waiter;
}

TEST(NamedMutex, ExcludesAnotherProcessUntilItReleases) {
    LockHolderProcess holder("excl-release", 1500);
    ASSERT_TRUE(holder.locked());
    auto m = OpenOrFail("excl-release");
    const auto start = Clock::now();
    EXPECT_EQ(m->Wait(200), NamedMutex::WaitResult::Timeout);
    // The wait given up leaves no place in the queue behind: a later waiter is served.
    auto next = QueuedWaiter("excl-release", 200);
    // The holder keeps the mutex for 1500 ms and next, already queued, for 200 ms more, so this
    // wait ends about 1700 ms after the holder got it. The bound of 1000 ms below leaves room for
    // the time that passed before start was taken.
    EXPECT_EQ(m->Wait(10000), NamedMutex::WaitResult::Signalled);
    EXPECT_GE(ElapsedMs(start), 1000);
    ASSERT_TRUE(next->WaitLocked());
    // next holds for 200 ms before this process can follow it, so its lock time lies well over 150
    // ms back.
    EXPECT_LE(next->lockedAtMs(), MonotonicMs() - 150);  // before this process's second wait
    EXPECT_TRUE(m->Release());
}

// The owner releases and at once takes the mutex again, in a loop: a waiter still gets it at the
// next release, whether the owner is another process or another thread of this one.
TEST(NamedMutex, WaiterIsServedAtTheNextReleaseOfABusyOwner) {
    constexpr long kHoldMs = 30;
    // Five rounds of about 30 ms waiting, 5 ms holding and 60 ms pause take some 500 ms, so the
    // owner is still looping in every round.
    constexpr long kLoopMs = 3000;
    for (const bool otherProcess : {true, false}) {
        SCOPED_TRACE(otherProcess ? "owner in another process" : "owner in another thread");
        const std::string name = otherProcess ? "busy-process" : "busy-thread";
        std::unique_ptr<LockHolderProcess> holder;
        std::thread looper;
        std::atomic<int> ownerRounds{0};
        std::atomic<bool> started{false};
        if (otherProcess) {
            holder = std::make_unique<LockHolderProcess>(name, kHoldMs, 30000, kLoopMs);
            ASSERT_TRUE(holder->locked());
        } else {
            looper = std::thread([&] {
                auto own = OpenOrFail(name);
                const auto end = Clock::now() + std::chrono::milliseconds(kLoopMs);
                while (Clock::now() < end) {
                    if (own->Wait(30000) != NamedMutex::WaitResult::Signalled) return;
                    // Set only once the mutex is held, so that the first wait of the main thread
                    // meets a working owner.
                    started = true;
                    ++ownerRounds;
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
                    own->Release();
                }
            });
            while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto m = OpenOrFail(name);
        for (int round = 0; round < 5; ++round) {
            const auto start = Clock::now();
            ASSERT_EQ(m->Wait(10000), NamedMutex::WaitResult::Signalled);
            // A waiter served at the next release waits about one hold, 30 ms; the limit of 300 ms
            // is passed if the owner keeps taking the mutex back.
            EXPECT_LT(ElapsedMs(start), 10 * kHoldMs) << "round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(m->Release());
            // Two hold times of pause let the owner take the mutex again, so that the next round
            // has to queue too.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHoldMs));
        }
        if (looper.joinable()) {
            looper.join();
            EXPECT_GT(ownerRounds.load(), 5);  // the owner took its turns too
        }
    }
}

TEST(NamedMutex, WaitersAreServedInTheOrderTheyCame) {
    LockHolderProcess holder("fifo", 500);
    ASSERT_TRUE(holder.locked());
    std::vector<std::unique_ptr<LockHolderProcess>> waiters;
    // The waiters start at about 0, 150 and 300 ms, so all three are queued before the holder
    // releases at 500 ms.
    for (int i = 0; i < 3; ++i) waiters.push_back(QueuedWaiter("fifo", 100));
    long long previous = holder.lockedAtMs();
    for (size_t i = 0; i < waiters.size(); ++i) {
        ASSERT_TRUE(waiters[i]->WaitLocked()) << i;
        // Each waiter holds for 100 ms, so lock times in the right order differ clearly and a
        // strict comparison is enough.
        EXPECT_GT(waiters[i]->lockedAtMs(), previous) << "waiter " << i << " served out of turn";
        previous = waiters[i]->lockedAtMs();
    }
}

TEST(NamedMutex, KilledWaiterAndKilledOwnerDoNotStopTheQueue) {
    LockHolderProcess owner("killed", -1);
    ASSERT_TRUE(owner.locked());
    auto killedWaiter = QueuedWaiter("killed", 100);
    auto lastWaiter = QueuedWaiter("killed", 100);
    // The waiter at the head of the queue dies first, while the owner still holds. The last waiter
    // must then get past both a dead place in the queue and a dead owner.
    killedWaiter->Kill();
    const long long killedAt = MonotonicMs();
    owner.Kill();
    ASSERT_TRUE(lastWaiter->WaitLocked());
    EXPECT_LT(lastWaiter->lockedAtMs() - killedAt, 2000);
    auto m = OpenOrFail("killed");
    EXPECT_EQ(m->Wait(2000), NamedMutex::WaitResult::Signalled);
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

TEST(NamedMutex, StillExcludesWhenAnotherUserWritesTheLockFile) {
    // Every local user may write the lock file: garbage in it must not let two owners in.
    for (const std::string& content :
         {std::string(8, '\0'), std::string(8, '\xff'), std::string("x")}) {
        unlink(platform::LockFilePath("written").c_str());  // the holder draws the first ticket
        LockHolderProcess holder("written", -1);
        ASSERT_TRUE(holder.locked());
        // There is no O_CREAT, so this opens the file the holder made; O_TRUNC leaves exactly the
        // planted bytes in it: eight zeros, eight 0xff, or a single character.
        const int fd = open(platform::LockFilePath("written").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        // Opened after the write, so this handle meets the planted bytes while the holder still
        // owns the mutex.
        auto m = OpenOrFail("written");
        EXPECT_EQ(m->Wait(300), NamedMutex::WaitResult::Timeout);
        holder.Kill();
        EXPECT_EQ(m->Wait(2000), NamedMutex::WaitResult::Signalled);
        EXPECT_TRUE(m->Release());
    }
}

// Writes the next ticket of the mutex's lock file, as any local user may.
void WriteCounter(const std::string& name, uint64_t next) {
    const int fd = open(platform::LockFilePath(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, &next, sizeof next, 0), static_cast<ssize_t>(sizeof next));
    close(fd);
}

TEST(NamedMutex, ACounterSetBackCostsOrderButNoWait) {
    // Two processes of two waiting threads each; between the draws of each process's first and
    // second thread the counter is set back, so that the second threads would draw tickets
    // before both first ones. Once the owner leaves, all four are served at once.
    const std::string name = "counter-back";
    unlink(platform::LockFilePath(name).c_str());
    LockHolderProcess owner(name, -1);
    ASSERT_TRUE(owner.locked());
    WriteCounter(name, 10);
    auto m = OpenOrFail(name);
    std::atomic<int> served{0};
    auto waitOnce = [&] {
        if (m->Wait(20000) != NamedMutex::WaitResult::Signalled) return;
        ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m->Release();
    };
    std::thread first(waitOnce);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    LockHolderProcess other(name, 20, 20000, 0, false, 2, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    WriteCounter(name, 1);
    std::thread second(waitOnce);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the other's second draws
    owner.Kill();
    const auto released = Clock::now();
    first.join();
    second.join();
    EXPECT_EQ(other.Join(), 0);
    EXPECT_EQ(served.load(), 2);
    EXPECT_LT(ElapsedMs(released), 3000);
}

TEST(NamedMutex, ALockFileMadeAgainUnderAnOpenHandleIsOpenedAgain) {
    // A cleaner of the lock directory removes the file this process has open, and another
    // process makes it anew: the two still exclude each other.
    const std::string name = "remade";
    auto m = OpenOrFail(name);
    ASSERT_EQ(m->Wait(100), NamedMutex::WaitResult::Signalled);
    EXPECT_TRUE(m->Release());
    ASSERT_EQ(unlink(platform::LockFilePath(name).c_str()), 0);
    {
        LockHolderProcess holder(name, -1);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(m->Wait(300), NamedMutex::WaitResult::Timeout);
    }
    ASSERT_EQ(m->Wait(2000), NamedMutex::WaitResult::Signalled);
    LockHolderProcess probe(name, 0, 300);
    EXPECT_FALSE(probe.locked());
    EXPECT_TRUE(m->Release());
}

TEST(NamedMutex, AForkedChildHoldsTheMutexOnItsOwn) {
    // The parent owns the mutex when it forks: the child does not, waits for it like any other
    // process, and once it owns it, the parent waits in turn.
    auto m = OpenOrFail("forked");
    ASSERT_EQ(m->Wait(100), NamedMutex::WaitResult::Signalled);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        if (m->Wait(300) != NamedMutex::WaitResult::Timeout) failures |= 1;
        char c = 'w';
        if (write(toParent[1], &c, 1) != 1) failures |= 2;
        if (m->Wait(10000) != NamedMutex::WaitResult::Signalled) failures |= 4;
        c = 'o';
        if (write(toParent[1], &c, 1) != 1) failures |= 2;
        if (read(toChild[0], &c, 1) != 1) failures |= 2;
        if (!m->Release()) failures |= 8;
        _exit(failures);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);  // the child's first wait is over
    EXPECT_TRUE(m->Release());
    ASSERT_EQ(read(toParent[0], &c, 1), 1);  // the child owns it
    EXPECT_EQ(m->Wait(300), NamedMutex::WaitResult::Timeout);
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(m->Wait(2000), NamedMutex::WaitResult::Signalled);
    EXPECT_TRUE(m->Release());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST(NamedMutex, ReentrantForTheOwnerThreadOnly) {
    auto m = OpenOrFail("reentry");
    auto second = OpenOrFail("reentry");  // another handle of the same object
    ASSERT_EQ(m->Wait(100), NamedMutex::WaitResult::Signalled);
    // Holds add up across handles: two waits make two, the first release leaves one, so the other
    // thread still times out, and the second release frees the mutex. A third one is refused.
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
    // The names try path separators, a parent directory, control characters, a NUL that is part of
    // the name, and lengths beyond the 255 bytes a file name may have.
    const std::string names[] = {"../../etc/passwd", "a/b", "..", "reader\n1", std::string(1, '\0'),
                                 std::string(600, '/'), std::string(300, 'x') + "/../y"};
    for (const auto& name : names) {
        const std::filesystem::path p(platform::LockFilePath(name));
        EXPECT_EQ(p.parent_path().string(), dir) << name;
        EXPECT_LT(p.filename().string().size(), 255U) << name;
        EXPECT_NE(p.filename().string(), "..");
    }
    // These names differ only in their 301st character, so merely cutting them to length would
    // give two mutexes one file.
    EXPECT_NE(platform::LockFilePath(std::string(300, 'x') + "1"),
              platform::LockFilePath(std::string(300, 'x') + "2"));
}

TEST(NamedMutex, RefusesWhatIsNotARegularFile) {
    const std::string target = platform::LockDirectory() + "/planted-target";
    unlink(platform::LockFilePath("planted-link").c_str());
    // The link points at a file that does not exist. Opening through it with creation would make
    // that file, so its absence below shows that the link was not followed.
    ASSERT_EQ(symlink(target.c_str(), platform::LockFilePath("planted-link").c_str()), 0);
    NamedMutex::OpenError error{};
    EXPECT_FALSE(NamedMutex::Open("planted-link", error));
    EXPECT_EQ(error, NamedMutex::OpenError::Other);
    EXPECT_FALSE(std::filesystem::exists(target));

    unlink(platform::LockFilePath("planted-fifo").c_str());
    // Opening a FIFO for one direction normally waits for the other end, so coming back at all is
    // part of the check.
    ASSERT_EQ(mkfifo(platform::LockFilePath("planted-fifo").c_str(), 0666), 0);
    EXPECT_FALSE(NamedMutex::Open("planted-fifo", error));  // and does not block on it

    unlink(platform::LockFilePath("planted-dir").c_str());
    // An earlier run may have left a file or a directory here; unlink removes the one, rmdir the
    // other, and the call that does not fit fails harmlessly.
    rmdir(platform::LockFilePath("planted-dir").c_str());
    ASSERT_EQ(mkdir(platform::LockFilePath("planted-dir").c_str(), 0777), 0);
    EXPECT_FALSE(NamedMutex::Open("planted-dir", error));
}

TEST(NamedMutex, LockFilesAreOpenToEveryLocalUser) {
    unlink(platform::LockFilePath("mode-check").c_str());
    // This mask would cut a file created with 0666 down to 0600, so the mode found below cannot
    // depend on the caller's mask. The file was unlinked first because an existing one would keep
    // its old mode.
    const mode_t old = umask(077);
    auto m = OpenOrFail("mode-check");
    // The mask belongs to the whole process, so it is put back before anything else creates files.
    umask(old);
    struct stat st = {};
    ASSERT_EQ(stat(platform::LockFilePath("mode-check").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666U);
}

}  // namespace
