// Object creation, destruction and value files of the token context.
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/TokenContext.h"
#include "token/PKCS11Object.h"

CP15File* CTokenContext::DirectoryFileOf(CK_OBJECT_CLASS objectClass) {
    switch (objectClass) {
        case CKO_DATA:
            return &dodf;
        case CKO_CERTIFICATE:
            return &cdf;
        case CKO_PUBLIC_KEY:
            return &pukdf;
        case CKO_PRIVATE_KEY:
            return &prkdf;
        default:
            throw Pkcs11Exception(CKR_ATTRIBUTE_TYPE_INVALID);
    }
}

void CTokenContext::SaveDirectoryFile(CP15File& file) {
    file.binaryPaths = binaryPaths;
    file.standardTypes = standardTypes;
    file.Save(cardChannel.get());
}

void CTokenContext::CollectUsedKeyReferences() {
    usedKeyReferences.clear();
    for (const CP15File* file : {static_cast<const CP15File*>(&prkdf),
                                 static_cast<const CP15File*>(&pukdf)}) {
        for (const auto& object : file->objects) {
            usedKeyReferences[static_cast<const CPKCS11KeyObject&>(*object).keyReference] = true;
        }
    }
}

unsigned char CTokenContext::FindFreeKeyReference() {
    CollectUsedKeyReferences();
    const int first = cardChannel->GetFirstKeyReference();
    const int last = cardChannel->GetLastKeyReference();
    for (int k = first; k <= last; ++k) {
        if (usedKeyReferences.count(static_cast<unsigned char>(k)) == 0) {
            return static_cast<unsigned char>(k);
        }
    }
    return 0;
}

void CTokenContext::DeletePkcs11Object(CPKCS11Object* object) { delete object; }
