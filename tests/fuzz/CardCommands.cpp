// The simulated card is fed by the module under test: any bytes must get a status word back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cardsim/Card.h"
#include "cardsim/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto card = cardsim::Profile(cardsim::CardType::kTcVork3)
                    .File("6081/0001", ByteVector(40, 0x11), cardsim::kPrivateAccess)
                    .ResponseChunk(size ? (data[0] & 0x3F) : 0)
                    .Build();
    // Each command: one length byte, then that many bytes.
    size_t pos = size ? 1 : 0;
    while (pos < size) {
        const size_t len = data[pos++];
        const size_t take = len < size - pos ? len : size - pos;
        const ByteVector command(data + pos, data + pos + take);
        pos += take;
        const cardsim::Exchange ex = card->Transmit(command);
        if (ex.response.size() < 2 || ex.response.size() > 258) std::abort();
    }
    return 0;
}
