// Two programs writing to one card: each has its own token context, with its own copies of the
// card's files. Here the second program is a second token context on a second reader that holds
// the same card.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/SampleObjects.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/LifecycleCard.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/SlotManager.h"
#include "support/ThrownCode.h"

using cardsim::CardType;
using cardsim::Profile;

namespace {

constexpr const char* kOtherReader = "Reader B";
// A free public value file of the sample card, listed in the unused-space file.
const ByteVector kFreeFile{0x60, 0x61, 0x03, 0x01};
constexpr unsigned kFreeFileSize = 700;

}  // namespace

class SharedCard : public LifecycleCard {
  protected:
    // The sample card with a free value file, open in this test's context ("program A") and,
    // through a second reader, in a second one ("program B"); the user logged in to both.
    void OpenBoth() {
        Profile profile(CardType::kTcVork3);
        cardsim::SampleObjects::AddTo(profile);
        profile.File("6061/0301", ByteVector(kFreeFileSize, 0x00))
            .Records("5015/5033", {FreeSpace(kFreeFile, kFreeFileSize)});
        Open(std::move(profile));
        if (!otherReaderAdded) rig.AddReader(kOtherReader);
        otherReaderAdded = true;
        if (rig.CardIn(kOtherReader) != nullptr) rig.Remove(kOtherReader);
        rig.Insert(kOtherReader, card);
        for (const CK_SLOT_ID id : SlotList()) {
            if (id != slotId) otherSlot = id;
        }
        other = std::make_unique<CTokenContext>(otherSlot);
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(other->OpenSession(kReadWrite, &session), CKR_OK);
        for (CTokenContext* c : {context.get(), other.get()}) {
            ASSERT_EQ(c->Login(CKU_USER,
                               reinterpret_cast<CK_UTF8CHAR*>(
                                   const_cast<char*>(cardsim::kDefaultPin.data())),
                               cardsim::kDefaultPin.size()),
                      CKR_OK);
        }
    }

    void TearDown() override {
        if (other) {
            other.reset();
            g_slotManager->GetSlot(otherSlot)->Disconnect(true);
        }
        LifecycleCard::TearDown();
    }

    static std::vector<const CP15File*> Files(const CTokenContext& c) {
        return {&c.prkdf, &c.pukdf, &c.cdf, &c.dodf};
    }

    static CK_OBJECT_HANDLE HandleOf(const CTokenContext& c, std::string_view label) {
        for (const CP15File* file : Files(c)) {
            if (const CPKCS11Object* object = ByLabel(*file, label)) return object->handle;
        }
        return CK_INVALID_HANDLE;
    }

    // What the card holds for each object the context lists, by directory file and label: the
    // modulus of a key's reference, the bytes of a value file.
    std::map<std::string, ByteVector> Held(const CTokenContext& c) {
        std::map<std::string, ByteVector> held;
        for (const CP15File* file : Files(c)) {
            for (const std::string& label : Labels(*file)) {
                const CPKCS11Object& object = *ByLabel(*file, label);
                const std::string name = std::to_string(file->fileId) + " " + label;
                ByteVector& what = held[name];
                if (const auto* key = dynamic_cast<const CPKCS11KeyObject*>(&object)) {
                    const cardsim::KeyPair* pair = card->Keys().Find({key->keyReference, 0});
                    if (pair != nullptr) what = pair->Component(cardsim::keytag::kModulus);
                    what.push_back(key->keyReference);
                } else if (object.path.size() == 4) {
                    const auto* value =
                        CardFile({static_cast<uint16_t>(object.path[0] << 8 | object.path[1]),
                                  static_cast<uint16_t>(object.path[2] << 8 | object.path[3])});
                    if (value != nullptr) what = value->content;
                }
            }
        }
        return held;
    }

    static CK_RV Relabel(CTokenContext& c, CK_OBJECT_HANDLE handle, std::string_view label) {
        ObjectTemplate t;
        t.Text(CKA_LABEL, label);
        return c.SetAttributeValue(handle, t.data(), t.size());
    }

