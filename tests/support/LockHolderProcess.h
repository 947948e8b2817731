#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

// Another process that holds a named mutex, started fresh (not forked, so it shares no lock
// file description with the test) and killed when the object goes away. The constructor returns
// once the process holds the mutex, or, for a process that is to wait (`untilLocked` false), at
// once; WaitLocked then tells when it took the mutex. loopMs, threads, staggerMs: see
// LockHolder.cpp.
class LockHolderProcess {
  public:
    LockHolderProcess(const std::string& name, long holdMs, long waitMs = 30000, long loopMs = 0,
                      bool untilLocked = true, long threads = 0, long staggerMs = 0) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string hold = std::to_string(holdMs), wait = std::to_string(waitMs),
                          loop = std::to_string(loopMs), count = std::to_string(threads),
                          stagger = std::to_string(staggerMs);
        char* argv[] = {const_cast<char*>(VORKZEW_LOCK_HOLDER), const_cast<char*>(name.c_str()),
                        const_cast<char*>(hold.c_str()),        const_cast<char*>(wait.c_str()),
                        const_cast<char*>(loop.c_str()),        const_cast<char*>(count.c_str()),
                        const_cast<char*>(stagger.c_str()),     nullptr};
        if (threads == 0) argv[5] = nullptr;
        if (posix_spawn(&pid_, VORKZEW_LOCK_HOLDER, &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (untilLocked) WaitLocked();
    }
    ~LockHolderProcess() {
        Kill();
        if (out_ >= 0) close(out_);
    }
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;

    bool locked() const { return locked_; }
    // Blocks until the process holds the mutex or ends; true when it took the mutex.
    bool WaitLocked() {
        char buf[64] = {};
        const ssize_t n = out_ >= 0 ? read(out_, buf, sizeof buf - 1) : -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
        locked_ = n > 0 && std::string(buf).rfind("locked ", 0) == 0;
        if (locked_) lockedAtMs_ = std::stoll(std::string(buf).substr(7));
        return locked_;
    }
    // When it took the mutex: CLOCK_MONOTONIC in milliseconds.
    long long lockedAtMs() const { return lockedAtMs_; }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Waits for a holder that releases by itself.
    int Join() {
        int status = -1;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool locked_ = false;
    long long lockedAtMs_ = -1;
};
