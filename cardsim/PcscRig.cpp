/*
 * Simulates the PC/SC service in memory, so that code calling through a PcscApi table meets
 * readers, cards, contexts and connections that a test sets up and disturbs. Calls enter through
 * kTable, reach the one rig held in g_installed, and work on state guarded by mutex_; commands are
 * passed on to the Card in the reader. Resets and removals are left as pending events on the
 * connections, which their next checked call reports. Calls on one context are also serialized by
 * a lock of their own, taken before mutex_. Changes that waiting calls care about go through
 * Changed(), which wakes blocked transactions and status waits.
 */
#include "cardsim/PcscRig.h"

#include <reader.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cardsim/Card.h"

namespace cardsim {

namespace {

// The table's entries are captureless functions without an object, so they find their rig here.
// ScopedPcscRig sets it and clears it; null means no rig is installed.
std::atomic<PcscRig*> g_installed{nullptr};

// The pseudo reader name through which pcsc-lite reports changes to the list of readers itself.
// Unescaped it reads \\?PnP?\Notification. No Reader object bears it, so the status calls have to
// treat it apart from real names.
constexpr const char* kPnpReader = "\\\\?PnP?\\Notification";
// pcsc-lite's limit of status records in one call.
constexpr DWORD kMaxReaderStates = 16;
constexpr size_t kMaxApdu = 65548;

PcscRig* Rig() { return g_installed.load(std::memory_order_acquire); }

// The function table: each entry reaches the installed rig, or finds no service.
const PcscApi kTable = {
    [](DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT ctx) -> LONG {
        // Entries are matched to the members of PcscApi by position, so a change of order there
        // has to be repeated here.
        return Rig() ? Rig()->EstablishContext(scope, ctx) : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx) -> LONG {
        return Rig() ? Rig()->ReleaseContext(ctx) : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx, LPCSTR, LPSTR readers, LPDWORD len) -> LONG {
        // The reader groups argument is dropped, so the list holds the readers of the rig whatever
        // group was asked for.
        return Rig() ? Rig()->ListReaders(ctx, readers, len) : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx, LPCVOID mem) -> LONG {
        return Rig() ? Rig()->FreeMemory(ctx, mem) : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx, LPCSTR reader, DWORD share, DWORD protocols, LPSCARDHANDLE card,
       LPDWORD active) -> LONG {
        return Rig() ? Rig()->Connect(ctx, reader, share, protocols, card, active)
                     : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init, LPDWORD active) -> LONG {
        return Rig() ? Rig()->Reconnect(card, share, protocols, init, active) : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        return Rig() ? Rig()->Disconnect(card, disposition) : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card) -> LONG {
        return Rig() ? Rig()->BeginTransaction(card) : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, DWORD disposition) -> LONG {
        return Rig() ? Rig()->EndTransaction(card, disposition) : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, LPSTR names, LPDWORD namesLen, LPDWORD state, LPDWORD protocol, LPBYTE atr,
       LPDWORD atrLen) -> LONG {
        return Rig() ? Rig()->Status(card, names, namesLen, state, protocol, atr, atrLen)
                     : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx, DWORD timeout, SCARD_READERSTATE* states, DWORD count) -> LONG {
        return Rig() ? Rig()->GetStatusChange(ctx, timeout, states, count) : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLen,
       SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen) -> LONG {
        return Rig() ? Rig()->Transmit(card, sendPci, send, sendLen, recvPci, recv, recvLen)
                     : SCARD_E_NO_SERVICE;
    },
    [](SCARDHANDLE card, DWORD attr, LPBYTE buf, LPDWORD len) -> LONG {
        return Rig() ? Rig()->GetAttrib(card, attr, buf, len) : SCARD_E_NO_SERVICE;
    },
    [](SCARDCONTEXT ctx) -> LONG { return Rig() ? Rig()->Cancel(ctx) : SCARD_E_NO_SERVICE; },
};

// PC/SC's four dispositions. Elsewhere only reset and unpower act on the card, both as a reset;
// leave and eject are accepted and leave it as it is.
bool ValidDisposition(DWORD d) {
    return d == SCARD_LEAVE_CARD || d == SCARD_RESET_CARD || d == SCARD_UNPOWER_CARD ||
           d == SCARD_EJECT_CARD;
}

}  // namespace

PcscRig::PcscRig() = default;

// Frees the auto-allocated buffers that the caller did not give back through FreeMemory.
PcscRig::~PcscRig() {
    for (const void* p : allocations_) std::free(const_cast<void*>(p));
}

const PcscApi& PcscRig::Api() const { return kTable; }

// Holds a context's call lock for the length of one API call. The pointer is null when the context
// or handle is unknown; nothing is locked then, and the caller's own lookup reports the bad
// handle. Shared ownership keeps the mutex alive until the unlock, even when ReleaseContext erases
// the context meanwhile.
PcscRig::ContextCall::ContextCall(std::shared_ptr<std::mutex> calls) : calls_(std::move(calls)) {
    if (calls_) calls_->lock();
}

PcscRig::ContextCall::~ContextCall() {
    if (calls_) calls_->unlock();
}

// Only the pointer is fetched under mutex_; the context's lock is taken after mutex_ is let go.
// Locking it inside the block would deadlock: a call that already holds the context's lock may be
// waiting for mutex_. The order is context lock first, then mutex_, so callers must not hold
// mutex_ here.
PcscRig::ContextCall PcscRig::CallOn(SCARDCONTEXT context) {
    std::shared_ptr<std::mutex> calls;
    {
        std::lock_guard lock(mutex_);
        const auto it = contexts_.find(context);
        if (it != contexts_.end()) calls = it->second.calls;
    }
    return ContextCall(std::move(calls));
}

// An unknown handle leaves the context at 0 and goes through the same lookup as any other value.
// The handle can disappear between this lookup and the caller's own locking, so callers look it up
// again under mutex_.
PcscRig::ContextCall PcscRig::CallOnHandle(SCARDHANDLE card) {
    SCARDCONTEXT context = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(card);
        if (it != connections_.end()) context = it->second.context;
    }
    return CallOn(context);
}

