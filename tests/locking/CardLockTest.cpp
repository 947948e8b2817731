#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "channel/ExclusionMutua.h"
#include "platform/NamedMutex.h"
#include "platform/Pcsc.h"
#include "support/LockHolderProcess.h"

extern "C" CK_RV C_Initialize(void*);
extern "C" CK_RV C_Finalize(void*);
extern "C" CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR);

namespace {

using Clock = std::chrono::steady_clock;

// True when another process can take the named mutex at once.
bool FreeForOthers(const std::string& name) {
    LockHolderProcess probe(name, 0, 300);
    return probe.locked();
}

TEST(CardLock, UnboundCallsUseTheGlobalMutex) {
    CExclusionMutua lock;
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_EQ(lock.Depth(), 1U);
    EXPECT_FALSE(FreeForOthers("MutexCryptoCardVORK01"));
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_EQ(lock.Depth(), 0U);
    EXPECT_TRUE(lock.BoundReader().empty());
    EXPECT_TRUE(FreeForOthers("MutexCryptoCardVORK01"));
}

TEST(CardLock, BindsToTheFirstConnectedReaderAfterTheCall) {
    CExclusionMutua lock;
    ASSERT_EQ(lock.Lock(), CKR_OK);
    lock.SetReaderName("Reader A 00 00");
    lock.SetReaderName("Reader B 00 01");  // a later reader does not change the binding
    EXPECT_FALSE(lock.ReaderMutexCreated());
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_TRUE(lock.ReaderMutexCreated());
    const ByteVector bound = lock.BoundReader();
    EXPECT_EQ(std::string(bound.begin(), bound.end()), "Reader A 00 00");

    // From now on calls wait on the reader's mutex, even while another process holds the
    // global one.
    LockHolderProcess global("MutexCryptoCardVORK01", -1);
    ASSERT_TRUE(global.locked());
    const auto start = Clock::now();
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(lock.Depth(), 0U);
    EXPECT_FALSE(FreeForOthers("MutexVORKZEWReader A 00 00"));
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader A 00 00"));
    global.Kill();

    // A forgotten reader sends calls back to the global mutex.
    lock.ForgetReader();
    EXPECT_FALSE(lock.ReaderMutexCreated());
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_EQ(lock.Depth(), 1U);
    EXPECT_EQ(lock.Unlock(), CKR_OK);
}

TEST(CardLock, ReaderForgottenInsideACallEndsItWithoutARelease) {
    CExclusionMutua lock;
    ASSERT_EQ(lock.Lock(), CKR_OK);
    lock.SetReaderName("Reader A");
    ASSERT_EQ(lock.Unlock(), CKR_OK);
    ASSERT_EQ(lock.Lock(), CKR_OK);  // on the reader mutex
    lock.ForgetReader();
    EXPECT_EQ(lock.Unlock(), CKR_HOST_MEMORY);
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader A"));
}

TEST(CardLock, AWaitThatTimedOutLeavesNoCountAndALaterForgottenReaderIsFreed) {
    CExclusionMutua lock;
    ASSERT_EQ(lock.Lock(), CKR_OK);
    lock.SetReaderName("Reader T");
    ASSERT_EQ(lock.Unlock(), CKR_OK);
    {
        // Another process keeps the reader busy past the wait: the call gets nothing and so
        // never unlocks.
        LockHolderProcess holder("MutexVORKZEWReader T", -1);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(lock.Lock(), CKR_GENERAL_ERROR);
        holder.Kill();
    }
    // A later call whose reader is forgotten while it runs: the process lets the mutex go.
    ASSERT_EQ(lock.Lock(), CKR_OK);
    lock.ForgetReader();
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader T"));
    EXPECT_EQ(lock.Depth(), 0U);

    // The same after a timed-out wait on the global mutex.
    CExclusionMutua unbound;
    {
        LockHolderProcess holder("MutexCryptoCardVORK01", -1);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(unbound.Lock(), CKR_GENERAL_ERROR);
        holder.Kill();
    }
    EXPECT_EQ(unbound.Depth(), 0U);
}

// A call of another thread while this thread holds the reader mutex of a reader forgotten
// meanwhile (the slot-event wait saw its card leave): that call waits for this one to end,
// whatever it binds, and this call's unlock releases the reader mutex it took.
class ForgottenWhileHeld : public ::testing::Test {
  protected:
    struct OtherCall {
        std::thread thread;
        std::atomic<bool> locked{false};
        Clock::time_point lockedAt;
    };

