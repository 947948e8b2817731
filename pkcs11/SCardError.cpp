/*
 * Folds PC/SC results into a few PKCS#11 codes; one without a case becomes CKR_GENERAL_ERROR.
 */
#include "pkcs11/SCardError.h"

#include <winscard.h>

CK_RV SCardErrorToCKR(long result) {
    // Where long has 64 bits a code may arrive sign-extended: the mask turns 0xFFFFFFFF80100009
    // into 0x80100009, SCARD_E_UNKNOWN_READER.
    switch (static_cast<unsigned long>(result) & 0xFFFFFFFFUL) {
        case SCARD_S_SUCCESS:
            return CKR_OK;
        case SCARD_E_NO_MEMORY:
            return CKR_HOST_MEMORY;
        case SCARD_E_UNKNOWN_READER:
        case SCARD_E_READER_UNAVAILABLE:
            return CKR_SLOT_ID_INVALID;
        case SCARD_E_NO_SMARTCARD:
        case SCARD_W_REMOVED_CARD:
            return CKR_TOKEN_NOT_PRESENT;
        case SCARD_E_NOT_READY:
        case SCARD_E_READER_UNSUPPORTED:
            return CKR_DEVICE_ERROR;
        default:
            return CKR_GENERAL_ERROR;
    }
}
