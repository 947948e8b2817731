#include "pkcs11/SessionFrame.h"

#include "channel/Pkcs11Exception.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/SessionManager.h"

CK_RV SessionCall(CK_SESSION_HANDLE hSession, CardGone onCardGone,
                  const std::function<CK_RV(CTokenContext&)>& work) {
    bool found = false;
    return CallFrame(
        [&]() -> CK_RV {
            CTokenContext* context = g_sessionManager->GetContextBySession(hSession);
            found = true;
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