PcscRig::Reader* PcscRig::FindReader(const std::string& name) {
    for (auto& r : readers_) {
        if (r->name == name) return r.get();
    }
    return nullptr;
}

const PcscRig::Reader* PcscRig::FindReader(const std::string& name) const {
    for (const auto& r : readers_) {
        if (r->name == name) return r.get();
    }
    return nullptr;
}

PcscRig::Reader& PcscRig::ReaderOrThrow(const std::string& name) {
    Reader* r = FindReader(name);
    if (!r) throw std::invalid_argument("no simulated reader named " + name);
    return *r;
}

// Call with mutex_ held. The version number lets a status wait tell a real change from a spurious
// wakeup, and notify_all is needed because transactions and status waits share the one condition
// variable.
void PcscRig::Changed() {
    ++version_;
    changed_.notify_all();
}

void PcscRig::AddReader(const std::string& name) { AddReader(name, nullptr); }

void PcscRig::AddReader(const std::string& name, std::shared_ptr<Card> card) {
    std::lock_guard lock(mutex_);
    if (name.empty() || FindReader(name)) throw std::invalid_argument("reader name taken or empty");
    auto r = std::make_unique<Reader>();
    r->name = name;
    // A card starts from its reset state in the reader. A card present from the start does not
    // move the reader's event counter; its arrival shows as a reader list event instead.
    if (card) card->Reset();
    r->card = std::move(card);
    readers_.push_back(std::move(r));
    ++readerListEvents_;
    Changed();
}

void PcscRig::RemoveReader(const std::string& name) {
    std::lock_guard lock(mutex_);
    Reader& r = ReaderOrThrow(name);
    // Pulling the card first marks the connections as removed and frees the transaction lock. The
    // connections themselves stay in the map, tied to the reader by name, and CheckHandle answers
    // SCARD_E_READER_UNAVAILABLE for them until they are disconnected.
    if (r.card) RemoveLocked(r);
    readers_.erase(std::find_if(readers_.begin(), readers_.end(),
                                [&](const auto& p) { return p.get() == &r; }));
    ++readerListEvents_;
    Changed();
}

void PcscRig::Insert(const std::string& reader, std::shared_ptr<Card> card) {
    if (!card) throw std::invalid_argument("no card to insert");
    std::lock_guard lock(mutex_);
    Reader& r = ReaderOrThrow(reader);
    if (r.card) throw std::logic_error("the reader already holds a card");
    // Connections left over from an earlier card are not touched: they keep their removed event,
    // so they cannot reach the new card without a reconnect.
    card->Reset();
    r.card = std::move(card);
    // The counter has to fit the high 16 bits of a status word, so it wraps: 0xFFFF + 1 = 0x10000,
    // masked to 0.
    r.eventCounter = (r.eventCounter + 1) & 0xFFFF;
    Changed();
}

std::shared_ptr<Card> PcscRig::Remove(const std::string& reader) {
    std::lock_guard lock(mutex_);
    Reader& r = ReaderOrThrow(reader);
    std::shared_ptr<Card> card = r.card;
    if (card) RemoveLocked(r);
    return card;
}

// Call with mutex_ held. The removed event overwrites a pending reset, since the card that was
// reset is gone. The transaction ends with the card, whatever its nesting depth, so that a waiting
// BeginTransaction wakes up and finds out.
void PcscRig::RemoveLocked(Reader& r) {
    r.card.reset();
    r.eventCounter = (r.eventCounter + 1) & 0xFFFF;
    r.lockHolder = 0;
    r.lockCount = 0;
    for (auto& [h, c] : connections_) {
        if (c.reader == r.name) c.event = HandleEvent::kRemoved;
    }
    Changed();
}

