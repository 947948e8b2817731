#include "cardsim/Card.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "cardsim/Commands.h"
#include "cardsim/NationalEid.h"

namespace cardsim {

namespace {

constexpr unsigned char kClaIso = 0x00;
constexpr unsigned char kClaProprietary = 0x90;
constexpr unsigned char kInsGetResponse = 0xC0;
constexpr unsigned char kInsEnvelope = 0xC2;
// The card reports an internal failure of its own with no precise diagnosis.
constexpr uint16_t kNoDiagnosis = 0x6F00;

ByteVector StatusBytes(uint16_t status) {
    return {static_cast<unsigned char>(status >> 8), static_cast<unsigned char>(status & 0xFF)};
}

}  // namespace

// Class and instruction form one key, 90 C2 becoming 0x90C2, so the map keeps the commands of a
// class side by side. Setting a pair again replaces its handler.
void CommandTable::Set(unsigned char cla, unsigned char ins, CommandHandler handler) {
    handlers_[static_cast<uint16_t>((cla << 8) | ins)] = std::move(handler);
}

void CommandTable::Remove(unsigned char cla, unsigned char ins) {
    handlers_.erase(static_cast<uint16_t>((cla << 8) | ins));
}

const CommandHandler* CommandTable::Find(unsigned char cla, unsigned char ins) const {
    auto it = handlers_.find(static_cast<uint16_t>((cla << 8) | ins));
    return it == handlers_.end() ? nullptr : &it->second;
}

bool CommandTable::KnowsClass(unsigned char cla) const {
    // Finds the first key at or above the class's lowest one: for class 90 the search starts at
    // 0x9000, and a hit such as 0x90C2 has the high byte 90, while a key of a later class does
    // not.
    auto it = handlers_.lower_bound(static_cast<uint16_t>(cla << 8));
    return it != handlers_.end() && (it->first >> 8) == cla;
}

// A command too short to have a wanted byte does not match; a match with no field set accepts even
// an empty command.
bool CommandMatch::Matches(const ByteVector& command) const {
    auto byteIs = [&](size_t i, const std::optional<unsigned char>& want) {
        return !want || (command.size() > i && command[i] == *want);
    };
    return byteIs(0, cla) && byteIs(1, ins) && byteIs(2, p1) && byteIs(3, p2);
}

Card::Card(ByteVector atr) : atr_(std::move(atr)) {
    RegisterFileCommands(commands_);
    RegisterSecurityCommands(commands_);
    RegisterKeyCommands(commands_);
    // GET RESPONSE is answered by the T=0 layer itself; the entry keeps its class known.
    commands_.Set(kClaIso, kInsGetResponse,
                  [](Card&, const Apdu&) { return Response::Status(sw::kConditionsNotSatisfied); });
    commands_.Set(kClaProprietary, kInsEnvelope,
                  [](Card& card, const Apdu& apdu) { return card.Envelope(apdu); });
}

Card::~Card() {
    WipeBytes(envelope_);
    WipeBytes(pending_);
    for (auto& entry : log_) {
        WipeBytes(entry.command);
        WipeBytes(entry.response);
    }
}

Exchange Card::Transmit(const ByteVector& command) {
    std::unique_lock lock(mutex_);
    // Counted before the faults are looked up, since TakeFault compares their numbers with the
    // current exchange.
    ++exchanges_;
    // The command never reaches Process, so pending answers and a begun ENVELOPE chain stay as
    // they are. The log entry is kPulled, which keeps the command out of CommandsReceived.
    if (TakeFault(Fault::Kind::kPullBefore, command)) {
        log_.push_back({LogKind::kPulled, command, {}});
        return {{}, Link::kPulledBefore};
    }
    if (TakeFault(Fault::Kind::kResetBefore, command)) {
        ResetLocked();
        log_.push_back({LogKind::kReset, {}, {}});
        return {{}, Link::kResetBefore};
    }
    if (auto slow = TakeFault(Fault::Kind::kSlow, command)) {
        // Sleeps without the mutex, so that log reads from other threads need not wait for the
        // delay.
        lock.unlock();
        std::this_thread::sleep_for(slow->delay);
        lock.lock();
    }
    ByteVector response;
    // The injected status replaces the run of the command: no handler is called, and answer data
    // still waiting are lost as with any new command.
    if (auto status = TakeFault(Fault::Kind::kStatus, command)) {
        pending_.clear();
        response = StatusBytes(status->status);
    } else {
        response = Process(command);
    }
    // Looked up after Process, so what the command changed on the card stays changed although its
    // answer is lost.
    if (TakeFault(Fault::Kind::kPullDuring, command)) {
        log_.push_back({LogKind::kExchange, command, {}});
        log_.push_back({LogKind::kPulled, {}, {}});
        return {{}, Link::kPulledDuring};
    }
    if (auto cut = TakeFault(Fault::Kind::kShort, command)) {
        // The min keeps resize from padding an answer that is already shorter than the cut.
        response.resize(std::min(cut->keep, response.size()));
    }
    log_.push_back({LogKind::kExchange, command, response});
    return {response, Link::kKept};
}

void Card::Reset() {
    std::lock_guard lock(mutex_);
    ResetLocked();
    log_.push_back({LogKind::kReset, {}, {}});
}

// The caller must hold the mutex, which is not recursive; this is why Transmit uses this method
// and not Reset. PIN try counters, faults, log and exchange count survive.
void Card::ResetLocked() {
    pin_.verified = false;
    keys_.ForgetBlock();
    WipeBytes(pending_);
    WipeBytes(envelope_);
    envelopeParts_ = 0;
    files_.SetCurrent(files_.Mf());
    if (nationalEid_) nationalEid_->Reset();
}

ByteVector Card::Process(const ByteVector& command) {
    const ParsedApdu parsed = ParseApdu(command, false);
    if (!parsed.apdu) {
        pending_.clear();
        envelope_.clear();
        envelopeParts_ = 0;
        return StatusBytes(parsed.sw);
    }
    const Apdu& apdu = *parsed.apdu;
    // Must come before pending_ is wiped, as it reads from there. It also leaves a begun ENVELOPE
    // chain alone, whereas any other command breaks the chain.
    if (apdu.cla == kClaIso && apdu.ins == kInsGetResponse) return GetResponse(apdu);
    WipeBytes(pending_);
    const bool envelope = apdu.cla == kClaProprietary && apdu.ins == kInsEnvelope;
    if (!envelope) {
        WipeBytes(envelope_);
        envelopeParts_ = 0;
    }
    Response r = Dispatch(apdu);
    // Answer data go out only with the success status; with any other status the handler's data
    // are dropped.
    if (r.data.empty() || r.sw != sw::kOk) return StatusBytes(r.sw);
    // Every ENVELOPE counts as sending data, the closing empty one too.
    if (!apdu.data.empty() || envelope) {
        // T=0: a command that sent data cannot also carry answer data; the card announces
        // them with 61xx and hands them out with GET RESPONSE.
        pending_ = std::move(r.data);
        // The low byte holds at most 255, so an announcement of 256 is coded as 00: 300 waiting
        // bytes with a chunk of 256 are announced as 6100.
        const size_t announce = std::min(pending_.size(), settings_.responseChunk);
        return StatusBytes(static_cast<uint16_t>(sw::kBytesAvailable | (announce & 0xFF)));
    }
    ByteVector out = std::move(r.data);
    AppendBytes(StatusBytes(r.sw), out);
    return out;
}

ByteVector Card::GetResponse(const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return StatusBytes(sw::kWrongP1P2);
    if (!apdu.data.empty()) return StatusBytes(sw::kWrongLength);
    if (pending_.empty()) return StatusBytes(sw::kConditionsNotSatisfied);
    const size_t asked = apdu.le.value_or(256);
    // Asking for too much hands out nothing and keeps the data, naming the right length for a
    // second try: Le 00 asks for 256, and with 10 bytes waiting the low byte is 0A. Short commands
    // ask for 256 at most, so the size named here always fits in one byte.
    if (asked > pending_.size()) {
        return StatusBytes(static_cast<uint16_t>(sw::kWrongLe | (pending_.size() & 0xFF)));
    }
    const size_t n = std::min(asked, settings_.responseChunk);
    ByteVector out(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (pending_.empty()) {
        AppendBytes(StatusBytes(sw::kOk), out);
    } else {
        // Announces the next portion, not the whole rest: of 600 bytes with a chunk of 256, the
        // first full read leaves 344 and announces 00, the second leaves 88 and announces 58.
        const size_t announce = std::min(pending_.size(), settings_.responseChunk);
        AppendBytes(StatusBytes(static_cast<uint16_t>(sw::kBytesAvailable | (announce & 0xFF))),
                    out);
    }
    return out;
}

// ENVELOPE collects one command, short or extended, from the data of successive ENVELOPEs. The
// command runs at the ENVELOPE after the one that completed it (empty when nothing is left to
// send), or at the one that brought its last bytes when that was not the first: so a pair of
// ENVELOPEs always carries one command, and the second one gets its answer.
Response Card::Envelope(const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    const bool closing = apdu.data.empty();
    AppendBytes(apdu.data, envelope_);
    ++envelopeParts_;
    const size_t need = CompleteCommandLength(envelope_);
    const bool complete = envelope_.size() >= need;
    if (!complete) {
        // Missing bytes may still follow in the next ENVELOPE, but an empty one ends the chain, so
        // an incomplete command is then dropped.
        if (!closing) return Response::Ok();
        WipeBytes(envelope_);
        envelopeParts_ = 0;
        return Response::Status(sw::kWrongLength);
    }
    // A 20-byte command sent whole in the first ENVELOPE waits here for the closing one. A
    // 263-byte command split into 255 and 8 bytes passes on at the second, which runs it.
    if (!closing && envelopeParts_ == 1) return Response::Ok();
    ByteVector command;
    // The swap empties the chain before the command runs, so the next ENVELOPE starts afresh
    // whatever the outcome.
    command.swap(envelope_);
    envelopeParts_ = 0;
    const ParsedApdu inner = ParseApdu(command, true);
    WipeBytes(command);
    if (!inner.apdu) return Response::Status(inner.sw);
    // Without this check, Dispatch would lead back into Envelope and start a new chain from inside
    // the one just finished.
    if (inner.apdu->cla == kClaProprietary && inner.apdu->ins == kInsEnvelope) {
        return Response::Status(sw::kConditionsNotSatisfied);
    }
    return Dispatch(*inner.apdu);
}

Response Card::Dispatch(const Apdu& apdu) {
    if (nationalEid_) {
        if (std::optional<Response> refusal = nationalEid_->RefusePlain(*this, apdu))
            return *refusal;
    }
    if (!commands_.KnowsClass(apdu.cla)) return Response::Status(sw::kClaNotSupported);
    const CommandHandler* handler = commands_.Find(apdu.cla, apdu.ins);
    if (!handler) return Response::Status(sw::kInsNotSupported);
    try {
        return (*handler)(*this, apdu);
    } catch (const std::exception&) {
        return Response::Status(kNoDiagnosis);
    }
}

// Condition 00 is free, FF is never met, and every other value asks for a verified PIN.
bool Card::Allows(unsigned char condition) const {
    if (condition == 0x00) return true;
    if (condition == 0xFF) return false;
    return pin_.verified;
}

void Card::AddFault(Fault fault) {
    std::lock_guard lock(mutex_);
    // Turns the caller's relative number into an absolute one: after 5 exchanges, 1 becomes 6, the
    // number Transmit gives the next exchange. Zero stays zero and leaves the choice to the match.
    if (fault.atExchange) fault.atExchange += exchanges_;
    faults_.push_back(fault);
}

// Returns the earliest added fault of this kind that fits and uses up one of its times: with 2,
// the first hit leaves 1 and the second removes the fault. A count of -1 is never lowered.
std::optional<Card::Fault> Card::TakeFault(Fault::Kind kind, const ByteVector& command) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind) continue;
        const bool hit = it->atExchange ? it->atExchange == exchanges_ : it->match.Matches(command);
        if (!hit) continue;
        // Copied first, since erase invalidates the iterator.
        Fault taken = *it;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

void Card::AnswerStatus(uint16_t status, CommandMatch match, int times) {
    Fault f;
    f.kind = Fault::Kind::kStatus;
    f.match = match;
    f.status = status;
    f.times = times;
    AddFault(f);
}

void Card::PullBeforeExchange(size_t n) {
    Fault f;
    f.kind = Fault::Kind::kPullBefore;
    // Zero would mean any exchange, and with an empty match the fault would hit at once by that
    // route; raising it to 1 keeps the fault tied to a number.
    f.atExchange = std::max<size_t>(n, 1);
    AddFault(f);
}

void Card::PullDuringExchange(size_t n) {
    Fault f;
    f.kind = Fault::Kind::kPullDuring;
    f.atExchange = std::max<size_t>(n, 1);
    AddFault(f);
}

void Card::ResetBeforeExchange(size_t n) {
    Fault f;
    f.kind = Fault::Kind::kResetBefore;
    f.atExchange = std::max<size_t>(n, 1);
    AddFault(f);
}

void Card::ShortAnswer(size_t n, size_t keepBytes) {
    Fault f;
    f.kind = Fault::Kind::kShort;
    f.atExchange = std::max<size_t>(n, 1);
    f.keep = keepBytes;
    AddFault(f);
}

void Card::SlowAnswers(std::chrono::milliseconds delay, CommandMatch match, int times) {
    Fault f;
    f.kind = Fault::Kind::kSlow;
    f.match = match;
    f.delay = delay;
    f.times = times;
    AddFault(f);
}

void Card::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<LogEntry> Card::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Includes commands answered by an injected status and those whose answer was lost to a pull.
// ENVELOPEs are listed as sent, not the command they carried.
std::vector<ByteVector> Card::CommandsReceived() const {
    std::lock_guard lock(mutex_);
    std::vector<ByteVector> out;
    for (const auto& e : log_) {
        if (e.kind == LogKind::kExchange) out.push_back(e.command);
    }
    return out;
}

// The exchange count goes on, so faults already tied to a number still hit the intended exchange.
void Card::ClearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

size_t Card::ExchangeCount() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

}  // namespace cardsim
