// Protected answers of a national-eID card under fixed session keys and counter: any bytes are
// unwrapped into plain data or refused with CKR_DATA_INVALID, never read past, and a refusal
// leaves the status word as it was. The first byte chooses the MAC length (4 or 8).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"
#include "channel/CommQarn.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "platform/Pcsc.h"

namespace {

constexpr const char* kReader = "Fuzzed Reader";
const ByteVector kEncKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const ByteVector kMacKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                            0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
const ByteVector kSsc = {0, 0, 0, 0, 0, 0, 0, 0x06};

// A channel on a national-eID card, built once: the answers come from the input, not the card.
struct Channel {
    Channel() {
        rig.AddReader(kReader);
        rig.Insert(kReader, cardsim::Profile(cardsim::CardType::kQarn).Build());
        SCARDCONTEXT context = 0;
        if (Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS)
            std::abort();
        g_hSCardContext = context;
        slot = std::make_unique<CSlot>(kReader, 1);
        channel = std::make_unique<CComm_Qarn>(slot.get());
    }
    cardsim::ScopedPcscRig rig;
    std::unique_ptr<CSlot> slot;
    std::unique_ptr<CComm_Qarn> channel;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Channel rig;
    if (size == 0) return 0;
    CComm_Qarn& q = *rig.channel;
    q.channelOpen = true;
    q.kEnc = kEncKey;
    q.kMac = kMacKey;
    q.ssc = kSsc;
    q.macLength = (data[0] & 1) ? 8 : 4;
    q.lastSw = 0x9000;
    // The exact buffer, so that ASan sees any read past its end.
    ByteVector answer = BytesFromBuffer(size - 1, data + 1);
    const size_t inputSize = answer.size();
    try {
        q.UnwrapResponse(answer);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_DATA_INVALID || q.lastSw != 0x9000) __builtin_trap();
        return 0;
    }
    // Object 99 and a MAC at least: the plain data are shorter than what carried them.
    if (answer.size() + 4 + 2 > inputSize) __builtin_trap();
    if (q.ssc.size() != 8 || q.ssc[7] != 0x07) __builtin_trap();
    return 0;
}
