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

// A token context whose card has left the reader, or was changed for another card, is never
// used again by any entry: whichever entry meets it first ends it with every session of its
// token. Only PC/SC is asked whether the card is still the one; nothing is sent to the card.
// A login that the card's verification no longer backs ends here too, before the entry's work.
//
// The context of an open session whose card is still in the reader; CKR_SESSION_HANDLE_INVALID
// for a handle that is not open, or whose token has just been ended for its card.
CTokenContext& ContextOfSession(CK_SESSION_HANDLE hSession);
// The slot's context while its card is still in the reader; null when the slot has none, or
// when its token has just been ended for its card.
CTokenContext* ContextOfSlot(CK_SLOT_ID slotId);
