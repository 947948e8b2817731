#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>

class CTokenContext;

// The module-wide registry from session handles to the token behind them: per slot the one
// token context all its sessions share, per open session its slot. Handles are never reused
// within a process; the token context takes the next one when it opens a session.
class CSessionManager {
  public:
    CSessionManager();
    // Destroys every token context, which disconnects its card.
    ~CSessionManager();
    CSessionManager(const CSessionManager&) = delete;
    CSessionManager& operator=(const CSessionManager&) = delete;

    void AddContext(CK_SLOT_ID slotId, std::unique_ptr<CTokenContext> context);
    // CKR_SLOT_ID_INVALID when the slot has no context.
    CTokenContext* GetContextBySlot(CK_SLOT_ID slotId);
    // CKR_SESSION_HANDLE_INVALID for a handle that is not open.
    CTokenContext* GetContextBySession(CK_SESSION_HANDLE hSession);
    // CKR_SESSION_HANDLE_INVALID for a handle that is not open.
    void RemoveSession(CK_SESSION_HANDLE hSession);
    // Destroys the session's token context with every session of that token;
    // CKR_SESSION_HANDLE_INVALID when the handle is not open or its slot has no context.
    void DropContextOfSession(CK_SESSION_HANDLE hSession);
    // Destroys the slot's context with all its sessions; nothing happens when it has none.
    void DropContextOfSlot(CK_SLOT_ID slotId);
    // Destroys every token context with all its sessions; handles stay never reused.
    void DropAllContexts();
    // Registers a new session of the slot and returns its handle.
    CK_SESSION_HANDLE RegisterSession(CK_SLOT_ID slotId);

    static constexpr CK_SESSION_HANDLE kFirstSessionHandle = 0x110000;

  private:
    // Takes the context out of the map before destroying it, so that its destructor finds the
    // registry consistent.
    void DestroyContext(std::map<CK_SLOT_ID, std::unique_ptr<CTokenContext>>::iterator it);

    std::map<CK_SLOT_ID, std::unique_ptr<CTokenContext>> contexts;
    std::map<CK_SESSION_HANDLE, CK_SLOT_ID> sessions;
    CK_SESSION_HANDLE nextSessionHandle = kFirstSessionHandle;
};

CSessionManager* GetSessionManager();
extern CSessionManager* g_sessionManager;
