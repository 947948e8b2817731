#pragma once

#include <memory>
#include <string>

namespace platform {

// A named, cross-process mutex with the behaviour the module expects of a kernel mutex: owned by
// the thread that acquired it, re-entrant for that thread, waited on with a time-out, and released
// when the owning process dies. Waiters, threads and processes alike, are served in the order they
// came, so an owner that releases and at once waits again queues behind them. Each object is an
// in-process lock plus advisory locks on a file in the lock directory (see NamedMutex.cpp). All
// handles of one process that open the same name share one object; a child made by fork() has
// objects of its own, owned by none of its threads.
class NamedMutex {
public:
    // Failed: the wait could not queue with the other processes (the lock file could not be
    // locked); the caller does not own the mutex.
    enum class WaitResult { Signalled, Timeout, Failed };
    enum class OpenError { None, OutOfMemory, Other };

    // Creates or opens the mutex of that name. Null on failure, with the reason in error.
    static std::unique_ptr<NamedMutex> Open(const std::string& name, OpenError& error);
    // A mutex that excludes the threads of this process only, for when no lock file can be had.
    static std::unique_ptr<NamedMutex> OpenLocal(const std::string& name);

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    WaitResult Wait(unsigned timeoutMs);
    // False when the calling thread does not own the mutex.
    bool Release();

    struct Object;

private:
    explicit NamedMutex(std::shared_ptr<Object> object);
    std::shared_ptr<Object> object_;
};

// The directory of the lock files: the VORKZEW_LOCK_DIR environment variable when set, else the
// build's setting, else /tmp when that is not a directory.
std::string LockDirectory();

// The lock file of a kernel object name. The name (which may carry a reader name) is encoded so
// that the result always lies directly inside the lock directory.
std::string LockFilePath(const std::string& objectName);

// Opens (creating when absent) the lock file of a name: never follows a link, accepts only a
// regular file, and leaves a file it creates readable and writable by every local user.
// Returns the descriptor or -1 with errno set.
int OpenLockFile(const std::string& objectName);

}  // namespace platform
