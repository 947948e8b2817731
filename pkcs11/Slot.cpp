#include "pkcs11/Slot.h"

#include <cstring>

#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/SCardError.h"
#include "platform/NamedEvent.h"
#include "platform/Pcsc.h"

namespace {

constexpr DWORD kMaxResponse = 300;

// A reader state with a card in the reader.
bool HoldsCard(DWORD state) {
    return (state & SCARD_STATE_PRESENT) != 0 &&
           (state & (SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) == 0;
}

}  // namespace

CSlot::CSlot(const std::string& name, CK_SLOT_ID id, bool arrived, SCARDCONTEXT queryContext)
    : readerName(name), slotId(id) {
    readerState.szReader = readerName.c_str();
    if (arrived) {
        readerState.dwCurrentState = SCARD_STATE_EMPTY;
        return;
    }
    readerState.dwCurrentState = SCARD_STATE_UNAWARE;
    Pcsc().GetStatusChange(queryContext != 0 ? queryContext : g_hSCardContext.load(), 0,
                           &readerState, 1);
    // The first slot-event wait reports only what changes after the slot was built.
    readerState.dwCurrentState =
        readerState.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}

CSlot::~CSlot() { Disconnect(true); }

bool CSlot::IsConnected() const {
    std::lock_guard guard(mutex_);
    return hCard != 0;
}

void CSlot::Connect() {
    // The call's turn on the reader comes before the slot's own lock: the turn may take a while.
    JoinCardLockReader(readerName);
    std::lock_guard guard(mutex_);
    // A handle of a card that has left must not be reconnected to the next one (pcsc-lite's
    // reconnect would), nor a new connection made under the old card's knowledge.
    KnowledgeIsOfCardInReader();
    ConnectLocked();
}

void CSlot::ConnectLocked() {
    const SCARDCONTEXT context = g_hSCardContext;
    if (context == 0) throw Pkcs11Exception(CKR_CRYPTOKI_NOT_INITIALIZED);
    DWORD protocol = 0;
    LONG result;
    if (hCard != 0) {
        result = Pcsc().Reconnect(hCard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD,
                                  &protocol);
    } else {
        result = Pcsc().Connect(context, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0,
                                &hCard, &protocol);
    }
    if (result != SCARD_S_SUCCESS) {
        hCard = 0;
        throw Pkcs11Exception(SCardErrorToCKR(result));
    }
    BindCardLockReader(readerName);
}

void CSlot::Disconnect(bool full) {
    std::lock_guard guard(mutex_);
    DisconnectLocked(full);
}

void CSlot::DisconnectLocked(bool full) {
    if (hCard != 0) Pcsc().Disconnect(hCard, SCARD_LEAVE_CARD);
    hCard = 0;
    if (!full) return;
    ForgetIdentification();
    ForgetCardLockReader();
}

void CSlot::ForgetIdentification() {
    cardType = nullptr;
    tokenInfo.tokenInfo.reset();
    tokenInfo.loaded = false;
    publicFileCount = 0;
    lockEvent.reset();
    knownEventCount.reset();
    ++cardGeneration;
}

unsigned long CSlot::CardGeneration() const {
    std::lock_guard guard(mutex_);
    return cardGeneration;
}

LONG CSlot::QueryReaderState(SCARD_READERSTATE& now) const {
    now = SCARD_READERSTATE{};
    now.szReader = readerName.c_str();
    now.dwCurrentState = SCARD_STATE_UNAWARE;
    return Pcsc().GetStatusChange(g_hSCardContext, 0, &now, 1);
}

bool CSlot::ReaderIsEmpty() {
    SCARD_READERSTATE now;
    const auto result = static_cast<unsigned long>(QueryReaderState(now));
    return (result == SCARD_S_SUCCESS || result == SCARD_E_TIMEOUT) &&
           (now.dwEventState & SCARD_STATE_EMPTY) != 0;
}

bool CSlot::KnowledgeIsOfCardInReader() {
    std::lock_guard guard(mutex_);
    ForgetPendingCard();
    SCARD_READERSTATE now;
    const auto result = static_cast<unsigned long>(QueryReaderState(now));
    if (result == SCARD_E_UNKNOWN_READER || result == SCARD_E_READER_UNAVAILABLE) {
        // The reader went, and its card with it.
        now.dwEventState = SCARD_STATE_UNKNOWN;
    } else if (result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT) {
        // PC/SC cannot tell: what the slot knows stays, as it would without this check.
        return true;
    }
    return KeepKnowledgeFor(now);
}

bool CSlot::KnowsSomething() const {
    return knownEventCount || hCard != 0 || cardType != nullptr || tokenInfo.loaded ||
           lockEvent != nullptr;
}

void CSlot::ForgetPendingCard() {
    if (forgetPending.exchange(false) && KnowsSomething()) DisconnectLocked(true);
}

void CSlot::ForgetCardWhenFree() {
    forgetPending = true;
    // A locked call of another thread may be reading the token information or the card type
    // without the slot's mutex: then that call, or the next, forgets them itself.
    RunWhileNoOtherLockedCall([this] {
        std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) return;
        // The other module flavour may take the next card in the reader at once.
        if (KnowsSomething()) {
            ForgetIdentification();
            ForgetCardLockReader();
        }
        if (hCard == 0) forgetPending = false;
    });
}

