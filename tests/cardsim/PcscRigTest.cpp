// The PC/SC semantics of the simulated readers that the module relies on.
#include <gtest/gtest.h>
#include <reader.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "RigClient.h"
#include "cardsim/Card.h"
#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"

using cardsim::Hex;

namespace {

// A fresh card on each call, so PIN state and command log start anew in every test. The profile's
// default PIN is 1234 with three tries: an empty VERIFY (00 20 00 00 00) answers 63C3 until the
// PIN is verified.
std::shared_ptr<cardsim::Card> Vork3() {
    return cardsim::Profile(cardsim::CardType::kTcVork3).Build();
}

// Zero-initialised, so the event state and ATR length start at 0 and what a test reads there later
// came from GetStatusChange. szReader keeps the pointer and not a copy: the name must outlive the
// returned struct, which the string literals passed here do.
SCARD_READERSTATE StateOf(const char* reader, DWORD current) {
    SCARD_READERSTATE s{};
    s.szReader = reader;
    s.dwCurrentState = current;
    return s;
}

// Pcsc() returns a reference to the API table in force, so comparing addresses tells which one is
// installed. The inner scope ends the rig's lifetime before the last check.
TEST(PcscRig, InstallsItselfForItsLifetimeAndRestoresTheRealLibrary) {
    {
        cardsim::ScopedPcscRig rig;
        EXPECT_EQ(&Pcsc(), &rig.Api());
        // One rig at a time: a second one throws from its constructor, so its destructor never
        // runs and the first rig's destructor is the one that restores the real table.
        EXPECT_THROW(cardsim::ScopedPcscRig second, std::logic_error);
    }
    EXPECT_EQ(&Pcsc(), &RealPcscApi());
}

TEST(PcscRig, ListsReadersWithTheLengthProtocol) {
    cardsim::ScopedPcscRig rig;
    SCARDCONTEXT ctx = 0;
    ASSERT_EQ(Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    DWORD len = 0;
    // With no readers the call fails but still writes a length: 1, the lone terminator of an empty
    // multi-string.
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, nullptr, &len), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(len, 1u);

    rig.AddReader("Reader A");
    rig.AddReader("Reader B");
    // sizeof counts the literal's implicit NUL: 9 bytes for each name with its own NUL, plus 1,
    // makes 19.
    const char expected[] = "Reader A\0Reader B\0";  // and the terminator: two NULs at the end
    len = 0;
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, sizeof expected);
    char small[4];
    // The length goes in as the capacity and comes out as the size needed. The failing call turns
    // 4 into 19, and that value is then the capacity passed with the exact buffer, so the order of
    // these calls matters.
    len = sizeof small;
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, small, &len), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, sizeof expected);
    char exact[sizeof expected];
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, exact, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(std::memcmp(exact, expected, sizeof expected), 0);

    char* allocated = nullptr;
    // With SCARD_AUTOALLOCATE as the length, the buffer argument is really the address of a
    // pointer that the call fills in, hence the cast. The block belongs to the caller until it
    // goes back through FreeMemory.
    len = SCARD_AUTOALLOCATE;
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, reinterpret_cast<char*>(&allocated), &len),
              SCARD_S_SUCCESS);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::memcmp(allocated, expected, sizeof expected), 0);
    EXPECT_EQ(rig.OutstandingAllocations(), 1u);
    EXPECT_EQ(Pcsc().FreeMemory(ctx, allocated), SCARD_S_SUCCESS);
    EXPECT_EQ(rig.OutstandingAllocations(), 0u);
    // A block can be given back once; the same pointer is then refused as an invalid value.
    EXPECT_EQ(Pcsc().FreeMemory(ctx, allocated), SCARD_E_INVALID_VALUE);

    // ctx + 99 stands for a handle that was never handed out. A released context gets the same
    // answer further down.
    EXPECT_EQ(Pcsc().ListReaders(ctx + 99, nullptr, nullptr, &len), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(Pcsc().ListReaders(ctx, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(Pcsc().ReleaseContext(ctx), SCARD_S_SUCCESS);
    EXPECT_EQ(Pcsc().ReleaseContext(ctx), SCARD_E_INVALID_HANDLE);
    rig.SetServiceRunning(false);
    EXPECT_EQ(Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx),
              SCARD_E_NO_SERVICE);
}

// Walks the refusals of a connect: no such reader, no card in it, no common protocol, and a reader
// held exclusively by another connection.
TEST(PcscRig, ConnectFailsAsPcscLiteDoes) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("Empty");
    rig.AddReader("Full");
    rig.Insert("Full", Vork3());
    RigClient a;
    RigClient b;
    EXPECT_EQ(a.Connect("Nowhere"), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(a.Connect("Empty"), SCARD_E_NO_SMARTCARD);
    DWORD protocol = 0;
    SCARDHANDLE h = 0;
    EXPECT_EQ(Pcsc().Connect(a.ctx_, "Full", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &protocol),
              SCARD_E_PROTO_MISMATCH);
    // Offered both protocols, the rig settles on T=0, the one this card speaks, which is why
    // asking for T=1 alone failed. The handle is kept in h and not in the client, so the test has
    // to disconnect it itself before b can connect.
    EXPECT_EQ(
        Pcsc().Connect(a.ctx_, "Full", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_ANY, &h, &protocol),
        SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    EXPECT_EQ(b.Connect("Full"), SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(Pcsc().Disconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(Pcsc().Disconnect(h, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(b.Connect("Full"), SCARD_S_SUCCESS);
    // Just b's connection counts: the refused attempts and the closed exclusive one leave nothing
    // behind.
    EXPECT_EQ(rig.OpenConnections("Full"), 1u);
}

TEST(PcscRig, StatusAndAtrAttributeGiveTheCardsAtr) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    rig.Insert("R", cardsim::Profile(cardsim::CardType::kQarn).Build());
    RigClient c;
    ASSERT_EQ(c.Connect("R"), SCARD_S_SUCCESS);
    const ByteVector atr = cardsim::AtrOf(cardsim::CardType::kQarn);

    BYTE buf[MAX_ATR_SIZE];
    DWORD len = sizeof buf;
    DWORD state = 0, protocol = 0;
    // The name uses the auto-allocate form while the ATR goes into a caller's buffer, so both
    // styles are covered by one Status call and only the name needs FreeMemory.
    char* name = nullptr;
    DWORD nameLen = SCARD_AUTOALLOCATE;
    ASSERT_EQ(Pcsc().Status(c.card_, reinterpret_cast<char*>(&name), &nameLen, &state, &protocol,
                            buf, &len),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(name, "R");
    EXPECT_EQ(Pcsc().FreeMemory(c.ctx_, name), SCARD_S_SUCCESS);
    EXPECT_TRUE(state & SCARD_PRESENT);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));
    // len went in as the buffer size and came back as the ATR's length, so it bounds the valid
    // bytes of buf.
    EXPECT_EQ(ByteVector(buf, buf + len), atr);

    // A null buffer asks for the length alone. The 4 used next is shorter than the ATR, and len is
    // set back to the full capacity before the read that has to succeed.
    len = 0;
    EXPECT_EQ(Pcsc().GetAttrib(c.card_, SCARD_ATTR_ATR_STRING, nullptr, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(len, atr.size());
    len = 4;
    EXPECT_EQ(Pcsc().GetAttrib(c.card_, SCARD_ATTR_ATR_STRING, buf, &len),
              SCARD_E_INSUFFICIENT_BUFFER);
    len = sizeof buf;
    EXPECT_EQ(Pcsc().GetAttrib(c.card_, SCARD_ATTR_ATR_STRING, buf, &len), SCARD_S_SUCCESS);
    EXPECT_EQ(ByteVector(buf, buf + len), atr);
    // Switching the attribute off acts on the connection already open; no reconnect is needed.
    rig.ServeAtrAttribute("R", false);
    EXPECT_EQ(Pcsc().GetAttrib(c.card_, SCARD_ATTR_ATR_STRING, buf, &len),
              SCARD_E_UNSUPPORTED_FEATURE);
}

TEST(PcscRig, EveryCardTypeHasItsAtrAndTheUnknownCardMatchesNoLength) {
    for (auto type : {cardsim::CardType::kQarn, cardsim::CardType::kVelta1_0,
                      cardsim::CardType::kVelta, cardsim::CardType::kTcVork3,
                      cardsim::CardType::kTcVork4, cardsim::CardType::kTcVork430r}) {
        const ByteVector atr = cardsim::AtrOf(type);
        // Known cards have ATRs of 20 or 21 bytes and the unknown one has 9, so length alone
        // already sets it apart. A new type with another length needs this check widened.
        EXPECT_TRUE(atr.size() == 20 || atr.size() == 21) << cardsim::NameOf(type);
        EXPECT_EQ(atr[0], 0x3B);
        // NameOf and CardTypeByName must be inverses for each listed type. A name that matches
        // nothing gives a result that tests false.
        EXPECT_EQ(cardsim::CardTypeByName(cardsim::NameOf(type)), type);
    }
    EXPECT_EQ(cardsim::AtrOf(cardsim::CardType::kTcVork430r),
              Hex("3b7f960000006a564f524b030411430430039000"));
    EXPECT_EQ(cardsim::AtrOf(cardsim::CardType::kUnknown).size(), 9u);
    EXPECT_EQ(cardsim::CardTypeByName("tc-vork3"), cardsim::CardType::kTcVork3);
    EXPECT_FALSE(cardsim::CardTypeByName("nothing"));
}

TEST(PcscRig, RemovalWhileConnectedReportsRemovedUntilReconnected) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    rig.Insert("R", Vork3());
    RigClient c;
    ASSERT_EQ(c.Connect("R"), SCARD_S_SUCCESS);
    // The transaction is opened so that the removal has one to end: InTransaction is false right
    // after Remove, although EndTransaction was never called.
    ASSERT_EQ(Pcsc().BeginTransaction(c.card_), SCARD_S_SUCCESS);
    rig.Remove("R");
    EXPECT_FALSE(rig.InTransaction("R"));
    // A failed exchange yields no bytes at all; the reason is found in lastRv.
    EXPECT_EQ(c.Send("00 20 00 00 00"), ByteVector{});
    EXPECT_EQ(c.lastRv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(Pcsc().BeginTransaction(c.card_), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(Pcsc().EndTransaction(c.card_, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
    DWORD protocol = 0;
    // Reconnecting needs a card in the reader. The failure does not use up the handle: the same
    // one reconnects below once a new card is in.
    EXPECT_EQ(Pcsc().Reconnect(c.card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD,
                               &protocol),
              SCARD_E_NO_SMARTCARD);
    RigClient other;
    // A new connection sees an empty reader, while the old handle reports the removal: the two
    // codes differ for the same physical state.
    EXPECT_EQ(other.Connect("R"), SCARD_E_NO_SMARTCARD);

    // A new card: the old connection still reports the removal until it reconnects.
    auto second = Vork3();
    rig.Insert("R", second);
    EXPECT_EQ(c.Send("00 20 00 00 00"), ByteVector{});
    EXPECT_EQ(c.lastRv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(c.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(c.Sw("00 20 00 00 00"), 0x63C3);
    // One command reached the new card, the one after the reconnect. The send before it was
    // stopped at the connection and never got to the card.
    EXPECT_EQ(second->CommandsReceived().size(), 1u);
}

// The action runs once, on the n-th exchange's thread and before it: a card it pulls is gone for
// that exchange. Another call on the rig may come from the action (no lock of the rig is held).
TEST(PcscRig, AnActionBeforeTheNthExchangeRunsOnceBeforeIt) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    rig.Insert("R", Vork3());
    RigClient c;
    ASSERT_EQ(c.Connect("R"), SCARD_S_SUCCESS);
    int runs = 0;
    // The count starts when the action is registered: with 2, the first exchange below passes and
    // the second finds the card gone. The action runs on the thread that sends, so a plain int is
    // enough for runs.
    rig.BeforeTransmit("R", 2, [&] {
        ++runs;
        rig.Remove("R");
    });
    EXPECT_EQ(c.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(c.Send("00 20 00 00 00"), ByteVector{});
    EXPECT_EQ(c.lastRv, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(runs, 1);

    // Taken back before it ran: nothing runs.
    rig.Insert("R", Vork3());
    // The connection still carries the removal, so it must reconnect before it can exchange with
    // the newly inserted card.
    ASSERT_EQ(c.Reconnect(), SCARD_S_SUCCESS);
    rig.BeforeTransmit("R", 1, [&] { ++runs; });
    // A count of 0 with no action withdraws the pending one. Without this call the next exchange
    // would raise runs to 2.
    rig.BeforeTransmit("R", 0, nullptr);
    EXPECT_EQ(c.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(runs, 1);
}

TEST(PcscRig, AResetByAnotherConnectionIsReportedToThisOneAndLosesThePin) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    rig.Insert("R", Vork3());
    RigClient mine;
    RigClient theirs;
    ASSERT_EQ(mine.Connect("R"), SCARD_S_SUCCESS);
    ASSERT_EQ(theirs.Connect("R"), SCARD_S_SUCCESS);
    EXPECT_EQ(mine.Sw("00 20 00 00 04 31 32 33 34"), 0x9000);
    // The PIN state belongs to the card and not to a connection: mine verified it, and a reset
    // through theirs clears it for both.
    EXPECT_EQ(theirs.Reconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(theirs.Sw("00 20 00 00 00"), 0x63C3);  // the PIN is no longer verified
    // The answer is ignored because the point is lastRv. The reset stays pending on this
    // connection, so BeginTransaction reports it as well, until mine reconnects.
    mine.Send("00 20 00 00 00");
    EXPECT_EQ(mine.lastRv, SCARD_W_RESET_CARD);
    EXPECT_EQ(Pcsc().BeginTransaction(mine.card_), SCARD_W_RESET_CARD);
    // SCARD_LEAVE_CARD acknowledges the earlier reset without causing another one. The PIN stays
    // lost, so the query shows the tries left and not 9000.
    EXPECT_EQ(mine.Reconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(mine.Sw("00 20 00 00 00"), 0x63C3);

    // Disconnect with reset resets the card for the others too; leave does not.
    EXPECT_EQ(Pcsc().Disconnect(theirs.card_, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    // The handle was closed behind the client's back, so its copy is cleared by hand to keep a
    // dead handle out of use.
    theirs.card_ = 0;
    mine.Send("00 20 00 00 00");
    EXPECT_EQ(mine.lastRv, SCARD_W_RESET_CARD);
    // The record holds dispositions of Disconnect alone: the two reconnects above, one with reset
    // and one with leave, do not appear in it.
    EXPECT_EQ(rig.Dispositions("R"), std::vector<DWORD>{SCARD_RESET_CARD});
    EXPECT_EQ(Pcsc().Disconnect(mine.card_, 99), SCARD_E_INVALID_VALUE);
}

TEST(PcscRig, ATransactionExcludesOtherConnectionsUntilItEnds) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    rig.Insert("R", Vork3());
    RigClient a;
    RigClient b;
    ASSERT_EQ(a.Connect("R"), SCARD_S_SUCCESS);
    ASSERT_EQ(b.Connect("R"), SCARD_S_SUCCESS);
    ASSERT_EQ(Pcsc().BeginTransaction(a.card_), SCARD_S_SUCCESS);
    // The same connection may begin again without blocking. The depth is now 2 and takes two
    // EndTransaction calls to undo.
    ASSERT_EQ(Pcsc().BeginTransaction(a.card_), SCARD_S_SUCCESS);  // nested
    // Sw gives 0 when the exchange itself failed, which no card status word here equals. An
    // exchange from outside the transaction fails at once, whereas BeginTransaction waits, as the
    // thread below shows.
    EXPECT_EQ(b.Sw("00 20 00 00 00"), 0);
    EXPECT_EQ(b.lastRv, SCARD_E_SHARING_VIOLATION);
    // b has no transaction of its own to end, and its attempt leaves a's untouched.
    EXPECT_EQ(Pcsc().EndTransaction(b.card_, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        EXPECT_EQ(Pcsc().BeginTransaction(b.card_), SCARD_S_SUCCESS);
        got = true;
    });
    // Time for the waiter to reach its blocking call, so that a still false flag means it is being
    // held back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);
    EXPECT_EQ(Pcsc().EndTransaction(a.card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);  // one level of the nested transaction is still open
    EXPECT_EQ(Pcsc().EndTransaction(a.card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    waiter.join();
    EXPECT_TRUE(got);
    // The roles are swapped: b now owns the transaction and a is shut out. Ownership lies with the
    // connection and not with the thread that began it, so the main thread can end it by
    // disconnecting b.
    EXPECT_EQ(a.Sw("00 20 00 00 00"), 0);
    EXPECT_EQ(a.lastRv, SCARD_E_SHARING_VIOLATION);
    // A disconnect ends the transaction of its connection.
    EXPECT_EQ(Pcsc().Disconnect(b.card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    b.card_ = 0;
    EXPECT_EQ(a.Sw("00 20 00 00 00"), 0x63C3);
}

TEST(PcscRig, StatusChangeReportsEventCountersAndTimesOut) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("R");
    RigClient c;
    // SCARD_STATE_UNAWARE says the caller knows nothing yet, so the call returns the present state
    // at once, marked as changed.
    SCARD_READERSTATE s = StateOf("R", SCARD_STATE_UNAWARE);
    ASSERT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &s, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(s.dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

    // No change: a timeout, with the event state filled in all the same.
    s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    // The state last reported, less its CHANGED bit, is handed back as the known one. Every later
    // step repeats this; left out, the call would compare against an outdated state.
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &s, 1), SCARD_E_TIMEOUT);
    EXPECT_EQ(s.dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 200, &s, 1), SCARD_E_TIMEOUT);
    // 10 ms of slack below the 200 ms asked for allows for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

    // Insertion counts one event: the counter sits in the high word.
    rig.Insert("R", Vork3());
    // The current state still says empty with counter 0, so the insertion made before this call
    // counts as a change and the 1000 ms are not waited out.
    ASSERT_EQ(Pcsc().GetStatusChange(c.ctx_, 1000, &s, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(s.dwEventState,
              static_cast<DWORD>((1u << 16) | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(ByteVector(s.rgbAtr, s.rgbAtr + s.cbAtr),
              cardsim::AtrOf(cardsim::CardType::kTcVork3));

    // A remove and insert between two calls still shows through the counter.
    s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    rig.Remove("R");
    rig.Insert("R", Vork3());
    ASSERT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &s, 1), SCARD_S_SUCCESS);
    // The counter was 1 after the first insertion; the removal and the second insertion bring it
    // to 3. The flags alone would be the same before and after.
    EXPECT_EQ(s.dwEventState >> 16, 3u);
    EXPECT_TRUE(s.dwEventState & SCARD_STATE_CHANGED);

    // In use while connected; the end of that use is a change, its start is not.
    s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    ASSERT_EQ(c.Connect("R"), SCARD_S_SUCCESS);
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &s, 1), SCARD_E_TIMEOUT);
    EXPECT_TRUE(s.dwEventState & SCARD_STATE_INUSE);
    // INUSE stays in the known state, so the disconnect that clears it differs from what the
    // caller knows and is reported.
    s.dwCurrentState = s.dwEventState;
    EXPECT_EQ(Pcsc().Disconnect(c.card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    c.card_ = 0;
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &s, 1), SCARD_S_SUCCESS);
    // The mask drops the event counter in the upper half, leaving the flags to be compared
    // exactly: INUSE must be gone.
    EXPECT_EQ(s.dwEventState & 0xFFFF,
              static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));

    SCARD_READERSTATE unknown = StateOf("Elsewhere", SCARD_STATE_UNAWARE);
    // An unknown name fails the call itself, even with a state of UNAWARE. An empty list, in
    // contrast, succeeds at once.
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, &unknown, 1), SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_ + 7, 0, &s, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(Pcsc().GetStatusChange(c.ctx_, 0, nullptr, 0), SCARD_S_SUCCESS);
}

TEST(PcscRig, AWaitOnOneThreadSeesWhatAnotherThreadDoes) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("A");
    rig.AddReader("B");
    rig.Insert("A", Vork3());
    RigClient waiterClient;
    RigClient worker;
    ASSERT_EQ(worker.Connect("A"), SCARD_S_SUCCESS);
    SCARD_READERSTATE s[2] = {StateOf("A", SCARD_STATE_UNAWARE), StateOf("B", SCARD_STATE_UNAWARE)};
    ASSERT_EQ(Pcsc().GetStatusChange(waiterClient.ctx_, 0, s, 2), SCARD_S_SUCCESS);
    // Takes the present states as the baseline, so the wait below blocks until one of the two
    // differs. The worker connected before this, so its use of A is part of the baseline.
    for (auto& r : s) r.dwCurrentState = r.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

    // -1 marks a wait that has not returned yet. It is atomic because the main thread reads it
    // while the waiter may write it; the array s is read again only after join.
    std::atomic<LONG> result{-1};
    std::thread waiter([&] { result = Pcsc().GetStatusChange(waiterClient.ctx_, 5000, s, 2); });
    // Exchanges change no reader state, so twenty of them on A must leave the wait asleep.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(worker.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_EQ(result, -1);
    rig.Insert("B", Vork3());
    waiter.join();
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    // One wait covers both readers, but the CHANGED bit marks just the one that caused the return.
    EXPECT_FALSE(s[0].dwEventState & SCARD_STATE_CHANGED);
    EXPECT_TRUE(s[1].dwEventState & SCARD_STATE_CHANGED);
    EXPECT_TRUE(s[1].dwEventState & SCARD_STATE_PRESENT);

    // SCardCancel ends a wait in progress.
    for (auto& r : s) r.dwCurrentState = r.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    result = -1;
    std::thread cancelled(
        [&] { result = Pcsc().GetStatusChange(waiterClient.ctx_, INFINITE, s, 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Pcsc().Cancel(waiterClient.ctx_), SCARD_S_SUCCESS);
    cancelled.join();
    EXPECT_EQ(result, SCARD_E_CANCELLED);

    // A reader unplugged during a wait reads as unknown and unavailable; named in a new wait
    // it is refused.
    result = -1;
    std::thread unplugged([&] { result = Pcsc().GetStatusChange(waiterClient.ctx_, 5000, s, 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.RemoveReader("B");
    unplugged.join();
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    // An exact comparison: the counter half is zero as well for a reader that is gone.
    EXPECT_EQ(s[1].dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE |
                                                    SCARD_STATE_CHANGED));
    // B is refused although A in the same array is still valid: one unknown name fails the whole
    // call.
    EXPECT_EQ(Pcsc().GetStatusChange(waiterClient.ctx_, 0, s, 2), SCARD_E_UNKNOWN_READER);
}

}  // namespace

namespace {

// As pcsc-lite does, a context serves one call at a time: a wait holds its context for as long
// as it waits, and every other call on that context, or on its card handles, waits for it.
// Other contexts, and SCardCancel, go on.
TEST(PcscRig, AContextServesOneCallAtATime) {
    cardsim::ScopedPcscRig rig;
    rig.AddReader("A");
    rig.Insert("A", Vork3());
    RigClient shared;
    RigClient other;
    ASSERT_EQ(shared.Connect("A"), SCARD_S_SUCCESS);
    ASSERT_EQ(other.Connect("A"), SCARD_S_SUCCESS);
    SCARD_READERSTATE s = StateOf("A", SCARD_STATE_UNAWARE);
    ASSERT_EQ(Pcsc().GetStatusChange(shared.ctx_, 0, &s, 1), SCARD_S_SUCCESS);
    s.dwCurrentState = s.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

    std::atomic<LONG> waited{-1};
    // The timings below depend on each other: the wait lasts 600 ms and the sleep uses about 100,
    // leaving some 500. The other context must finish in under 300, and an exchange on the shared
    // one must take at least 250, so both bounds keep slack on a slow machine.
    std::thread waiter([&] { waited = Pcsc().GetStatusChange(shared.ctx_, 600, &s, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Shows that the exchange on the other context finished while the wait was still going on.
    EXPECT_EQ(waited, -1);
    const auto queued = std::chrono::steady_clock::now();
    EXPECT_EQ(shared.Sw("00 20 00 00 00"), 0x63C3);
    EXPECT_GE(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(250))
        << "the exchange did not wait for the wait on its context";
    waiter.join();
    // The wait ran its full time: the exchanges made meanwhile are not a change of reader state.
    EXPECT_EQ(waited, static_cast<LONG>(SCARD_E_TIMEOUT));

    waited = -1;
    // The known state in s is unchanged, so the infinite wait blocks again and can be ended by
    // Cancel. If Cancel queued behind the wait like other calls, the join below would never
    // return.
    std::thread cancelled([&] { waited = Pcsc().GetStatusChange(shared.ctx_, INFINITE, &s, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Pcsc().Cancel(shared.ctx_), SCARD_S_SUCCESS);
    cancelled.join();
    EXPECT_EQ(waited, static_cast<LONG>(SCARD_E_CANCELLED));
}

// The PnP pseudo-reader changes when a reader is plugged in or out, during a wait and, by the
// count of reader events in its upper half, between two waits; a reader plugged in with its card
// is present from its first state.
TEST(PcscRig, ThePnpPseudoReaderTellsOfReadersPluggedInAndOut) {
    cardsim::ScopedPcscRig rig;
    RigClient client;
    SCARD_READERSTATE pnp = StateOf("\\\\?PnP?\\Notification", SCARD_STATE_UNAWARE);
    // Unlike a real reader, the pseudo-reader does not answer UNAWARE with an immediate change:
    // with nothing plugged in or out the call times out.
    EXPECT_EQ(Pcsc().GetStatusChange(client.ctx_, 0, &pnp, 1), static_cast<LONG>(SCARD_E_TIMEOUT));
    pnp.dwCurrentState = pnp.dwEventState;

    std::atomic<LONG> waited{-1};
    std::thread waiter([&] { waited = Pcsc().GetStatusChange(client.ctx_, 5000, &pnp, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.AddReader("A", Vork3());
    waiter.join();
    EXPECT_EQ(waited, SCARD_S_SUCCESS);
    EXPECT_TRUE(pnp.dwEventState & SCARD_STATE_CHANGED);
    pnp.dwCurrentState = pnp.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);

    // The caller claims to know A as empty, so the card that came with it is a difference and is
    // reported at once.
    SCARD_READERSTATE a = StateOf("A", SCARD_STATE_EMPTY);
    EXPECT_EQ(Pcsc().GetStatusChange(client.ctx_, 0, &a, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(a.dwEventState & SCARD_STATE_PRESENT);
    // A card present when its reader is plugged in is no insertion event: the counter is 0 here,
    // where a separate Insert would make it 1.
    EXPECT_EQ(a.dwEventState >> 16, 0U);

    // No wait is running now, so the change has to be found afterwards by a call with timeout 0.
    // The same removal makes A an unknown reader, while the pseudo-reader can still be named.
    rig.RemoveReader("A");
    EXPECT_EQ(Pcsc().GetStatusChange(client.ctx_, 0, &pnp, 1), SCARD_S_SUCCESS);
    EXPECT_TRUE(pnp.dwEventState & SCARD_STATE_CHANGED);
    EXPECT_EQ(Pcsc().GetStatusChange(client.ctx_, 0, &a, 1),
              static_cast<LONG>(SCARD_E_UNKNOWN_READER));
}

}  // namespace
