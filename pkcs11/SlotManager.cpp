#include "pkcs11/SlotManager.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "platform/Pcsc.h"

namespace {

// pcsc-lite's pseudo-reader whose state changes when a reader is plugged in or out.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
constexpr auto kRelistPause = std::chrono::milliseconds(100);
// The time-out of one pass of a blocking wait.
constexpr DWORD kPassMs = 1000;
// How often a poll lists the readers, at most, when they change under it.
constexpr int kPollListings = 3;

}  // namespace

CSlotManager* GetSlotManager() {
    static CSlotManager manager;
    return &manager;
}

CSlotManager::CSlotManager() = default;

CSlotManager::~CSlotManager() = default;

void CSlotManager::RefreshReaders(SCARDCONTEXT listContext) {
    // The mutex is recursive because GetSlot and CollectWatched call this with it already held.
    std::lock_guard guard(mutex_);
    currentSlots.clear();
    const SCARDCONTEXT context = listContext != 0 ? listContext : g_hSCardContext.load();
    char* names = nullptr;
    // With SCARD_AUTOALLOCATE PC/SC allocates the buffer and stores its address in names, hence
    // the cast below; the buffer goes back through FreeMemory on the same context.
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG result =
        Pcsc().ListReaders(context, nullptr, reinterpret_cast<char*>(&names), &length);
    if (static_cast<unsigned long>(result) == SCARD_E_NO_MEMORY)
        throw Pkcs11Exception(CKR_HOST_MEMORY);
    // No readers is an ordinary empty list, not an error: currentSlots is already cleared, so
    // every known slot counts as absent.
    if (static_cast<unsigned long>(result) == SCARD_E_NO_READERS_AVAILABLE) {
        NoteReaderPresence();
        return;
    }
    if (result != SCARD_S_SUCCESS) throw Pkcs11Exception(CKR_GENERAL_ERROR);
    // The multi-string ends with an empty name; never read past the length PC/SC reported.
    for (DWORD pos = 0; names != nullptr && pos < length && names[pos] != '\0';) {
        // For "A\0B\0\0" with length 5: pos 0 and end 1 give "A", pos 2 and end 3 give "B", and
        // the zero at pos 4 ends the loop.
        DWORD end = pos;
        while (end < length && names[end] != '\0') ++end;
        const std::string name(names + pos, end - pos);
        pos = end + 1;
        auto it = readerSlotIds.find(name);
        if (it == readerSlotIds.end()) {
            // The first name gets 0x10000, the next new one 0x10001; a name that returns finds its
            // old entry and uses up no ID.
            const CK_SLOT_ID id = nextSlotId++;
            it = readerSlotIds.emplace(name, id).first;
            // listedOnce is still false throughout the first listing, since NoteReaderPresence
            // sets it only after this loop.
            slots.emplace(id, std::make_unique<CSlot>(name, id, listedOnce, context));
        }
        currentSlots.push_back(it->second);
    }
    NoteReaderPresence();
    if (names != nullptr && Pcsc().FreeMemory(context, names) != SCARD_S_SUCCESS)
        throw Pkcs11Exception(CKR_HOST_MEMORY);
}

void CSlotManager::NoteReaderPresence() {
    listedOnce = true;
    for (auto& [id, slot] : slots) {
        const bool listed =
            std::find(currentSlots.begin(), currentSlots.end(), id) != currentSlots.end();
        // The set makes each notice fire once per change: insert succeeds only at the first
        // listing that misses the reader, erase only at the first that has it again.
        if (!listed && absentSlots.insert(id).second) slot->ReaderLeft();
        if (listed && absentSlots.erase(id) != 0) slot->ReaderArrived();
    }
}

// The pointers outlive the lock because entries of slots are never erased; callers can then query
// the slots without holding mutex_.
std::vector<CSlot*> CSlotManager::CurrentSlotObjects() {
    std::lock_guard guard(mutex_);
    std::vector<CSlot*> out;
    for (CK_SLOT_ID id : currentSlots) out.push_back(slots.at(id).get());
    return out;
}

CK_ULONG CSlotManager::CountSlots(bool tokenPresent) {
    CK_ULONG count = 0;
    for (CSlot* slot : CurrentSlotObjects()) {
        if (!tokenPresent || slot->IsTokenPresent()) ++count;
    }
    return count;
}

CK_ULONG CSlotManager::FillSlotList(CK_SLOT_ID* list, CK_ULONG capacity, bool tokenPresent) {
    CK_ULONG written = 0;
    for (CSlot* slot : CurrentSlotObjects()) {
        // Tested before IsTokenPresent, so a full list asks no further slot, and a capacity of 0
        // never touches list.
        if (written == capacity) break;
        if (!tokenPresent || slot->IsTokenPresent()) list[written++] = slot->SlotId();
    }
    return written;
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID id) {
    std::lock_guard guard(mutex_);
    RefreshReaders();
    // Looks in slots, not currentSlots: an ID whose reader is unplugged still resolves, and only
    // one never handed out is refused.
    const auto it = slots.find(id);
    if (it == slots.end()) throw Pkcs11Exception(CKR_SLOT_ID_INVALID);
    return it->second.get();
}

