#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <vector>

class CPKCS11Object;

// All PKCS#11 objects of one token as the sessions see them, in the order they were added (the
// order of search results) and by handle. The store lists objects it does not own and never
// frees one: those of a directory file belong to that file, session objects to their token
// context (the token context states the whole rule, CTokenContext::ForgetObject).
class CPKCS11ObjectStore {
  public:
    CPKCS11ObjectStore();
    ~CPKCS11ObjectStore();

    CPKCS11ObjectStore(const CPKCS11ObjectStore&) = delete;
    CPKCS11ObjectStore& operator=(const CPKCS11ObjectStore&) = delete;

    void AddObject(CPKCS11Object* object);

    // results receives every object matching the template, in store order; with excludePrivate,
    // objects whose CKA_PRIVATE is true are passed over whatever the template asks.
    void FindByTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool excludePrivate,
                        std::vector<CPKCS11Object*>& results) const;

    // Takes the object out of the store, leaving it to its owner; CKR_OBJECT_HANDLE_INVALID,
    // store unchanged, for one not in the store.
    void RemoveObject(CPKCS11Object* object);
    // Whether the store lists the object.
    bool Holds(const CPKCS11Object* object) const;

    // The one place a caller's object handle is tested: CKR_OBJECT_HANDLE_INVALID when unknown.
    CPKCS11Object* GetObjectByHandle(CK_OBJECT_HANDLE hObject) const;

  private:
    std::vector<CPKCS11Object*> objects;
    std::map<CK_OBJECT_HANDLE, CPKCS11Object*> byHandle;
};
