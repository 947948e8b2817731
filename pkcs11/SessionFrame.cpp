#include "pkcs11/SessionFrame.h"

#include "channel/Pkcs11Exception.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"

namespace {

// True when the context's card is still the one it was built on.
bool HoldsItsCard(CTokenContext& context) {
    try {
        context.CheckCardUnchanged();
        return true;
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_SESSION_HANDLE_INVALID) throw;
        return false;
    }
}

}  // namespace

CTokenContext& ContextOfSession(CK_SESSION_HANDLE hSession) {
    CTokenContext* context = g_sessionManager->GetContextBySession(hSession);
    if (!HoldsItsCard(*context)) {
        g_sessionManager->DropContextOfSession(hSession);
        throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    }
    context->EndLoginLostWithChannel();
    return *context;
}

CTokenContext* ContextOfSlot(CK_SLOT_ID slotId) {
    CTokenContext* context = nullptr;
    try {
        context = g_sessionManager->GetContextBySlot(slotId);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_SLOT_ID_INVALID) throw;
        return nullptr;
    }
    if (HoldsItsCard(*context)) {
        context->EndLoginLostWithChannel();
        return context;
    }
    g_sessionManager->DropContextOfSlot(slotId);
    return nullptr;
}

CK_RV SessionCall(CK_SESSION_HANDLE hSession, CardGone onCardGone,
                  const std::function<CK_RV(CTokenContext&)>& work) {
    bool found = false;
    return CallFrame(
        [&]() -> CK_RV {
            // A context must not work on a card put in since it was built: a slot that lost its
            // card handle would otherwise connect to the new card under the old card's objects
            // and login.
            CTokenContext& context = ContextOfSession(hSession);
            found = true;
            return work(context);
        },
        [&](CK_RV rv) {
            if (rv != CKR_SESSION_HANDLE_INVALID || !found) return;
            if (onCardGone != CardGone::kDropContext) return;
            try {
                g_sessionManager->DropContextOfSession(hSession);
            } catch (const Pkcs11Exception&) {
                // The work has already let go of the session: nothing is left to drop.
            }
        });
}
