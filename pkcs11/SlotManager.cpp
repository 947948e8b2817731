#include "pkcs11/SlotManager.h"

#include <ctime>
#include <new>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "platform/Pcsc.h"

CSlotManager* GetSlotManager() {
    static CSlotManager manager;
    return &manager;
}

CSlotManager::CSlotManager() = default;

CSlotManager::~CSlotManager() = default;

void CSlotManager::RefreshReaders() {
    std::lock_guard guard(mutex_);
    currentSlots.clear();
    const SCARDCONTEXT context = g_hSCardContext;
    char* names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    const LONG result =
        Pcsc().ListReaders(context, nullptr, reinterpret_cast<char*>(&names), &length);
    if (static_cast<unsigned long>(result) == SCARD_E_NO_MEMORY)
        throw Pkcs11Exception(CKR_HOST_MEMORY);
    if (static_cast<unsigned long>(result) == SCARD_E_NO_READERS_AVAILABLE) return;
    if (result != SCARD_S_SUCCESS) throw Pkcs11Exception(CKR_GENERAL_ERROR);
    // The multi-string ends with an empty name; never read past the length PC/SC reported.
    for (DWORD pos = 0; names != nullptr && pos < length && names[pos] != '\0';) {
        DWORD end = pos;
        while (end < length && names[end] != '\0') ++end;
        const std::string name(names + pos, end - pos);
        pos = end + 1;
        auto it = readerSlotIds.find(name);
        if (it == readerSlotIds.end()) {
            const CK_SLOT_ID id = nextSlotId++;
            it = readerSlotIds.emplace(name, id).first;
            slots.emplace(id, std::make_unique<CSlot>(name, id));
        }
        currentSlots.push_back(it->second);
    }
    if (names != nullptr && Pcsc().FreeMemory(context, names) != SCARD_S_SUCCESS)
        throw Pkcs11Exception(CKR_HOST_MEMORY);
}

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
        if (written == capacity) break;
        if (!tokenPresent || slot->IsTokenPresent()) list[written++] = slot->SlotId();
    }
    return written;
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID id) {
    std::lock_guard guard(mutex_);
    RefreshReaders();
    const auto it = slots.find(id);
    if (it == slots.end()) throw Pkcs11Exception(CKR_SLOT_ID_INVALID);
    return it->second.get();
}

long CSlotManager::WaitForSlotEvent(CK_SLOT_ID* pSlot, unsigned long seconds) {
    try {
        const time_t start = std::time(nullptr);
        std::vector<CSlot*> watched;
        std::vector<SCARD_READERSTATE> states;
        {
            std::lock_guard guard(mutex_);
            const std::vector<CK_SLOT_ID> ids = currentSlots;
            for (CK_SLOT_ID id : ids) {
                CSlot* slot = GetSlot(id);
                watched.push_back(slot);
                states.push_back(slot->StoredReaderState());
            }
        }
        for (;;) {
            if (!ModuleInitialized()) throw Pkcs11Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
            const LONG result = Pcsc().GetStatusChange(g_hSCardContext, 1000, states.data(),
                                                       static_cast<DWORD>(states.size()));
            if (result != SCARD_S_SUCCESS) {
                // C_Finalize wakes a wait and releases the context under it.
                if (!ModuleInitialized()) throw Pkcs11Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
                return result;
            }
            for (size_t i = 0; i < states.size(); ++i) {
                SCARD_READERSTATE& state = states[i];
                if (!(state.dwEventState & SCARD_STATE_CHANGED)) continue;
                state.dwCurrentState =
                    state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
                *pSlot = watched[i]->SlotId();
                watched[i]->TakeReportedState(state);
                break;  // other changed readers are reported by later calls
            }
            if (std::time(nullptr) <= start + static_cast<time_t>(seconds)) return 0;
        }
    } catch (const Pkcs11Exception&) {
        throw;
    } catch (...) {
        throw Pkcs11Exception(CKR_FUNCTION_FAILED);
    }
}

void CSlotManager::DisconnectAll() {
    std::lock_guard guard(mutex_);
    for (auto& [id, slot] : slots) slot->Disconnect(false);
}
