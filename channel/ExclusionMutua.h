#pragma once

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/ByteVector.h"

// The module-wide cross-process card lock. Until a card is connected every call shares the
// global mutex; once a reader's card is connected the lock binds to that reader and later calls
// use a mutex named after it, so processes working on different readers do not wait for each
// other. The four mutex operations are callbacks shaped like the PKCS#11 mutex callbacks.
class CExclusionMutua {
public:
    static constexpr const char* kGlobalMutexName = "MutexCryptoCardVORK01";
    static constexpr const char* kReaderMutexPrefix = "MutexVORKZEW";
    static constexpr unsigned kWaitMs = 10000;

    CExclusionMutua();
    virtual ~CExclusionMutua();
    CExclusionMutua(const CExclusionMutua&) = delete;
    CExclusionMutua& operator=(const CExclusionMutua&) = delete;

    CK_RV Lock();
    // Releases the mutex the calling thread's last Lock took.
    CK_RV Unlock();
    void SetReaderName(const std::string& reader);
    // While a thread holds the reader mutex the binding stays: the reader is forgotten when the
    // last holder lets go, so a running call is never joined by one on the global mutex.
    void ForgetReader();
    // Runs work when no other thread of this process holds the lock, and tells whether it ran;
    // a Lock of another thread that gets its mutex meanwhile waits for the work to end.
    bool RunWhileNoOtherCallRuns(const std::function<void()>& work);
    // Before a call touches the card of a reader: the call takes that reader's mutex as well and
    // holds it to its end, so that it takes its turn among the calls of every process bound to
    // the reader. The mutexes are taken in one order, the global one first, then reader mutexes
    // by name: a reader whose name does not come after every reader mutex the call holds is only
    // taken when it is free at once. Nothing outside a call (the slot-event wait).
    // CKR_GENERAL_ERROR when the wait times out.
    CK_RV JoinReader(const std::string& reader);

    // The name the next created mutex gets: the global one while unbound, else the reader's.
    std::string MutexName() const;
    // For inspection by tests.
    ByteVector BoundReader() const;
    unsigned Depth() const;
    bool ReaderMutexCreated() const;

    // The callbacks; the instance that is creating a mutex is visible to CreateNamedMutex.
    static CExclusionMutua* CreatingInstance();

private:
    void* CreateCell();
    void* UsableGlobalCell();
    bool ReaderMutexHeld() const;
    void ApplyForget();
    void DropReaderUser(void* cell);
    struct Call;
    Call* CallOfThisThread();
    void ReleaseJoinedReaders();

    ByteVector readerName;
    void* globalMutex = nullptr;
    CK_CREATEMUTEX createMutex;
    CK_DESTROYMUTEX destroyMutex;
    CK_LOCKMUTEX lockMutex;
    CK_UNLOCKMUTEX unlockMutex;
    void* readerMutex = nullptr;
    bool readerMutexCreated = false;
    unsigned depth = 0;

    // The lock's own fields are shared with C_WaitForSlotEvent, which runs without the lock and
    // may forget the reader while another thread waits on or holds the reader mutex.
    mutable std::mutex state_;
    // The thread running the work of RunWhileNoOtherCallRuns, and its end.
    std::thread::id exclusive_;
    std::condition_variable exclusiveEnded_;
    // The cells each thread holds, innermost last.
    std::map<std::thread::id, std::vector<void*>> taken_;
    // Threads waiting on or holding each reader cell; a forgotten cell is kept (retired) until
    // none is left.
    std::map<void*, unsigned> readerUsers_;
    std::vector<void*> retired_;
    // A forget that waits for the reader mutex's holders, and the first reader connected since.
    bool forgetPending_ = false;
    ByteVector nextReaderName_;
    // The threads inside a locked call: how deep, the reader whose mutex the call locked (empty:
    // the global one), and the reader mutexes it joined.
    struct Call {
        std::thread::id thread;
        unsigned depth = 0;
        std::string reader;
        std::vector<std::pair<std::string, void*>> joined;
    };
    std::vector<Call> calls_;
};

CK_RV CreateNamedMutex(void** ppMutex);
CK_RV DestroyNamedMutex(void* pMutex);
CK_RV LockNamedMutex(void* pMutex);
CK_RV UnlockNamedMutex(void* pMutex);
