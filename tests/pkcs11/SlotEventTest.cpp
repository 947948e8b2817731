// Slot-event waits while readers come and go: what each wait reports, and what the slots then
// tell of the card in them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "pkcs11/SlotFixture.h"

namespace {

using cardsim::CardType;
using namespace std::chrono_literals;

constexpr CK_SLOT_ID kUnwritten = 0xDEADBEEF;
constexpr CK_SLOT_ID kFirst = 0x10000;
constexpr CK_SLOT_ID kSecond = 0x10001;

struct Event {
    CK_RV rv;
    CK_SLOT_ID slot;
};

class SlotEvents : public SlotFixture {
  protected:
    static std::shared_ptr<cardsim::Card> Labelled(const std::string& label,
                                                   CardType type = CardType::kTcVork3) {
        return cardsim::Profile(type).TokenInformation(label).Build();
    }

    static Event WaitNow() {
        CK_SLOT_ID slot = kUnwritten;
        const CK_RV rv = C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        return {rv, slot};
    }

    // A blocking wait on a thread of its own while `during` runs. A wait that has not ended
    // 10 s later gives ~0 after the module is finalised under it (and initialised again).
    static Event WaitThrough(const std::function<void()>& during) {
        std::promise<Event> done;
        auto result = done.get_future();
        std::thread waiter([&] {
            CK_SLOT_ID slot = kUnwritten;
            const CK_RV rv = C_WaitForSlotEvent(0, &slot, nullptr);
            done.set_value({rv, slot});
        });
        std::this_thread::sleep_for(300ms);
        during();
        const bool ended = result.wait_for(10s) == std::future_status::ready;
        if (!ended) C_Finalize(nullptr);
        waiter.join();
        if (!ended) {
            EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
            return {~0UL, kUnwritten};
        }
        return result.get();
    }

    // The token label, or the code C_GetTokenInfo answered.
    static std::string Label(CK_SLOT_ID slot) {
        CK_TOKEN_INFO info{};
        const CK_RV rv = C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) return "rv " + std::to_string(rv);
        std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
        return label.substr(0, label.find_last_not_of(' ') + 1);
    }
};

// The code and the slot a wait reported.
void ExpectEvent(const Event& event, CK_RV rv, CK_SLOT_ID slot, int line = __builtin_LINE()) {
    SCOPED_TRACE("wait of line " + std::to_string(line));
    EXPECT_EQ(event.rv, rv);
    EXPECT_EQ(event.slot, slot);
}

TEST_F(SlotEvents, WithNoReaderTheWaitWatchesForReadersToArrive) {
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
    EXPECT_EQ(SlotList(), std::vector<CK_SLOT_ID>{});
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
    ExpectEvent(WaitThrough([&] { rig.AddReader("Reader A", Labelled("A")); }), CKR_OK, kFirst);
    EXPECT_EQ(Label(kFirst), "A");
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{kFirst});
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
}

