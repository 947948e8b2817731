#pragma once

#include <p11-kit/pkcs11.h>
#include <winscard.h>

#include <mutex>
#include <string>

#include "channel/ByteVector.h"

class CCardTokenType;

// One PC/SC reader and the card connection every card channel rests on. The slot manager owns
// every slot for the life of the process; token contexts and channels only point to it.
class CSlot {
  public:
    CSlot(const std::string& readerName, CK_SLOT_ID slotId);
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
    // Stores the state the wait reported; a reader that became empty loses its card.
    void TakeReportedState(const SCARD_READERSTATE& state);

    const std::string& ReaderName() const { return readerName; }
    CK_SLOT_ID SlotId() const { return slotId; }
    bool IsConnected() const;
    // Whether the reader holds a card of a known type. Card identification is not built yet:
    // no card counts as a token.
    bool IsTokenPresent() { return false; }
    // Set when a PKCS#15 file of the card cannot be read; the token is then not recognised.
    void SetTokenNotRecognized(bool value) { tokenNotRecognized = value; }
    bool TokenNotRecognized() const { return tokenNotRecognized; }

  private:
    void DisconnectLocked(bool full);
    void ForgetIdentification();

    void* lockEvent = nullptr;
    std::string readerName;
    CK_SLOT_ID slotId;
    SCARDHANDLE hCard = 0;
    int publicFileCount = 0;
    const CCardTokenType* cardType = nullptr;
    SCARD_READERSTATE readerState{};
    bool tokenNotRecognized = false;

    // The slot-event wait runs without the card lock and may drop the card while a locked call
    // uses it: the connection and the stored state are only touched under this mutex, and a card
    // handle is never used after another thread has closed it.
    mutable std::recursive_mutex mutex_;
};
