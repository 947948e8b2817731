// vorkzew-cardsim: a simulated card in a reader of pcscd's vpcd driver, for the real-stack tests
// and the demonstration.
//
//   vorkzew-cardsim [--profile NAME] [--host ADDR] [--port N] [--state FILE] [--lock FILE]
//                   [--log FILE] [--delay MS]
//       Links the card of the named profile to vpcd (port 35963 is "Virtual PCD 00 00") and
//       serves it until SIGTERM or SIGINT. SIGUSR1 takes the card out, SIGUSR2 puts it back.
//       --lock: holds an exclusive lock on FILE for its lifetime (waiting for it first), so that
//       two simulators never serve one reader. --state: FILE holds the link's state ("waiting",
//       "out", "connecting", "connected", "powered"). --delay: every command is answered MS
//       milliseconds late, at the pace of a real card (default 0).
//   vorkzew-cardsim --wait-card READER [--atr HEX] [--timeout SECONDS]
//       Waits through pcsc-lite until READER holds a card (of that ATR); exit 0 when it does.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <winscard.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "cardsim/Card.h"
#include "cardsim/Hex.h"
#include "cardsim/Profile.h"
#include "cardsim/VpcdConnector.h"

namespace {

constexpr uint16_t kDefaultPort = 35963;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_remove{false};
std::atomic<bool> g_insert{false};

void OnSignal(int sig) {
    if (sig == SIGUSR1)
        g_remove = true;
    else if (sig == SIGUSR2)
        g_insert = true;
    else
        g_stop = true;
}

int Usage() {
    std::cerr << "usage: vorkzew-cardsim [--profile NAME] [--host ADDR] [--port N] [--state FILE]"
                 " [--lock FILE] [--log FILE] [--delay MS]\n"
                 "       vorkzew-cardsim --wait-card READER [--atr HEX] [--timeout SECONDS]\n";
    return 2;
}

const char* StateName(cardsim::VpcdConnector::State s) {
    switch (s) {
        case cardsim::VpcdConnector::State::kOut:
            return "out";
        case cardsim::VpcdConnector::State::kConnecting:
            return "connecting";
        case cardsim::VpcdConnector::State::kConnected:
            return "connected";
        case cardsim::VpcdConnector::State::kPowered:
            return "powered";
    }
    return "unknown";
}

// Replaced whole, so a reader never sees half a word.
void WriteState(const std::string& path, const std::string& state) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << state << "\n";
    }
    std::rename(tmp.c_str(), path.c_str());
}

int WaitCard(const std::string& reader, const ByteVector& atr, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    SCARDCONTEXT ctx = 0;
    DWORD current = SCARD_STATE_UNAWARE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!ctx &&
            SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
            ctx = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        SCARD_READERSTATE s{};
        s.szReader = reader.c_str();
        s.dwCurrentState = current;
        const LONG rv = SCardGetStatusChange(ctx, 1000, &s, 1);
        if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            if ((s.dwEventState & SCARD_STATE_PRESENT) && !(s.dwEventState & SCARD_STATE_MUTE) &&
                (atr.empty() || ByteVector(s.rgbAtr, s.rgbAtr + s.cbAtr) == atr)) {
                SCardReleaseContext(ctx);
                return 0;
            }
            current = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        } else {
            // pcscd gone or the reader not there yet: start over with a new context.
            SCardReleaseContext(ctx);
            ctx = 0;
            current = SCARD_STATE_UNAWARE;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (ctx) SCardReleaseContext(ctx);
    std::cerr << "vorkzew-cardsim: no card seen in \"" << reader << "\"\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{{"--profile", "tc-vork3"},
                                           {"--host", "127.0.0.1"},
                                           {"--port", std::to_string(kDefaultPort)},
                                           {"--timeout", "20"},
                                           {"--delay", "0"}};
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) return Usage();
        opt[key] = argv[++i];
    }
    try {
        if (opt.count("--wait-card")) {
            const ByteVector atr = opt.count("--atr") ? cardsim::Hex(opt["--atr"]) : ByteVector{};
            return WaitCard(opt["--wait-card"], atr, std::stoi(opt["--timeout"]));
        }
        const int port = std::stoi(opt["--port"]);
        if (port <= 0 || port > 0xFFFF) return Usage();
        const std::string statePath = opt["--state"];
        const int delayMs = std::stoi(opt["--delay"]);
        if (delayMs < 0 || delayMs > 60000) return Usage();

        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);

        int lockFd = -1;
        if (opt.count("--lock")) {
            WriteState(statePath, "waiting");
            lockFd = ::open(opt["--lock"].c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (lockFd < 0) {
                std::perror("vorkzew-cardsim: lock file");
                return 1;
            }
            while (::flock(lockFd, LOCK_EX) != 0) {
                if (g_stop) return 0;
            }
        }

        auto card = cardsim::NamedProfile(opt["--profile"]);
        cardsim::VpcdConnector link(card, opt["--host"], static_cast<uint16_t>(port));
        link.SetExchangeDelay(std::chrono::milliseconds(delayMs));
        std::ofstream log;
        if (opt.count("--log")) {
            log.open(opt["--log"], std::ios::app);
            link.SetLog([&log](const std::string& line) { log << line << std::endl; });
        }
        std::string last;
        while (!g_stop) {
            if (g_remove.exchange(false)) link.Remove();
            if (g_insert.exchange(false)) link.Insert();
            const std::string now = StateName(link.Poll(std::chrono::milliseconds(100)));
            // The in-memory log serves tests; this long-running card keeps only the file log.
            card->ClearLog();
            if (now != last) {
                WriteState(statePath, now);
                last = now;
            }
        }
        if (!statePath.empty()) std::remove(statePath.c_str());
        if (lockFd >= 0) ::close(lockFd);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vorkzew-cardsim: " << e.what() << "\n";
        return 1;
    }
}