CSlot* CSlotManager::CollectWatched(SCARDCONTEXT context, std::vector<CSlot*>& watched,
                                    std::vector<SCARD_READERSTATE>& states) {
    std::lock_guard guard(mutex_);
    RefreshReaders(context);
    watched.clear();
    states.clear();
    // A reader unplugged since the last look: its card's leaving is the event, and the reader
    // is no longer watched (pcsc-lite refuses a wait on a reader it does not know).
    for (CK_SLOT_ID id : absentSlots) {
        CSlot* slot = slots.at(id).get();
        SCARD_READERSTATE stored = slot->StoredReaderState();
        // A stored UNKNOWN state means this departure was already dealt with, so it is not
        // reported twice.
        if (stored.dwCurrentState & SCARD_STATE_UNKNOWN) continue;
        const bool hadCard = (stored.dwCurrentState & SCARD_STATE_PRESENT) != 0;
        stored.dwCurrentState = SCARD_STATE_UNKNOWN;
        stored.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
        stored.cbAtr = 0;
        slot->TakeReportedState(stored);
        // Returns with watched and states empty; absent slots further on are untouched and wait
        // for a later collection.
        if (hadCard) return slot;
    }
    for (CK_SLOT_ID id : currentSlots) {
        CSlot* slot = slots.at(id).get();
        watched.push_back(slot);
        states.push_back(slot->StoredReaderState());
    }
    // Goes last, so states[i] belongs to watched[i] and states.back() is the PnP entry, which the
    // wait relies on.
    SCARD_READERSTATE pnp{};
    pnp.szReader = kPnpReader;
    pnp.dwCurrentState = pnpState;
    states.push_back(pnp);
    return nullptr;
}

long CSlotManager::WaitForSlotEvent(CK_SLOT_ID* pSlot, unsigned long seconds,
                                    SCARDCONTEXT context) {
    try {
        // A clock that steps (the calendar's) could end a wait early or late.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        // A poll asks PC/SC for the present states only; a wait waits a second per pass.
        const bool poll = seconds == 0;
        const DWORD passMs = poll ? 0 : kPassMs;
        std::vector<CSlot*> watched;
        std::vector<SCARD_READERSTATE> states;
        bool collect = true;
        int listings = 0;
        int unknownReaders = 0;
        for (;;) {
            if (!ModuleInitialized()) throw Pkcs11Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
            if (collect) {
                // Readers came or went under a poll: it looks again a few times at most.
                if (poll && listings == kPollListings) return static_cast<LONG>(SCARD_E_TIMEOUT);
                ++listings;
                collect = false;
                if (CSlot* gone = CollectWatched(context, watched, states)) {
                    *pSlot = gone->SlotId();
                    return 0;
                }
            }
            const LONG result = Pcsc().GetStatusChange(context, passMs, states.data(),
                                                       static_cast<DWORD>(states.size()));
            if (static_cast<unsigned long>(result) == SCARD_E_UNKNOWN_READER) {
                // A reader left between the listing and the wait: look again, within the time
                // the wait has.
                if (!poll && Clock::now() > deadline) return static_cast<LONG>(SCARD_E_TIMEOUT);
                if (++unknownReaders > 1 && !poll) std::this_thread::sleep_for(kRelistPause);
                collect = true;
                continue;
            }
            unknownReaders = 0;
            if (result != SCARD_S_SUCCESS) {
                // C_Finalize wakes a wait and releases the context under it.
                if (!ModuleInitialized()) throw Pkcs11Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
                return result;
            }
            SCARD_READERSTATE& pnp = states.back();
            if (pnp.dwEventState & SCARD_STATE_CHANGED) {
                // Readers came or went: they are watched, or no longer, from the next pass on.
                std::lock_guard guard(mutex_);
                pnpState = pnp.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
                collect = true;
            }
            // Only the first changed reader is stored, and it is reported at once: other
            // changed readers keep their stored states and are reported by later calls.
            for (size_t i = 0; i < watched.size(); ++i) {
                SCARD_READERSTATE& state = states[i];
                if (!(state.dwEventState & SCARD_STATE_CHANGED)) continue;
                const bool hadCard = (state.dwCurrentState & SCARD_STATE_PRESENT) != 0;
                state.dwCurrentState =
                    state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
                watched[i]->TakeReportedState(state);
                // A reader unplugged during the wait: only a card that left with it is an event.
                const bool readerGone = (state.dwCurrentState & SCARD_STATE_UNKNOWN) != 0;
                if (readerGone) collect = true;
                if (readerGone && !hadCard) continue;
                *pSlot = watched[i]->SlotId();
                return 0;
            }
            // Nothing to report: a poll is over unless the readers changed; a wait goes on while
            // it has time.
            if (!collect && (poll || Clock::now() > deadline))
                return static_cast<LONG>(SCARD_E_TIMEOUT);
        }
    } catch (const Pkcs11Exception&) {
        throw;
    } catch (...) {
        throw Pkcs11Exception(CKR_FUNCTION_FAILED);
    }
}

void CSlotManager::DisconnectAll() {
    // Pointers are copied first so that Disconnect runs after mutex_ is released.
    std::vector<CSlot*> all;
    {
        std::lock_guard guard(mutex_);
        for (auto& [id, slot] : slots) all.push_back(slot.get());
    }
    for (CSlot* slot : all) slot->Disconnect(false);
}

SCARDCONTEXT CSlotManager::BeginWait() {
    SCARDCONTEXT context = 0;
    if (Pcsc().EstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return 0;
    std::lock_guard guard(waitsMutex_);
    waitContexts.insert(context);
    return context;
}

void CSlotManager::EndWait(SCARDCONTEXT context) {
    if (context == 0) return;
    {
        std::lock_guard guard(waitsMutex_);
        // Removed before the release below, so CancelWaits cannot pick up a context that is
        // already released.
        waitContexts.erase(context);
    }
    Pcsc().ReleaseContext(context);
}

void CSlotManager::CancelWaits() {
    // Held through the loop: EndWait has to take it before releasing, so each context is still
    // valid when it is cancelled.
    std::lock_guard guard(waitsMutex_);
    for (SCARDCONTEXT context : waitContexts) Pcsc().Cancel(context);
}
