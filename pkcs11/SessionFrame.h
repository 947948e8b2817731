#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>

class CTokenContext;

// What a session entry does when its work lets CKR_SESSION_HANDLE_INVALID out of itself after
// the session was found: the card is gone, and with kDropContext every session of the token goes
// with the context. A CKR_SESSION_HANDLE_INVALID from the lookup itself drops nothing.
enum class CardGone { kKeepContext, kDropContext };

// The call frame of an entry that works on the token context of a session: the session lookup
// in the session manager, then the work on the context.
CK_RV SessionCall(CK_SESSION_HANDLE hSession, CardGone onCardGone,
                  const std::function<CK_RV(CTokenContext&)>& work);
