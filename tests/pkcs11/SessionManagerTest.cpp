/*
 * Checks how the session manager numbers sessions and which error it throws for a handle or slot
 * it can't resolve. Both tests use a manager of their own, so the numbering starts anew and no
 * card or module state is involved.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pkcs11/SessionManager.h"
#include "support/ThrownCode.h"

namespace {

TEST(SessionManager, HandlesCountUpFromTheFirstOverEverySlotAndAreNeverReused) {
    CSessionManager manager;
    EXPECT_EQ(manager.RegisterSession(0x10000), 0x110000U);
    EXPECT_EQ(manager.RegisterSession(0x10001), 0x110001U);
    manager.RemoveSession(0x110000);
    manager.RemoveSession(0x110001);
    // One counter serves both slots and goes on after removals: 0x110000 and 0x110001 are free
    // again, yet the next handle is 0x110002.
    EXPECT_EQ(manager.RegisterSession(0x10000), 0x110002U);
}

TEST(SessionManager, UnknownHandlesAndSlotsAreRefused) {
    CSessionManager manager;
    // Registering a session creates no context for its slot, so this handle is known while its
    // slot has none. The rows below depend on it staying registered.
    const CK_SESSION_HANDLE orphan = manager.RegisterSession(0x10000);
    const struct {
        const char* call;
        std::function<void()> run;
        CK_RV rv;
    } cases[] = {
        {"context of a handle never issued", [&] { manager.GetContextBySession(0x1234); },
         CKR_SESSION_HANDLE_INVALID},
        {"removing a handle never issued", [&] { manager.RemoveSession(0x1234); },
         CKR_SESSION_HANDLE_INVALID},
        {"dropping by a handle never issued", [&] { manager.DropContextOfSession(0x1234); },
         CKR_SESSION_HANDLE_INVALID},
        {"context of a slot without one", [&] { manager.GetContextBySlot(0x10000); },
         CKR_SLOT_ID_INVALID},
        {"context of a session whose slot has none", [&] { manager.GetContextBySession(orphan); },
         CKR_SLOT_ID_INVALID},
        {"dropping by a session whose slot has none", [&] { manager.DropContextOfSession(orphan); },
         CKR_SESSION_HANDLE_INVALID},
        {"dropping the context of a slot without one", [&] { manager.DropContextOfSlot(0x10000); },
         CKR_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(ThrownCode(c.run), c.rv) << c.call;
}

}  // namespace
