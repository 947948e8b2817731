#pragma once

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel/ByteVector.h"
#include "token/P15TokenInfo.h"

class CCardTokenType;
class CCommunicator;
class CMech;
namespace platform {
class NamedEvent;
}

// One PC/SC reader and the card connection every card channel rests on. The slot manager owns
// every slot for the life of the process; token contexts and channels only point to it.
class CSlot {
  public:
    // A slot built for a reader that arrived after the readers were first listed starts from an
    // empty reader, so that the slot-event wait reports a card that came in with the reader.
    // The first state is asked of PC/SC on queryContext (0: the module's context).
    CSlot(const std::string& readerName, CK_SLOT_ID slotId, bool arrived = false,
          SCARDCONTEXT queryContext = 0);
    ~CSlot();
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // Connects, or reconnects with a card reset when already connected.
    void Connect();
    // Drops the connection; with full, also forgets everything learned about the card.
    void Disconnect(bool full);
    // Sends one command APDU; the response keeps its status word at the end.
    void Transmit(const unsigned char* apdu, unsigned long apduLength, ByteVector& response);
    void BeginTransaction();
    void EndTransaction();

    // The reader state the slot-event wait compares against, and its update by that wait.
    SCARD_READERSTATE StoredReaderState() const;
    // Stores the state the wait reported; a reader that became empty or went loses its card.
    // Never waits for a connection in use: a wait must not stall behind a blocked exchange or a
    // transaction another application holds.
    void TakeReportedState(const SCARD_READERSTATE& state);
    // The reader has left the reader list: what the slot knows came from a card that left with
    // it. pcsc-lite counts a re-added reader's insertions afresh, so the count alone would take
    // the next card for the old one.
    void ReaderLeft();
    // The reader is listed again after it was seen gone: its card, if any, is reported by the next
    // slot-event wait as an insertion, and is a card the slot knows nothing of.
    void ReaderArrived();
    // Whether the reader is there and holds no card; one PC/SC status query.
    bool ReaderIsEmpty();

    // True while what the slot knows of a card (its type, token information, flavour event and
    // card handle) was learned from the card now in the reader. When the reader is empty or
    // holds another card, which PC/SC's count of insertions tells even for a card of the same
    // ATR, that knowledge is forgotten first, as a full disconnect forgets it, and the answer is
    // false. Asks PC/SC for the reader's state only; nothing is sent to the card.
    bool KnowledgeIsOfCardInReader();
    // Grows each time the slot forgets a card: a holder of the slot that keeps the value it
    // started with also sees a change of card that another call has already noticed.
    unsigned long CardGeneration() const;

    const std::string& ReaderName() const { return readerName; }
    CK_SLOT_ID SlotId() const { return slotId; }
    bool IsConnected() const;

    // The name of the card type of the card in the reader: empty when there is no card (or it
    // cannot be read), "Unsupported" when no type applies or the other module flavour holds it.
    std::string IdentifyCard();
    // The identified card type, identifying the card first when needed; CKR_SLOT_ID_INVALID when
    // the card has no type.
    const CCardTokenType* GetCardType();
    // How many of the national-eID card's public object files can be selected (0 to 5).
    int CountPublicObjectFiles(CCommunicator* channel);
    bool IsTokenPresent();
    void GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
    bool IsMechanismSupported(CK_MECHANISM_TYPE type);
    // Null for a mechanism the card type does not offer.
    std::unique_ptr<CMech> CreateMechanism(CK_MECHANISM_TYPE type);
    // Reads the token-information file when needed and fills info from it.
    void GetTokenInfo(CK_TOKEN_INFO* info);
    // Sets the user-PIN warning flags from the card's try count, when the slot's token has a
    // context; a card found gone drops the context and reads as a locked PIN.
    void UpdatePinFlags(CK_TOKEN_INFO* info);
    // Set when a PKCS#15 file of the card cannot be read; the token is then not recognised.
    void SetTokenNotRecognized(bool value) { tokenNotRecognized = value; }
    bool TokenNotRecognized() const { return tokenNotRecognized; }
    // The token-information file, read again by every session open.
    CP15TokenInfo& TokenInfoFile() { return tokenInfo; }

  private:
    void ConnectLocked();
    void DisconnectLocked(bool full);
    // The rule of KnowledgeIsOfCardInReader over a reader state that PC/SC reported.
    bool KeepKnowledgeFor(const SCARD_READERSTATE& now);
    bool KnowsSomething() const;
    // The reader's state now, with nothing sent to the card; the PC/SC result.
    LONG QueryReaderState(SCARD_READERSTATE& now) const;
    // Forgets what was learned of the card now when no call uses the slot, else at the next use
    // of the slot's knowledge. The card handle is closed at that next use: closing it is a PC/SC
    // call on the module's context, which pcsc-lite holds for a call blocked on the card.
    void ForgetCardWhenFree();
    // Forgets a card that the wait or the reader list has seen leave; under mutex_.
    void ForgetPendingCard();
    void ForgetIdentification();
    std::string IdentifyOnce(bool& retry);
    // The "Qarn" rule between the two module flavours; true when this flavour takes the card.
    bool FlavourAccepts(bool wasConnected);

    std::unique_ptr<platform::NamedEvent> lockEvent;
    std::string readerName;
    CK_SLOT_ID slotId;
    SCARDHANDLE hCard = 0;
    int publicFileCount = 0;
    const CCardTokenType* cardType = nullptr;
    CP15TokenInfo tokenInfo;
    SCARD_READERSTATE readerState{};
    bool tokenNotRecognized = false;
    // The reader's count of insertions and removals (the upper half of a PC/SC event state) when
    // the slot began to learn about the card in it; none while it knows no card.
    std::optional<DWORD> knownEventCount;
    unsigned long cardGeneration = 0;

    // Set when a card left while a call held the slot: the next look at the knowledge forgets it.
    std::atomic<bool> forgetPending{false};

    // The slot-event wait runs without the card lock and may drop the card while a locked call
    // uses it: the connection is only touched under this mutex, and a card handle is never used
    // after another thread has closed it. Held across blocking PC/SC calls, so the wait only ever
    // tries it.
    mutable std::recursive_mutex mutex_;
    // Guards readerState; never held across a PC/SC call.
    mutable std::mutex stateMutex_;
};
