/*
 * Signs on the card over a channel that sends commands unprotected. Both signing entry points end
 * in one helper: the host hashes and pads, the card receives the finished block, and a second
 * command turns it into a signature. PKCS#11 failures go through a shared mapping before they
 * reach the caller.
 */
#include "channel/CommPlain.h"

#include "channel/CommunicatorApdu.h"
#include "token/Mech.h"
#include "token/PKCS11Object.h"

namespace {

// LOAD BLOCK of the k-byte block, then SIGN with Le = k mod 256 (00 for 256 bytes).
void SignLoadedBlock(CCommunicator& channel, unsigned char keyReference, size_t k,
                     const ByteVector& block, ByteVector& signature) {
    // The SIGN command carries no data, so the block has to be on the card before it is sent.
    commandbytes::LoadBlock(channel, block);
    const unsigned char sign[] = {kClaProprietary, kInsSign, kKeyP1Signing, keyReference,
                                  static_cast<unsigned char>(k % 256)};
    channel.TransmitRaw(sign, sizeof sign, signature, kSwSuccess);
    // A signature is never longer than the key.
    if (signature.size() > k) {
        signature.clear();
        throw Pkcs11Exception(CKR_DATA_INVALID);
    }
    commandbytes::PadSignatureToKeyLength(signature, k);
}

}  // namespace

// The hash and the padding are written into data itself, so the caller's buffer ends up holding
// the padded block.
void CComm_Plain::Sign(CMech* mechanism, ByteVector& data, ByteVector& signature) {
    try {
        const CPKCS11KeyObject& key = commandbytes::KeyOfMechanism(mechanism);
        const size_t k = commandbytes::KeyBytes(key);
        mechanism->DigestData(data);
        mechanism->Pad(data, k);
        SignLoadedBlock(*this, key.keyReference, k, data, signature);
    } catch (const Pkcs11Exception& e) {
        commandbytes::ThrowSigningFailure(e.rv);
    }
}

void CComm_Plain::SignFinal(CMech* mechanism, ByteVector& signature) {
    try {
        const CPKCS11KeyObject& key = commandbytes::KeyOfMechanism(mechanism);
        const size_t k = commandbytes::KeyBytes(key);
        // The block is built in a local buffer here, since this call gets no message data, only
        // the finished digest.
        SecureBytes block;
        mechanism->DigestFinal(block.get());
        mechanism->Pad(block.get(), k);
        SignLoadedBlock(*this, key.keyReference, k, block.get(), signature);
    } catch (const Pkcs11Exception& e) {
        commandbytes::ThrowSigningFailure(e.rv);
    }
}

void CComm_Plain::Transmit(const unsigned char* apdu, unsigned long length, ByteVector& response,
                           unsigned short expectedSw) {
    TransmitRaw(apdu, length, response, expectedSw);
}
