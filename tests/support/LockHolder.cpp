// Holds a named mutex in a process of its own: vorkzew_lock_holder NAME HOLD_MS [WAIT_MS
// [LOOP_MS]]. Prints "locked T" once it holds the mutex (T: CLOCK_MONOTONIC in milliseconds, which
// every process reads alike), then holds it for HOLD_MS (forever when negative). With LOOP_MS, it
// releases and at once takes the mutex again, holding it HOLD_MS each time, until LOOP_MS passed.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/NamedMutex.h"

namespace {

long long NowMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) return 2;
    const long wait = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 30000;
    const long loop = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
    platform::NamedMutex::OpenError error{};
    auto mutex = platform::NamedMutex::Open(argv[1], error);
    if (!mutex) return 3;
    if (mutex->Wait(static_cast<unsigned>(wait)) != platform::NamedMutex::WaitResult::Signalled)
        return 4;
    const long long start = NowMs();
    std::printf("locked %lld\n", start);
    std::fflush(stdout);
    const long hold = std::strtol(argv[2], nullptr, 10);
    if (hold < 0) {
        for (;;) pause();
    }
    for (;;) {
        usleep(static_cast<useconds_t>(hold) * 1000);
        mutex->Release();
        if (NowMs() - start >= loop) return 0;
        if (mutex->Wait(static_cast<unsigned>(wait)) != platform::NamedMutex::WaitResult::Signalled)
            return 4;
    }
}
