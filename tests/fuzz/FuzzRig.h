#pragma once

#include <cstdlib>

#include "cardsim/PcscRig.h"
#include "pkcs11/ModuleState.h"
#include "platform/Pcsc.h"

// One simulated reader behind the PC/SC seam, and the module's PC/SC context, for the targets
// that run the channel against the simulated card. Made once per process.
struct FuzzRig {
    static constexpr const char* kReader = "Fuzzed Reader";

    FuzzRig() {
        rig.AddReader(kReader);
        SCARDCONTEXT context = 0;
        if (Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS) {
            std::abort();
        }
        g_hSCardContext = context;
    }
    cardsim::ScopedPcscRig rig;
};
