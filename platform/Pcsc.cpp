/*
 * Keeps the PC/SC function table in force in one atomic pointer, which starts at the pcsc-lite
 * table, is read by each Pcsc call and is swapped by SetPcscApi.
 */
#include "platform/Pcsc.h"

#include <atomic>

namespace {

// Filled by position, so the order must match the fields of PcscApi.
const PcscApi kReal = {
    SCardEstablishContext, SCardReleaseContext, SCardListReaders,      SCardFreeMemory,
    SCardConnect,          SCardReconnect,      SCardDisconnect,       SCardBeginTransaction,
    SCardEndTransaction,   SCardStatus,         SCardGetStatusChange,  SCardTransmit,
    SCardGetAttrib,        SCardCancel,
};

std::atomic<const PcscApi*> g_api{&kReal};

}  // namespace

const PcscApi& Pcsc() { return *g_api.load(std::memory_order_acquire); }

void SetPcscApi(const PcscApi* api) { g_api.store(api ? api : &kReal, std::memory_order_release); }

const PcscApi& RealPcscApi() { return kReal; }
