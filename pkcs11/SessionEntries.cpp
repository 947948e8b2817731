// The session and login entries.
#include <memory>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/CallFrame.h"
#include "pkcs11/Exports.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"

CK_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    return SessionCall(hSession, CardGone::kKeepContext, [&](CTokenContext& context) {
        return context.SetPIN(pOldPin, ulOldLen, pNewPin, ulNewLen);
    });
}

CK_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                              CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
    return CallFrame([&]() -> CK_RV {
        if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
        // A context whose card has left or changed ends here; the card now in the reader gets a
        // context of its own, public and with its directories read again.
        CTokenContext* context = ContextOfSlot(slotID);
        if (context == nullptr) {
            auto built = std::make_unique<CTokenContext>(slotID);
            context = built.get();
            g_sessionManager->AddContext(slotID, std::move(built));
        }
        try {
            return context->OpenSession(flags, phSession);
        } catch (...) {
            // A context whose first session could not be opened does not stay.
            if (context->sessions.empty()) g_sessionManager->DropContextOfSlot(slotID);
            throw;
        }
    });
}

CK_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        if (context.sessions.size() > 1) {
            const CK_RV rv = context.CloseSession(hSession);
            g_sessionManager->RemoveSession(hSession);
            return rv;
        }
        // The token's last session takes the context with it.
        g_sessionManager->DropContextOfSession(hSession);
        return CKR_OK;
    });
}

CK_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    return CallFrame([&]() -> CK_RV {
        g_sessionManager->DropContextOfSlot(slotID);
        return CKR_OK;
    });
}

CK_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    return CallFrame([&]() -> CK_RV {
        if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
        ContextOfSession(hSession).GetSessionInfo(pInfo);
        return CKR_OK;
    });
}

CK_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                        CK_ULONG ulPinLen) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.Login(userType, pPin, ulPinLen);
    });
}

CK_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    return SessionCall(hSession, CardGone::kKeepContext,
                       [](CTokenContext& context) { return context.Logout(); });
}
