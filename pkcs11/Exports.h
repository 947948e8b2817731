#pragma once

#include <p11-kit/pkcs11.h>

// Marks a C_* function as one of the module's exports; every other symbol stays hidden.
#define CK_EXPORT extern "C" __attribute__((visibility("default")))
