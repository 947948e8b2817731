// Decryption with any answer of the card: status word and answer bytes in, the unpadded message
// or a code out, never a read or write outside a buffer.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzRig.h"
#include "cardsim/Profile.h"
#include "channel/CardCommands.h"
#include "channel/CommPlain.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/Slot.h"

namespace {

constexpr const char* kReader = FuzzRig::kReader;

bool IsDecryptFailure(CK_RV rv) {
    return rv == CKR_DEVICE_ERROR || rv == CKR_ENCRYPTED_DATA_INVALID || IsCardSwError(rv);
}

}  // namespace

// Input: the status word (2 bytes), the cryptogram's length (0 stands for 128, 1 for 256), then
// the answer data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzRig rig;
    if (size < 3 || size > 3 + 600) return 0;
    const auto sw = static_cast<uint16_t>((data[0] << 8) | data[1]);
    const size_t length = data[2] == 0 ? 128 : data[2] == 1 ? 256 : data[2];
    const ByteVector answer(data + 3, data + size);
    auto card = cardsim::Profile(cardsim::CardType::kTcVork3).Build();
    card->Commands().Set(kClaProprietary, kInsDecrypt, [&](cardsim::Card&, const cardsim::Apdu&) {
        return cardsim::Response{answer, sw};
    });
    rig.rig.Insert(kReader, card);
    {
        CSlot slot(kReader, 1);
        CComm_Plain channel(&slot);
        const ByteVector cryptogram(length, 0x5A);
        ByteVector out;
        try {
            channel.Decrypt(cryptogram, 1, out);
            // The message never outgrows its cryptogram; an answer of the cryptogram's length was
            // a padded block.
            if (out.size() > cryptogram.size()) std::abort();
            if (answer.size() == cryptogram.size() && out.size() + 2 > cryptogram.size()) {
                std::abort();
            }
            if (answer.size() < cryptogram.size() && sw == kSwSuccess && out != answer) {
                std::abort();
            }
        } catch (const Pkcs11Exception& e) {
            if (!IsDecryptFailure(e.rv)) std::abort();
        }
    }
    rig.rig.Remove(kReader);
    return 0;
}
