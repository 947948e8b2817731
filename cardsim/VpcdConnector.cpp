/*
 * Carries a simulated card's traffic over a TCP link on which the peer sends length-prefixed
 * frames and the card answers. The caller drives everything by calling Poll repeatedly: it links
 * when needed, reads frames until its time is up and hands each to Serve, which acts on a control
 * byte or passes an APDU to the card and writes the answer back. A failed read or write ends in
 * Drop, which closes the socket and resets the card. The socket descriptor, the inserted flag and
 * the state must stay in step, with a negative descriptor meaning no link.
 */
#include "cardsim/VpcdConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cardsim/Card.h"
#include "cardsim/Hex.h"

namespace cardsim {

namespace {

constexpr unsigned char kPowerOff = 0x00;
constexpr unsigned char kPowerOn = 0x01;
constexpr unsigned char kReset = 0x02;
constexpr unsigned char kGetAtr = 0x04;
// Once a frame has begun, its remaining bytes must follow within this time.
constexpr int kFrameRestMs = 2000;

bool IsPinCommand(const ByteVector& apdu) {
    if (apdu.size() < 2) return false;
    return (apdu[0] == 0x00 && apdu[1] == 0x20) ||
           (apdu[0] == 0x90 && (apdu[1] == 0x24 || apdu[1] == 0x2C));
}

}  // namespace

std::string MaskedApduText(const ByteVector& apdu) {
    // The first five bytes stay readable and each later byte becomes one "**", so a 9-byte PIN
    // command logs its five leading bytes and four masks. The number of masked bytes still shows.
    if (!IsPinCommand(apdu) || apdu.size() <= 5) return ToHex(apdu);
    std::string text = ToHex(ByteVector(apdu.begin(), apdu.begin() + 5));
    for (size_t i = 5; i < apdu.size(); ++i) text += " **";
    return text;
}

VpcdConnector::VpcdConnector(std::shared_ptr<Card> card, std::string host, uint16_t port)
    : card_(std::move(card)), host_(std::move(host)), port_(port) {}

VpcdConnector::~VpcdConnector() {
    if (fd_ >= 0) ::close(fd_);
}

void VpcdConnector::Note(const std::string& line) {
    if (log_) log_(line);
}

bool VpcdConnector::Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    // inet_pton takes only a numeric IPv4 address, so a host name such as "localhost" makes every
    // attempt return false.
    if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Stored only once connected, so a failed attempt leaves the descriptor negative and the next
    // Poll tries again.
    fd_ = fd;
    Note("linked to " + host_ + ":" + std::to_string(port_));
    return true;
}

void VpcdConnector::Drop(bool reconnect) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        Note("link dropped");
    }
    // Without power the card loses its security state.
    card_->Reset();
    state_ = reconnect && inserted_ ? State::kConnecting : State::kOut;
}

void VpcdConnector::Remove() {
    // Cleared before the drop, so that Poll stays unlinked until Insert sets it again.
    inserted_ = false;
    Drop(false);
}

void VpcdConnector::Insert() {
    inserted_ = true;
    // With a link still up the state is left as it is.
    if (fd_ < 0) state_ = State::kConnecting;
}

bool VpcdConnector::ReadExact(unsigned char* into, size_t need) {
    size_t got = 0;
    while (got < need) {
        pollfd p{fd_, POLLIN, 0};
        // A signal (the tool's remove and insert requests) is no end of the frame.
        const int ready = ::poll(&p, 1, kFrameRestMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // vpcd writes a frame's length and its payload separately: an ACK held back for the
        // length would hold the payload back too (Nagle), some 40 ms per frame. Linux clears
        // the quick-ACK mode on its own, so it is asked for before every read.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = ::recv(fd_, into + got, need - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean the peer closed the connection, which counts as a failed read.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool VpcdConnector::ReadFrame(ByteVector& payload) {
    unsigned char header[2];
    if (!ReadExact(header, sizeof header)) return false;
    // High byte first: 01 02 gives 258 bytes. A zero length is a complete frame with an empty
    // payload.
    payload.assign(static_cast<size_t>((header[0] << 8) | header[1]), 0);
    return payload.empty() || ReadExact(payload.data(), payload.size());
}

bool VpcdConnector::WriteFrame(const ByteVector& payload) {
    // The length field has two bytes, so 65535 is the largest payload it can express.
    if (payload.size() > 0xFFFF) return false;
    ByteVector frame{static_cast<unsigned char>(payload.size() >> 8),
                     static_cast<unsigned char>(payload.size())};
    AppendBytes(payload, frame);
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a write to a closed link into an error return; otherwise SIGPIPE
        // would by default end the process. A partial send continues from the bytes already sent.
        const ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void VpcdConnector::Serve(const ByteVector& payload) {
    if (payload.size() == 1) {
        switch (payload[0]) {
            case kPowerOff:
                Note("power off");
                card_->Reset();
                return;
            case kPowerOn:
            case kReset:
                Note(payload[0] == kPowerOn ? "power on" : "reset");
                card_->Reset();
                return;
            case kGetAtr:
                Note("ATR " + ToHex(card_->Atr()));
                if (!WriteFrame(card_->Atr())) {
                    Drop(true);
                    return;
                }
                // Reached by sending the ATR, not by the power-on message, which only resets the
                // card.
                state_ = State::kPowered;
                return;
            default:
                Note("unknown control message " + ToHex(payload));
                return;
        }
    }
    Note("> " + MaskedApduText(payload));
    const Exchange ex = card_->Transmit(payload);
    switch (ex.link) {
        case Link::kPulledBefore:
        case Link::kPulledDuring:
            Note("card pulled");
            // No answer is sent, and the card stays out until Insert, whereas the reset case below
            // links again at the next Poll.
            Remove();
            return;
        case Link::kResetBefore:
            // vpcd cannot pass on a reset by someone else: the card comes back as a new one.
            Note("card reset");
            Drop(true);
            return;
        case Link::kKept:
            break;
    }
    Note("< " + ToHex(ex.response));
    // A card's own pace: the answer leaves once the exchange has taken the chosen time.
    if (exchangeDelay_.count() > 0) std::this_thread::sleep_for(exchangeDelay_);
    if (!WriteFrame(ex.response)) Drop(true);
}

VpcdConnector::State VpcdConnector::Poll(std::chrono::milliseconds wait) {
    if (!inserted_) {
        // Sleeping the full wait keeps a caller that polls in a loop from spinning.
        std::this_thread::sleep_for(wait);
        return state_ = State::kOut;
    }
    if (fd_ < 0) {
        if (!Connect()) {
            std::this_thread::sleep_for(wait);
            return state_ = State::kConnecting;
        }
        state_ = State::kConnected;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Serve may drop the link, which makes the descriptor negative and ends this loop.
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        // Clamped because a negative timeout would make poll block without limit: 130 ms spent of
        // a 100 ms wait leaves -30, passed as 0. Frames already waiting are then still served.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        // A signal ends the wait early, so the caller can act on a remove or insert request at
        // once.
        if (ready < 0 && errno == EINTR) break;
        if (ready <= 0) break;
        ByteVector payload;
        if (!ReadFrame(payload)) {
            Drop(true);
            break;
        }
        Serve(payload);
    }
    return state_;
}

}  // namespace cardsim
