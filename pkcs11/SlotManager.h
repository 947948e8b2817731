#pragma once

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CSlot;

// Turns the PC/SC reader list into slots. A reader name once seen keeps its slot ID and its
// CSlot until the process ends; the current list holds the readers present at the last refresh.
class CSlotManager {
  public:
    CSlotManager();
    ~CSlotManager();
    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

    // Lists the readers on the given PC/SC context (0: the module's).
    void RefreshReaders(SCARDCONTEXT context = 0);
    CK_ULONG CountSlots(bool tokenPresent);
    // Writes at most capacity IDs; returns how many it wrote.
    CK_ULONG FillSlotList(CK_SLOT_ID* list, CK_ULONG capacity, bool tokenPresent);
    CSlot* GetSlot(CK_SLOT_ID id);
    // One slot-event wait on the PC/SC context given: 0, or the PC/SC result that ended it.
    long WaitForSlotEvent(CK_SLOT_ID* pSlot, unsigned long seconds, SCARDCONTEXT context);
    // Drops the card connection of every slot, keeping what the slots know of their cards.
    void DisconnectAll();

    // Each slot-event wait runs on a PC/SC context of its own: pcsc-lite serves the calls on one
    // context one at a time, so a wait on the module's context would hold every other call up
    // for its passes, and would itself wait behind a call blocked on a card. 0 when none can be
    // had; the wait then uses the module's context.
    SCARDCONTEXT BeginWait();
    void EndWait(SCARDCONTEXT context);
    // Wakes every wait under way.
    void CancelWaits();

  private:
    std::vector<CSlot*> CurrentSlotObjects();
    // After a listing: a slot whose reader the list misses has lost its card with the reader; one
    // listed again after that starts afresh.
    void NoteReaderPresence();
    // The readers the slot-event wait watches, with their stored states, then the PnP
    // pseudo-reader that tells of readers plugged in or out. A reader that has left the list with
    // a card in it is not watched: it is returned, for the wait to report its card's leaving.
    CSlot* CollectWatched(SCARDCONTEXT context, std::vector<CSlot*>& watched,
                          std::vector<SCARD_READERSTATE>& states);

    std::map<std::string, CK_SLOT_ID> readerSlotIds;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots;
    std::vector<CK_SLOT_ID> currentSlots;
    CK_SLOT_ID nextSlotId = 0x10000;
    // Slots whose reader a listing has missed since it was last listed.
    std::set<CK_SLOT_ID> absentSlots;
    // Whether the readers have been listed once: a reader first seen later arrived meanwhile.
    bool listedOnce = false;
    // The PnP pseudo-reader's last state, whose upper half counts reader events in newer
    // pcsc-lite versions, so that a reader plugged in between two waits ends the next at once.
    DWORD pnpState = 0;

    // The slot-event wait runs without the card lock, beside locked calls.
    mutable std::recursive_mutex mutex_;
    std::mutex waitsMutex_;
    std::set<SCARDCONTEXT> waitContexts;
};

CSlotManager* GetSlotManager();
extern CSlotManager* g_slotManager;
