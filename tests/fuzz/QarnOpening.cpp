// The opening of the national-eID channel on a card whose certificate files and answer to
// INTERNAL AUTHENTICATE come from the input: the opening succeeds or fails with
// CKR_DATA_INVALID or CKR_DEVICE_ERROR, never with a crash or a read past a buffer, and a
// failure leaves the channel closed and empty.
//
// Input: two bytes of length and the card CA certificate (EF 6020), two bytes of length and the
// card certificate (EF 601F), then the answer to INTERNAL AUTHENTICATE (empty: the card's own).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cardsim/NationalEid.h"
#include "cardsim/PcscRig.h"
#include "cardsim/Profile.h"
#include "channel/CommQarn.h"
#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"
#include "pkcs11/ModuleState.h"
#include "pkcs11/Slot.h"
#include "platform/Pcsc.h"
#include "support/TestDeployment.h"

namespace {

constexpr const char* kReader = "Fuzzed Reader";
constexpr size_t kCertificateFileSize = 1024;

struct Rig {
    Rig() {
        rig.AddReader(kReader);
        SCARDCONTEXT context = 0;
        if (Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS)
            std::abort();
        g_hSCardContext = context;
        // The card types carry the channel parameters of the deployment the card trusts.
        char path[] = "/tmp/vorkzew-fuzz-deployment-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        if (!testdeployment::WriteDeploymentFile(testdeployment::MakeTestDeployment(), path))
            std::abort();
        config = std::make_unique<CTokenTypesConfig>("/nonexistent/libvorkzew.so", path);
        unlink(path);
        g_tokenTypesConfig = config.get();
    }
    cardsim::ScopedPcscRig rig;
    std::unique_ptr<CTokenTypesConfig> config;
};

bool TakePart(const uint8_t*& data, size_t& size, ByteVector& part) {
    if (size < 2) return false;
    const size_t length = static_cast<size_t>((data[0] << 8) | data[1]);
    if (length > size - 2 || length > kCertificateFileSize) return false;
    part.assign(data + 2, data + 2 + length);
    data += 2 + length;
    size -= 2 + length;
    return true;
}

void SetCertificateFile(cardsim::Card& card, uint16_t fid, ByteVector content) {
    content.resize(kCertificateFileSize, 0x00);
    card.Files().FindChild(card.Files().Mf(), fid)->content = std::move(content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    ByteVector caCertificate;
    ByteVector cardCertificate;
    if (!TakePart(data, size, caCertificate) || !TakePart(data, size, cardCertificate)) return 0;
    const ByteVector answer(data, data + size);

    auto card = cardsim::Profile(cardsim::CardType::kQarn).Build();
    SetCertificateFile(*card, 0x6020, caCertificate);
    SetCertificateFile(*card, 0x601F, cardCertificate);
    if (!answer.empty()) {
        card->Commands().Set(0x00, 0x88, [answer](cardsim::Card&, const cardsim::Apdu&) {
            return cardsim::Response::Ok(answer);
        });
    }
    rig.rig.Insert(kReader, card);
    {
        CSlot slot(kReader, 1);
        CComm_Qarn channel(&slot);
        try {
            channel.OpenSecureChannel();
            if (!channel.channelOpen || channel.kEnc.size() != 16 || channel.kMac.size() != 16 ||
                channel.ssc.size() != 8)
                __builtin_trap();
        } catch (const Pkcs11Exception& e) {
            if (e.rv != CKR_DATA_INVALID && e.rv != CKR_DEVICE_ERROR) __builtin_trap();
            if (channel.channelOpen || !channel.kEnc.empty() || !channel.kMac.empty() ||
                !channel.ssc.empty())
                __builtin_trap();
        }
    }
    rig.rig.Remove(kReader);
    return 0;
}
