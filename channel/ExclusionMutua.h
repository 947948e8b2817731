#pragma once

#include <p11-kit/pkcs11.h>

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
    CK_RV Unlock();
    void SetReaderName(const std::string& reader);
    void ForgetReader();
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
    void RetireReaderCell();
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
    // may forget the reader while another thread waits on or holds the reader mutex. Such a
    // mutex is kept until no thread uses it any more.
    mutable std::mutex state_;
    unsigned readerUsers_ = 0;
    std::vector<void*> retired_;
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