    static CK_RV Generate(CTokenContext& c, std::string_view label) {
        KeyPairTemplates t = SigningPair(1024, label);
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        return ThrownCode([&] {
            c.GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(), &pub,
                              &priv);
        });
    }

    static CK_RV Import(CTokenContext& c, uint32_t seed, std::string_view label) {
        ObjectTemplate t =
            PrivateKeyToImport(DonorKey(seed), {static_cast<unsigned char>(seed)}, label);
        CK_OBJECT_HANDLE handle = 0;
        return c.CreateObject(t.data(), t.size(), &handle);
    }

    // What a call answers, returned or thrown (the entry points turn the one into the other).
    template <typename Call>
    static CK_RV Answer(const Call& call) {
        CK_RV rv = CKR_OK;
        const CK_RV thrown = ThrownCode([&] { rv = call(); });
        return thrown != CKR_OK ? thrown : rv;
    }

    static CK_RV CreateCertificate(CTokenContext& c, std::string_view label, unsigned seed) {
        ObjectTemplate t = Certificate(label, Noise(600, seed));
        CK_OBJECT_HANDLE handle = 0;
        return c.CreateObject(t.data(), t.size(), &handle);
    }

    CK_SLOT_ID otherSlot = 0;
    bool otherReaderAdded = false;
    std::unique_ptr<CTokenContext> other;
};

// Program A opened the card (and took a handle) before program B wrote; then A writes. Every
// object B wrote keeps what B gave it, A's write lands too, and a context opened afterwards sees
// exactly what A's context holds.
TEST_F(SharedCard, EachWriteAfterAnotherProgramsWriteKeepsBothProgramsObjects) {
    struct Case {
        std::string name;
        // The label of the object A holds a handle to, taken before B writes.
        std::string heldByA;
        std::function<CK_RV(CTokenContext&)> b;
        std::function<CK_RV(CTokenContext&, CK_OBJECT_HANDLE)> a;
        // B's objects that A's write changes or removes on purpose, as Held names them.
        std::vector<std::string> changedByA;
        CK_RV aResult = CKR_OK;
    };
    const std::vector<Case> cases = {
        {"generation after generation",
         "",
         [](CTokenContext& c) { return Generate(c, "B pair"); },
         [](CTokenContext& c, CK_OBJECT_HANDLE) { return Generate(c, "A pair"); },
         {}},
        {"import after generation",
         "",
         [](CTokenContext& c) { return Generate(c, "B pair"); },
         [](CTokenContext& c, CK_OBJECT_HANDLE) { return Import(c, 0x22, "A import"); },
         {}},
        {"generation after import",
         "",
         [](CTokenContext& c) { return Import(c, 0x21, "B import"); },
         [](CTokenContext& c, CK_OBJECT_HANDLE) { return Generate(c, "A pair"); },
         {}},
        {"certificate after a certificate took the free file",
         "",
         [](CTokenContext& c) { return CreateCertificate(c, "B certificate", 1); },
         [](CTokenContext& c, CK_OBJECT_HANDLE) {
             return CreateCertificate(c, "A certificate", 2);
         },
         {}},
        // A record that moved, or changed, may be another object now: the handle goes.
        {"destruction after a destruction in the same file",
         "Private data",
         [](CTokenContext& c) { return c.DestroyObject(HandleOf(c, "Public data")); },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return c.DestroyObject(h); },
         {},
         CKR_OBJECT_HANDLE_INVALID},
        {"destruction of what the other program destroyed",
         "Public data",
         [](CTokenContext& c) { return c.DestroyObject(HandleOf(c, "Public data")); },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return c.DestroyObject(h); },
         {},
         CKR_OBJECT_HANDLE_INVALID},
        {"relabel after a relabel in the same file",
         "Authentication key",
         [](CTokenContext& c) {
             return Relabel(c, HandleOf(c, "Signing key"), "Signing key renamed by B");
         },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return Relabel(c, h, "Renamed by A"); },
         {},
         CKR_OBJECT_HANDLE_INVALID},
        {"relabel of what the other program relabelled",
         "Signing key",
         [](CTokenContext& c) {
             return Relabel(c, HandleOf(c, "Signing key"), "Signing key renamed by B");
         },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return Relabel(c, h, "Renamed by A"); },
         {},
         CKR_OBJECT_HANDLE_INVALID},
        {"relabel after a destruction moved the records",
         "Authentication certificate",
         [](CTokenContext& c) { return c.DestroyObject(HandleOf(c, "Signing certificate")); },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return Relabel(c, h, "Renamed by A"); },
         {},
         CKR_OBJECT_HANDLE_INVALID},
        // Records before the change, or after it at the same offset, keep their handles.
        {"relabel after a relabel of a later record",
         "Signing key",
         [](CTokenContext& c) {
             return Relabel(c, HandleOf(c, "Authentication key"), "Renamed by B");
         },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return Relabel(c, h, "Renamed by A"); },
         {"24577 Signing key"}},
        {"destruction of a key after a generation",
         "Signing key",
         [](CTokenContext& c) { return Generate(c, "B pair"); },
         [](CTokenContext& c, CK_OBJECT_HANDLE h) { return c.DestroyObject(h); },
         {"24577 Signing key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenBoth();
        {
            // A has read the free list before B writes, as a program that created or destroyed
            // a value earlier has.
            CardTransaction transaction(*context->slot);
            ByteVector path;
            context->efus.FindUnusedSpace(context->cardChannel.get(), false, 1, path);
        }
        const CK_OBJECT_HANDLE held = c.heldByA.empty() ? 0 : HandleOf(*context, c.heldByA);

        EXPECT_EQ(c.b(*other), CKR_OK);
        const std::map<std::string, ByteVector> afterB = Held(*other);
        EXPECT_EQ(c.a(*context, held), c.aResult);
        const std::map<std::string, ByteVector> afterA = Held(*context);

        for (const auto& [name, what] : afterB) {
            if (std::find(c.changedByA.begin(), c.changedByA.end(), name) != c.changedByA.end()) {
                continue;
            }
            const auto now = afterA.find(name);
            if (now == afterA.end()) {
                ADD_FAILURE() << name << " is gone";
            } else {
                EXPECT_EQ(now->second, what) << name << " changed";
            }
        }
        // Two key pairs never share a reference.
        std::map<unsigned char, int> entries;
        for (const auto& object : context->prkdf.objects) {
            ++entries[static_cast<const CPKCS11KeyObject&>(*object).keyReference];
        }
        for (const auto& [reference, count] : entries) EXPECT_EQ(count, 1) << int(reference);

        other.reset();
        g_slotManager->GetSlot(otherSlot)->Disconnect(true);
        Reopen();
        EXPECT_EQ(Held(*context), afterA);
    }
}

