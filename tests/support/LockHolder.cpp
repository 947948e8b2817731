// Holds a named mutex in a process of its own:
//   vorkzew_lock_holder NAME HOLD_MS [WAIT_MS [LOOP_MS [THREADS STAGGER_MS]]]
// Prints "locked T" once it holds the mutex (T: CLOCK_MONOTONIC in milliseconds, which every
// process reads alike), then holds it for HOLD_MS (forever when negative). With LOOP_MS, it
// releases and at once takes the mutex again, holding it HOLD_MS each time, until LOOP_MS passed.
// With THREADS, that many threads, started STAGGER_MS apart, each wait for the mutex once, print
// their line and hold it HOLD_MS; the process ends with 0 when every one of them got it.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"

namespace {

long long NowMs() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SayLocked(long long at) {
    std::printf("locked %lld\n", at);
    std::fflush(stdout);
}

int WaitingThreads(platform::NamedMutex& mutex, long threads, long stagger, long hold, long wait) {
    std::atomic<int> served{0};
    std::vector<std::thread> waiters;
    for (long i = 0; i < threads; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stagger));
        waiters.emplace_back([&] {
            if (mutex.Wait(static_cast<unsigned>(wait)) != platform::NamedMutex::WaitResult::Signalled)
                return;
            SayLocked(NowMs());
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
            ++served;
            mutex.Release();
        });
    }
    for (auto& t : waiters) t.join();
    return served == threads ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 7 || argc == 6) return 2;
    const long wait = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : 30000;
    const long loop = argc >= 5 ? std::strtol(argv[4], nullptr, 10) : 0;
    const long hold = std::strtol(argv[2], nullptr, 10);
    platform::NamedMutex::OpenError error{};
    auto mutex = platform::NamedMutex::Open(argv[1], error);
    if (!mutex) return 3;
    if (argc == 7) {
        return WaitingThreads(*mutex, std::strtol(argv[5], nullptr, 10),
                              std::strtol(argv[6], nullptr, 10), hold, wait);
    }
    if (mutex->Wait(static_cast<unsigned>(wait)) != platform::NamedMutex::WaitResult::Signalled)
        return 4;
    const long long start = NowMs();
    SayLocked(start);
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
