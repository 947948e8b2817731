/* A bare PC/SC client: sends a list of command APDUs (one hex line each, from stdin) to the card
 * in a reader, inside one transaction, as often as asked, and prints the seconds each pass took
 * from connect to disconnect. Bytes written "**" are the PIN's, taken from the third argument.
 *
 *   replay READER PIN PASSES < commands
 */
#include <PCSC/winscard.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kMaxCommands = 4096, kMaxApdu = 300 };

static unsigned char commands[kMaxCommands][kMaxApdu];
static size_t lengths[kMaxCommands];

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Turns one line into bytes: 0 for a command, 1 for a line without bytes, -1 for a bad one. The
   PIN position starts at 0 on each call, so every line takes the PIN from its first character.
   With PIN 1234, "04 ** ** ** **" becomes 04 31 32 33 34. */
static int Parse(const char* line, const char* pin, unsigned char* out, size_t* length) {
    size_t n = 0, p = 0;
    for (const char* c = line; *c != '\0' && *c != '\n';) {
        if (*c == ' ') {
            ++c;
            continue;
        }
        if (n >= kMaxApdu) return -1;
        if (c[0] == '*' && c[1] == '*') {
            /* More "**" pairs than PIN characters make the line bad, rather than sending a
               shortened PIN. */
            if (pin[p] == '\0') return -1;
            out[n++] = (unsigned char)pin[p++];
        } else {
            unsigned int byte = 0;
            if (sscanf(c, "%2x", &byte) != 1) return -1;
            out[n++] = (unsigned char)byte;
        }
        c += 2;
    }
    *length = n;
    return n > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: replay READER PIN PASSES < commands\n");
        return 2;
    }
    const int passes = atoi(argv[3]);
    size_t count = 0;
    char line[4 * kMaxApdu];
    while (count < kMaxCommands && fgets(line, sizeof line, stdin) != NULL) {
        const int rv = Parse(line, argv[2], commands[count], &lengths[count]);
        if (rv < 0) {
            fprintf(stderr, "replay: bad command line: %s", line);
            return 2;
        }
        /* The slot is kept only for a real command; after a blank line the next line overwrites
           it. */
        if (rv == 0) ++count;
    }

    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context) != SCARD_S_SUCCESS) {
        fprintf(stderr, "replay: no PC/SC service\n");
        return 1;
    }
    for (int pass = 0; pass < passes; ++pass) {
        /* The clock starts before the connect and is read again after the disconnect, so both are
           part of the printed time. */
        const double start = Now();
        SCARDHANDLE card;
        DWORD protocol = 0;
        LONG rv = SCardConnect(context, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                               &card, &protocol);
        if (rv != SCARD_S_SUCCESS) {
            fprintf(stderr, "replay: connect: %s\n", pcsc_stringify_error(rv));
            return 1;
        }
        /* The protocol header has to match what the connect negotiated, T=0 or T=1. */
        const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        /* The connection is shared, so the transaction keeps other programs' commands from
           slipping in between these. */
        SCardBeginTransaction(card);
        for (size_t i = 0; i < count; ++i) {
            unsigned char answer[258];
            /* Set anew for each command: SCardTransmit reads it as the buffer size and overwrites
               it with the answer's length. */
            DWORD answerLength = sizeof answer;
            rv = SCardTransmit(card, pci, commands[i], lengths[i], NULL, answer, &answerLength);
            /* Only a transport failure ends the run; the status bytes in the card's answer are not
               looked at. */
            if (rv != SCARD_S_SUCCESS) {
                fprintf(stderr, "replay: transmit %zu: %s\n", i, pcsc_stringify_error(rv));
                return 1;
            }
        }
        SCardEndTransaction(card, SCARD_LEAVE_CARD);
        /* Leaving the card without a reset lets its state carry over into the next pass. */
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        printf("%.6f\n", Now() - start);
    }
    /* Comes after the last pass, since each pass sends the same buffers, PIN bytes included. */
    memset(commands, 0, sizeof commands);
    SCardReleaseContext(context);
    return 0;
}
