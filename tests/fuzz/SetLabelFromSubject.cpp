// SetLabelFromSubject on arbitrary subject bytes: it answers true only with a label cut from
// inside the subject, and false with the object unchanged.
#include <algorithm>
#include <cstdint>

#include "token/PKCS11Object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const unsigned char kOld[] = {'o', 'l', 'd'};
    CPKCS11CertificateObject object;
    object.SetAttribute(CKA_LABEL, kOld, sizeof kOld);
    object.SetAttribute(CKA_SUBJECT, data, size);
    const bool changed = object.SetLabelFromSubject();
    const ByteVector* label = object.FindAttribute(CKA_LABEL);
    if (label == nullptr) __builtin_trap();
    if (changed) {
        if (label->size() > size) __builtin_trap();
        if (!label->empty() &&
            std::search(data, data + size, label->begin(), label->end()) == data + size) {
            __builtin_trap();
        }
    } else if (*label != ByteVector(kOld, kOld + sizeof kOld)) {
        __builtin_trap();
    }
    return 0;
}