// A reader unplugged is no longer watched; a card that left with it is the event.
TEST_F(SlotEvents, AnUnpluggedReaderReportsTheLeavingOfItsCardOnce) {
    const struct {
        const char* name;
        bool duringTheWait;
        bool withCard;
    } cases[] = {
        {"between waits, with a card", false, true},
        {"between waits, empty", false, false},
        {"during a wait, with a card", true, true},
        {"during a wait, empty", true, false},
    };
    // Every reader below arrives after the readers were first listed.
    ASSERT_EQ(SlotList().size(), 0U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.AddReader("Reader A");
        if (c.withCard) rig.Insert("Reader A", Labelled("A"));
        ASSERT_EQ(SlotList().size(), 1U);
        if (c.withCard) {
            ExpectEvent(WaitNow(), CKR_OK, kFirst);
            EXPECT_EQ(Label(kFirst), "A");
        }
        if (!c.duringTheWait) {
            rig.RemoveReader("Reader A");
            if (c.withCard) ExpectEvent(WaitNow(), CKR_OK, kFirst);
        } else if (c.withCard) {
            ExpectEvent(WaitThrough([&] { rig.RemoveReader("Reader A"); }), CKR_OK, kFirst);
        } else {
            // The empty reader's going is no event: the wait goes on to the next one.
            ExpectEvent(WaitThrough([&] {
                            rig.RemoveReader("Reader A");
                            std::this_thread::sleep_for(300ms);
                            rig.AddReader("Reader B", Labelled("B"));
                        }),
                        CKR_OK, kSecond);
            rig.RemoveReader("Reader B");
            ExpectEvent(WaitNow(), CKR_OK, kSecond);
        }
        ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
        CK_SLOT_INFO info{};
        EXPECT_EQ(C_GetSlotInfo(kFirst, &info), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(Label(kFirst), "rv " + std::to_string(CKR_SLOT_ID_INVALID));
        // Plugged back empty for the next case: no event either.
        rig.AddReader("Reader A");
        ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
        rig.RemoveReader("Reader A");
        ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
    }
}

// A reader unplugged with card A and plugged back keeps its slot, but what the slot knew came
// from A: the next card is identified and read afresh, whatever pcsc-lite's count of insertions
// of the re-added reader says.
TEST_F(SlotEvents, AReaderPluggedBackForgetsTheCardThatLeftWithIt) {
    const struct {
        const char* name;
        CardType typeOfB;
        // Whether a wait looks on while the reader is away and back, or only C_GetSlotList.
        bool waiting;
    } cases[] = {
        {"same type, waiting", CardType::kTcVork3, true},
        {"same type, slot list", CardType::kTcVork3, false},
        {"other type, waiting", CardType::kTcVork4, true},
        {"other type, slot list", CardType::kTcVork4, false},
        {"unknown type, waiting", CardType::kUnknown, true},
        {"unknown type, slot list", CardType::kUnknown, false},
    };
    ASSERT_EQ(SlotList().size(), 0U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.AddReader("Reader A");
        rig.Insert("Reader A", Labelled("A"));
        ASSERT_EQ(SlotList().size(), 1U);
        ExpectEvent(WaitNow(), CKR_OK, kFirst);
        ASSERT_EQ(Label(kFirst), "A");
        rig.RemoveReader("Reader A");
        if (c.waiting) {
            ExpectEvent(WaitNow(), CKR_OK, kFirst);
        } else {
            EXPECT_EQ(SlotList(), std::vector<CK_SLOT_ID>{});
        }
        rig.AddReader("Reader A");
        if (c.waiting) ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
        rig.Insert("Reader A", Labelled("B", c.typeOfB));
        if (c.waiting) ExpectEvent(WaitNow(), CKR_OK, kFirst);

        CK_SLOT_INFO info{};
        ASSERT_EQ(C_GetSlotInfo(kFirst, &info), CKR_OK);
        CK_ULONG mechanisms = 0;
        const CK_RV listed = C_GetMechanismList(kFirst, nullptr, &mechanisms);
        if (c.typeOfB == CardType::kUnknown) {
            EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
            EXPECT_EQ(Label(kFirst), "rv " + std::to_string(CKR_TOKEN_NOT_RECOGNIZED));
            EXPECT_EQ(listed, CKR_TOKEN_NOT_PRESENT);
        } else {
            EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
            EXPECT_EQ(Label(kFirst), "B");
            EXPECT_EQ(listed, CKR_OK);
        }
        rig.RemoveReader("Reader A");
        EXPECT_EQ(SlotList(), std::vector<CK_SLOT_ID>{});
        if (c.waiting) ExpectEvent(WaitNow(), CKR_OK, kFirst);
    }
}

// A reader that arrives with its card in it (a USB token) is a card insertion; one whose card
// was there when the readers were first listed is not.
TEST_F(SlotEvents, AReaderArrivingWithItsCardReportsTheCard) {
    rig.AddReader("Reader A", Labelled("A"));
    ASSERT_EQ(SlotList().size(), 1U);
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);

    ExpectEvent(WaitThrough([&] { rig.AddReader("Reader B", Labelled("B")); }), CKR_OK, kSecond);
    EXPECT_EQ(Label(kSecond), "B");
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);

    // Seen by C_GetSlotList first, the arrival is still reported.
    rig.AddReader("Reader C", Labelled("C"));
    ASSERT_EQ(SlotList().size(), 3U);
    ExpectEvent(WaitNow(), CKR_OK, CK_SLOT_ID{0x10002});
    EXPECT_EQ(Label(0x10002), "C");
    ExpectEvent(WaitNow(), CKR_NO_EVENT, kUnwritten);
}

