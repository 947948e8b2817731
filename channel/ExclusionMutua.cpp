#include "channel/ExclusionMutua.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/NamedMutex.h"

namespace {

// One heap cell holding one mutex handle; null handle = no usable mutex.
struct MutexCell {
    std::unique_ptr<platform::NamedMutex> handle;
};

// The lock whose mutex the create callback is making, for CreateNamedMutex to learn its name;
// set only while CreateCell holds g_creatingGuard. A process-wide variable under a lock rather
// than a thread_local one: the module may be unloaded by its client, and a thread-local block of
// an unloaded library is left behind in every thread that touched it. Both are constant-
// initialised, so the card lock built at start-up may use them whatever the order of files.
std::mutex g_creatingGuard;
std::atomic<CExclusionMutua*> g_creating{nullptr};

}  // namespace

CExclusionMutua* CExclusionMutua::CreatingInstance() { return g_creating; }

CK_RV CreateNamedMutex(void** ppMutex) {
    if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
    auto* cell = new (std::nothrow) MutexCell;
    if (cell == nullptr) return CKR_HOST_MEMORY;
    const CExclusionMutua* lock = CExclusionMutua::CreatingInstance();
    const std::string name = lock ? lock->MutexName() : CExclusionMutua::kGlobalMutexName;
    platform::NamedMutex::OpenError error = platform::NamedMutex::OpenError::None;
    cell->handle = platform::NamedMutex::Open(name, error);
    *ppMutex = cell;
    if (cell->handle) return CKR_OK;
    return error == platform::NamedMutex::OpenError::OutOfMemory ? CKR_HOST_MEMORY
                                                                 : CKR_GENERAL_ERROR;
}

CK_RV DestroyNamedMutex(void* pMutex) {
    delete static_cast<MutexCell*>(pMutex);
    return CKR_OK;
}

CK_RV LockNamedMutex(void* pMutex) {
    auto* cell = static_cast<MutexCell*>(pMutex);
    if (cell == nullptr || !cell->handle) return CKR_OK;
    // A wait that could not queue with the other processes (Failed) does not own the mutex.
    return cell->handle->Wait(CExclusionMutua::kWaitMs) ==
                   platform::NamedMutex::WaitResult::Signalled
               ? CKR_OK
               : CKR_GENERAL_ERROR;
}

CK_RV UnlockNamedMutex(void* pMutex) {
    auto* cell = static_cast<MutexCell*>(pMutex);
    if (cell != nullptr && cell->handle) cell->handle->Release();
    return CKR_OK;
}

CExclusionMutua::CExclusionMutua()
    : createMutex(CreateNamedMutex),
      destroyMutex(DestroyNamedMutex),
      lockMutex(LockNamedMutex),
      unlockMutex(UnlockNamedMutex) {
    globalMutex = CreateCell();
}

CExclusionMutua::~CExclusionMutua() {
    if (destroyMutex) {
        if (globalMutex) destroyMutex(globalMutex);
        if (readerMutex) destroyMutex(readerMutex);
        for (void* cell : retired_) destroyMutex(cell);
        for (auto& call : calls_)
            for (auto& joined : call.joined) destroyMutex(joined.second);
    }
    globalMutex = nullptr;
    readerMutex = nullptr;
    retired_.clear();
    readerName.clear();
}

std::string CExclusionMutua::MutexName() const {
    if (readerName.empty()) return kGlobalMutexName;
    return std::string(kReaderMutexPrefix) + std::string(readerName.begin(), readerName.end());
}

void* CExclusionMutua::CreateCell() {
    void* cell = nullptr;
    CK_RV rv;
    {
        std::lock_guard guard(g_creatingGuard);
        g_creating = this;
        rv = createMutex(&cell);
        g_creating = nullptr;
    }
    if (rv != CKR_OK && cell != nullptr) {
        destroyMutex(cell);
        cell = nullptr;
    }
    return cell;
}

void* CExclusionMutua::UsableGlobalCell() {
    // A global mutex that could not be created is tried again; when the lock directory stays
    // unusable, a lock over this process's threads stands in, so that calls are still excluded.
    if (globalMutex == nullptr && createMutex == CreateNamedMutex) {
        ByteVector saved;
        saved.swap(readerName);
        globalMutex = CreateCell();
        saved.swap(readerName);
        if (globalMutex == nullptr) {
            auto* cell = new MutexCell;
            cell->handle = platform::NamedMutex::OpenLocal(kGlobalMutexName);
            globalMutex = cell;
        }
    }
    return globalMutex;
}

