#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channel/ByteVector.h"

namespace cardsim {

class Card;

// Links a simulated card to a reader of pcscd's vpcd driver, which waits for its virtual card
// on a TCP port of the loopback interface. Framing: two bytes of length (high byte first),
// then the payload; a payload of one byte is a control message (0 power off, 1 power on,
// 2 reset, 4 send the ATR), any other payload a command APDU answered with the response APDU.
// The link up is the card inserted; dropping it removes the card. When pcscd goes away (a
// restart), the connector links again as soon as the port answers.
class VpcdConnector {
  public:
    enum class State { kOut, kConnecting, kConnected, kPowered };

    VpcdConnector(std::shared_ptr<Card> card, std::string host, uint16_t port);
    VpcdConnector(const VpcdConnector&) = delete;
    VpcdConnector& operator=(const VpcdConnector&) = delete;
    ~VpcdConnector();

    // Links when the card is inserted and not linked, serves the frames that arrive within
    // `wait`, and tells where the link stands.
    State Poll(std::chrono::milliseconds wait);
    // Takes the card out (drops the link) until Insert.
    void Remove();
    void Insert();
    State CurrentState() const { return state_; }

    // Called with one line per frame: "> APDU", "< answer", "power on" ...; the data of PIN
    // commands are masked.
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    // Every command is answered that much later, as a real card that takes its time (0: at once).
    void SetExchangeDelay(std::chrono::milliseconds delay) { exchangeDelay_ = delay; }

  private:
    bool Connect();
    void Drop(bool reconnect);
    bool ReadExact(unsigned char* into, size_t need);
    bool ReadFrame(ByteVector& payload);
    bool WriteFrame(const ByteVector& payload);
    void Serve(const ByteVector& payload);
    void Note(const std::string& line);

    std::shared_ptr<Card> card_;
    std::string host_;
    uint16_t port_;
    int fd_ = -1;
    bool inserted_ = true;
    State state_ = State::kConnecting;
    std::function<void(const std::string&)> log_;
    std::chrono::milliseconds exchangeDelay_{0};
};

// The log text of one APDU: hex, with the data of VERIFY, CHANGE PIN and UNBLOCK PIN masked.
std::string MaskedApduText(const ByteVector& apdu);

}  // namespace cardsim
