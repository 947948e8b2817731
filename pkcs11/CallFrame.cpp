#include "pkcs11/CallFrame.h"

#include <atomic>
#include <new>

#include "channel/ExclusionMutua.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SessionManager.h"

namespace {

// Set by C_Finalize until the token contexts are gone.
std::atomic<bool> g_contextsEnded{false};

void DropEndedContexts() {
    if (g_contextsEnded.exchange(false)) g_sessionManager->DropAllContexts();
}

}  // namespace

void EndEveryTokenContext() {
    g_contextsEnded = true;
    RunWhileNoOtherLockedCall(DropEndedContexts);
}

CK_RV CallFrame(const std::function<CK_RV()>& work, const std::function<void(CK_RV)>& onException) {
    if (!ModuleInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const CK_RV lockRv = g_cardLock.Lock();
    if (lockRv != CKR_OK) return lockRv;
    CK_RV rv = CKR_OK;
    try {
        DropEndedContexts();
        rv = work();
    } catch (const Pkcs11Exception& e) {
        rv = e.rv;
        if (onException) onException(rv);
    } catch (const std::bad_alloc&) {
        // Nothing below the frame may unwind through the C boundary.
        rv = CKR_HOST_MEMORY;
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    g_cardLock.Unlock();
    return rv;
}

CK_RV UnsupportedFunction() {
    return ModuleInitialized() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED;
}
