// Signing, verification, decryption and random numbers of the token context.
#include "pkcs11/TokenContext.h"