void PcscRig::ResetCard(const std::string& reader) {
    std::lock_guard lock(mutex_);
    Reader& r = ReaderOrThrow(reader);
    if (!r.card) throw std::logic_error("no card to reset");
    // Handle 0 stands for no connection, as it does in lockHolder, so here no connection is spared
    // the reset event.
    ResetLocked(r, 0);
}

// Call with mutex_ held. The connection that asked for the reset is passed as the exception,
// because it knows of it already. A removed event is kept: a connection whose card was pulled must
// not learn of a mere reset of the card that followed. The transaction lock is left as it is.
void PcscRig::ResetLocked(Reader& r, SCARDHANDLE except) {
    if (!r.card) return;
    r.card->Reset();
    for (auto& [h, c] : connections_) {
        if (c.reader == r.name && h != except && c.event == HandleEvent::kNone) {
            c.event = HandleEvent::kReset;
        }
    }
    Changed();
}

std::shared_ptr<Card> PcscRig::CardIn(const std::string& reader) const {
    std::lock_guard lock(mutex_);
    const Reader* r = FindReader(reader);
    return r ? r->card : nullptr;
}

void PcscRig::ServeAtrAttribute(const std::string& reader, bool serve) {
    std::lock_guard lock(mutex_);
    ReaderOrThrow(reader).serveAtr = serve;
}

void PcscRig::EmptyAnswerOnPull(const std::string& reader, bool empty) {
    std::lock_guard lock(mutex_);
    ReaderOrThrow(reader).emptyAnswerOnPull = empty;
}

// Arms a one-shot action that runs just before the n-th transmit on the reader, 1 being the next.
// With n = 0 or an empty action, whatever was armed is dropped.
void PcscRig::BeforeTransmit(const std::string& reader, size_t n, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    Reader& r = ReaderOrThrow(reader);
    // The action is tested here, before the next line moves it away; the count and the function
    // are set or cleared together.
    r.transmitsToAction = action ? n : 0;
    r.beforeTransmit = r.transmitsToAction ? std::move(action) : nullptr;
}

// Only EstablishContext looks at this flag, so contexts that are already open go on working while
// the service is stopped.
void PcscRig::SetServiceRunning(bool running) {
    std::lock_guard lock(mutex_);
    serviceRunning_ = running;
}

size_t PcscRig::OpenContexts() const {
    std::lock_guard lock(mutex_);
    return contexts_.size();
}

size_t PcscRig::ContextsEstablished() const {
    std::lock_guard lock(mutex_);
    return contextsEstablished_;
}

size_t PcscRig::ContextsReleased() const {
    std::lock_guard lock(mutex_);
    // Every context that went is one that was established and is no longer open.
    return contextsEstablished_ - contexts_.size();
}

size_t PcscRig::OpenConnections(const std::string& reader) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const auto& kv) { return kv.second.reader == reader; }));
}

size_t PcscRig::OutstandingAllocations() const {
    std::lock_guard lock(mutex_);
    return allocations_.size();
}

std::vector<DWORD> PcscRig::Dispositions(const std::string& reader) const {
    std::lock_guard lock(mutex_);
    const Reader* r = FindReader(reader);
    return r ? r->dispositions : std::vector<DWORD>{};
}

bool PcscRig::InTransaction(const std::string& reader) const {
    std::lock_guard lock(mutex_);
    const Reader* r = FindReader(reader);
    return r && r->lockHolder != 0;
}

// Gives bytes to a caller by PC/SC's length rules; call with mutex_ held. A missing length pointer
// is accepted only when there is no buffer either, which means the caller does not want this item.
LONG PcscRig::PutBytes(const void* bytes, size_t size, void* out, LPDWORD outLen) {
    if (!outLen) return out ? SCARD_E_INVALID_PARAMETER : SCARD_S_SUCCESS;
    // With SCARD_AUTOALLOCATE, out is really the address of a pointer that receives a new buffer.
    // The buffer is recorded so that FreeMemory can recognise it; an empty item still gets one
    // byte, which makes the pointer non-null.
    if (*outLen == SCARD_AUTOALLOCATE) {
        if (!out) return SCARD_E_INVALID_PARAMETER;
        void* buf = std::malloc(size ? size : 1);
        if (!buf) return SCARD_E_NO_MEMORY;
        if (size) std::memcpy(buf, bytes, size);
        allocations_.insert(buf);
        *static_cast<void**>(out) = buf;
        *outLen = static_cast<DWORD>(size);
        return SCARD_S_SUCCESS;
    }
    // The needed size is stored before the room is compared, so a length query and a buffer that
    // is too small both learn it. With 6 bytes to give and room for 4, the caller gets
    // SCARD_E_INSUFFICIENT_BUFFER and a length of 6.
    const DWORD room = *outLen;
    *outLen = static_cast<DWORD>(size);
    if (!out) return SCARD_S_SUCCESS;
    if (room < size) return SCARD_E_INSUFFICIENT_BUFFER;
    if (size) std::memcpy(out, bytes, size);
    return SCARD_S_SUCCESS;
}

