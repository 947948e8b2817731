// Object search and attributes of the token context.
#include "pkcs11/TokenContext.h"
