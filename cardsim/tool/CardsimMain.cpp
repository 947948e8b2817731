// vorkzew-cardsim: a simulated card in a reader of pcscd's vpcd driver, for the real-stack tests
// and the demonstration.
//
//   vorkzew-cardsim [--profile NAME] [--host ADDR] [--port N] [--state FILE] [--lock FILE]
//                   [--log FILE] [--delay MS]
//       Links the card of the named profile to vpcd (port 35963 is "Virtual PCD 00 00") and
//       serves it until SIGTERM or SIGINT. SIGUSR1 takes the card out, SIGUSR2 puts it back
//       (the later signal of the two holds when both arrive at once).
//       --lock: holds an exclusive lock on FILE for its lifetime (waiting for it first), so that
//       two simulators never serve one reader. --state: FILE holds the link's state ("waiting",
//       "out", "connecting", "connected", "powered"). --delay: every command is answered MS
//       milliseconds late, at the pace of a real card (default 0).
//   vorkzew-cardsim --wait-card READER [--atr HEX | --profile NAME] [--timeout SECONDS]
//   vorkzew-cardsim --wait-empty READER [--timeout SECONDS]
//       Waits through pcsc-lite until READER holds a card that answered its power-up (with
//       that ATR, or the ATR of the profile's card), or until READER is empty; exit 0 when it
//       does, else 1 with what pcsc-lite showed last. --timeout 0 looks once.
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
// The last of the remove and insert requests not served yet: a remove that follows an insert
// before the loop comes round leaves the card out.
enum Request : int { kNoRequest, kRemove, kInsert };
std::atomic<int> g_request{kNoRequest};

void OnSignal(int sig) {
    if (sig == SIGUSR1)
        g_request = kRemove;
    else if (sig == SIGUSR2)
        g_request = kInsert;
    else
        g_stop = true;
}

int Usage() {
    std::cerr << "usage: vorkzew-cardsim [--profile NAME] [--host ADDR] [--port N] [--state FILE]"
                 " [--lock FILE] [--log FILE] [--delay MS]\n"
                 "       vorkzew-cardsim --wait-card READER [--atr HEX | --profile NAME]"
                 " [--timeout SECONDS]\n"
                 "       vorkzew-cardsim --wait-empty READER [--timeout SECONDS]\n";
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

// What pcsc-lite shows of a reader, in words for a message.
std::string Shown(const SCARD_READERSTATE& s) {
    const DWORD e = s.dwEventState;
    if (e & SCARD_STATE_UNKNOWN) return "no reader of that name";
    if (e & SCARD_STATE_UNAVAILABLE) return "the reader unavailable";
    if (e & SCARD_STATE_EMPTY) return "no card";
    if (!(e & SCARD_STATE_PRESENT)) return "the reader in state " + std::to_string(e);
    if (e & SCARD_STATE_MUTE) return "a card that did not answer its power-up";
    return "a card with the ATR " + cardsim::ToHex(ByteVector(s.rgbAtr, s.rgbAtr + s.cbAtr));
}

// Waits until pcsc-lite shows READER with a card that answered its power-up (of that ATR when
// one is given), or without a card.
int WaitReader(const std::string& reader, bool card, const ByteVector& atr, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    SCARDCONTEXT ctx = 0;
    DWORD current = SCARD_STATE_UNAWARE;
    std::string shown = "nothing: no pcscd answered";
    do {
        if (!ctx &&
            SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
            ctx = 0;
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        SCARD_READERSTATE s{};
        s.szReader = reader.c_str();
        s.dwCurrentState = current;
        const LONG rv = SCardGetStatusChange(ctx, seconds > 0 ? 1000 : 0, &s, 1);
        if (rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            const DWORD e = s.dwEventState;
            const bool done =
                card ? (e & SCARD_STATE_PRESENT) && !(e & SCARD_STATE_MUTE) &&
                           (atr.empty() || ByteVector(s.rgbAtr, s.rgbAtr + s.cbAtr) == atr)
                     : (e & SCARD_STATE_EMPTY) != 0;
            if (done) {
                SCardReleaseContext(ctx);
                return 0;
            }
            shown = Shown(s);
            current = e & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        } else {
            // pcscd gone or the reader not there yet: start over with a new context.
            shown = rv == static_cast<LONG>(SCARD_E_UNKNOWN_READER) ? "no reader of that name"
                                                                    : "no answer from pcscd";
            SCardReleaseContext(ctx);
            ctx = 0;
            current = SCARD_STATE_UNAWARE;
            if (seconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    } while (std::chrono::steady_clock::now() < deadline);
    if (ctx) SCardReleaseContext(ctx);
    std::cerr << "vorkzew-cardsim: pcsc-lite shows " << shown << " in \"" << reader << "\"";
    if (seconds > 0) std::cerr << " after " << seconds << " s";
    std::cerr << ", not " << (card ? "a card" : "an empty reader");
    if (card && !atr.empty()) std::cerr << " with the ATR " << cardsim::ToHex(atr);
    std::cerr << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{{"--profile", "tc-vork3"},
                                           {"--host", "127.0.0.1"},
                                           {"--port", std::to_string(kDefaultPort)},
                                           {"--timeout", "20"},
                                           {"--delay", "0"}};
    bool profileGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || i + 1 >= argc) return Usage();
        opt[key] = argv[++i];
        profileGiven = profileGiven || key == "--profile";
    }
    try {
        if (opt.count("--wait-card")) {
            ByteVector atr;
            if (opt.count("--atr"))
                atr = cardsim::Hex(opt["--atr"]);
            else if (profileGiven)
                atr = cardsim::NamedProfile(opt["--profile"])->Atr();
            return WaitReader(opt["--wait-card"], true, atr, std::stoi(opt["--timeout"]));
        }
        if (opt.count("--wait-empty"))
            return WaitReader(opt["--wait-empty"], false, {}, std::stoi(opt["--timeout"]));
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
            switch (g_request.exchange(kNoRequest)) {
                case kRemove:
                    link.Remove();
                    break;
                case kInsert:
                    link.Insert();
                    break;
                default:
                    break;
            }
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
