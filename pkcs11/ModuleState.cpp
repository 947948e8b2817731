// The module-wide objects, defined in one translation unit so that they are built in this order
// at start-up and destroyed in the reverse order at exit.
#include "pkcs11/ModuleState.h"

#include "channel/ExclusionMutua.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/SlotManager.h"

// First of all: slots keep pointers to its card types until they are destroyed themselves.
CTokenTypesConfig* g_tokenTypesConfig = CTokenTypesConfig::GetInstance();

std::atomic<uint32_t> g_initialized{0};
std::atomic<SCARDCONTEXT> g_hSCardContext{0};
std::atomic<uint32_t> g_slotEventWaiters{0};
std::atomic<uint32_t> g_finalizations{0};

CSlotManager* g_slotManager = GetSlotManager();
// After the slots: token contexts point to their slots and disconnect their cards at exit.
CSessionManager* g_sessionManager = GetSessionManager();
CExclusionMutua g_cardLock;

namespace {

std::atomic<bool> g_cardLockAlive{true};

// Destroyed just before the card lock.
struct CardLockLifetime {
    ~CardLockLifetime() { g_cardLockAlive = false; }
} g_cardLockLifetime;

}  // namespace

void BindCardLockReader(const std::string& readerName) {
    if (g_cardLockAlive) g_cardLock.SetReaderName(readerName);
}

void ForgetCardLockReader() {
    if (g_cardLockAlive) g_cardLock.ForgetReader();
}

bool RunWhileNoOtherLockedCall(const std::function<void()>& work) {
    if (!g_cardLockAlive) {
        work();
        return true;
    }
    return g_cardLock.RunWhileNoOtherCallRuns(work);
}

void JoinCardLockReader(const std::string& readerName) {
    if (!g_cardLockAlive) return;
    const CK_RV rv = g_cardLock.JoinReader(readerName);
    if (rv != CKR_OK) throw Pkcs11Exception(rv);
}
