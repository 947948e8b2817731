// The slot and token entries.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SCardError.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotManager.h"
#include "pkcs11/TextField.h"
#include "token/Mech.h"

CK_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                              CK_ULONG_PTR pulCount) {
    return CallFrame([&]() -> CK_RV {
        if (g_hSCardContext == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const bool filter = tokenPresent == CK_TRUE;
        // The reader list is brought up to date before counting, for a size query as well as for a
        // filling call.
        g_slotManager->RefreshReaders();
        const CK_ULONG count = g_slotManager->CountSlots(filter);
        if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
        if (pSlotList == nullptr) {
            *pulCount = count;
            return CKR_OK;
        }
        // With 3 slots and room for 2, the caller gets 3 in *pulCount and CKR_BUFFER_TOO_SMALL,
        // and no entry of the list is written.
        if (*pulCount < count) {
            *pulCount = count;
            return CKR_BUFFER_TOO_SMALL;
        }
        // A card that arrives between counting and filling never makes the list overrun, and
        // one that leaves meanwhile leaves no unwritten entry in the reported count.
        *pulCount = g_slotManager->FillSlotList(pSlotList, count, filter);
        return CKR_OK;
    });
}

CK_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    return CallFrame([&]() -> CK_RV {
        if (g_hSCardContext == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        CSlot* slot = g_slotManager->GetSlot(slotID);
        // Clears the fields not set below, so the hardware and firmware versions read as 0.0.
        std::memset(pInfo, 0, sizeof *pInfo);
        FillBlankPadded(pInfo->slotDescription, sizeof pInfo->slotDescription, slot->ReaderName());
        FillBlankPadded(pInfo->manufacturerID, sizeof pInfo->manufacturerID,
                        "Smart Card Reader/Writer");
        pInfo->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        if (slot->IsTokenPresent()) pInfo->flags |= CKF_TOKEN_PRESENT;
        return CKR_OK;
    });
}
CK_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    return CallFrame([&]() -> CK_RV {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        g_slotManager->GetSlot(slotID)->GetTokenInfo(pInfo);
        return CKR_OK;
    });
}
CK_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                   CK_ULONG_PTR pulCount) {
    return CallFrame([&]() -> CK_RV {
        if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
        // A null pMechanismList is passed on unchecked: answering a size query is left to the
        // slot.
        g_slotManager->GetSlot(slotID)->GetMechanismList(pMechanismList, pulCount);
        return CKR_OK;
    });
}

CK_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR pInfo) {
    return CallFrame([&]() -> CK_RV {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        // The mechanism object is created only to read its key sizes and flags, and is destroyed
        // on return.
        const std::unique_ptr<CMech> mechanism =
            g_slotManager->GetSlot(slotID)->CreateMechanism(type);
        if (!mechanism) return CKR_MECHANISM_INVALID;
        pInfo->ulMinKeySize = mechanism->info.ulMinKeySize;
        pInfo->ulMaxKeySize = mechanism->info.ulMaxKeySize;
        pInfo->flags = mechanism->info.flags;
        return CKR_OK;
    });
}
// Runs outside CallFrame, unlike the other entries here, so it has to count itself, check for
// finalisation and turn exceptions into return values on its own. A blocking call is a loop of
// bounded waits, which lets it notice a C_Finalize between two passes.
CK_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                                   CK_VOID_PTR /*pReserved*/) {
    // Counted before the flag is looked at: C_Finalize, which clears the flag and then looks at
    // the count, either waits for this call or this call sees the flag cleared. A C_Finalize
    // since the start ends the call even when a C_Initialize has followed it.
    ++g_slotEventWaiters;
    const uint32_t finalizations = g_finalizations;
    // Takes the call out of the waiter count; each return below goes through it, since a count
    // left raised would make the module look as if a wait were still running.
    const auto leave = [](CK_RV rv) {
        --g_slotEventWaiters;
        return rv;
    };
    // The flag alone is not enough: after C_Finalize and a new C_Initialize it is set again, but
    // the count has moved, say from 4 to 5, and the call still ends.
    const auto finalized = [finalizations] {
        return !ModuleInitialized() || g_finalizations != finalizations;
    };
    if (finalized()) return leave(CKR_CRYPTOKI_NOT_INITIALIZED);
    if (pSlot == nullptr) return leave(CKR_ARGUMENTS_BAD);
    const SCARDCONTEXT own = g_slotManager->BeginWait();
    // A result of 0 from BeginWait means the wait has no context of its own and uses the module's.
    const SCARDCONTEXT context = own != 0 ? own : g_hSCardContext.load();
    const bool blocking = (flags & CKF_DONT_BLOCK) == 0;
    const unsigned long seconds = blocking ? 1000 : 0;
    CK_RV rv = CKR_OK;
    for (;;) {
        if (finalized()) {
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            break;
        }
        try {
            const long result = g_slotManager->WaitForSlotEvent(pSlot, seconds, context);
            if (static_cast<unsigned long>(result) == SCARD_E_TIMEOUT) {
                // Only a timeout of a blocking call goes round again, through the finalisation
                // check; with CKF_DONT_BLOCK the first timeout already answers CKR_NO_EVENT.
                if (blocking) continue;
                rv = CKR_NO_EVENT;
            } else {
                rv = SCardErrorToCKR(result);
            }
        } catch (const Pkcs11Exception& e) {
            rv = e.rv;
        } catch (...) {
            // No exception may leave the loop: it would skip EndWait and the count's decrement,
            // and cross the C interface.
            rv = CKR_FUNCTION_FAILED;
        }
        // A C_Finalize meanwhile took the PC/SC context away under whatever failed.
        if (rv != CKR_OK && finalized()) rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        break;
    }
    // EndWait comes before the count drops, because C_Finalize takes a lowered count as the sign
    // that this call is done with the shared state. It receives own, even when 0, and never the
    // module's context used in its place.
    g_slotManager->EndWait(own);
    return leave(rv);
}