// Program B takes an object out from under a handle of program A and puts one of its own in its
// place: the same key reference, the value file it freed, a relabelled record that has nothing
// else to tell it by, the very same record bytes, a public key entry sharing A's key's
// reference. After A's next write, A's old handles name nothing: destroying, changing, signing
// and reading through them are refused, and the card still holds every object of B's whole.
TEST_F(SharedCard, AHandleNeverComesToNameWhatTheOtherProgramPutInItsPlace) {
    struct Case {
        std::string name;
        // B's objects that exist before A opens the card.
        std::function<void(CTokenContext&)> before;
        // The label of A's objects that B replaces: a pair, its public key, or one object.
        std::string held;
        std::function<void(CTokenContext&)> replace;
        enum Holds { kPair, kPublicKey, kObject } holds;
    };
    const auto destroy = [](CTokenContext& c, std::string_view label) {
        for (const CP15File* file : Files(c)) {
            if (const CPKCS11Object* object = ByLabel(*file, label)) {
                ASSERT_EQ(c.DestroyObject(object->handle), CKR_OK) << label;
            }
        }
    };
    const auto twin = [](CTokenContext& c) {
        KeyPairTemplates t = SigningPair(1024, "Twin");
        t.pub.Bytes(CKA_ID, {0x05});
        t.priv.Bytes(CKA_ID, {0x05});
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        ASSERT_EQ(c.GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(),
                                    t.priv.size(), &pub, &priv),
                  CKR_OK);
    };
    const auto note = [](CTokenContext& c, std::string_view label) {
        ObjectTemplate t;
        t.Class(CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, label);
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(c.CreateObject(t.data(), t.size(), &handle), CKR_OK);
    };
    const std::vector<Case> cases = {
        {"key pair at the same reference",
         {},
         "Signing key",
         [&](CTokenContext& c) {
             destroy(c, "Signing key");
             ASSERT_EQ(Generate(c, "B pair"), CKR_OK);
             ASSERT_EQ(static_cast<CPKCS11KeyObject*>(ByLabel(c.prkdf, "B pair"))->keyReference,
                       1);
         },
         Case::kPair},
        {"certificate in the freed value file",
         [](CTokenContext& c) { ASSERT_EQ(CreateCertificate(c, "Old certificate", 4), CKR_OK); },
         "Old certificate",
         [&](CTokenContext& c) {
             const ByteVector freed = ByLabel(c.cdf, "Old certificate")->path;
             destroy(c, "Old certificate");
             ObjectTemplate t = Certificate("B certificate", Noise(600, 3));
             CK_OBJECT_HANDLE handle = 0;
             ASSERT_EQ(c.CreateObject(t.data(), t.size(), &handle), CKR_OK);
             ASSERT_EQ(ByLabel(c.cdf, "B certificate")->path, freed);
         },
         Case::kObject},
        {"data object without a value file relabelled",
         [&](CTokenContext& c) { note(c, "Note"); },
         "Note",
         [](CTokenContext& c) {
             ASSERT_EQ(Relabel(c, HandleOf(c, "Note"), "Note relabelled by B"), CKR_OK);
         },
         Case::kObject},
        // The twin's records follow the other pair's after the regeneration: the same bytes,
        // in another place.
        {"byte-identical record",
         [&](CTokenContext& c) {
             twin(c);
             ASSERT_EQ(Generate(c, "Other"), CKR_OK);
         },
         "Twin",
         [&](CTokenContext& c) {
             const ByteVector before = ByLabel(c.prkdf, "Twin")->FindAttribute(CKA_ID)[0];
             destroy(c, "Twin");
             twin(c);
             ASSERT_EQ(*ByLabel(c.prkdf, "Twin")->FindAttribute(CKA_ID), before);
         },
         Case::kPair},
        {"import sharing a reference",
         {},
         "Signing key",
         [&](CTokenContext& c) {
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY)
                 .ULong(CKA_KEY_TYPE, CKK_RSA)
                 .Bool(CKA_TOKEN, true)
                 .Bool(CKA_VERIFY, true)
                 .Text(CKA_LABEL, "B public key")
                 .Bytes(CKA_ID, {0x01});
             CK_OBJECT_HANDLE handle = 0;
             ASSERT_EQ(c.CreateObject(t.data(), t.size(), &handle), CKR_OK);
             ASSERT_EQ(
                 static_cast<CPKCS11KeyObject*>(ByLabel(c.pukdf, "B public key"))->keyReference,
                 1);
             // B's public entry now stands where A's was, at A's key's reference.
             ASSERT_EQ(c.DestroyObject(ByLabel(c.pukdf, "Signing key")->handle), CKR_OK);
         },
         Case::kPublicKey},
    };
    // What A does through its old handles (a signature with a pair's private key); a read or a
    // signature comes after a write of A's own (a pair, or a data object), which is when A looks
    // at the card.
    enum class Action { kDestroy, kChange, kSign, kRead };
    for (const Case& c : cases) {
        for (const Action action : {Action::kDestroy, Action::kChange, Action::kSign, Action::kRead}) {
            if (action == Action::kSign && c.holds != Case::kPair) continue;
            SCOPED_TRACE(c.name + " / action " + std::to_string(static_cast<int>(action)));
            OpenBoth();
            if (c.before) {
                c.before(*other);
                // A opens the card once B's objects are there.
                Reopen();
                Login();
            }
            std::vector<CK_OBJECT_HANDLE> held;
            bool isKey = false;
            for (const CP15File* file : Files(*context)) {
                if (c.holds == Case::kPublicKey && file != &context->pukdf) continue;
                if (const CPKCS11Object* object = ByLabel(*file, c.held)) {
                    held.push_back(object->handle);
                    isKey = isKey || file == &context->prkdf || file == &context->pukdf;
                }
            }
            ASSERT_FALSE(held.empty());
            c.replace(*other);
            const std::map<std::string, ByteVector> afterB = Held(*other);
            if (action == Action::kSign || action == Action::kRead) {
                if (isKey) {
                    ASSERT_EQ(Generate(*context, "A pair"), CKR_OK);
                } else {
                    ObjectTemplate t;
                    t.Class(CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "A note");
                    CK_OBJECT_HANDLE handle = 0;
                    ASSERT_EQ(context->CreateObject(t.data(), t.size(), &handle), CKR_OK);
                }
            }
            for (const CK_OBJECT_HANDLE h : held) {
                switch (action) {
                    case Action::kDestroy:
                        EXPECT_EQ(context->DestroyObject(h), CKR_OBJECT_HANDLE_INVALID);
                        break;
                    case Action::kChange:
                        EXPECT_EQ(Relabel(*context, h, "Renamed by A"), CKR_OBJECT_HANDLE_INVALID);
                        break;
                    case Action::kSign: {
                        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
                        EXPECT_NE(Answer([&] {
                                      return context->SignInit(context->sessions.begin()->first,
                                                               h, &m);
                                  }),
                                  CKR_OK);
                        break;
                    }
                    case Action::kRead: {
                        CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
                        EXPECT_EQ(Answer([&] { return context->GetAttributeValue(h, &label, 1); }),
                                  CKR_OBJECT_HANDLE_INVALID);
                        break;
                    }
                }
            }

            other.reset();
            g_slotManager->GetSlot(otherSlot)->Disconnect(true);
            Reopen();
            const std::map<std::string, ByteVector> now = Held(*context);
            for (const auto& [name, what] : afterB) {
                const auto found = now.find(name);
                if (found == now.end()) {
                    ADD_FAILURE() << name << " is gone";
                } else {
                    EXPECT_EQ(found->second, what) << name << " changed";
                }
            }
        }
    }
}