LONG PcscRig::EstablishContext(DWORD scope, LPSCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    if (!serviceRunning_) return SCARD_E_NO_SERVICE;
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (scope != SCARD_SCOPE_USER && scope != SCARD_SCOPE_TERMINAL && scope != SCARD_SCOPE_SYSTEM &&
        scope != SCARD_SCOPE_GLOBAL) {
        return SCARD_E_INVALID_VALUE;
    }
    *context = nextContext_++;
    contexts_[*context] = Context{};
    ++contextsEstablished_;
    return SCARD_S_SUCCESS;
}

LONG PcscRig::ReleaseContext(SCARDCONTEXT context) {
    // Waits for a call under way on this context, a status wait included. Being declared before
    // the lock on mutex_, it is also let go after it.
    const ContextCall call = CallOn(context);
    std::lock_guard lock(mutex_);
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.context == context) {
            // The context's connections go without a disposition: the card is not reset and
            // nothing is added to the reader's record. The transaction lock must be freed, or
            // other handles would wait for a holder that no longer exists.
            if (Reader* r = FindReader(it->second.reader)) ReleaseLock(*r, it->first);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
    contexts_.erase(context);
    Changed();
    return SCARD_S_SUCCESS;
}

LONG PcscRig::ListReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD readersLen) {
    const ContextCall call = CallOn(context);
    std::lock_guard lock(mutex_);
    if (!readersLen) return SCARD_E_INVALID_PARAMETER;
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    // Builds a multi-string: each name ends in a zero byte and one more closes the list, so the
    // readers "A" and "B" give 5 bytes.
    std::string multi;
    for (const auto& r : readers_) {
        multi += r->name;
        multi.push_back('\0');
    }
    multi.push_back('\0');
    if (readers_.empty()) {
        // pcsc-lite still reports the length of the empty list.
        *readersLen = 1;
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    return PutBytes(multi.data(), multi.size(), readers, readersLen);
}

LONG PcscRig::FreeMemory(SCARDCONTEXT context, LPCVOID mem) {
    const ContextCall call = CallOn(context);
    std::lock_guard lock(mutex_);
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    // Buffers belong to the rig and not to a context, so any open context can free one, and they
    // outlive the context they were obtained through.
    auto it = allocations_.find(mem);
    // pcsc-lite would free any pointer; the rig refuses one it did not hand out, so that a
    // test sees the fault instead of a corrupted heap.
    if (it == allocations_.end()) return SCARD_E_INVALID_VALUE;
    std::free(const_cast<void*>(mem));
    allocations_.erase(it);
    return SCARD_S_SUCCESS;
}

LONG PcscRig::Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                      LPSCARDHANDLE card, LPDWORD activeProtocol) {
    const ContextCall call = CallOn(context);
    std::lock_guard lock(mutex_);
    if (!card || !activeProtocol) return SCARD_E_INVALID_PARAMETER;
    *card = 0;
    if (!contexts_.count(context)) return SCARD_E_INVALID_HANDLE;
    if (!reader) return SCARD_E_UNKNOWN_READER;
    if (shareMode != SCARD_SHARE_SHARED && shareMode != SCARD_SHARE_EXCLUSIVE) {
        return SCARD_E_INVALID_VALUE;
    }
    Reader* r = FindReader(reader);
    if (!r) return SCARD_E_UNKNOWN_READER;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    if (!(protocols & SCARD_PROTOCOL_T0)) return SCARD_E_PROTO_MISMATCH;
    // One exclusive connection shuts out others, and an exclusive request needs a reader without
    // connections. A connection whose card was pulled still counts until it is disconnected.
    for (const auto& [h, c] : connections_) {
        if (c.reader == r->name && (c.exclusive || shareMode == SCARD_SHARE_EXCLUSIVE)) {
            return SCARD_E_SHARING_VIOLATION;
        }
    }
    const SCARDHANDLE h = nextHandle_++;
    connections_[h] =
        Connection{context, r->name, shareMode == SCARD_SHARE_EXCLUSIVE, HandleEvent::kNone};
    *card = h;
    *activeProtocol = SCARD_PROTOCOL_T0;
    Changed();
    return SCARD_S_SUCCESS;
}

// Looks up a handle with mutex_ held; the pointers it sets hold only as long as that lock. With
// checkEvents, a pending event is reported but not cleared, so the connection goes on failing
// until Reconnect.
LONG PcscRig::CheckHandle(SCARDHANDLE h, Connection*& conn, Reader*& reader, bool checkEvents) {
    auto it = connections_.find(h);
    if (it == connections_.end()) return SCARD_E_INVALID_HANDLE;
    conn = &it->second;
    reader = FindReader(conn->reader);
    if (!reader) return SCARD_E_READER_UNAVAILABLE;
    if (checkEvents) {
        if (conn->event == HandleEvent::kRemoved) return SCARD_W_REMOVED_CARD;
        if (conn->event == HandleEvent::kReset) return SCARD_W_RESET_CARD;
    }
    return SCARD_S_SUCCESS;
}

