#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace platform {

// How the lock file serves as a fair cross-process mutex.
//
// A process that releases the lock and calls again within microseconds must not take it back
// from a process that waits, so waiters queue: each takes a ticket, and tickets are served in
// order. The file's first eight bytes hold the next ticket; byte kCounterByte is locked while a
// ticket is drawn. A waiter holds a write lock on the byte of its own ticket (kFirstTicketByte +
// ticket) from drawing it until it releases the mutex, and it is served once no other open file
// description holds a lock on a byte of an earlier ticket, which a blocking wait on that range
// tells. A waiter or owner that dies loses its locks with its descriptors, so it never blocks the
// queue; a waiter that gives up unlocks its byte. The owner also holds kOwnerByte while it owns,
// so that the exclusion itself does not depend on the counter, which every local user may write.
// Nor does the order: the counter is only where a draw starts looking; the ticket drawn lies past
// every ticket byte that is locked, by other descriptions (which the file tells) and by this one
// (which the process remembers). So a drawn ticket lies behind every waiter already queued,
// whatever the file holds.
//
// The file locks belong to the process's one open file description, so the threads of a process
// do not exclude each other through them: inside the process the threads are served in ticket
// order as well, and only the earliest waiting thread of the process, while no thread of it owns
// the mutex, waits on the file.
//
// The description is the process's own: a child made by fork() opens the file again, with none
// of its parent's threads, tickets or ownership. A file removed or replaced under the open
// description is noticed at the next wait, which opens the file now at the path; the earlier
// description stays open for the threads that hold tickets on it until they let go.
//
// A blocking wait on a file lock has no time-out: it runs in a short-lived helper thread, which is
// cancelled (the wait is a cancellation point) when the time-out passes first.

constexpr off_t kCounterByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kFirstTicketByte = 16;
// Far from what off_t can address; a counter found beyond it (a damaged file) starts again at 0.
constexpr uint64_t kTicketLimit = uint64_t{1} << 48;

struct NamedMutex::Object {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    unsigned count = 0;
    // The name of the lock file's object; empty for a mutex of this process's threads only.
    std::string name;
    // The descriptions open on the lock file, by the order in which they were opened; the last
    // one is where tickets are drawn.
    struct LockFile {
        int fd = -1;
        // Threads that hold, or are about to hold, a ticket on it.
        unsigned users = 0;
        // Past every ticket this description has drawn.
        uint64_t nextOwnTicket = 0;
    };
    std::map<uint64_t, LockFile> files;
    uint64_t current = 0;
    // The threads of this process wait in the order they came: each draws a place, from
    // `nextPlace`, and the earliest place in `waiting` is served next.
    std::set<uint64_t> waiting;
    uint64_t nextPlace = 0;
    // Held while a thread draws its file ticket and its place, so that both come in one order.
    std::mutex drawing;
    // The owner's file ticket, when it holds one, and the description it holds it on.
    bool ownerHoldsTicket = false;
    uint64_t ownerTicket = 0;
    uint64_t ownerFile = 0;
    ~Object() {
        for (auto& [order, file] : files)
            if (file.fd >= 0) close(file.fd);
    }
};

namespace {

std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<NamedMutex::Object>>& Registry() {
    // Built on first use, during the construction of the first lock, so it outlives every lock.
    static std::map<std::string, std::weak_ptr<NamedMutex::Object>> registry;
    return registry;
}

uint64_t Fnv1a64(const std::string& s) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

struct flock Range(short type, off_t start, off_t length) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

void UnlockRange(int fd, off_t start, off_t length) {
    struct flock fl = Range(F_UNLCK, start, length);
    fcntl(fd, F_OFD_SETLK, &fl);
}

struct BlockingLock {
    int fd;
    struct flock fl;
    int result;
    int error;
};

// The helper thread's body: only the wait, so that a cancellation has nothing to unwind.
void* WaitForRange(void* arg) {
    auto* lock = static_cast<BlockingLock*>(arg);
    do {
        lock->result = fcntl(lock->fd, F_OFD_SETLKW, &lock->fl);
        lock->error = errno;
    } while (lock->result != 0 && lock->error == EINTR);
    return nullptr;
}

// Write-locks a byte range of the file, waiting until the deadline at most.
NamedMutex::WaitResult LockRangeUntil(int fd, off_t start, off_t length,
                                      std::chrono::steady_clock::time_point deadline) {
    struct flock fl = Range(F_WRLCK, start, length);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return NamedMutex::WaitResult::Signalled;
    if (errno != EAGAIN && errno != EACCES) return NamedMutex::WaitResult::Failed;
    BlockingLock lock{fd, fl, -1, 0};
    // The helper takes no signal of the process's own: those stay with the threads that expect
    // them, and none interrupts the wait.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t helper;
    const int created = pthread_create(&helper, nullptr, WaitForRange, &lock);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) return NamedMutex::WaitResult::Failed;
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    struct timespec until = {};
    until.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    until.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    if (pthread_clockjoin_np(helper, nullptr, CLOCK_MONOTONIC, &until) == 0)
        return lock.result == 0 ? NamedMutex::WaitResult::Signalled
                                : NamedMutex::WaitResult::Failed;
    pthread_cancel(helper);
    pthread_join(helper, nullptr);
    // The wait may have been granted just before the cancellation took effect.
    UnlockRange(fd, start, length);
    return NamedMutex::WaitResult::Timeout;
}

