#pragma once

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CExclusionMutua;

// Bit 0 set: the module is initialised.
extern std::atomic<uint32_t> g_initialized;
// The PC/SC context of C_Initialize, released by C_Finalize; 0 = none.
extern std::atomic<SCARDCONTEXT> g_hSCardContext;
// Calls inside C_WaitForSlotEvent at this moment.
extern std::atomic<uint32_t> g_slotEventWaiters;
// Grows with every C_Finalize: a call that began before one is over, whatever C_Initialize
// came after.
extern std::atomic<uint32_t> g_finalizations;

extern CExclusionMutua g_cardLock;

// The card lock's reader binding, as slots change it. Both do nothing once the lock has been
// destroyed at exit (slots are destroyed after it and still disconnect their cards).
void BindCardLockReader(const std::string& readerName);
void ForgetCardLockReader();
// Runs work when no other thread of this process is inside a locked call, and tells whether it
// ran; no locked call starts meanwhile. For what runs without the card lock (the slot-event
// wait) and must not free what a locked call may be using.
bool RunWhileNoOtherLockedCall(const std::function<void()>& work);
// Before a slot touches its reader's card: the call takes its turn on the reader's mutex too
// (CExclusionMutua::JoinReader). Throws Pkcs11Exception when the turn does not come in time.
void JoinCardLockReader(const std::string& readerName);

inline bool ModuleInitialized() { return (g_initialized.load() & 1U) != 0; }
