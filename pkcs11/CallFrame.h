#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>

// The frame every locked entry point runs its work in: the initialised test, the card lock
// (whose failure is returned before any argument check), the work inside a handler that turns a
// Pkcs11Exception into its code, and the unlock.
//
// onException sees the code of an exception that left the work before the frame returns it; the
// session entries use it to drop a token context whose card went away.
CK_RV CallFrame(const std::function<CK_RV()>& work,
                const std::function<void(CK_RV)>& onException = {});

// Ends every token context with its sessions and login, as C_Finalize does: at once when no
// other thread is inside a locked call, else at the next locked call, under the lock.
void EndEveryTokenContext();

// The 31 entries the module does not offer.
CK_RV UnsupportedFunction();
