/*
 * Keeps two indexes over the same borrowed pointers: a vector that searches walk in order, and a
 * map that resolves handles. Adding and removing update both, so an object found by a search also
 * resolves by its handle. An owner must remove an object before destroying it, or both indexes
 * keep a dangling pointer.
 */
#include "token/PKCS11ObjectStore.h"

#include <algorithm>

#include "channel/Pkcs11Exception.h"
#include "token/PKCS11Object.h"

CPKCS11ObjectStore::CPKCS11ObjectStore() = default;

CPKCS11ObjectStore::~CPKCS11ObjectStore() = default;

void CPKCS11ObjectStore::AddObject(CPKCS11Object* object) {
    if (object == nullptr) return;
    byHandle[object->handle] = object;
    objects.push_back(object);
}

void CPKCS11ObjectStore::FindByTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                        bool excludePrivate,
                                        std::vector<CPKCS11Object*>& results) const {
    results.clear();
    for (const auto& object : objects) {
        // Throws CKR_ATTRIBUTE_TYPE_INVALID for an object without a one-byte CKA_PRIVATE, ending
        // the search with results partly filled.
        if (excludePrivate && object->GetBoolAttribute(CKA_PRIVATE)) continue;
        if (object->MatchTemplate(pTemplate, ulCount)) results.push_back(object);
    }
}

void CPKCS11ObjectStore::RemoveObject(CPKCS11Object* object) {
    // Compares addresses only; the object is not dereferenced until it is known to be listed.
    const auto it = std::find(objects.begin(), objects.end(), object);
    if (object == nullptr || it == objects.end()) {
        throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    }
    objects.erase(it);
    const auto entry = byHandle.find(object->handle);
    if (entry != byHandle.end() && entry->second == object) byHandle.erase(entry);
}

bool CPKCS11ObjectStore::Holds(const CPKCS11Object* object) const {
    return std::find(objects.begin(), objects.end(), object) != objects.end();
}

CPKCS11Object* CPKCS11ObjectStore::GetObjectByHandle(CK_OBJECT_HANDLE hObject) const {
    const auto it = byHandle.find(hObject);
    if (it == byHandle.end()) throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    return it->second;
}
