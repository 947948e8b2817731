// The key-pair generation entry. Generation lets every failure out of itself, so a card gone at
// any step drops the token context with all of its sessions.
#include "pkcs11/Exports.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/TokenContext.h"

CK_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                  CK_ULONG ulPublicKeyAttributeCount,
                                  CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                  CK_ULONG ulPrivateKeyAttributeCount,
                                  CK_OBJECT_HANDLE_PTR phPublicKey,
                                  CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return SessionCall(hSession, CardGone::kDropContext, [&](CTokenContext& context) {
        return context.GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                       pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                       phPrivateKey);
    });
}
