// The simulated card through the real stack: pcscd, the vpcd reader driver and the simulator
// process, spoken to with pcsc-lite directly. scripts/realstack starts the stack first.
#include <gtest/gtest.h>
#include <reader.h>
#include <winscard.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cardsim/CardTypes.h"
#include "cardsim/Hex.h"

using cardsim::Hex;

namespace {

constexpr const char* kReader = "Virtual PCD 00 00";

class RealStack : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both readers as every real-stack test finds them: the fixture's card in the first,
        // none in the second.
        Script("check");
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_),
                  SCARD_S_SUCCESS);
        ASSERT_EQ(Connect(), SCARD_S_SUCCESS);
        // The clients before this test may have left the PIN verified: start from a reset card.
        DWORD protocol = 0;
        ASSERT_EQ(SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD,
                                 &protocol),
                  SCARD_S_SUCCESS);
    }
    void TearDown() override {
        if (card_) SCardDisconnect(card_, SCARD_RESET_CARD);
        SCardReleaseContext(ctx_);
        Script("check");
    }
    LONG Connect() {
        DWORD protocol = 0;
        return SCardConnect(ctx_, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &card_,
                            &protocol);
    }
    ByteVector Send(const ByteVector& apdu) {
        unsigned char buf[300];
        DWORD len = sizeof buf;
        rv_ = SCardTransmit(card_, SCARD_PCI_T0, apdu.data(), static_cast<DWORD>(apdu.size()),
                            nullptr, buf, &len);
        return rv_ == SCARD_S_SUCCESS ? ByteVector(buf, buf + len) : ByteVector{};
    }
    uint16_t Sw(const std::string& hex) {
        const ByteVector a = Send(Hex(hex));
        return a.size() < 2 ? 0 : static_cast<uint16_t>((a[a.size() - 2] << 8) | a.back());
    }
    // The data of a command fetched with GET RESPONSE, as the module does; 0 on a failed chain.
    ByteVector Fetch(const std::string& hex) {
        uint16_t sw = Sw(hex);
        ByteVector data;
        while ((sw & 0xFF00) == 0x6100) {
            ByteVector a = Send(ByteVector{0x00, 0xC0, 0x00, 0x00, static_cast<unsigned char>(sw)});
            if (a.size() < 2) return {};
            sw = static_cast<uint16_t>((a[a.size() - 2] << 8) | a.back());
            a.resize(a.size() - 2);
            AppendBytes(a, data);
        }
        EXPECT_EQ(sw, 0x9000) << hex;
        return data;
    }
    // A step of scripts/realstack; it returns once pcsc-lite shows its outcome.
    static void Script(const char* action) {
        const std::string cmd = std::string(VORKZEW_REALSTACK_SCRIPT) + " " + action + " --dir " +
                                VORKZEW_REALSTACK_DIR;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Waits up to `seconds` for the reader to show (or lose) a card.
    bool WaitFor(DWORD flag, int seconds) {
        SCARD_READERSTATE s{};
        s.szReader = kReader;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const LONG rv = SCardGetStatusChange(ctx_, 1000, &s, 1);
            if ((rv == SCARD_S_SUCCESS || rv == static_cast<LONG>(SCARD_E_TIMEOUT)) &&
                (s.dwEventState & flag)) {
                return true;
            }
            s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        return false;
    }

    SCARDCONTEXT ctx_ = 0;
    SCARDHANDLE card_ = 0;
    LONG rv_ = SCARD_S_SUCCESS;
};

TEST_F(RealStack, TheReaderHoldsTheProfilesCardAndVpcdServesNoAtrAttribute) {
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLen = sizeof atr;
    DWORD state = 0, protocol = 0;
    ASSERT_EQ(SCardStatus(card_, nullptr, nullptr, &state, &protocol, atr, &atrLen),
              SCARD_S_SUCCESS);
    EXPECT_EQ(ByteVector(atr, atr + atrLen), cardsim::AtrOf(cardsim::CardType::kTcVork3));
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    atrLen = sizeof atr;
    EXPECT_EQ(SCardGetAttrib(card_, SCARD_ATTR_ATR_STRING, atr, &atrLen),
              static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE));
}

TEST_F(RealStack, TheCardAnswersTheChannelsExchanges) {
    ASSERT_EQ(SCardBeginTransaction(card_), SCARD_S_SUCCESS);
    const ByteVector mf = Fetch("00 A4 04 00 0B" + cardsim::ToHex(cardsim::Text("Master.File")));
    ASSERT_GE(mf.size(), 9u);
    Fetch("00 A4 00 00 02 50 15");
    // UPDATE and READ BINARY by SFI 1 (EF 6001), 6B00 past its end.
    EXPECT_EQ(Sw("00 D6 81 00 04 30 02 05 00"), 0x9000);
    EXPECT_EQ(Send(Hex("00 B0 81 00 04")), Hex("30 02 05 00 90 00"));
    EXPECT_EQ(Sw("00 B0 04 00 01"), 0x6B00);
    // A 257-byte command in an ENVELOPE pair.
    ByteVector extended = Hex("00 D6 00 00 00 00 FA");
    AppendBytes(ByteVector(250, 0x5A), extended);
    ByteVector first = Hex("90 C2 00 00 FA");
    AppendBytes(SubBytes(extended, 0, 250), first);
    ByteVector second = Hex("90 C2 00 00 07");
    AppendBytes(SubBytes(extended, 250, 7), second);
    EXPECT_EQ(Send(first), Hex("90 00"));
    EXPECT_EQ(Send(second), Hex("90 00"));
    EXPECT_EQ(Send(Hex("00 B0 00 F9 02")), Hex("5A 00 90 00"));
    // The PIN counter: a miss costs a try, the right PIN refills it.
    EXPECT_EQ(Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(Sw("00 20 00 00 04 39 39 39 39"), 0x63C2);
    EXPECT_EQ(Sw("00 20 00 00 04 31 32 33 34"), 0x9000);
    EXPECT_EQ(Sw("00 20 00 00 00"), 0x9000);
    EXPECT_EQ(SCardEndTransaction(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    // A reconnect with reset forgets the verified PIN.
    DWORD protocol = 0;
    ASSERT_EQ(
        SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &protocol),
        SCARD_S_SUCCESS);
    EXPECT_EQ(Sw("00 20 00 00 00"), 0x63C3);
}

TEST_F(RealStack, TheCardCanBeTakenOutAndPutBack) {
    EXPECT_EQ(Sw("00 20 00 00 00"), 0x63C3);
    Script("remove");
    ASSERT_TRUE(WaitFor(SCARD_STATE_EMPTY, 10));
    Send(Hex("00 20 00 00 00"));
    EXPECT_NE(rv_, SCARD_S_SUCCESS);
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    card_ = 0;
    EXPECT_EQ(Connect(), static_cast<LONG>(SCARD_E_NO_SMARTCARD));
    Script("insert");
    ASSERT_TRUE(WaitFor(SCARD_STATE_PRESENT, 10));
    ASSERT_EQ(Connect(), SCARD_S_SUCCESS);
    EXPECT_EQ(Sw("00 20 00 00 00"), 0x63C3);
}

}  // namespace