CK_RV CExclusionMutua::Lock() {
    if (!lockMutex) return CKR_HOST_MEMORY;
    const std::thread::id self = std::this_thread::get_id();
    for (;;) {
        void* target = nullptr;
        bool onReader = false;
        std::string reader;
        {
            std::lock_guard guard(state_);
            onReader = readerMutexCreated && depth == 0;
            if (onReader) {
                reader.assign(readerName.begin(), readerName.end());
                target = readerMutex;
                ++readerUsers_[target];
            } else {
                ++depth;
                target = UsableGlobalCell();
            }
        }
        const CK_RV rv = lockMutex(target);
        std::unique_lock guard(state_);
        exclusiveEnded_.wait(
            guard, [&] { return exclusive_ == std::thread::id{} || exclusive_ == self; });
        if (rv != CKR_OK) {
            // The call that got no mutex never unlocks: it leaves no count behind, or the
            // process would keep retired reader mutexes, and the one a later call holds, for
            // good.
            if (onReader) {
                DropReaderUser(target);
            } else if (depth > 0) {
                --depth;
            }
            return rv;
        }
        if (onReader && target != readerMutex) {
            // The reader was forgotten while this thread waited: the mutex no longer excludes
            // the calls that go to the global one. Let it go and start again.
            guard.unlock();
            unlockMutex(target);
            guard.lock();
            DropReaderUser(target);
            continue;
        }
        taken_[self].push_back(target);
        Call* call = CallOfThisThread();
        if (call == nullptr) {
            call = &calls_.emplace_back();
            call->thread = self;
            call->reader = std::move(reader);
        }
        ++call->depth;
        return CKR_OK;
    }
}

CK_RV CExclusionMutua::Unlock() {
    if (!unlockMutex) return CKR_HOST_MEMORY;
    ReleaseJoinedReaders();
    std::unique_lock guard(state_);
    const auto held = taken_.find(std::this_thread::get_id());
    if (held == taken_.end()) return CKR_HOST_MEMORY;
    void* const cell = held->second.back();
    held->second.pop_back();
    if (held->second.empty()) taken_.erase(held);
    if (cell == globalMutex) {
        if (!readerName.empty() && !readerMutexCreated) {
            readerMutex = CreateCell();
            // Without a reader mutex the calls stay on the global one.
            readerMutexCreated = readerMutex != nullptr;
        }
        if (depth > 0) --depth;
        guard.unlock();
        return unlockMutex(cell);
    }
    // A reader cell: released before it may go, and the forget that waited for its holders
    // follows once none is left.
    guard.unlock();
    unlockMutex(cell);
    guard.lock();
    const bool forgotten = forgetPending_ || cell != readerMutex;
    if (forgetPending_ && !ReaderMutexHeld()) ApplyForget();
    DropReaderUser(cell);
    // The reader was forgotten during this call.
    return forgotten ? CKR_HOST_MEMORY : CKR_OK;
}

void CExclusionMutua::SetReaderName(const std::string& reader) {
    std::lock_guard guard(state_);
    ByteVector& name = forgetPending_ ? nextReaderName_ : readerName;
    if (name.empty()) name.assign(reader.begin(), reader.end());
}

CExclusionMutua::Call* CExclusionMutua::CallOfThisThread() {
    for (auto& call : calls_)
        if (call.thread == std::this_thread::get_id()) return &call;
    return nullptr;
}

void CExclusionMutua::ReleaseJoinedReaders() {
    std::vector<std::pair<std::string, void*>> joined;
    {
        std::lock_guard guard(state_);
        Call* call = CallOfThisThread();
        if (call == nullptr || --call->depth > 0) return;
        joined.swap(call->joined);
        calls_.erase(calls_.begin() + (call - calls_.data()));
    }
    for (auto& [reader, cell] : joined) {
        static_cast<MutexCell*>(cell)->handle->Release();
        destroyMutex(cell);
    }
}