LONG PcscRig::Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                        LPDWORD activeProtocol) {
    const ContextCall call = CallOnHandle(card);
    std::lock_guard lock(mutex_);
    Connection* conn = nullptr;
    Reader* r = nullptr;
    // Pending events are not checked, because reconnecting is the way to clear them.
    if (LONG rv = CheckHandle(card, conn, r, false)) return rv;
    if (!activeProtocol) return SCARD_E_INVALID_PARAMETER;
    if (shareMode != SCARD_SHARE_SHARED && shareMode != SCARD_SHARE_EXCLUSIVE) {
        return SCARD_E_INVALID_VALUE;
    }
    if (!ValidDisposition(initialization)) return SCARD_E_INVALID_VALUE;
    if (r->lockHolder && r->lockHolder != card) return SCARD_E_SHARING_VIOLATION;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    if (!(protocols & SCARD_PROTOCOL_T0)) return SCARD_E_PROTO_MISMATCH;
    // Turning exclusive is possible only for the reader's sole connection; its own entry is left
    // out of the search.
    if (shareMode == SCARD_SHARE_EXCLUSIVE) {
        for (const auto& [h, c] : connections_) {
            if (h != card && c.reader == r->name) return SCARD_E_SHARING_VIOLATION;
        }
    }
    conn->exclusive = shareMode == SCARD_SHARE_EXCLUSIVE;
    // A reconnect with reset (or power cycle) resets the card in the reader now, a newly
    // inserted one included, and clears this connection's own pending event.
    if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD) {
        ResetLocked(*r, card);
    }
    conn->event = HandleEvent::kNone;
    *activeProtocol = SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

// Drops all nested levels of the handle's transaction at once, for a connection that is going
// away. It does nothing when another handle holds the lock.
void PcscRig::ReleaseLock(Reader& r, SCARDHANDLE h) {
    if (r.lockHolder == h) {
        r.lockHolder = 0;
        r.lockCount = 0;
        Changed();
    }
}

LONG PcscRig::Disconnect(SCARDHANDLE card, DWORD disposition) {
    const ContextCall call = CallOnHandle(card);
    std::lock_guard lock(mutex_);
    auto it = connections_.find(card);
    if (it == connections_.end()) return SCARD_E_INVALID_HANDLE;
    if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
    if (Reader* r = FindReader(it->second.reader)) {
        ReleaseLock(*r, card);
        r->dispositions.push_back(disposition);
        // If the card this connection was opened to has been pulled, another may be in the reader
        // by now, and the disposition must not reset that one.
        const bool ownCard = it->second.event != HandleEvent::kRemoved;
        if (ownCard && (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD)) {
            ResetLocked(*r, card);
        }
    }
    connections_.erase(it);
    Changed();
    return SCARD_S_SUCCESS;
}

// Transactions nest for the same handle: two begins need two ends before another handle gets the
// lock.
LONG PcscRig::BeginTransaction(SCARDHANDLE card) {
    const ContextCall call = CallOnHandle(card);
    std::unique_lock lock(mutex_);
    for (;;) {
        Connection* conn = nullptr;
        Reader* r = nullptr;
        // The check is repeated on each round, because waiting releases mutex_ and the connection,
        // reader or card may have changed. If the holder ends its transaction with a reset, a
        // waiter on another handle wakes with SCARD_W_RESET_CARD instead of the lock.
        if (LONG rv = CheckHandle(card, conn, r, true)) return rv;
        if (!r->card) return SCARD_E_NO_SMARTCARD;
        if (r->lockHolder == 0 || r->lockHolder == card) {
            r->lockHolder = card;
            ++r->lockCount;
            return SCARD_S_SUCCESS;
        }
        // pcsc-lite blocks until the other holder ends its transaction.
        changed_.wait(lock);
    }
}

LONG PcscRig::EndTransaction(SCARDHANDLE card, DWORD disposition) {
    const ContextCall call = CallOnHandle(card);
    std::lock_guard lock(mutex_);
    Connection* conn = nullptr;
    Reader* r = nullptr;
    if (!ValidDisposition(disposition)) return SCARD_E_INVALID_VALUE;
    if (LONG rv = CheckHandle(card, conn, r, true)) return rv;
    if (r->lockHolder != card) return SCARD_E_NOT_TRANSACTED;
    // The reset happens at each nested end that asks for it, not only at the outermost one. Other
    // connections get the reset event; this one does not.
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) {
        ResetLocked(*r, card);
    }
    if (--r->lockCount <= 0) {
        r->lockHolder = 0;
        r->lockCount = 0;
        Changed();
    }
    return SCARD_S_SUCCESS;
}

