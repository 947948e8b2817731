// The user-PIN flags of the token information, from the card's PIN try count.
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/Slot.h"
#include "pkcs11/TokenContext.h"

namespace {

// The mask of the flags recomputed on each update; other token flags pass through unchanged.
constexpr CK_FLAGS kUserPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

}  // namespace

void CSlot::UpdatePinFlags(CK_TOKEN_INFO* info) {
    CTokenContext* context = ContextOfSlot(slotId);
    if (context == nullptr) return;
    unsigned short tries = 0;
    try {
        CardTransaction transaction(*this);
        tries = context->cardChannel->GetPinTriesLeft();
    } catch (const Pkcs11Exception& e) {
        // CKR_GENERAL_ERROR: a secure channel that cannot open without its deployment.
        if (e.rv == CKR_SLOT_ID_INVALID || e.rv == CKR_GENERAL_ERROR) return;
        if (e.rv != CKR_SESSION_HANDLE_INVALID) throw;
        // The card is gone: its sessions go with the context.
        g_sessionManager->DropContextOfSlot(slotId);
        tries = 0;
    }
    info->flags &= ~kUserPinFlags;
    switch (tries) {
        case 0:
            info->flags |= CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW;
            break;
        case 1:
            info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
            break;
        case 2:
            info->flags |= CKF_USER_PIN_COUNT_LOW;
            break;
        default:
            break;
    }
}
