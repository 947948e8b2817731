// The vpcd link of the simulator against a stand-in for pcscd's vpcd driver on the loopback
// interface: framing, control messages, and linking again after the driver went away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cardsim/Card.h"
#include "cardsim/Hex.h"
#include "cardsim/Profile.h"
#include "cardsim/VpcdConnector.h"

using cardsim::Hex;

namespace {

// The driver's side: listens, accepts the card, speaks frames.
class FakeVpcd {
  public:
    FakeVpcd() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        EXPECT_EQ(::listen(listen_, 1), 0);
    }
    ~FakeVpcd() {
        Hangup();
        ::close(listen_);
    }
    uint16_t Port() const { return port_; }

    bool Accept() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        card_ = ::accept(listen_, nullptr, nullptr);
        return card_ >= 0;
    }
    void Hangup() {
        if (card_ >= 0) ::close(card_);
        card_ = -1;
    }
    void Send(const ByteVector& payload) {
        ByteVector frame{static_cast<unsigned char>(payload.size() >> 8),
                         static_cast<unsigned char>(payload.size())};
        AppendBytes(payload, frame);
        ASSERT_EQ(::send(card_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }
    ByteVector Receive() {
        unsigned char header[2];
        if (!ReadExact(header, 2)) return {};
        ByteVector payload(static_cast<size_t>((header[0] << 8) | header[1]));
        if (!ReadExact(payload.data(), payload.size())) return {};
        return payload;
    }
    ByteVector Exchange(const ByteVector& payload) {
        Send(payload);
        return Receive();
    }

  private:
    bool ReadExact(unsigned char* into, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd p{card_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            const ssize_t r = ::recv(card_, into + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    int listen_ = -1;
    int card_ = -1;
    uint16_t port_ = 0;
};

TEST(VpcdConnector, ServesControlMessagesAndApdusAndLinksAgainAfterTheDriverWentAway) {
    FakeVpcd vpcd;
    // A plain card: its PIN commands need no secure messaging.
    auto card = cardsim::Profile(cardsim::CardType::kTcVork3).Build();
    cardsim::VpcdConnector link(card, "127.0.0.1", vpcd.Port());
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop) link.Poll(std::chrono::milliseconds(20));
    });

    ASSERT_TRUE(vpcd.Accept());
    vpcd.Send({0x01});  // power on
    EXPECT_EQ(vpcd.Exchange({0x04}), cardsim::AtrOf(cardsim::CardType::kTcVork3));
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 04 31 32 33 34")), Hex("90 00"));
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 00")), Hex("90 00"));
    vpcd.Send({0x02});  // reset: the verified PIN is gone
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 00")), Hex("63 C3"));
    EXPECT_EQ(vpcd.Exchange(Hex("00 A4 00 00 02 3F 00")).size(), 2u);

    // The driver goes away (pcscd restarts) and comes back: the card links again.
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 04 31 32 33 34")), Hex("90 00"));
    vpcd.Hangup();
    ASSERT_TRUE(vpcd.Accept());
    EXPECT_EQ(vpcd.Exchange({0x04}), cardsim::AtrOf(cardsim::CardType::kTcVork3));
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 00")), Hex("63 C3"));

    // A card pulled in the middle of a command leaves the link without an answer.
    card->PullDuringExchange(1);
    EXPECT_EQ(vpcd.Exchange(Hex("00 20 00 00 00")), ByteVector{});
    stop = true;
    runner.join();
    EXPECT_EQ(link.CurrentState(), cardsim::VpcdConnector::State::kOut);
}

TEST(VpcdConnector, LogsPinCommandsWithTheirDataMasked) {
    EXPECT_EQ(cardsim::MaskedApduText(Hex("00 20 00 00 04 31 32 33 34")),
              "00 20 00 00 04 ** ** ** **");
    EXPECT_EQ(cardsim::MaskedApduText(Hex("90 24 00 00 03 01 02 03")), "90 24 00 00 03 ** ** **");
    EXPECT_EQ(cardsim::MaskedApduText(Hex("00 20 00 00 00")), "00 20 00 00 00");
    EXPECT_EQ(cardsim::MaskedApduText(Hex("00 B0 00 00 04")), "00 B0 00 00 04");
}

}  // namespace