// Draws the next ticket of the file's queue and locks its byte: the first ticket past the counter,
// past `ownNext` and past every ticket byte that another description holds. Failed when no such
// ticket can be had (a lock over every ticket to come, or a file lock that fails).
NamedMutex::WaitResult DrawFileTicket(int fd, std::chrono::steady_clock::time_point deadline,
                                      uint64_t ownNext, uint64_t& ticket) {
    const auto locked = LockRangeUntil(fd, kCounterByte, 1, deadline);
    if (locked != NamedMutex::WaitResult::Signalled) return locked;
    uint64_t next = 0;
    if (pread(fd, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next) ||
        next >= kTicketLimit)
        next = 0;
    next = std::max(next, ownNext);
    NamedMutex::WaitResult result = NamedMutex::WaitResult::Failed;
    for (int tries = 0; tries < 4096 && next < kTicketLimit; ++tries) {
        const off_t byte = kFirstTicketByte + static_cast<off_t>(next);
        struct flock probe = Range(F_WRLCK, byte, 0);
        if (fcntl(fd, F_OFD_GETLK, &probe) != 0) break;
        if (probe.l_type != F_UNLCK) {
            // Past the lock found; one that reaches to the end of the file leaves no ticket.
            if (probe.l_len <= 0 || probe.l_start + probe.l_len <= byte) break;
            next = static_cast<uint64_t>(probe.l_start + probe.l_len - kFirstTicketByte);
            continue;
        }
        struct flock fl = Range(F_WRLCK, byte, 1);
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            ticket = next++;
            result = NamedMutex::WaitResult::Signalled;
            break;
        }
        if (errno != EAGAIN && errno != EACCES) break;
    }
    if (result == NamedMutex::WaitResult::Signalled) {
        // A counter that cannot be written only makes later draws look further.
        [[maybe_unused]] const ssize_t written = pwrite(fd, &next, sizeof next, 0);
    }
    UnlockRange(fd, kCounterByte, 1);
    return result;
}

// Waits, with the ticket's byte held, until every earlier ticket is served, then takes the owner
// byte. When that fails, the ticket is given up.
NamedMutex::WaitResult WaitForTurn(int fd, uint64_t ticket,
                                   std::chrono::steady_clock::time_point deadline) {
    auto result = ticket == 0
                      ? NamedMutex::WaitResult::Signalled
                      : LockRangeUntil(fd, kFirstTicketByte, static_cast<off_t>(ticket), deadline);
    if (result == NamedMutex::WaitResult::Signalled) {
        // Only the wait: earlier bytes that this description now holds would stop later tickets.
        if (ticket > 0) UnlockRange(fd, kFirstTicketByte, static_cast<off_t>(ticket));
        result = LockRangeUntil(fd, kOwnerByte, 1, deadline);
    }
    if (result != NamedMutex::WaitResult::Signalled)
        UnlockRange(fd, kFirstTicketByte + static_cast<off_t>(ticket), 1);
    return result;
}

void GiveUpFileTicket(int fd, uint64_t ticket) {
    UnlockRange(fd, kOwnerByte, 1);
    UnlockRange(fd, kFirstTicketByte + static_cast<off_t>(ticket), 1);
}

void BeforeFork();
void InParentAfterFork();
void InChildAfterFork();

