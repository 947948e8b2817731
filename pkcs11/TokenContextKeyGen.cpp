// Key-pair generation of the token context.
#include "pkcs11/TokenContext.h"