    // The lock bound to Reader A, held by this thread on its reader mutex, the reader then
    // forgotten.
    void SetUp() override {
        ASSERT_EQ(lock.Lock(), CKR_OK);
        lock.SetReaderName("Reader A");
        ASSERT_EQ(lock.Unlock(), CKR_OK);
        ASSERT_EQ(lock.Lock(), CKR_OK);
        lock.ForgetReader();
    }

    // A call of another thread that connects `reader` (none: connects nothing).
    void StartOtherCall(OtherCall& call, const char* reader) {
        call.thread = std::thread([this, &call, reader] {
            if (lock.Lock() != CKR_OK) return;
            call.lockedAt = Clock::now();
            call.locked = true;
            if (reader != nullptr) lock.SetReaderName(reader);
            lock.Unlock();
        });
    }

    // This thread's call ends after a while; the other call must not have run before.
    Clock::time_point EndThisCallLater(const OtherCall& call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(call.locked) << "a second call ran beside the first";
        const auto end = Clock::now();
        lock.Unlock();
        return end;
    }

    CExclusionMutua lock;
};

TEST_F(ForgottenWhileHeld, TheNextCallOfAnotherThreadWaitsForTheRunningOne) {
    OtherCall other;
    StartOtherCall(other, nullptr);
    const auto ended = EndThisCallLater(other);
    other.thread.join();
    ASSERT_TRUE(other.locked);
    EXPECT_GE(other.lockedAt, ended);
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader A"));
    EXPECT_TRUE(lock.BoundReader().empty());
    EXPECT_EQ(lock.Depth(), 0U);
}

TEST_F(ForgottenWhileHeld, UnlockReleasesTheForgottenReadersMutexNotTheNextReaders) {
    OtherCall other;
    StartOtherCall(other, "Reader B");
    const auto ended = EndThisCallLater(other);
    other.thread.join();
    ASSERT_TRUE(other.locked);
    EXPECT_GE(other.lockedAt, ended);
    // Other processes on Reader A are not shut out, and the lock is bound to Reader B.
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader A"));
    const ByteVector bound = lock.BoundReader();
    EXPECT_EQ(std::string(bound.begin(), bound.end()), "Reader B");
    EXPECT_TRUE(lock.ReaderMutexCreated());
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_FALSE(FreeForOthers("MutexVORKZEWReader B"));
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_TRUE(FreeForOthers("MutexVORKZEWReader B"));
}

TEST(CardLock, ACallTakesItsTurnOnTheReadersItTouchesInOneOrder) {
    const std::string touched = "MutexVORKZEWReader J";
    {
        CExclusionMutua lock;
        EXPECT_EQ(lock.JoinReader("Reader J"), CKR_OK);  // outside a call: nothing to take
        EXPECT_TRUE(FreeForOthers(touched));
    }
    // bound: the reader the lock is bound to (empty: none, the call runs on the global mutex).
    // A reader that does not sort after the bound one is taken only when it is free at once.
    struct Case {
        const char* bound;
        bool waits;
    };
    for (const Case& c : {Case{"", true}, Case{"Reader A", true}, Case{"Reader Z", false}}) {
        SCOPED_TRACE(c.bound);
        CExclusionMutua lock;
        if (*c.bound != '\0') {
            ASSERT_EQ(lock.Lock(), CKR_OK);
            lock.SetReaderName(c.bound);
            ASSERT_EQ(lock.Unlock(), CKR_OK);
        }
        LockHolderProcess holder(touched, 500);
        ASSERT_TRUE(holder.locked());
        ASSERT_EQ(lock.Lock(), CKR_OK);
        const auto start = Clock::now();
        EXPECT_EQ(lock.JoinReader("Reader J"), CKR_OK);
        const auto waited = Clock::now() - start;
        if (c.waits) {
            EXPECT_GE(waited, std::chrono::milliseconds(300));  // after the holder
            EXPECT_EQ(lock.JoinReader("Reader J"), CKR_OK);     // once a call
            EXPECT_FALSE(FreeForOthers(touched));               // held to the call's end
        } else {
            EXPECT_LT(waited, std::chrono::milliseconds(300));
        }
        EXPECT_EQ(lock.Unlock(), CKR_OK);
        holder.Join();
        EXPECT_TRUE(FreeForOthers(touched));
    }
}

TEST(CardLock, NestedLocksOnOneThreadDoNotBlock) {
    CExclusionMutua lock;
    ASSERT_EQ(lock.Lock(), CKR_OK);
    ASSERT_EQ(lock.Lock(), CKR_OK);
    EXPECT_EQ(lock.Depth(), 2U);
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_FALSE(FreeForOthers("MutexCryptoCardVORK01"));
    EXPECT_EQ(lock.Unlock(), CKR_OK);
    EXPECT_TRUE(FreeForOthers("MutexCryptoCardVORK01"));
}

TEST(CardLock, StillExcludesWhenNoLockFileCanBeMade) {
    // A directory planted where the global lock file belongs: the named mutex cannot be made,
    // and a lock over this process's threads stands in.
    const std::string path = platform::LockFilePath("MutexCryptoCardVORK01");
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    {
        CExclusionMutua lock;
        ASSERT_EQ(lock.Lock(), CKR_OK);
        bool otherGotIt = false;
        std::thread other([&] {
            otherGotIt = lock.Lock() == CKR_OK;
            if (otherGotIt) lock.Unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(otherGotIt);  // still waiting
        EXPECT_EQ(lock.Unlock(), CKR_OK);
        other.join();
        EXPECT_TRUE(otherGotIt);
    }
    rmdir(path.c_str());
}

TEST(CardLock, ALockThatCannotQueueWithOtherProcessesAnswersGeneralError) {
    // Another local user locks every ticket the global lock file could hand out: the lock cannot
    // exclude the other processes, and says so instead of letting the call run.
    CExclusionMutua lock;
    const int fd = open(platform::LockFilePath("MutexCryptoCardVORK01").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint64_t zero = 0;
    ASSERT_EQ(pwrite(fd, &zero, sizeof zero, 0), static_cast<ssize_t>(sizeof zero));
    struct flock every = {};
    every.l_type = F_WRLCK;
    every.l_whence = SEEK_SET;
    every.l_start = 16;
    every.l_len = 0;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &every), 0);
    EXPECT_EQ(lock.Lock(), CKR_GENERAL_ERROR);
    EXPECT_EQ(lock.Depth(), 0U);
    close(fd);
    // Nothing is left owned: another thread gets the lock, and then other processes.
    CK_RV other = CKR_GENERAL_ERROR;
    std::thread t([&] {
        other = lock.Lock();
        if (other == CKR_OK) lock.Unlock();
    });
    t.join();
    EXPECT_EQ(other, CKR_OK);
    EXPECT_TRUE(FreeForOthers("MutexCryptoCardVORK01"));
}

LONG FakeEstablish(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    *context = 1;
    return SCARD_S_SUCCESS;
}

TEST(CallFrame, LockHeldElsewhereForMoreThanTenSecondsGivesGeneralError) {
    PcscApi api = RealPcscApi();
    api.EstablishContext = FakeEstablish;
    SetPcscApi(&api);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    LockHolderProcess holder("MutexCryptoCardVORK01", -1);
    ASSERT_TRUE(holder.locked());
    const auto start = Clock::now();
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_GENERAL_ERROR);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::seconds(15));
    // The wait that timed out holds no place in the mutex's queue: once the holder is gone,
    // calls and other processes get the mutex at once.
    holder.Kill();
    const auto again = Clock::now();
    C_GetSlotList(CK_FALSE, nullptr, nullptr);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(2));
    EXPECT_TRUE(FreeForOthers("MutexCryptoCardVORK01"));
    C_Finalize(nullptr);
    SetPcscApi(nullptr);
}

