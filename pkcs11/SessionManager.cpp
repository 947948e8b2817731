/*
 * Holds two maps: slot to token context, which it owns, and session handle to slot. A session
 * lookup goes through both, handle to slot and then slot to context, so the sessions of one slot
 * reach the same context. Pointers handed out are valid only until that context is dropped or
 * replaced. Nothing here takes a lock, so callers must serialise their calls.
 */
#include "pkcs11/SessionManager.h"

#include <utility>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/TokenContext.h"

CSessionManager* GetSessionManager() {
    static CSessionManager manager;
    return &manager;
}

CSessionManager::CSessionManager() = default;

CSessionManager::~CSessionManager() {
    // Contexts go while both maps still exist: members are destroyed in reverse order, so sessions
    // would otherwise be gone before them.
    DropAllContexts();
    sessions.clear();
}

void CSessionManager::DropAllContexts() {
    while (!contexts.empty()) DestroyContext(contexts.begin());
}

void CSessionManager::AddContext(CK_SLOT_ID slotId, std::unique_ptr<CTokenContext> context) {
    // Replaces, and so destroys, a context already stored; C_OpenSession gets here only after
    // ContextOfSlot returned null.
    contexts[slotId] = std::move(context);
}

CTokenContext* CSessionManager::GetContextBySlot(CK_SLOT_ID slotId) {
    const auto it = contexts.find(slotId);
    if (it == contexts.end()) throw Pkcs11Exception(CKR_SLOT_ID_INVALID);
    return it->second.get();
}

CTokenContext* CSessionManager::GetContextBySession(CK_SESSION_HANDLE hSession) {
    const auto it = sessions.find(hSession);
    if (it == sessions.end()) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    return GetContextBySlot(it->second);
}

void CSessionManager::RemoveSession(CK_SESSION_HANDLE hSession) {
    if (sessions.erase(hSession) == 0) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
}

void CSessionManager::DropContextOfSession(CK_SESSION_HANDLE hSession) {
    const auto session = sessions.find(hSession);
    if (session == sessions.end()) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    const auto it = contexts.find(session->second);
    if (it == contexts.end()) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    DestroyContext(it);
}

void CSessionManager::DropContextOfSlot(CK_SLOT_ID slotId) {
    const auto it = contexts.find(slotId);
    if (it != contexts.end()) DestroyContext(it);
}

CK_SESSION_HANDLE CSessionManager::RegisterSession(CK_SLOT_ID slotId) {
    // Handles count up from 0x110000, the second being 0x110001; dropping contexts never turns the
    // counter back.
    const CK_SESSION_HANDLE handle = nextSessionHandle;
    sessions.emplace(handle, slotId);
    ++nextSessionHandle;
    return handle;
}

void CSessionManager::DestroyContext(
    std::map<CK_SLOT_ID, std::unique_ptr<CTokenContext>>::iterator it) {
    std::unique_ptr<CTokenContext> context = std::move(it->second);
    contexts.erase(it);
    context.reset();
}