// Another application holds a transaction on reader A, and a call of ours waits for it; a card
// put into reader B meanwhile is reported at once.
TEST_F(SlotEvents, AWaitIsNotHeldUpByACallBlockedOnAnotherApplicationsTransaction) {
    rig.AddReader("Reader A", Labelled("A"));
    rig.AddReader("Reader B");
    ASSERT_EQ(SlotList().size(), 2U);
    ASSERT_EQ(Label(kFirst), "A");

    SCARDCONTEXT other = 0;
    SCARDHANDLE held = 0;
    DWORD protocol = 0;
    ASSERT_EQ(rig.EstablishContext(SCARD_SCOPE_USER, &other), SCARD_S_SUCCESS);
    ASSERT_EQ(
        rig.Connect(other, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &held, &protocol),
        SCARD_S_SUCCESS);
    ASSERT_EQ(rig.BeginTransaction(held), SCARD_S_SUCCESS);
    std::atomic<bool> opened{false};
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    std::thread blocked([&] {
        EXPECT_EQ(C_OpenSession(kFirst, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        opened = true;
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(opened.load());

    std::promise<Event> done;
    auto result = done.get_future();
    std::thread waiter([&] {
        CK_SLOT_ID slot = kUnwritten;
        const CK_RV rv = C_WaitForSlotEvent(0, &slot, nullptr);
        done.set_value({rv, slot});
    });
    std::this_thread::sleep_for(300ms);
    rig.Insert("Reader B", Labelled("B"));
    const bool reported = result.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(reported) << "the card in reader B waited for reader A's transaction";
    EXPECT_FALSE(opened.load());

    rig.EndTransaction(held, SCARD_LEAVE_CARD);
    waiter.join();
    blocked.join();
    ExpectEvent(result.get(), CKR_OK, kSecond);
    EXPECT_TRUE(opened.load());
    EXPECT_EQ(C_CloseSession(session), CKR_OK);
    rig.Disconnect(held, SCARD_LEAVE_CARD);
    rig.ReleaseContext(other);
}

// Where in a poll's pass the card is pulled.
enum class PullPoint {
    kBeforeListing,
    kAfterListing,
    kBeforeStatusQuery,
    // Once the calendar's second has turned, as if the poll had begun at the end of a second.
    kBeforeStatusQueryInTheNextSecond,
    kAfterStatusQuery,
};

cardsim::PcscRig* g_pullRig = nullptr;
std::atomic<bool> g_pullArmed{false};
PullPoint g_pullPoint = PullPoint::kBeforeListing;

void PullAt(PullPoint point) {
    if (g_pullPoint != point || !g_pullArmed.exchange(false)) return;
    g_pullRig->Remove("Reader A");
    if (point != PullPoint::kBeforeStatusQueryInTheNextSecond) return;
    const time_t now = std::time(nullptr);
    while (std::time(nullptr) == now) std::this_thread::sleep_for(10ms);
}

LONG ListReadersPulling(SCARDCONTEXT context, LPCSTR /*groups*/, LPSTR readers, LPDWORD length) {
    PullAt(PullPoint::kBeforeListing);
    const LONG rv = g_pullRig->ListReaders(context, readers, length);
    PullAt(PullPoint::kAfterListing);
    return rv;
}

LONG StatusChangePulling(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                         DWORD count) {
    PullAt(PullPoint::kBeforeStatusQuery);
    PullAt(PullPoint::kBeforeStatusQueryInTheNextSecond);
    const LONG rv = g_pullRig->GetStatusChange(context, timeout, states, count);
    PullAt(PullPoint::kAfterStatusQuery);
    return rv;
}

// Every change of the card is reported once by the polls that follow it, wherever in a poll's
// pass it falls.
TEST_F(SlotEvents, ACardPulledDuringAPollIsReportedExactlyOnce) {
    const struct {
        const char* name;
        PullPoint point;
    } cases[] = {
        {"before the reader list", PullPoint::kBeforeListing},
        {"after the reader list", PullPoint::kAfterListing},
        {"before the status query", PullPoint::kBeforeStatusQuery},
        {"before the status query, in the next second",
         PullPoint::kBeforeStatusQueryInTheNextSecond},
        {"after the status query", PullPoint::kAfterStatusQuery},
    };
    // How many of four polls in a row report the reader; the others have nothing to report.
    const auto reportsOfPolls = [] {
        int reports = 0;
        for (int i = 0; i < 4; ++i) {
            const Event event = WaitNow();
            if (event.rv == CKR_OK) {
                EXPECT_EQ(event.slot, kFirst);
                ++reports;
            } else {
                EXPECT_EQ(event.rv, CKR_NO_EVENT);
            }
        }
        return reports;
    };
    rig.AddReader("Reader A");
    ASSERT_EQ(SlotList().size(), 1U);
    PcscApi pulling = rig.Api();
    pulling.ListReaders = ListReadersPulling;
    pulling.GetStatusChange = StatusChangePulling;
    g_pullRig = &rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.Insert("Reader A", Labelled("A"));
        EXPECT_EQ(reportsOfPolls(), 1);
        ASSERT_EQ(Label(kFirst), "A");
        g_pullPoint = c.point;
        g_pullArmed = true;
        SetPcscApi(&pulling);
        const int reports = reportsOfPolls();
        SetPcscApi(&rig.Api());
        EXPECT_FALSE(g_pullArmed.load());
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(Label(kFirst), "rv " + std::to_string(CKR_TOKEN_NOT_PRESENT));
    }
}

// Holds the PC/SC context of a wait's start while the test says so.
cardsim::PcscRig* g_establishRig = nullptr;
std::atomic<std::thread::id> g_heldThread{};
std::atomic<bool> g_establishHeld{false};
std::atomic<bool> g_establishEntered{false};

LONG EstablishHeldForOneThread(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    if (std::this_thread::get_id() == g_heldThread.load()) {
        g_establishEntered = true;
        while (g_establishHeld) std::this_thread::sleep_for(5ms);
    }
    return g_establishRig->EstablishContext(scope, context);
}

// C_Finalize, then at once C_Initialize, while a blocking wait is just starting: the wait
// answers CKR_CRYPTOKI_NOT_INITIALIZED, and does not wait on into the next initialisation.
TEST_F(SlotEvents, FinalizeAnswersAWaitThatIsJustStarting) {
    rig.AddReader("Reader A");
    ASSERT_EQ(SlotList().size(), 1U);
    PcscApi holding = rig.Api();
    holding.EstablishContext = EstablishHeldForOneThread;
    g_establishRig = &rig;
    g_establishHeld = true;
    g_establishEntered = false;
    SetPcscApi(&holding);

    std::promise<CK_RV> waited;
    auto result = waited.get_future();
    std::thread waiter([&] {
        g_heldThread = std::this_thread::get_id();
        CK_SLOT_ID id = kUnwritten;
        waited.set_value(C_WaitForSlotEvent(0, &id, nullptr));
    });
    while (!g_establishEntered) std::this_thread::sleep_for(1ms);

    std::atomic<bool> cycled{false};
    std::thread cycle([&] {
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        cycled = true;
    });
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (!cycled && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    g_establishHeld = false;

    const bool answered = result.wait_for(3s) == std::future_status::ready;
    if (!answered) {
        // The wait went on into the next initialisation: end it.
        cycle.join();
        C_Finalize(nullptr);
        C_Initialize(nullptr);
    }
    waiter.join();
    if (cycle.joinable()) cycle.join();
    SetPcscApi(&rig.Api());
    g_heldThread = std::thread::id{};
    ASSERT_TRUE(answered) << "the wait went on after C_Finalize";
    EXPECT_EQ(result.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

}  // namespace
