// A token-information record straight from the card: decoding takes it or refuses it, and the
// CK_TOKEN_INFO filled from what was taken stays inside its fields, blank-padded.
#include <cstdint>
#include <cstring>

#include "channel/Pkcs11Exception.h"
#include "token/P15TokenInfo.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

struct Guarded {
    CK_TOKEN_INFO info;
    unsigned char after[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CP15TokenInfo file;
    bool taken = false;
    try {
        taken = file.DecodeRecord(ByteVector(data, data + size));
    } catch (const Pkcs11Exception&) {
        return 0;
    }
    if (taken != static_cast<bool>(file.tokenInfo)) __builtin_trap();

    Guarded out;
    std::memset(&out, kGuard, sizeof out);
    if (file.FillTokenInfo(&out.info) != taken) __builtin_trap();
    for (unsigned char byte : out.after) {
        if (byte != kGuard) __builtin_trap();
    }
    for (unsigned char byte : out.info.utcTime) {
        if (byte != kGuard) __builtin_trap();
    }
    if (out.info.ulMaxPinLen != 16 || out.info.ulMinPinLen != 4) __builtin_trap();
    // Nothing but the flags the record can give.
    const CK_FLAGS possible = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                              CKF_WRITE_PROTECTED | CKF_LOGIN_REQUIRED | CKF_RNG;
    if ((out.info.flags & ~possible) != 0) __builtin_trap();
    for (unsigned char byte : out.info.model) {
        if (byte != ' ') __builtin_trap();
    }
    return 0;
}
