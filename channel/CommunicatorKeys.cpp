// The signature, verification, decryption and key commands of the card channel.
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"

namespace {

// Not in this channel yet.
[[noreturn]] void CommandNotAvailable() { throw Pkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED); }

}  // namespace

void CCommunicator::Sign(CMech*, ByteVector&, ByteVector&) { CommandNotAvailable(); }

void CCommunicator::SignUpdate(CMech*, const ByteVector&) { CommandNotAvailable(); }

void CCommunicator::SignFinal(CMech*, ByteVector&) { CommandNotAvailable(); }

CK_RV CCommunicator::PutKeyComponent(unsigned long, unsigned char, const ByteVector&,
                                     unsigned char) {
    CommandNotAvailable();
}

CK_RV CCommunicator::GenerateKeyPair(unsigned long, unsigned long, const ByteVector&,
                                     unsigned char) {
    CommandNotAvailable();
}

CK_RV CCommunicator::EraseKey(unsigned long, unsigned char) { CommandNotAvailable(); }