LONG PcscRig::Status(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLen, LPDWORD state,
                     LPDWORD protocol, LPBYTE atr, LPDWORD atrLen) {
    const ContextCall call = CallOnHandle(card);
    std::lock_guard lock(mutex_);
    Connection* conn = nullptr;
    Reader* r = nullptr;
    if (LONG rv = CheckHandle(card, conn, r, true)) return rv;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    // The added zero byte is part of the reported length, so a name of 5 characters counts as 6.
    const std::string name = r->name + '\0';
    LONG rv = PutBytes(name.data(), name.size(), readerNames, readerLen);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (state) *state = SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC;
    if (protocol) *protocol = SCARD_PROTOCOL_T0;
    const ByteVector& bytes = r->card->Atr();
    return PutBytes(bytes.data(), bytes.size(), atr, atrLen);
}

LONG PcscRig::GetAttrib(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD attrLen) {
    const ContextCall call = CallOnHandle(card);
    std::lock_guard lock(mutex_);
    Connection* conn = nullptr;
    Reader* r = nullptr;
    // The first check leaves events out so that another handle's transaction is reported ahead of
    // a pending reset or removal; the second one then looks at events.
    if (LONG rv = CheckHandle(card, conn, r, false)) return rv;
    if (!attrLen) return SCARD_E_INVALID_PARAMETER;
    if (r->lockHolder && r->lockHolder != card) return SCARD_E_SHARING_VIOLATION;
    if (LONG rv = CheckHandle(card, conn, r, true)) return rv;
    if (attrId != SCARD_ATTR_ATR_STRING || !r->serveAtr) return SCARD_E_UNSUPPORTED_FEATURE;
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    const ByteVector& bytes = r->card->Atr();
    return PutBytes(bytes.data(), bytes.size(), attr, attrLen);
}

