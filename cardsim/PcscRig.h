#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/Pcsc.h"

namespace cardsim {

class Card;

// Simulated PC/SC readers behind the module's PC/SC seam: contexts, the reader list, shared
// and exclusive connections to T=0 cards, reconnect with reset, disconnect dispositions,
// transactions, status, the ATR attribute, status-change waits with pcsc-lite's event counters,
// cancellation, and cards inserted, pulled or reset while connected. Every entry is
// thread-safe: a test may wait for events on one thread and transmit on another.
//
// The table of functions reaches the rig that is installed (ScopedPcscRig); one at a time.
class PcscRig {
  public:
    PcscRig();
    PcscRig(const PcscRig&) = delete;
    PcscRig& operator=(const PcscRig&) = delete;
    ~PcscRig();

    // The function table, for SetPcscApi.
    const PcscApi& Api() const;

    // Readers appear in the reader list in the order they were plugged in.
    void AddReader(const std::string& name);
    // Plugs in a reader with a card already inside (a USB token): the reader's first state
    // holds the card, with no insertion counted.
    void AddReader(const std::string& name, std::shared_ptr<Card> card);
    // Unplugs a reader; its connections then fail with SCARD_E_READER_UNAVAILABLE.
    void RemoveReader(const std::string& name);

    // Insertion powers the card up (a reset); removal and insertion each count one event.
    void Insert(const std::string& reader, std::shared_ptr<Card> card);
    std::shared_ptr<Card> Remove(const std::string& reader);
    // The card is reset as another application would: every connection to it reports
    // SCARD_W_RESET_CARD until it reconnects.
    void ResetCard(const std::string& reader);
    std::shared_ptr<Card> CardIn(const std::string& reader) const;

    // The vpcd driver answers SCardGetAttrib(SCARD_ATTR_ATR_STRING) with
    // SCARD_E_UNSUPPORTED_FEATURE; real readers serve it.
    void ServeAtrAttribute(const std::string& reader, bool serve);
    // Where a card leaves in the middle of an exchange, SCardTransmit reports success with a
    // 0-byte answer (as over vpcd) instead of SCARD_W_REMOVED_CARD.
    void EmptyAnswerOnPull(const std::string& reader, bool empty);
    // Runs `action` once, on the thread that makes the n-th SCardTransmit to this reader from
    // now (1: the next), before that exchange and outside every lock of the rig; a null action
    // takes back the one set. Whatever the action does, it does while the caller of that
    // exchange is inside it.
    void BeforeTransmit(const std::string& reader, size_t n, std::function<void()> action);
    // SCardEstablishContext fails with SCARD_E_NO_SERVICE while the service is down.
    void SetServiceRunning(bool running);

    // Inspection for tests.
    size_t OpenContexts() const;
    // Every context established and released since the rig was built.
    size_t ContextsEstablished() const;
    size_t ContextsReleased() const;
    size_t OpenConnections(const std::string& reader) const;
    // Memory handed out with SCARD_AUTOALLOCATE and not yet given back to SCardFreeMemory.
    size_t OutstandingAllocations() const;
    // The dispositions of every SCardDisconnect on this reader, in order.
    std::vector<DWORD> Dispositions(const std::string& reader) const;
    bool InTransaction(const std::string& reader) const;

    // The entries behind the function table.
    LONG EstablishContext(DWORD scope, LPSCARDCONTEXT context);
    LONG ReleaseContext(SCARDCONTEXT context);
    LONG ListReaders(SCARDCONTEXT context, LPSTR readers, LPDWORD readersLen);
    LONG FreeMemory(SCARDCONTEXT context, LPCVOID mem);
    LONG Connect(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols,
                 LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                   LPDWORD activeProtocol);
    LONG Disconnect(SCARDHANDLE card, DWORD disposition);
    LONG BeginTransaction(SCARDHANDLE card);
    LONG EndTransaction(SCARDHANDLE card, DWORD disposition);
    LONG Status(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLen, LPDWORD state,
                LPDWORD protocol, LPBYTE atr, LPDWORD atrLen);
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                         DWORD count);
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send, DWORD sendLen,
                  SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen);
    LONG GetAttrib(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD attrLen);
    LONG Cancel(SCARDCONTEXT context);

  private:
    struct Reader {
        std::string name;
        std::shared_ptr<Card> card;
        uint32_t eventCounter = 0;
        bool serveAtr = true;
        bool emptyAnswerOnPull = false;
        std::function<void()> beforeTransmit;
        size_t transmitsToAction = 0;
        SCARDHANDLE lockHolder = 0;
        int lockCount = 0;
        std::vector<DWORD> dispositions;
    };
    enum class HandleEvent { kNone, kRemoved, kReset };
    struct Connection {
        SCARDCONTEXT context = 0;
        std::string reader;
        bool exclusive = false;
        HandleEvent event = HandleEvent::kNone;
    };
    struct Context {
        int waiting = 0;
        bool cancel = false;
        std::shared_ptr<std::mutex> calls = std::make_shared<std::mutex>();
    };

    // pcsc-lite serves the calls on one context one at a time: a call holds its context for its
    // whole length (a status-change wait, a transaction start waiting for another holder, an
    // exchange while the card works). SCardCancel does not, nor does establishing a context.
    class ContextCall {
      public:
        explicit ContextCall(std::shared_ptr<std::mutex> calls);
        ~ContextCall();
        ContextCall(const ContextCall&) = delete;
        ContextCall& operator=(const ContextCall&) = delete;

      private:
        std::shared_ptr<std::mutex> calls_;
    };
    ContextCall CallOn(SCARDCONTEXT context);
    ContextCall CallOnHandle(SCARDHANDLE card);

    Reader* FindReader(const std::string& name);
    const Reader* FindReader(const std::string& name) const;
    Reader& ReaderOrThrow(const std::string& name);
    // The checks every call on a card handle makes first, in pcsc-lite's order.
    LONG CheckHandle(SCARDHANDLE h, Connection*& conn, Reader*& reader, bool checkEvents);
    void RemoveLocked(Reader& reader);
    void ResetLocked(Reader& reader, SCARDHANDLE except);
    void ReleaseLock(Reader& reader, SCARDHANDLE h);
    void Changed();
    // Writes `bytes` with the PC/SC length protocol (null buffer: length only; AUTOALLOCATE:
    // allocated for the caller; too small: SCARD_E_INSUFFICIENT_BUFFER).
    LONG PutBytes(const void* bytes, size_t size, void* out, LPDWORD outLen);
    // One pass of the status-change evaluation; true when something changed.
    bool Evaluate(SCARD_READERSTATE* states, DWORD count, size_t readersAtStart);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t version_ = 0;
    std::vector<std::unique_ptr<Reader>> readers_;
    uint32_t readerListEvents_ = 0;
    std::map<SCARDCONTEXT, Context> contexts_;
    std::map<SCARDHANDLE, Connection> connections_;
    std::set<const void*> allocations_;
    SCARDCONTEXT nextContext_ = 0x5C000001;
    size_t contextsEstablished_ = 0;
    SCARDHANDLE nextHandle_ = 0x3A000001;
    bool serviceRunning_ = true;
};

// Installs a rig of its own behind the PC/SC seam for its lifetime and restores the real
// pcsc-lite after. Tests: `cardsim::ScopedPcscRig rig; rig.AddReader("Reader A");`.
class ScopedPcscRig final : public PcscRig {
  public:
    ScopedPcscRig();
    ~ScopedPcscRig();
};

}  // namespace cardsim
