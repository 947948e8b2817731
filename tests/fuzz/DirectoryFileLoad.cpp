// A directory file read from a card whose EF holds any bytes: Load ends, its records lie back to
// back inside the EF, and a failure other than the end of the records marks the slot.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzRig.h"
#include "cardsim/Profile.h"
#include "channel/CommPlain.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/Slot.h"
#include "token/P15File.h"

namespace {

constexpr const char* kReader = FuzzRig::kReader;
// The first input byte decides which records the file refuses.
constexpr unsigned char kRefuseNone = 0;

class CAnyRecordFile final : public CP15File {
  public:
    explicit CAnyRecordFile(unsigned char refused) : CP15File(0x6001), refused_(refused) {}

    bool DecodeRecord(const ByteVector& record) override {
        if (refused_ != kRefuseNone && record.size() % refused_ == 0) return false;
        consumed += record.size();
        objects.push_back(std::make_unique<CPKCS11DataObject>());
        return true;
    }

    size_t consumed = 0;

  private:
    unsigned char refused_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzRig rig;
    if (size == 0 || size > 4097) return 0;
    const ByteVector content(data + 1, data + size);
    auto card = cardsim::Profile(cardsim::CardType::kTcVork3).File("5015/6001", content).Build();
    rig.rig.Insert(kReader, card);
    {
        CSlot slot(kReader, 1);
        CComm_Plain channel(&slot);
        CAnyRecordFile file(data[0]);
        bool failed = false;
        try {
            file.Load(&channel);
        } catch (const Pkcs11Exception& e) {
            failed = true;
            if (e.rv == CKR_DATA_INVALID || !slot.TokenNotRecognized()) std::abort();
        }
        if (failed == file.loaded) std::abort();
        if (!failed && slot.TokenNotRecognized()) std::abort();
        if (file.loaded && static_cast<size_t>(file.usedLength) != file.consumed) std::abort();
        if (file.consumed > content.size()) std::abort();
    }
    rig.rig.Remove(kReader);
    return 0;
}