// A search of A's is running when B changes what it found, and A writes before taking the
// results: A's write reads the changed file again, and the search hands out nothing that no
// longer matches. An object whose record the card still holds in its place keeps its handle but
// drops the values read from the card before: its modulus is the card's now.
TEST_F(SharedCard, AChangedFileDropsTheValuesReadBeforeAndTheSearchHandsOutOnlyMatches) {
    const auto generateTwin = [](CTokenContext& c) {
        KeyPairTemplates t = SigningPair(1024, "Twin");
        t.pub.Bytes(CKA_ID, {0x05});
        t.priv.Bytes(CKA_ID, {0x05});
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        return c.GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(), t.priv.size(),
                                 &pub, &priv);
    };
    const auto modulusOf = [](CTokenContext& c, CK_OBJECT_HANDLE h) {
        ByteVector modulus(512);
        CK_ATTRIBUTE attribute{CKA_MODULUS, modulus.data(), modulus.size()};
        EXPECT_EQ(c.GetAttributeValue(h, &attribute, 1), CKR_OK);
        modulus.resize(attribute.ulValueLen);
        return modulus;
    };
    struct Case {
        std::string name;
        // The public key (or certificate) A's search finds, by label.
        std::string found;
        // The search's template beyond the class, from what A reads of the object first.
        std::function<ObjectTemplate(CTokenContext&, CK_OBJECT_HANDLE)> search;
        std::function<void(CTokenContext&)> change;
        // Whether the card still holds the found object's record in its place afterwards.
        bool keepsHandle;
    };
    const std::vector<Case> cases = {
        {"relabelled under the search",
         "Signing key",
         [](CTokenContext&, CK_OBJECT_HANDLE) {
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY).Text(CKA_LABEL, "Signing key");
             return t;
         },
         [](CTokenContext& c) {
             ASSERT_EQ(Relabel(c, ByLabel(c.pukdf, "Signing key")->handle, "Renamed by B"),
                       CKR_OK);
         },
         false},
        // The twin is the last record: regenerated, its records are the same bytes in the same
        // place, and only the pair generated after it shows that the file changed.
        {"regenerated with the same record in the same place",
         "Twin",
         [&](CTokenContext& c, CK_OBJECT_HANDLE h) {
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY).Bytes(CKA_MODULUS, modulusOf(c, h));
             return t;
         },
         [&](CTokenContext& c) {
             for (const CP15File* file : Files(c)) {
                 if (file != &c.prkdf && file != &c.pukdf) continue;
                 ASSERT_EQ(c.DestroyObject(ByLabel(*file, "Twin")->handle), CKR_OK);
             }
             ASSERT_EQ(generateTwin(c), CKR_OK);
             ASSERT_EQ(Generate(c, "Other"), CKR_OK);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenBoth();
        ASSERT_EQ(generateTwin(*other), CKR_OK);
        Reopen();
        Login();
        const CK_OBJECT_HANDLE found = ByLabel(context->pukdf, c.found)->handle;
        ObjectTemplate search = c.search(*context, found);
        ASSERT_EQ(context->FindObjectsInit(search.data(), search.size()), CKR_OK);

        c.change(*other);
        ASSERT_EQ(Generate(*context, "A pair"), CKR_OK);

        CK_OBJECT_HANDLE handedOut[4] = {};
        CK_ULONG count = 0;
        ASSERT_EQ(context->FindObjects(handedOut, 4, &count), CKR_OK);
        EXPECT_EQ(count, 0U);
        ASSERT_EQ(context->FindObjectsFinal(), CKR_OK);
        const CPKCS11Object* kept = ByLabel(context->pukdf, c.found);
        ASSERT_EQ(kept != nullptr && kept->handle == found, c.keepsHandle);
        if (c.keepsHandle) {
            const auto& key = static_cast<const CPKCS11KeyObject&>(*kept);
            EXPECT_EQ(modulusOf(*context, found),
                      card->Keys().Find({key.keyReference, 0})->Component(
                          cardsim::keytag::kModulus));
        }
        other.reset();
        g_slotManager->GetSlot(otherSlot)->Disconnect(true);
    }
}
