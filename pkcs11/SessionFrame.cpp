#include "pkcs11/SessionFrame.h"

#include "channel/Pkcs11Exception.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"

CK_RV SessionCall(CK_SESSION_HANDLE hSession, CardGone onCardGone,
                  const std::function<CK_RV(CTokenContext&)>& work) {
    bool found = false;
    return CallFrame(
        [&]() -> CK_RV {
            CTokenContext* context = g_sessionManager->GetContextBySession(hSession);
            found = true;
            // An entry that ends the token's sessions when its card has gone must not let this
            // context work on a card put in since: a slot that lost its card handle would
            // otherwise connect to the new card under the old card's objects and login.
            if (onCardGone == CardGone::kDropContext) context->CheckCardUnchanged();
            return work(*context);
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
