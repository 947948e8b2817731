#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "cardsim/Apdu.h"
#include "cardsim/FileSystem.h"
#include "cardsim/KeyStore.h"
#include "cardsim/StatusWords.h"
#include "channel/ByteVector.h"

namespace cardsim {

// What a command handler answers: data (possibly empty) and a status word.
struct Response {
    ByteVector data;
    uint16_t sw = sw::kOk;

    static Response Status(uint16_t status) { return Response{{}, status}; }
    static Response Ok(ByteVector bytes = {}) { return Response{std::move(bytes), sw::kOk}; }
};

class Card;
class NationalEid;
using CommandHandler = std::function<Response(Card&, const Apdu&)>;

// The card's commands by class and instruction byte. Each family of commands registers its
// handlers here; a card variant replaces the ones it answers differently.
class CommandTable {
  public:
    void Set(unsigned char cla, unsigned char ins, CommandHandler handler);
    void Remove(unsigned char cla, unsigned char ins);
    const CommandHandler* Find(unsigned char cla, unsigned char ins) const;
    bool KnowsClass(unsigned char cla) const;

  private:
    std::map<uint16_t, CommandHandler> handlers_;
};

// The user PIN and the unblock code with their try counters.
struct PinState {
    SecureBytes pin;
    int maxTries = 3;
    int triesLeft = 3;
    SecureBytes unblockCode;
    int maxUnblockTries = 10;
    int unblockTriesLeft = 10;
    // Security state: lost at every reset.
    bool verified = false;
};

// Where the answer to SELECT starts. kTemplate: 6F L 82 01 t 80 02 size ..., the size at bytes 7
// and 8. kNameFirst: 84 L name (the DF name, or the EF's identifier) before that template, the
// size at bytes L + 9 and L + 10.
enum class FciStyle { kTemplate, kNameFirst };

// What DECRYPT answers: the whole decrypted block, or the message with its padding removed.
// Cards of the family do either.
enum class DecryptAnswer { kWholeBlock, kMessage };

struct CardSettings {
    FciStyle fciStyle = FciStyle::kTemplate;
    // Most bytes handed out per GET RESPONSE, and so the largest xx in 61xx (256 reads as 00).
    size_t responseChunk = 256;
    // Bytes of EF content the card can hold; CREATE FILE beyond it answers 6A84.
    size_t memorySize = 40960;
    DecryptAnswer decryptAnswer = DecryptAnswer::kWholeBlock;
};

// Which bytes of a command a fault or an inspection looks at; an empty field matches any.
struct CommandMatch {
    std::optional<unsigned char> cla;
    std::optional<unsigned char> ins;
    std::optional<unsigned char> p1;
    std::optional<unsigned char> p2;
    bool Matches(const ByteVector& command) const;
};

// What happened to the card's link during one exchange, for the reader in front of it.
enum class Link {
    kKept,
    kPulledBefore,  // the card left before the command reached it
    kPulledDuring,  // the card ran the command and left before answering
    kResetBefore,   // the card was reset (by someone else) before the command reached it
};

struct Exchange {
    ByteVector response;
    Link link = Link::kKept;
};

enum class LogKind { kExchange, kReset, kPulled };

struct LogEntry {
    LogKind kind = LogKind::kExchange;
    ByteVector command;
    ByteVector response;  // as it left the card, after any fault
};

// A simulated card of the VORK-ZEW families: file system, T=0 answers with GET RESPONSE, the
// ENVELOPE chain, the user PIN, GET CHALLENGE and the key store with its RSA commands; fault
// injection and a log of every exchange. Exchanges and log reads may come from several threads;
// content and settings are set up before the card is used, or between exchanges.
class Card {
  public:
    explicit Card(ByteVector atr);
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;
    ~Card();

    const ByteVector& Atr() const { return atr_; }

    // One exchange as the reader sees it, faults applied, logged.
    Exchange Transmit(const ByteVector& command);
    // Warm reset or power cycle: the security state and pending answers are lost, the MF is
    // current; the content stays.
    void Reset();

    FileSystem& Files() { return files_; }
    PinState& Pin() { return pin_; }
    CardSettings& Settings() { return settings_; }
    CommandTable& Commands() { return commands_; }
    KeyStore& Keys() { return keys_; }
    const KeyStore& Keys() const { return keys_; }
    // The national-eID card side (secure channel); null on the other cards.
    NationalEid* NationalEidSide() { return nationalEid_.get(); }
    void SetNationalEidSide(std::shared_ptr<NationalEid> side) { nationalEid_ = std::move(side); }

    // Fault injection. Exchange numbers count from the call: 1 is the next exchange.
    // `times` -1 repeats without end.
    void AnswerStatus(uint16_t status, CommandMatch match, int times = 1);
    void PullBeforeExchange(size_t n);
    void PullDuringExchange(size_t n);
    void ResetBeforeExchange(size_t n);
    // The answer of the n-th exchange cut to its first keepBytes bytes.
    void ShortAnswer(size_t n, size_t keepBytes);
    void SlowAnswers(std::chrono::milliseconds delay, CommandMatch match = {}, int times = -1);
    void ClearFaults();

    std::vector<LogEntry> Log() const;
    // The commands of every exchange that reached the card, in order.
    std::vector<ByteVector> CommandsReceived() const;
    void ClearLog();
    size_t ExchangeCount() const;

    // For command handlers, which run while the card is busy with the exchange.
    bool Allows(unsigned char condition) const;
    const ByteVector& LastChallenge() const { return lastChallenge_; }
    void SetLastChallenge(ByteVector challenge) { lastChallenge_ = std::move(challenge); }
    // The whole answer of a command, before the T=0 handling; handlers of a wrapping layer
    // (ENVELOPE, secure messaging) run an inner command through it.
    Response Dispatch(const Apdu& apdu);

  private:
    struct Fault {
        enum class Kind { kStatus, kPullBefore, kPullDuring, kResetBefore, kShort, kSlow };
        Kind kind = Kind::kStatus;
        size_t atExchange = 0;  // 0: any exchange the match accepts
        CommandMatch match;
        uint16_t status = 0;
        size_t keep = 0;
        std::chrono::milliseconds delay{0};
        int times = 1;
    };

    ByteVector Process(const ByteVector& command);
    ByteVector GetResponse(const Apdu& apdu);
    Response Envelope(const Apdu& apdu);
    std::optional<Fault> TakeFault(Fault::Kind kind, const ByteVector& command);
    void AddFault(Fault fault);
    void ResetLocked();

    mutable std::mutex mutex_;
    ByteVector atr_;
    FileSystem files_;
    PinState pin_;
    CardSettings settings_;
    CommandTable commands_;
    KeyStore keys_;
    std::vector<Fault> faults_;
    std::vector<LogEntry> log_;
    size_t exchanges_ = 0;
    // T=0 answer data waiting for GET RESPONSE.
    ByteVector pending_;
    // The command an ENVELOPE chain is collecting, and how many ENVELOPEs brought it.
    ByteVector envelope_;
    size_t envelopeParts_ = 0;
    ByteVector lastChallenge_;
    std::shared_ptr<NationalEid> nationalEid_;
};

}  // namespace cardsim