LONG PcscRig::Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                       DWORD sendLen, SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen) {
    // The armed action is taken out under the lock but run without any, so it can itself call the
    // rig, for example to pull or reset the card. The countdown comes before the argument checks,
    // so a transmit that is then refused counts as well.
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        const auto it = connections_.find(card);
        Reader* r = it != connections_.end() ? FindReader(it->second.reader) : nullptr;
        if (r && r->beforeTransmit && --r->transmitsToAction == 0) {
            action = std::move(r->beforeTransmit);
            r->beforeTransmit = nullptr;
        }
    }
    if (action) action();
    const ContextCall call = CallOnHandle(card);
    std::shared_ptr<Card> target;
    std::string readerName;
    DWORD room = 0;
    {
        std::lock_guard lock(mutex_);
        if (!recvLen) return SCARD_E_INVALID_PARAMETER;
        // The caller's room is saved before the length is zeroed; failures from here on report 0
        // bytes, except an answer that does not fit.
        room = *recvLen;
        *recvLen = 0;
        Connection* conn = nullptr;
        Reader* r = nullptr;
        // The order of checks decides which error wins: an unknown handle, then bad arguments,
        // then a missing reader, then another handle's transaction, and last this connection's
        // pending event.
        LONG rv = CheckHandle(card, conn, r, false);
        if (rv == SCARD_E_INVALID_HANDLE) return rv;
        if (!send || !recv || !sendPci || sendLen < 4) return SCARD_E_INVALID_PARAMETER;
        if (room < 2) return SCARD_E_INSUFFICIENT_BUFFER;
        if (rv) return rv;
        if (r->lockHolder && r->lockHolder != card) return SCARD_E_SHARING_VIOLATION;
        if ((rv = CheckHandle(card, conn, r, true))) return rv;
        if (!r->card) return SCARD_E_NO_SMARTCARD;
        if (sendPci->dwProtocol != SCARD_PROTOCOL_T0 && sendPci->dwProtocol != SCARD_PROTOCOL_ANY) {
            return SCARD_E_PROTO_MISMATCH;
        }
        if (sendLen > kMaxApdu) return SCARD_E_INSUFFICIENT_BUFFER;
        // The shared pointer keeps the card alive while it works without mutex_. The reader is
        // kept by name because the Reader object may be destroyed in the meantime.
        target = r->card;
        readerName = r->name;
    }
    // The card works outside the rig's lock, so a slow answer holds up nobody else.
    const Exchange ex = target->Transmit(ByteVector(send, send + sendLen));

    std::lock_guard lock(mutex_);
    Reader* r = FindReader(readerName);
    // The card may have been pulled or exchanged while it was answering. Only if the same card is
    // still there do its link faults change the reader's state.
    const bool stillIn = r && r->card == target;
    switch (ex.link) {
        case Link::kPulledBefore:
            if (stillIn) RemoveLocked(*r);
            return SCARD_W_REMOVED_CARD;
        case Link::kPulledDuring: {
            // Read before the removal. In this mode the pull looks like a successful call with no
            // bytes, the length having been set to 0 above.
            const bool emptyAnswer = r && r->emptyAnswerOnPull;
            if (stillIn) RemoveLocked(*r);
            return emptyAnswer ? SCARD_S_SUCCESS : SCARD_W_REMOVED_CARD;
        }
        case Link::kResetBefore:
            // The connection that sent the command gets the event too, unlike in ResetLocked, so
            // its next call also reports the reset until it reconnects.
            if (stillIn) {
                for (auto& [h, c] : connections_) {
                    if (c.reader == r->name && c.event == HandleEvent::kNone) {
                        c.event = HandleEvent::kReset;
                    }
                }
                Changed();
            }
            return SCARD_W_RESET_CARD;
        case Link::kKept:
            break;
    }
    // The exchange itself went well, but the card or its reader has gone since, so the answer is
    // discarded.
    if (!stillIn) return r ? SCARD_W_REMOVED_CARD : SCARD_E_READER_UNAVAILABLE;
    // The card has already carried out the command by now; the caller learns the size needed, but
    // the answer is not kept for a second try.
    if (ex.response.size() > room) {
        *recvLen = static_cast<DWORD>(ex.response.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // An answer cut to nothing has no bytes to copy (and no buffer behind its data pointer).
    if (!ex.response.empty()) std::memcpy(recv, ex.response.data(), ex.response.size());
    *recvLen = static_cast<DWORD>(ex.response.size());
    if (recvPci) {
        recvPci->dwProtocol = SCARD_PROTOCOL_T0;
        recvPci->cbPciLength = sizeof(SCARD_IO_REQUEST);
    }
    return SCARD_S_SUCCESS;
}

// pcsc-lite's reading of one pass over the records: the event counter in the high word, and
// SCARD_STATE_CHANGED wherever the caller's current state differs from the reader's.
bool PcscRig::Evaluate(SCARD_READERSTATE* states, DWORD count, size_t readersAtStart) {
    bool changed = false;
    for (DWORD i = 0; i < count; ++i) {
        SCARD_READERSTATE& s = states[i];
        const DWORD cur = s.dwCurrentState;
        if (cur & SCARD_STATE_IGNORE) continue;
        if (strcasecmp(s.szReader, kPnpReader) == 0) {
            // For the pseudo reader the high word carries the count of reader list events. A
            // caller passing 0 there has no earlier count to compare, so only a change in the
            // number of readers since the call began is reported.
            const DWORD previous = cur >> 16;
            s.dwEventState = (s.dwEventState & 0xFFFF) | (readerListEvents_ << 16);
            if ((previous && previous != readerListEvents_) || readers_.size() != readersAtStart) {
                s.dwEventState |= SCARD_STATE_CHANGED;
                changed = true;
            }
            continue;
        }
        const Reader* r = FindReader(s.szReader);
        if (!r) {
            // A reader can vanish during the wait. This is news only to a caller who did not
            // already hold it as unknown.
            s.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE;
            s.cbAtr = 0;
            if (!(cur & SCARD_STATE_UNKNOWN)) {
                s.dwEventState |= SCARD_STATE_CHANGED;
                changed = true;
            }
            continue;
        }
        DWORD ev = 0;
        auto mark = [&]() {
            ev |= SCARD_STATE_CHANGED;
            changed = true;
        };
        if (cur & SCARD_STATE_UNKNOWN) mark();
        // The counter catches what the state bits cannot show. If a caller last saw 0x00030020
        // (counter 3, card present) and the card is pulled and put back, the card is present again
        // but the counter is 5, so the change is marked. A high word of 0 skips the comparison.
        if ((cur & 0xFFFF0000) && (cur >> 16) != r->eventCounter) mark();
        ev = (ev & 0xFFFF) | (r->eventCounter << 16);
        if (cur & SCARD_STATE_UNAVAILABLE) mark();
        if (r->card) {
            const ByteVector& atr = r->card->Atr();
            // The ATR is cut to the size of the caller's fixed array.
            s.cbAtr = static_cast<DWORD>(std::min<size_t>(atr.size(), sizeof s.rgbAtr));
            if (s.cbAtr) std::memcpy(s.rgbAtr, atr.data(), s.cbAtr);
            ev |= SCARD_STATE_PRESENT;
            if (cur & SCARD_STATE_EMPTY) mark();
        } else {
            s.cbAtr = 0;
            ev |= SCARD_STATE_EMPTY;
            if (cur & SCARD_STATE_PRESENT) mark();
        }
        size_t users = 0;
        bool exclusive = false;
        for (const auto& [h, c] : connections_) {
            if (c.reader == r->name) {
                ++users;
                exclusive = exclusive || c.exclusive;
            }
        }
        // Use is marked as changed only when the caller's bits contradict it: shared against
        // exclusive, or in use against no connection left. A first connection to an idle card sets
        // the bit without ending a wait.
        if (exclusive) {
            ev |= SCARD_STATE_EXCLUSIVE;
            if (cur & SCARD_STATE_INUSE) mark();
        } else if (users) {
            if (r->card) {
                ev |= SCARD_STATE_INUSE;
                if (cur & SCARD_STATE_EXCLUSIVE) mark();
            }
        } else if (cur & (SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE)) {
            mark();
        }
        // A caller that claims no knowledge gets an answer at once, which is how a first poll
        // reads the present state.
        if (cur == SCARD_STATE_UNAWARE) mark();
        s.dwEventState = ev;
    }
    return changed;
}

LONG PcscRig::GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                              DWORD count) {
    if ((!states && count > 0) || count > kMaxReaderStates) return SCARD_E_INVALID_PARAMETER;
    for (DWORD i = 0; i < count; ++i) {
        if (!states[i].szReader) return SCARD_E_INVALID_VALUE;
    }
    DWORD watched = 0;
    // Ignored records are not watched.
    for (DWORD i = 0; i < count; ++i) {
        if (!(states[i].dwCurrentState & SCARD_STATE_IGNORE)) ++watched;
    }
    // As in pcsc-lite, nothing to watch returns at once, before the context is looked at.
    if (watched == 0) return SCARD_S_SUCCESS;
    const ContextCall call = CallOn(context);

    std::unique_lock lock(mutex_);
    auto ctx = contexts_.find(context);
    if (ctx == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    for (DWORD i = 0; i < count; ++i) {
        // Names must be known when the call starts; a reader that disappears later is reported
        // through its record instead.
        if (!FindReader(states[i].szReader) && strcasecmp(states[i].szReader, kPnpReader) != 0) {
            return SCARD_E_UNKNOWN_READER;
        }
        states[i].dwEventState = 0;
    }
    const size_t readersAtStart = readers_.size();
    // INFINITE, or a 32-bit -1 widened to 64 bits as pcsc-lite also accepts it; waits of more
    // than a day count as endless too, which keeps the deadline from overflowing.
    constexpr DWORD kDayMs = 24UL * 3600 * 1000;
    const bool forever = timeout == INFINITE || timeout > kDayMs;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout);
    // Tells Cancel that there is a wait to stop.
    ++ctx->second.waiting;
    LONG rv = SCARD_S_SUCCESS;
    for (;;) {
        // Evaluating first means that a change wins over a cancel, and that a timeout of 0 still
        // fills the records: one pass runs, the deadline has already passed, and SCARD_E_TIMEOUT
        // is returned.
        if (Evaluate(states, count, readersAtStart)) break;
        ctx = contexts_.find(context);
        if (ctx == contexts_.end()) return SCARD_E_INVALID_HANDLE;
        if (ctx->second.cancel) {
            rv = SCARD_E_CANCELLED;
            break;
        }
        // Taken under the same lock as the evaluation, so a change made after it shows as a
        // different version and is not missed. Wakeups without a change or a cancel go back to
        // waiting.
        const uint64_t seen = version_;
        auto stop = [&] {
            return version_ != seen || !contexts_.count(context) || contexts_[context].cancel;
        };
        if (forever) {
            changed_.wait(lock, stop);
        } else if (!changed_.wait_until(lock, deadline, stop)) {
            rv = SCARD_E_TIMEOUT;
            break;
        }
    }
    ctx = contexts_.find(context);
    if (ctx != contexts_.end()) {
        --ctx->second.waiting;
        // A cancel that arrived together with a change or the timeout is dropped here, so it does
        // not end the next wait.
        ctx->second.cancel = false;
    }
    return rv;
}

