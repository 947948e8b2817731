#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace platform {

struct NamedMutex::Object {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    unsigned count = 0;
    int fd = -1;
    ~Object() {
        if (fd >= 0) close(fd);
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

bool TryFileLock(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::shared_ptr<NamedMutex::Object> FindOrCreate(const std::string& key, int fd) {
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
    object->fd = fd;
    registry[key] = object;
    return object;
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
        return std::unique_ptr<NamedMutex>(new NamedMutex(FindOrCreate("file:" + name, fd)));
    } catch (const std::bad_alloc&) {
        error = OpenError::OutOfMemory;
        return nullptr;
    }
}

std::unique_ptr<NamedMutex> NamedMutex::OpenLocal(const std::string& name) {
    return std::unique_ptr<NamedMutex>(new NamedMutex(FindOrCreate("local:" + name, -1)));
}

NamedMutex::WaitResult NamedMutex::Wait(unsigned timeoutMs) {
    Object& o = *object_;
    const auto self = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::unique_lock lock(o.m);
        if (o.owner == self) {
            ++o.count;
            return WaitResult::Signalled;
        }
        if (!o.cv.wait_until(lock, deadline, [&] { return o.owner == std::thread::id(); }))
            return WaitResult::Timeout;
        // Claim the object inside the process first, so that only this thread polls the file.
        o.owner = self;
        o.count = 0;
    }
    WaitResult result = WaitResult::Signalled;
    if (o.fd >= 0) {
        auto pause = std::chrono::milliseconds(1);
        while (!TryFileLock(o.fd, F_WRLCK)) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                result = WaitResult::Failed;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                std::lock_guard lock(o.m);
                o.owner = std::thread::id();
                o.cv.notify_one();
                return WaitResult::Timeout;
            }
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(10)) pause *= 2;
        }
    }
    std::lock_guard lock(o.m);
    o.count = 1;
    return result;
}

bool NamedMutex::Release() {
    Object& o = *object_;
    std::lock_guard lock(o.m);
    if (o.owner != std::this_thread::get_id() || o.count == 0) return false;
    if (--o.count == 0) {
        if (o.fd >= 0) TryFileLock(o.fd, F_UNLCK);
        o.owner = std::thread::id();
        o.cv.notify_one();
    }
    return true;
}

}  // namespace platform
