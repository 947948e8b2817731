#pragma once

// The one seam through which the module reaches PC/SC. By default it is the real pcsc-lite;
// the test rig installs a table of simulated readers instead.
#include <winscard.h>

struct PcscApi {
    LONG (*EstablishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2,
                             LPSCARDCONTEXT context);
    LONG (*ReleaseContext)(SCARDCONTEXT context);
    LONG (*ListReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLen);
    LONG (*FreeMemory)(SCARDCONTEXT context, LPCVOID mem);
    LONG (*Connect)(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode,
                    DWORD preferredProtocols, LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG (*Reconnect)(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                      DWORD initialization, LPDWORD activeProtocol);
    LONG (*Disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG (*BeginTransaction)(SCARDHANDLE card);
    LONG (*EndTransaction)(SCARDHANDLE card, DWORD disposition);
    LONG (*Status)(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerLen, LPDWORD state,
                   LPDWORD protocol, LPBYTE atr, LPDWORD atrLen);
    LONG (*GetStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states,
                            DWORD count);
    LONG (*Transmit)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, LPCBYTE send,
                     DWORD sendLen, SCARD_IO_REQUEST* recvPci, LPBYTE recv, LPDWORD recvLen);
    LONG (*GetAttrib)(SCARDHANDLE card, DWORD attrId, LPBYTE attr, LPDWORD attrLen);
    LONG (*Cancel)(SCARDCONTEXT context);
};

// The table in force.
const PcscApi& Pcsc();

// Installs another table (null restores the real library). Meant for tests, before the module
// is used; the table must outlive its use.
void SetPcscApi(const PcscApi* api);

// The real pcsc-lite.
const PcscApi& RealPcscApi();