// Does not take the context's call lock as the other calls do: the wait to be cancelled holds it,
// and Cancel would block until that wait had ended by itself.
LONG PcscRig::Cancel(SCARDCONTEXT context) {
    std::lock_guard lock(mutex_);
    auto ctx = contexts_.find(context);
    if (ctx == contexts_.end()) return SCARD_E_INVALID_HANDLE;
    // Only a wait in progress is cancelled; a later one is not.
    if (ctx->second.waiting > 0) {
        ctx->second.cancel = true;
        Changed();
    }
    return SCARD_S_SUCCESS;
}

ScopedPcscRig::ScopedPcscRig() {
    PcscRig* expected = nullptr;
    // Allows one installed rig at a time. When this throws, the destructor below does not run, so
    // the rig already installed stays in place.
    if (!g_installed.compare_exchange_strong(expected, this)) {
        throw std::logic_error("another simulated PC/SC rig is installed");
    }
    SetPcscApi(&Api());
}

ScopedPcscRig::~ScopedPcscRig() {
    // Undoes the constructor in reverse order: the table is withdrawn first, then the pointer its
    // entries use. The base class frees its buffers only after both.
    SetPcscApi(nullptr);
    g_installed.store(nullptr, std::memory_order_release);
}

}  // namespace cardsim
