// Object creation, destruction and value files of the token context.
#include "pkcs11/TokenContext.h"