bool CSlot::KeepKnowledgeFor(const SCARD_READERSTATE& now) {
    const DWORD state = now.dwEventState;
    const bool present = HoldsCard(state);
    // pcsc-lite counts every insertion and removal of the reader in the upper half.
    const DWORD eventCount = state >> 16;
    const bool same = present && (!knownEventCount || *knownEventCount == eventCount);
    if (!same && KnowsSomething()) DisconnectLocked(true);
    if (present && !knownEventCount) {
        knownEventCount = eventCount;
        // The token's versions come from the stored state's ATR: it follows the card learned
        // about, while the state words stay the slot-event wait's baseline.
        std::lock_guard stateGuard(stateMutex_);
        if (now.cbAtr != 0) {
            std::memcpy(readerState.rgbAtr, now.rgbAtr, sizeof readerState.rgbAtr);
            readerState.cbAtr = now.cbAtr;
        }
    }
    return same;
}

void CSlot::Transmit(const unsigned char* apdu, unsigned long apduLength, ByteVector& response) {
    std::lock_guard guard(mutex_);
    if (hCard == 0) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    response.assign(kMaxResponse, 0);
    DWORD received = kMaxResponse;
    const LONG result = Pcsc().Transmit(hCard, SCARD_PCI_T0, apdu, static_cast<DWORD>(apduLength),
                                        nullptr, response.data(), &received);
    if (result == SCARD_S_SUCCESS) {
        response.resize(std::min<DWORD>(received, kMaxResponse));
        return;
    }
    response.clear();
    DisconnectLocked(true);
    throw Pkcs11Exception(static_cast<unsigned long>(result) == SCARD_W_REMOVED_CARD
                              ? CKR_SESSION_HANDLE_INVALID
                              : CKR_DEVICE_ERROR);
}

void CSlot::BeginTransaction() {
    JoinCardLockReader(readerName);
    std::lock_guard guard(mutex_);
    if (hCard == 0) Connect();
    if (hCard == 0) throw Pkcs11Exception(CKR_SESSION_HANDLE_INVALID);
    const LONG result = Pcsc().BeginTransaction(hCard);
    if (result != SCARD_S_SUCCESS) {
        throw Pkcs11Exception(static_cast<unsigned long>(result) == SCARD_W_REMOVED_CARD
                                  ? CKR_SESSION_HANDLE_INVALID
                                  : CKR_DEVICE_ERROR);
    }
}

void CSlot::EndTransaction() {
    std::lock_guard guard(mutex_);
    if (hCard != 0) Pcsc().EndTransaction(hCard, SCARD_LEAVE_CARD);
}

SCARD_READERSTATE CSlot::StoredReaderState() const {
    std::lock_guard guard(stateMutex_);
    return readerState;
}

void CSlot::TakeReportedState(const SCARD_READERSTATE& state) {
    {
        std::lock_guard guard(stateMutex_);
        readerState = state;
        readerState.szReader = readerName.c_str();
    }
    if (!HoldsCard(state.dwCurrentState)) {
        ForgetCardWhenFree();
        return;
    }
    // Removed and another card put in between two passes of the wait. A call that holds the
    // slot now meets the new count itself at its next look at the knowledge.
    std::unique_lock guard(mutex_, std::try_to_lock);
    if (guard.owns_lock() && knownEventCount && *knownEventCount != state.dwCurrentState >> 16) {
        guard.unlock();
        ForgetCardWhenFree();
    }
}

void CSlot::ReaderLeft() { ForgetCardWhenFree(); }

void CSlot::ReaderArrived() {
    {
        std::lock_guard guard(stateMutex_);
        readerState.dwCurrentState = SCARD_STATE_EMPTY;
        readerState.dwEventState = SCARD_STATE_EMPTY;
        readerState.cbAtr = 0;
    }
    ForgetCardWhenFree();
}
