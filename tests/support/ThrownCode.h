#pragma once

#include <p11-kit/pkcs11.h>

#include "channel/Pkcs11Exception.h"

// The code of the Pkcs11Exception a call throws, CKR_OK when it returns.
template <typename Call>
CK_RV ThrownCode(const Call& call) {
    try {
        call();
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
    return CKR_OK;
}
