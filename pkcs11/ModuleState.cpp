// The module-wide objects, defined in one translation unit so that they are built in this order
// at start-up and destroyed in the reverse order at exit.
#include "pkcs11/ModuleState.h"

#include "channel/ExclusionMutua.h"

std::atomic<uint32_t> g_initialized{0};
std::atomic<SCARDCONTEXT> g_hSCardContext{0};
std::atomic<uint32_t> g_slotEventWaiters{0};

CExclusionMutua g_cardLock;