CK_RV CExclusionMutua::JoinReader(const std::string& reader) {
    bool inOrder = true;
    {
        std::lock_guard guard(state_);
        const Call* call = CallOfThisThread();
        if (call == nullptr || call->reader == reader) return CKR_OK;
        if (!call->reader.empty() && call->reader > reader) inOrder = false;
        for (const auto& joined : call->joined) {
            if (joined.first == reader) return CKR_OK;
            if (joined.first > reader) inOrder = false;
        }
    }
    auto cell = std::make_unique<MutexCell>();
    platform::NamedMutex::OpenError error = platform::NamedMutex::OpenError::None;
    cell->handle = platform::NamedMutex::Open(kReaderMutexPrefix + reader, error);
    // Without a lock file for the reader the call goes on under what it holds, as a reader mutex
    // that could not be made leaves it.
    if (!cell->handle) return CKR_OK;
    // Out of order a wait could close a circle with a call that holds this reader and waits for
    // one this call holds: then the reader is taken only when it is free.
    const auto result = cell->handle->Wait(inOrder ? kWaitMs : 0);
    if (result != platform::NamedMutex::WaitResult::Signalled) {
        return inOrder || result == platform::NamedMutex::WaitResult::Failed ? CKR_GENERAL_ERROR
                                                                            : CKR_OK;
    }
    std::lock_guard guard(state_);
    CallOfThisThread()->joined.emplace_back(reader, cell.release());
    return CKR_OK;
}

void CExclusionMutua::ForgetReader() {
    std::lock_guard guard(state_);
    if (readerName.empty() && !forgetPending_) return;
    nextReaderName_.clear();
    if (ReaderMutexHeld()) {
        forgetPending_ = true;
        return;
    }
    ApplyForget();
}

bool CExclusionMutua::RunWhileNoOtherCallRuns(const std::function<void()>& work) {
    const std::thread::id self = std::this_thread::get_id();
    bool nested = false;
    {
        std::lock_guard guard(state_);
        for (const auto& [thread, cells] : taken_) {
            if (thread != self) return false;
        }
        if (exclusive_ == self) {
            nested = true;
        } else if (exclusive_ != std::thread::id{}) {
            return false;
        } else {
            exclusive_ = self;
        }
    }
    if (nested) {
        work();
        return true;
    }
    // Without the guard: the work may take the slots' mutexes, which calls hold when they bind
    // the lock.
    struct End {
        CExclusionMutua& lock;
        ~End() {
            {
                std::lock_guard guard(lock.state_);
                lock.exclusive_ = std::thread::id{};
            }
            lock.exclusiveEnded_.notify_all();
        }
    } end{*this};
    work();
    return true;
}

bool CExclusionMutua::ReaderMutexHeld() const {
    if (readerMutex == nullptr) return false;
    for (const auto& [thread, cells] : taken_) {
        for (void* cell : cells) {
            if (cell == readerMutex) return true;
        }
    }
    return false;
}

void CExclusionMutua::ApplyForget() {
    forgetPending_ = false;
    readerName.clear();
    readerName.swap(nextReaderName_);
    if (readerMutex != nullptr) {
        // Threads still waiting on it find it forgotten once they have it, and let it go.
        if (readerUsers_.count(readerMutex) != 0) {
            retired_.push_back(readerMutex);
        } else if (destroyMutex) {
            destroyMutex(readerMutex);
        }
    }
    readerMutex = nullptr;
    readerMutexCreated = false;
}

void CExclusionMutua::DropReaderUser(void* cell) {
    const auto users = readerUsers_.find(cell);
    if (users != readerUsers_.end() && --users->second == 0) readerUsers_.erase(users);
    if (readerUsers_.count(cell) != 0) return;
    const auto retired = std::find(retired_.begin(), retired_.end(), cell);
    if (retired == retired_.end()) return;
    retired_.erase(retired);
    if (destroyMutex) destroyMutex(cell);
}

ByteVector CExclusionMutua::BoundReader() const {
    std::lock_guard guard(state_);
    return readerName;
}

unsigned CExclusionMutua::Depth() const {
    std::lock_guard guard(state_);
    return depth;
}

bool CExclusionMutua::ReaderMutexCreated() const {
    std::lock_guard guard(state_);
    return readerMutexCreated;
}