std::shared_ptr<NamedMutex::Object> FindOrCreate(const std::string& key, const std::string& name,
                                                 int fd) {
    [[maybe_unused]] static const int forkHandlers =
        pthread_atfork(BeforeFork, InParentAfterFork, InChildAfterFork);
    std::lock_guard guard(g_registryMutex);
    auto& registry = Registry();
    for (auto it = registry.begin(); it != registry.end();) {
        it = it->second.expired() ? registry.erase(it) : std::next(it);
    }
    if (auto existing = registry[key].lock()) {
        if (fd >= 0) close(fd);
        return existing;
    }
    auto object = std::make_shared<NamedMutex::Object>();
    object->name = name;
    if (!name.empty()) object->files[0].fd = fd;
    registry[key] = object;
    return object;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the lock file anew when the one at its path is no longer the one this process has open
// (or none is open). The earlier description stays while threads hold tickets on it. Called
// with the object's `drawing` and `m` held.
void FollowLockFile(NamedMutex::Object& o) {
    auto& file = o.files[o.current];
    struct stat open = {}, atPath = {};
    if (file.fd >= 0 && fstat(file.fd, &open) == 0 &&
        lstat(LockFilePath(o.name).c_str(), &atPath) == 0 && SameFile(open, atPath))
        return;
    const int fd = OpenLockFile(o.name);
    if (fd < 0) return;  // nothing better to wait on: the description kept still serves
    if (file.users == 0) {
        if (file.fd >= 0) close(file.fd);
        o.files.erase(o.current);
    }
    o.files[++o.current].fd = fd;
}

// A thread lets go of its place on a description; an earlier description goes with its last one.
void LeaveLockFile(NamedMutex::Object& o, uint64_t order) {
    auto it = o.files.find(order);
    if (it == o.files.end() || it->second.users == 0) return;
    if (--it->second.users == 0 && order != o.current) {
        if (it->second.fd >= 0) close(it->second.fd);
        o.files.erase(it);
    }
}

// fork(): the child has only the thread that forked, and shares its parent's descriptions, whose
// locks are the parent's. Every object is made the child's own: no owner, no waiter, the lock
// file opened again. Each object's state lock is held across the fork, so that the child finds
// the object whole; `drawing` may be held by a parent thread for a long wait and is made anew.
std::vector<std::shared_ptr<NamedMutex::Object>>& Forking() {
    static auto* objects = new std::vector<std::shared_ptr<NamedMutex::Object>>;
    return *objects;
}

void BeforeFork() {
    g_registryMutex.lock();
    for (auto& [key, weak] : Registry())
        if (auto object = weak.lock()) Forking().push_back(std::move(object));
    for (auto& object : Forking()) object->m.lock();
}

void InParentAfterFork() {
    for (auto& object : Forking()) object->m.unlock();
    Forking().clear();
    g_registryMutex.unlock();
}

void InChildAfterFork() {
    for (auto& object : Forking()) {
        NamedMutex::Object& o = *object;
        new (&o.cv) std::condition_variable;
        new (&o.drawing) std::mutex;
        o.owner = std::thread::id();
        o.count = 0;
        o.waiting.clear();
        o.ownerHoldsTicket = false;
        for (auto& [order, file] : o.files)
            if (file.fd >= 0) close(file.fd);
        o.files.clear();
        if (!o.name.empty()) o.files[++o.current].fd = OpenLockFile(o.name);
        o.m.unlock();
    }
    Forking().clear();
    g_registryMutex.unlock();
}

}  // namespace

std::string LockDirectory() {
    const char* env = std::getenv("VORKZEW_LOCK_DIR");
    std::string dir = (env && *env) ? env : VORKZEW_LOCK_DIR;
    struct stat st = {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) dir = "/tmp";
    return dir;
}

std::string LockFilePath(const std::string& objectName) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : objectName) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (plain) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 0xF];
        }
    }
    // Keep the file name well inside NAME_MAX: a long name keeps its head and a hash of the whole.
    constexpr size_t kMaxEncoded = 180;
    if (encoded.size() > kMaxEncoded) {
        size_t cut = 160;
        while (cut > 0 && (encoded[cut - 1] == '%' || (cut >= 2 && encoded[cut - 2] == '%'))) --cut;
        const uint64_t h = Fnv1a64(objectName);
        std::string tail;
        for (int i = 15; i >= 0; --i) tail += hex[(h >> (i * 4)) & 0xF];
        encoded = encoded.substr(0, cut) + "~" + tail;
    }
    return LockDirectory() + "/vorkzew-" + encoded + ".lock";
}

