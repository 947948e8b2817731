// Holds a named mutex in a process of its own: vorkzew_lock_holder NAME HOLD_MS [WAIT_MS].
// Prints "locked" once it holds the mutex, then holds it for HOLD_MS (forever when negative).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/NamedMutex.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const long wait = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 30000;
    platform::NamedMutex::OpenError error{};
    auto mutex = platform::NamedMutex::Open(argv[1], error);
    if (!mutex) return 3;
    if (mutex->Wait(static_cast<unsigned>(wait)) != platform::NamedMutex::WaitResult::Signalled) return 4;
    std::printf("locked\n");
    std::fflush(stdout);
    const long hold = std::strtol(argv[2], nullptr, 10);
    if (hold < 0) {
        for (;;) pause();
    }
    usleep(static_cast<useconds_t>(hold) * 1000);
    mutex->Release();
    return 0;
}
