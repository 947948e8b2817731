#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <mutex>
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

    void RefreshReaders();
    CK_ULONG CountSlots(bool tokenPresent);
    // Writes at most capacity IDs; returns how many it wrote.
    CK_ULONG FillSlotList(CK_SLOT_ID* list, CK_ULONG capacity, bool tokenPresent);
    CSlot* GetSlot(CK_SLOT_ID id);
    // One slot-event wait: 0, or the PC/SC result that ended it.
    long WaitForSlotEvent(CK_SLOT_ID* pSlot, unsigned long seconds);
    // Drops the card connection of every slot, keeping what the slots know of their cards.
    void DisconnectAll();

  private:
    std::vector<CSlot*> CurrentSlotObjects();

    std::map<std::string, CK_SLOT_ID> readerSlotIds;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots;
    std::vector<CK_SLOT_ID> currentSlots;
    CK_SLOT_ID nextSlotId = 0x10000;

    // The slot-event wait runs without the card lock, beside locked calls.
    mutable std::recursive_mutex mutex_;
};

CSlotManager* GetSlotManager();
extern CSlotManager* g_slotManager;