int OpenLockFile(const std::string& objectName) {
    const std::string path = LockFilePath(objectName);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = -1;
    // Open an existing file first: in a sticky directory, O_CREAT on another user's file can be
    // refused even where opening it is allowed.
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
        fd = open(path.c_str(), kFlags);
        if (fd >= 0 || errno != ENOENT) break;
        fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);  // every local user may wait on it, whatever the umask
            break;
        }
        if (errno != EEXIST) break;
    }
    if (fd < 0) return -1;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

NamedMutex::NamedMutex(std::shared_ptr<Object> object) : object_(std::move(object)) {}

NamedMutex::~NamedMutex() = default;

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, OpenError& error) {
    error = OpenError::None;
    const int fd = OpenLockFile(name);
    if (fd < 0) {
        error = (errno == ENOMEM || errno == ENOSPC) ? OpenError::OutOfMemory : OpenError::Other;
        return nullptr;
    }
    try {
        return std::unique_ptr<NamedMutex>(new NamedMutex(FindOrCreate("file:" + name, name, fd)));
    } catch (const std::bad_alloc&) {
        error = OpenError::OutOfMemory;
        return nullptr;
    }
}

std::unique_ptr<NamedMutex> NamedMutex::OpenLocal(const std::string& name) {
    return std::unique_ptr<NamedMutex>(new NamedMutex(FindOrCreate("local:" + name, {}, -1)));
}

NamedMutex::WaitResult NamedMutex::Wait(unsigned timeoutMs) {
    Object& o = *object_;
    const auto self = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::lock_guard lock(o.m);
        if (o.owner == self) {
            ++o.count;
            return WaitResult::Signalled;
        }
    }
    const bool onFile = !o.name.empty();
    uint64_t ticket = 0, place = 0, order = 0;
    std::unique_lock lock(o.m, std::defer_lock);
    {
        std::lock_guard drawing(o.drawing);
        if (onFile) {
            int fd = -1;
            uint64_t ownNext = 0;
            {
                std::lock_guard state(o.m);
                FollowLockFile(o);
                order = o.current;
                auto& file = o.files[order];
                fd = file.fd;
                ownNext = file.nextOwnTicket;
                ++file.users;
            }
            // Without a ticket the mutex would not exclude the other processes: no owner then.
            const WaitResult drawn =
                fd >= 0 ? DrawFileTicket(fd, deadline, ownNext, ticket) : WaitResult::Failed;
            lock.lock();
            if (drawn != WaitResult::Signalled) {
                LeaveLockFile(o, order);
                return drawn;
            }
            auto& file = o.files[order];
            file.nextOwnTicket = std::max(file.nextOwnTicket, ticket + 1);
        } else {
            lock.lock();
        }
        place = o.nextPlace++;
        o.waiting.insert(place);
    }
    const bool myTurn = o.cv.wait_until(lock, deadline, [&] {
        return o.owner == std::thread::id() && *o.waiting.begin() == place;
    });
    o.waiting.erase(place);
    const int fd = onFile ? o.files[order].fd : -1;
    if (!myTurn) {
        if (onFile) {
            UnlockRange(fd, kFirstTicketByte + static_cast<off_t>(ticket), 1);
            LeaveLockFile(o, order);
        }
        o.cv.notify_all();
        return WaitResult::Timeout;
    }
    // The process's turn: claim it inside the process, then wait for the other processes.
    o.owner = self;
    o.count = 0;
    lock.unlock();
    if (onFile) {
        const WaitResult result = WaitForTurn(fd, ticket, deadline);
        if (result != WaitResult::Signalled) {
            lock.lock();
            o.owner = std::thread::id();
            LeaveLockFile(o, order);
            o.cv.notify_all();
            return result;
        }
    }
    lock.lock();
    o.count = 1;
    o.ownerHoldsTicket = onFile;
    o.ownerTicket = ticket;
    o.ownerFile = order;
    return WaitResult::Signalled;
}

bool NamedMutex::Release() {
    Object& o = *object_;
    std::lock_guard lock(o.m);
    if (o.owner != std::this_thread::get_id() || o.count == 0) return false;
    if (--o.count == 0) {
        if (o.ownerHoldsTicket) {
            GiveUpFileTicket(o.files[o.ownerFile].fd, o.ownerTicket);
            LeaveLockFile(o, o.ownerFile);
        }
        o.ownerHoldsTicket = false;
        o.owner = std::thread::id();
        o.cv.notify_all();
    }
    return true;
}

}  // namespace platform
