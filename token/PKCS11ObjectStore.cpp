#include "token/PKCS11ObjectStore.h"

#include <algorithm>

#include "channel/Pkcs11Exception.h"
#include "token/PKCS11Object.h"

CPKCS11ObjectStore::CPKCS11ObjectStore() = default;

CPKCS11ObjectStore::~CPKCS11ObjectStore() = default;

CPKCS11Object* CPKCS11ObjectStore::AddObject(std::unique_ptr<CPKCS11Object> object) {
    if (!object) return nullptr;
    CPKCS11Object* added = object.get();
    byHandle[added->handle] = added;
    objects.push_back(std::move(object));
    return added;
}

void CPKCS11ObjectStore::FindByTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                        bool excludePrivate,
                                        std::vector<CPKCS11Object*>& results) const {
    results.clear();
    for (const auto& object : objects) {
        if (excludePrivate && object->GetBoolAttribute(CKA_PRIVATE)) continue;
        if (object->MatchTemplate(pTemplate, ulCount)) results.push_back(object.get());
    }
}

void CPKCS11ObjectStore::RemoveObject(CPKCS11Object* object) {
    const auto it = std::find_if(objects.begin(), objects.end(),
                                 [object](const auto& owned) { return owned.get() == object; });
    if (object == nullptr || it == objects.end()) {
        throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    }
    // Destroyed only once neither container refers to it any more.
    std::unique_ptr<CPKCS11Object> removed = std::move(*it);
    objects.erase(it);
    const auto entry = byHandle.find(removed->handle);
    if (entry != byHandle.end() && entry->second == removed.get()) byHandle.erase(entry);
}

CPKCS11Object* CPKCS11ObjectStore::GetObjectByHandle(CK_OBJECT_HANDLE hObject) const {
    const auto it = byHandle.find(hObject);
    if (it == byHandle.end()) throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);
    return it->second;
}
