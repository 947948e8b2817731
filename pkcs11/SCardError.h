#pragma once

#include <p11-kit/pkcs11.h>

// The module's one mapping of PC/SC results to PKCS#11 return values.
CK_RV SCardErrorToCKR(long result);
