#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cardsim/Hex.h"
#include "platform/Pcsc.h"

// A PC/SC client of the installed seam: one context and one shared T=0 connection, for tests
// that speak APDUs to a simulated card the way the module does.
class RigClient {
  public:
    RigClient() {
        EXPECT_EQ(Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx_),
                  SCARD_S_SUCCESS);
    }
    ~RigClient() {
        if (card_) Pcsc().Disconnect(card_, SCARD_LEAVE_CARD);
        Pcsc().ReleaseContext(ctx_);
    }
    RigClient(const RigClient&) = delete;
    RigClient& operator=(const RigClient&) = delete;

    LONG Connect(const std::string& reader) {
        DWORD protocol = 0;
        return Pcsc().Connect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card_,
                              &protocol);
    }
    LONG Reconnect(DWORD init = SCARD_RESET_CARD) {
        DWORD protocol = 0;
        return Pcsc().Reconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, init, &protocol);
    }

    // One exchange; the answer with its status word, empty when PC/SC failed (see lastRv).
    ByteVector Send(const ByteVector& apdu) {
        unsigned char buf[300];
        DWORD len = sizeof buf;
        lastRv = Pcsc().Transmit(card_, SCARD_PCI_T0, apdu.data(), static_cast<DWORD>(apdu.size()),
                                 nullptr, buf, &len);
        if (lastRv != SCARD_S_SUCCESS) return {};
        return ByteVector(buf, buf + len);
    }
    ByteVector Send(const std::string& hex) { return Send(cardsim::Hex(hex)); }

    // The status word of an exchange.
    uint16_t Sw(const std::string& hex) { return SwOf(Send(hex)); }
    static uint16_t SwOf(const ByteVector& answer) {
        if (answer.size() < 2) return 0;
        return static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
    }
    static ByteVector DataOf(ByteVector answer) {
        if (answer.size() >= 2) answer.resize(answer.size() - 2);
        return answer;
    }

    // A command and its GET RESPONSE chain, as the module fetches T=0 answers.
    ByteVector Fetch(const std::string& hex, uint16_t* finalSw = nullptr) {
        ByteVector answer = Send(hex);
        uint16_t sw = SwOf(answer);
        ByteVector data = DataOf(answer);
        while ((sw & 0xFF00) == 0x6100) {
            const ByteVector more =
                Send(ByteVector{0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(sw & 0xFF)});
            sw = SwOf(more);
            AppendBytes(DataOf(more), data);
        }
        if (finalSw) *finalSw = sw;
        return data;
    }

    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    LONG lastRv = SCARD_S_SUCCESS;
};
