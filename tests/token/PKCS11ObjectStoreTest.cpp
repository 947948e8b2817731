/*
 * Exercises the store that registers PKCS #11 objects, looks them up by handle and answers
 * template searches. The store works on raw pointers, so the fixture keeps each object in its own
 * vector: it is put there first and then registered, and on removal the store lets go before the
 * object is freed. SetUp registers one public and two private objects, and the tests compare what
 * searches and lookups return with the pointers they hold. Refusals are checked by the CKR code of
 * the thrown exception.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "channel/Pkcs11Exception.h"
#include "support/ThrownCode.h"
#include "token/PKCS11Object.h"
#include "token/PKCS11ObjectStore.h"

namespace {

// An object built outside the system's classes, without the attributes their constructors set.
class BareObject : public CPKCS11Object {
  public:
    bool IsValidTemplate(const CK_ATTRIBUTE*, CK_ULONG) const override { return true; }
    bool IsModifiableTemplate(const CK_ATTRIBUTE*, CK_ULONG) const override { return true; }
};

// Certificate A, public key B (private), private key C (private), in this order. The fixture
// owns the objects, as a directory file does, and frees one after the store has let it go.
class ObjectStore : public ::testing::Test {
  protected:
    void SetUp() override {
        a = Add(std::make_unique<CPKCS11CertificateObject>());
        auto pub = std::make_unique<CPKCS11PublicKeyObject>();
        // The flag is set by hand because a new key object starts with CKA_PRIVATE false. A is
        // left as built, which makes it the one public object.
        pub->SetBoolAttribute(CKA_PRIVATE, true);
        b = Add(std::move(pub));
        auto priv = std::make_unique<CPKCS11PrivateKeyObject>();
        priv->SetBoolAttribute(CKA_PRIVATE, true);
        c = Add(std::move(priv));
    }

    CPKCS11Object* Add(std::unique_ptr<CPKCS11Object> object) {
        owned.push_back(std::move(object));
        store.AddObject(owned.back().get());
        return owned.back().get();
    }

    // The store lets go of the object; its owner frees it.
    void Remove(CPKCS11Object* object) {
        store.RemoveObject(object);
        EXPECT_FALSE(store.Holds(object));
        std::erase_if(owned, [object](const auto& o) { return o.get() == object; });
    }

    std::vector<CPKCS11Object*> Find(std::vector<CK_ATTRIBUTE> tmpl, bool excludePrivate) {
        std::vector<CPKCS11Object*> results{a};  // stale content that must go
        store.FindByTemplate(tmpl.data(), tmpl.size(), excludePrivate, results);
        return results;
    }

    std::vector<std::unique_ptr<CPKCS11Object>> owned;
    CPKCS11ObjectStore store;
    CPKCS11Object* a = nullptr;
    CPKCS11Object* b = nullptr;
    CPKCS11Object* c = nullptr;
};

using Objects = std::vector<CPKCS11Object*>;

TEST_F(ObjectStore, FindsInInsertionOrderAndKeepsItAfterRemoval) {
    EXPECT_EQ(Find({}, false), (Objects{a, b, c}));
    // The handle is copied first, since Remove frees the object that b points to.
    const CK_OBJECT_HANDLE removed = b->handle;
    Remove(b);
    EXPECT_EQ(Find({}, false), (Objects{a, c}));
    EXPECT_EQ(ThrownCode([&] { store.GetObjectByHandle(removed); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(store.GetObjectByHandle(c->handle), c);
    EXPECT_EQ(store.GetObjectByHandle(a->handle), a);
}

TEST_F(ObjectStore, ExcludePrivateHidesPrivateObjectsWhateverTheTemplateAsks) {
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE wantPrivate{CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1};
    // A fails the template because it is public; B and C match it but are hidden. Exclusion is a
    // further condition, and asking for private objects does not lift it.
    EXPECT_EQ(Find({wantPrivate}, true), Objects{});
    EXPECT_EQ(Find({wantPrivate}, false), (Objects{b, c}));
    EXPECT_EQ(Find({}, true), Objects{a});

    const CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE wantClass{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&keyClass),
                                 sizeof keyClass};
    EXPECT_EQ(Find({wantClass}, false), Objects{c});
    EXPECT_EQ(Find({wantClass}, true), Objects{});
}

TEST_F(ObjectStore, ExcludePrivatePassesOnAnObjectWithoutAPrivateFlag) {
    Add(std::make_unique<BareObject>());
    std::vector<CPKCS11Object*> results;
    // Hiding private objects means reading CKA_PRIVATE, which BareObject lacks. The failed read
    // ends the whole search, so the object is taken for neither public nor private. Without the
    // exclusion the flag is not needed and all four objects are found.
    EXPECT_EQ(ThrownCode([&] { store.FindByTemplate(nullptr, 0, true, results); }),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(Find({}, false).size(), 4U);
}

TEST_F(ObjectStore, RefusesHandlesAndObjectsItDoesNotHold) {
    CPKCS11DataObject stranger;
    EXPECT_EQ(ThrownCode([&] { store.RemoveObject(&stranger); }), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(ThrownCode([&] { store.RemoveObject(nullptr); }), CKR_OBJECT_HANDLE_INVALID);
    // stranger has a handle of its own but was not added to this store, so a handle that merely
    // exists must fail too.
    for (const CK_OBJECT_HANDLE h :
         {CK_OBJECT_HANDLE{0}, stranger.handle, CK_OBJECT_HANDLE{~0UL}}) {
        EXPECT_EQ(ThrownCode([&] { store.GetObjectByHandle(h); }), CKR_OBJECT_HANDLE_INVALID);
    }
    EXPECT_EQ(Find({}, false), (Objects{a, b, c}));

    // A removed handle stays invalid: handles are never given out again.
    const CK_OBJECT_HANDLE removed = a->handle;
    Remove(a);
    const CPKCS11Object* added = Add(std::make_unique<CPKCS11DataObject>());
    EXPECT_GT(added->handle, removed);
    EXPECT_EQ(ThrownCode([&] { store.GetObjectByHandle(removed); }), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectStore, EmptiesTheResultsAlsoWhenNothingMatches) {
    const unsigned char id[] = {0x42};
    const CK_ATTRIBUTE wantId{CKA_ID, const_cast<unsigned char*>(id), 1};
    // None of the three objects has a CKA_ID yet, and an absent attribute is a mismatch. Once b
    // gets the ID it is found, so a search goes by the attributes an object has now, not by those
    // it had when added.
    EXPECT_EQ(Find({wantId}, false), Objects{});
    b->SetAttribute(CKA_ID, id, 1);
    EXPECT_EQ(Find({wantId}, false), Objects{b});
}

}  // namespace