TEST(CallFrame, AForkedChildInitialisesAgainAndWaitsForItsParent) {
    PcscApi api = RealPcscApi();
    api.EstablishContext = FakeEstablish;
    SetPcscApi(&api);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    platform::NamedMutex::OpenError error{};
    const auto global = platform::NamedMutex::Open("MutexCryptoCardVORK01", error);
    ASSERT_TRUE(global);
    ASSERT_EQ(global->Wait(100), platform::NamedMutex::WaitResult::Signalled);
    constexpr auto kParentHolds = std::chrono::milliseconds(600);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A locked call of the child waits for the mutex its parent holds.
        int failures = 0;
        if (C_Initialize(nullptr) != CKR_OK) failures |= 1;
        // (What the call answers is of the fake PC/SC context; the time it took is the lock's.)
        const auto start = Clock::now();
        C_GetSlotList(CK_FALSE, nullptr, nullptr);
        const auto took = Clock::now() - start;
        if (took < kParentHolds - std::chrono::milliseconds(200)) failures |= 2;
        if (took > std::chrono::seconds(5)) failures |= 4;
        _exit(failures);
    }
    std::this_thread::sleep_for(kParentHolds);
    global->Release();
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    C_Finalize(nullptr);
    SetPcscApi(nullptr);
}

}  // namespace
