#pragma once

#include <p11-kit/pkcs11.h>

#include <exception>

// The module's only exception: every layer below the C_* functions throws it, and every
// C_* function turns it into its return value.
class Pkcs11Exception : public std::exception {
  public:
    explicit Pkcs11Exception(CK_RV code) : rv(code) {}
    Pkcs11Exception(const Pkcs11Exception&) = default;
    Pkcs11Exception& operator=(const Pkcs11Exception&) = default;
    ~Pkcs11Exception() override = default;

    CK_RV rv;
};

// A card status word SW that a command does not accept travels as CARD_SW_ERROR_BASE | SW.
inline constexpr CK_RV CARD_SW_ERROR_BASE = 0x80100000UL;

inline constexpr CK_RV CardSwError(unsigned sw) { return CARD_SW_ERROR_BASE | (sw & 0xFFFFU); }

// Whether a code carries a card status word; every other code is the module's own.
inline constexpr bool IsCardSwError(CK_RV rv) {
    return (rv & ~static_cast<CK_RV>(0xFFFFU)) == CARD_SW_ERROR_BASE;
}
// The status word a card-status code carries.
inline constexpr unsigned short SwOfError(CK_RV rv) {
    return static_cast<unsigned short>(rv & 0xFFFFU);
}
