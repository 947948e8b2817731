// Object creation, destruction and value files of the token context.
//
// The card holds the user's data, and nothing here is rolled back when a step fails half-way.
// The writes are therefore ordered so that a card that leaves at any exchange still loads and
// shows every object it showed before: what a directory record points at (a value file, key
// components) is written before the record, and it is given back or erased only after the
// record has gone from the card.
#include <algorithm>
#include <memory>
#include <vector>

#include "channel/CardCommands.h"
#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/CompressedFile.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardChannelChoice.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/TokenContext.h"
#include "token/PKCS11Object.h"

namespace {

// A freed value file whose size the card did not tell.
constexpr int kUnknownFileSize = -1;

unsigned char High(unsigned value) { return static_cast<unsigned char>(value >> 8); }
unsigned char Low(unsigned value) { return static_cast<unsigned char>(value); }

CK_OBJECT_CLASS ClassOf(const CPKCS11Object& object) { return object.GetULongAttribute(CKA_CLASS); }

// The usage flags of a key object: which of its two kinds of use it has, both when it names
// neither.
unsigned long KeyUsageOf(const CPKCS11Object& object) {
    const bool isPrivate = ClassOf(object) == CKO_PRIVATE_KEY;
    unsigned long usage = 0;
    if (StoredBool(object, isPrivate ? CKA_SIGN : CKA_VERIFY, false)) usage |= kUsageSigningKey;
    if (StoredBool(object, isPrivate ? CKA_DECRYPT : CKA_ENCRYPT, false))
        usage |= kUsageDecryptionKey;
    return usage == 0 ? (kUsageSigningKey | kUsageDecryptionKey) : usage;
}

// An import names both kinds of use when the object names neither.
unsigned long ImportUsage(CPKCS11Object& object, CK_ATTRIBUTE_TYPE signing,
                          CK_ATTRIBUTE_TYPE decryption) {
    const unsigned long usage = KeyUsageOf(object);
    if (!StoredBool(object, signing, false) && !StoredBool(object, decryption, false)) {
        object.SetBoolAttribute(signing, true);
        object.SetBoolAttribute(decryption, true);
    }
    return usage;
}

struct KeyComponent {
    unsigned char tag;
    CK_ATTRIBUTE_TYPE type;
    unsigned long part;
};

// In the order they go to the card; a public key writes the last two only.
constexpr KeyComponent kKeyComponents[] = {
    {kKeyTagPrimeP, CKA_PRIME_1, kUsagePrivatePart},
    {kKeyTagPrimeQ, CKA_PRIME_2, kUsagePrivatePart},
    {kKeyTagCoefficient, CKA_COEFFICIENT, kUsagePrivatePart},
    {kKeyTagExponent1, CKA_EXPONENT_1, kUsagePrivatePart},
    {kKeyTagExponent2, CKA_EXPONENT_2, kUsagePrivatePart},
    {kKeyTagPublicExponent, CKA_PUBLIC_EXPONENT, kUsagePublicPart},
    {kKeyTagModulus, CKA_MODULUS, kUsagePublicPart},
};
constexpr size_t kFirstPublicComponent = 5;

// Every component the import is about to write must be there and hold at least one byte: the
// check comes before anything reaches the card.
void RequireComponents(const CPKCS11Object& object, size_t first) {
    for (size_t i = first; i < std::size(kKeyComponents); ++i) {
        const ByteVector* value = object.FindAttribute(kKeyComponents[i].type);
        if (value == nullptr || value->empty()) throw Pkcs11Exception(CKR_TEMPLATE_INCOMPLETE);
    }
}

// Clears the uses of the key reference before its components are written. The result does not
// count (an empty reference answers that there was nothing to erase); a card that wants the PIN
// first says so as PUT KEY COMPONENT would.
void EraseBeforeWriting(CCommunicator& channel, unsigned long usage, unsigned char keyReference) {
    try {
        static_cast<void>(channel.EraseKey(usage, keyReference));
    } catch (const Pkcs11Exception& e) {
        if (e.rv == CardSwError(kSwSecurityNotSatisfied)) {
            throw Pkcs11Exception(CKR_USER_NOT_LOGGED_IN);
        }
        throw;
    }
}

// Once the card holds a private key, its object keeps none of the private components (a key
// read from the card has none either); their values are wiped as they go.
void DropPrivateComponents(CPKCS11Object& object) {
    for (size_t i = 0; i < kFirstPublicComponent; ++i)
        object.RemoveAttribute(kKeyComponents[i].type);
    object.RemoveAttribute(CKA_PRIVATE_EXPONENT);
}

void WriteComponents(CCommunicator& channel, const CPKCS11Object& object, size_t first,
                     unsigned long usage, unsigned char keyReference) {
    for (size_t i = first; i < std::size(kKeyComponents); ++i) {
        const KeyComponent& component = kKeyComponents[i];
        const CK_RV rv =
            channel.PutKeyComponent(usage | component.part, component.tag,
                                    *object.FindAttribute(component.type), keyReference);
        if (rv != CKR_OK) throw Pkcs11Exception(rv);
    }
}

// The lookup of a key's other half: class, then the object's CKA_ID and CKA_MODULUS when it
// has them. The template points into the object's own values.
class PairTemplate {
  public:
    PairTemplate(const CPKCS11Object& object, CK_OBJECT_CLASS otherClass)
        : otherClass_(otherClass) {
        attributes_.push_back({CKA_CLASS, &otherClass_, sizeof otherClass_});
        for (const CK_ATTRIBUTE_TYPE type : {CKA_ID, CKA_MODULUS}) {
            const ByteVector* value = object.FindAttribute(type);
            if (value == nullptr) continue;
            attributes_.push_back({type, const_cast<unsigned char*>(value->data()),
                                   static_cast<CK_ULONG>(value->size())});
            if (type == CKA_MODULUS) namesModulus_ = true;
        }
    }
    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attributes_.size()); }
    bool NamesAnObject() const { return attributes_.size() > 1; }
    bool NamesModulus() const { return namesModulus_; }

  private:
    CK_OBJECT_CLASS otherClass_;
    std::vector<CK_ATTRIBUTE> attributes_;
    bool namesModulus_ = false;
};

// The template's CKA_TOKEN, CKA_PRIVATE and CKA_CLASS decide the access check, the class and
// where the value goes, while the object stores the last of each: a second, different one
// would make the object other than what was checked.
void RequireOneDecidingAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    for (const CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE, CKA_CLASS}) {
        const auto count = std::count_if(pTemplate, pTemplate + ulCount,
                                         [type](const CK_ATTRIBUTE& a) { return a.type == type; });
        if (count > 1) throw Pkcs11Exception(CKR_TEMPLATE_INCONSISTENT);
    }
}

// Takes the object out of every list that refers to it without owning it: the store, the running
// search, the running operations.
void Unlist(CTokenContext& context, CPKCS11Object& object) {
    context.EndOperationsWithKey(object);
    std::erase(context.findResults, object.handle);
    if (context.objects.Holds(&object)) context.objects.RemoveObject(&object);
}

// The entry of the list that owns the object, or the list's end.
template <class List>
auto OwnerEntry(List& list, const CPKCS11Object& object) {
    return std::find_if(list.begin(), list.end(),
                        [&object](const auto& owned) { return owned.get() == &object; });
}

}  // namespace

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

CK_RV CTokenContext::CreateObject(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE* phObject) {
    CardTransaction transaction(*slot);
    if (pTemplate == nullptr || ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
    // The handle has nowhere to go: refused before the card is touched.
    if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
    try {
        const bool isToken = GetTemplateBool(pTemplate, ulCount, CKA_TOKEN) != CK_FALSE;
        const bool isPrivate = GetTemplateBool(pTemplate, ulCount, CKA_PRIVATE) != CK_FALSE;
        CheckObjectAccess(isToken, isPrivate);
        RequireOneDecidingAttribute(pTemplate, ulCount);

        const CK_OBJECT_CLASS objectClass = GetTemplateClass(pTemplate, ulCount);
        std::unique_ptr<CPKCS11Object> object;
        switch (objectClass) {
            case CKO_DATA:
                object = std::make_unique<CPKCS11DataObject>();
                break;
            case CKO_CERTIFICATE:
                object = std::make_unique<CPKCS11CertificateObject>();
                break;
            case CKO_PUBLIC_KEY:
                if (!isToken) return CKR_ATTRIBUTE_VALUE_INVALID;
                object = std::make_unique<CPKCS11PublicKeyObject>();
                break;
            case CKO_PRIVATE_KEY:
                if (!isToken) return CKR_ATTRIBUTE_VALUE_INVALID;
                object = std::make_unique<CPKCS11PrivateKeyObject>();
                break;
            default:
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        CP15File* file = DirectoryFileOf(objectClass);
        if (!object->IsValidTemplate(pTemplate, ulCount)) return CKR_ATTRIBUTE_TYPE_INVALID;

        object->ApplyTemplate(pTemplate, ulCount);
        if (!TemplateHas(pTemplate, ulCount, CKA_TOKEN)) object->SetBoolAttribute(CKA_TOKEN, false);
        if (LabelHasThreeDashes(ulCount, pTemplate)) object->SetLabelFromSubject();

        if (!isToken) {
            // A session object never reaches the card; the context owns it until it is
            // destroyed or the context ends.
            objects.AddObject(object.get());
            *phObject = object->handle;
            sessionObjects.push_back(std::move(object));
            return CKR_OK;
        }

        // A record the directory file cannot write (a certificate without a subject name, a
        // date that is no date) is refused before the value or the key reaches the card.
        file->binaryPaths = binaryPaths;
        file->standardTypes = standardTypes;
        ByteVector record;
        if (file->EncodeRecord(object.get(), record) != 0) {
            return object->FindAttribute(CKA_SUBJECT) == nullptr && objectClass == CKO_CERTIFICATE
                       ? CKR_TEMPLATE_INCOMPLETE
                       : CKR_ATTRIBUTE_VALUE_INVALID;
        }

        // The free files this write picks come from what the card holds now (the imports see
        // to the key references).
        if (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) {
            RefreshFromCard({&cdf, &dodf, &efus});
        }
        WriteObjectValue(object.get(), isPrivate);
        if (objectClass == CKO_PRIVATE_KEY) {
            ImportPrivateKey(object.get());
            DropPrivateComponents(*object);
        }
        if (objectClass == CKO_PUBLIC_KEY) ImportPublicKey(object.get());

        *phObject = RecordNewObject(*file, std::move(object)).handle;
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

CK_RV CTokenContext::DestroyObject(CK_OBJECT_HANDLE hObject) {
    CardTransaction transaction(*slot);
    if (hObject == CK_INVALID_HANDLE) return CKR_OBJECT_HANDLE_INVALID;
    try {
        CPKCS11Object* object = objects.GetObjectByHandle(hObject);
        const bool isToken = object->GetBoolAttribute(CKA_TOKEN);
        CheckObjectAccess(isToken, object->GetBoolAttribute(CKA_PRIVATE));
        const CK_OBJECT_CLASS objectClass = ClassOf(*object);
        CP15File* file = DirectoryFileOf(objectClass);

        // Whether the object has a record on the card is its file's to say, whatever its
        // CKA_TOKEN reads.
        auto position = OwnerEntry(file->objects, *object);
        if (!isToken || position == file->objects.end()) {
            ForgetObject(*object);
            return CKR_OK;
        }

        const bool holdsValue = objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE;
        if (holdsValue) {
            RefreshFromCard({&cdf, &dodf, &efus});
        } else {
            RefreshFromCard({&prkdf, &pukdf});
        }
        // Another program may have destroyed it meanwhile.
        object = objects.GetObjectByHandle(hObject);
        position = OwnerEntry(file->objects, *object);
        if (position == file->objects.end()) throw Pkcs11Exception(CKR_OBJECT_HANDLE_INVALID);

        const bool hasValueFile = holdsValue && !object->path.empty();
        // The size is read before anything changes; the space is given back only once no
        // record points at the file any more, and not at all when the card does not tell the
        // file's size.
        int freedLength = kUnknownFileSize;
        if (hasValueFile) {
            try {
                freedLength = cardChannel->SelectPathAndSize(object->path);
            } catch (const Pkcs11Exception& e) {
                if (e.rv != CKR_DEVICE_ERROR) throw;
            }
        }

        const auto index = position - file->objects.begin();
        std::unique_ptr<CPKCS11Object> removed = file->RemoveObject(object);
        try {
            SaveDirectoryFile(*file);
        } catch (const Pkcs11Exception&) {
            // The object stays what it was in memory; the card may hold either list.
            file->objects.insert(file->objects.begin() + index, std::move(removed));
            throw;
        }

        // The object has gone from the card. What follows only tidies up: a file not given
        // back is space lost, a key not erased one that no entry uses, and neither makes the
        // destruction undone.
        try {
            ReleaseCardStorage(*removed, freedLength);
        } catch (const Pkcs11Exception&) {
            // Nothing to undo, and the destruction has happened.
        }
        ForgetObject(std::move(removed));
        return CKR_OK;
    } catch (const Pkcs11Exception& e) {
        return e.rv;
    }
}

void CTokenContext::ReleaseCardStorage(const CPKCS11Object& object, int fileSize) {
    const CK_OBJECT_CLASS objectClass = ClassOf(object);
    if (objectClass == CKO_DATA || objectClass == CKO_CERTIFICATE) {
        GiveBackValueFile(object.path, object.pathIndex, fileSize);
        return;
    }
    // The other half of a pair keeps its key: the reference is erased only when no key entry
    // uses it any more, and then in every use the card may keep for it (the halves of a pair
    // may name different uses).
    const unsigned char keyReference = static_cast<const CPKCS11KeyObject&>(object).keyReference;
    CollectUsedKeyReferences();
    if (usedKeyReferences.count(keyReference) != 0) return;
    cardChannel->SelectByName(kKeyDirectoryName);
    static_cast<void>(cardChannel->EraseKey(
        UsageErasingTheReference(*cardChannel, KeyUsageOf(object)), keyReference));
}

void CTokenContext::WriteObjectValue(CPKCS11Object* object, bool isPrivate) {
    const ByteVector* value = object->FindAttribute(CKA_VALUE);
    if (value == nullptr) return;
    // An empty value would make a file that reads back as nothing: refused before any write.
    if (value->empty()) throw Pkcs11Exception(CKR_ATTRIBUTE_VALUE_INVALID);

    ByteVector packed;
    BuildCompressedFile(*value, packed);
    const auto n = static_cast<int>(packed.size());
    // Beyond this the file could not be written from offset 0 at plain offsets.
    if (packed.size() > kPlainOffsetLimit) throw Pkcs11Exception(CKR_DATA_LEN_RANGE);

    ByteVector path;
    const int freeIndex = efus.FindUnusedSpace(cardChannel.get(), isPrivate, n, path);
    const uint16_t df = isPrivate ? kPrivateValueDfId : kPublicValueDfId;
    // A free space is reused only when its path names a value file of the object's privacy: a
    // public value in a file of the private DF could not be read without the PIN.
    const bool reuse = freeIndex >= 0 && path.size() == 4 && path[0] == High(df) &&
                       path[1] == Low(df) && !IsValueFileInUse(path);
    if (!reuse) {
        const int fileId = AllocateFileId(cardChannel.get());
        path = {High(df), Low(df), High(static_cast<unsigned>(fileId)),
                Low(static_cast<unsigned>(fileId))};
        try {
            cardChannel->CreateEf(isPrivate, path, static_cast<unsigned short>(n + n / 10));
        } catch (const Pkcs11Exception& e) {
            // The card has no room for the file.
            if (e.rv == CardSwError(kSwNotEnoughMemory)) throw Pkcs11Exception(CKR_DEVICE_MEMORY);
            throw;
        }
    }

    cardChannel->SelectByName(kMasterFileName);
    cardChannel->SelectFile(static_cast<unsigned short>((path[0] << 8) | path[1]));
    cardChannel->SelectFile(static_cast<unsigned short>((path[2] << 8) | path[3]));
    cardChannel->UpdateBinary(0, packed.data(), packed.size());

    if (reuse) {
        // Taken out of the free list only once it holds the new value: a card that leaves
        // before then still lists the space as free, and nothing points at it.
        efus.binaryPaths = binaryPaths;
        efus.RemoveEntry(cardChannel.get(), static_cast<unsigned>(freeIndex));
    }
    object->SetPathFromVector(path, 0, n);
}

void CTokenContext::GiveBackValueFile(const ByteVector& path, int pathIndex, int fileSize) {
    // A file another object still names (two records of another writer) stays in use.
    if (path.empty() || fileSize == kUnknownFileSize || IsValueFileInUse(path)) return;
    efus.binaryPaths = binaryPaths;
    const unsigned char index = Low(static_cast<unsigned>(pathIndex));
    efus.AddUnusedSpace(path, cardChannel.get(), &index, &fileSize);
}

bool CTokenContext::IsValueFileInUse(const ByteVector& path) const {
    for (const CP15File* file :
         {static_cast<const CP15File*>(&cdf), static_cast<const CP15File*>(&dodf)}) {
        for (const auto& object : file->objects) {
            if (object->path == path) return true;
        }
    }
    return false;
}

void CTokenContext::ImportPublicKey(CPKCS11Object* object) {
    auto* key = static_cast<CPKCS11KeyObject*>(object);
    // The pair's other half and the free reference come from the key entries the card holds now.
    RefreshFromCard({&prkdf, &pukdf});
    ByteVector path;
    PairTemplate lookup(*object, CKO_PRIVATE_KEY);
    if (lookup.NamesModulus()) PreloadSearchValues(lookup.data(), lookup.size());
    const unsigned long usage = ImportUsage(*object, CKA_VERIFY, CKA_ENCRYPT);

    unsigned char keyReference = 0;
    bool write = true;
    if (lookup.NamesAnObject()) {
        // A lookup of its own: a search the caller runs keeps its results.
        std::vector<CPKCS11Object*> matches;
        objects.FindByTemplate(lookup.data(), lookup.size(), !IsLoggedIn(state), matches);
        if (!matches.empty()) {
            keyReference = static_cast<CPKCS11KeyObject*>(matches.front())->keyReference;
            write = false;
        }
    }
    if (write) {
        RequireComponents(*object, kFirstPublicComponent);
        keyReference = FindFreeKeyReference();
        if (keyReference == 0) throw Pkcs11Exception(CKR_DEVICE_MEMORY);
        if (lookup.NamesAnObject()) {
            cardChannel->SelectByName(kKeyDirectoryName);
            static_cast<void>(cardChannel->GetKeyFilePath(usage, keyReference, path));
        }
        // Every use the card may keep, so that no key of an earlier, wider usage serves beside
        // the new one.
        EraseBeforeWriting(*cardChannel, UsageErasingTheReference(*cardChannel, usage),
                           keyReference);
        WriteComponents(*cardChannel, *object, kFirstPublicComponent, usage, keyReference);
    }

    key->keyReference = keyReference;
    if (object->FindAttribute(CKA_MODULUS_BITS) != nullptr) {
        key->modulusLength = static_cast<int>(object->GetULongAttribute(CKA_MODULUS_BITS));
    } else {
        const ByteVector* modulus = object->FindAttribute(CKA_MODULUS);
        const CK_ULONG bits = modulus == nullptr ? 0 : 8 * modulus->size();
        key->modulusLength = static_cast<int>(bits);
        object->SetULongAttribute(CKA_MODULUS_BITS, bits);
    }
    const unsigned short size =
        cardChannel->GetKeyFilePath(usage | kUsagePublicPart, keyReference, path);
    object->SetPathFromVector(path, 0, size);
}

void CTokenContext::ImportPrivateKey(CPKCS11Object* object) {
    auto* key = static_cast<CPKCS11KeyObject*>(object);
    RequireComponents(*object, 0);
    RefreshFromCard({&prkdf, &pukdf});
    PairTemplate lookup(*object, CKO_PUBLIC_KEY);
    unsigned char keyReference = 0;
    // The uses the matching public key has on the card, while its key is kept.
    unsigned long publicUsage = 0;
    if (lookup.NamesAnObject()) {
        if (lookup.NamesModulus()) PreloadSearchValues(lookup.data(), lookup.size());
        std::vector<CPKCS11Object*> matches;
        objects.FindByTemplate(lookup.data(), lookup.size(), !IsLoggedIn(state), matches);
        if (!matches.empty()) {
            keyReference = static_cast<CPKCS11KeyObject*>(matches.front())->keyReference;
            publicUsage = KeyUsageOf(*matches.front());
        }
    }
    const unsigned long usage = ImportUsage(*object, CKA_SIGN, CKA_DECRYPT);

    cardChannel->SelectByName(kKeyDirectoryName);
    if (keyReference == 0) {
        keyReference = FindFreeKeyReference();
        if (keyReference == 0) throw Pkcs11Exception(CKR_DEVICE_MEMORY);
        EraseBeforeWriting(*cardChannel, UsageErasingTheReference(*cardChannel, usage),
                           keyReference);
    } else if (CardKeepsAKeyPerUse(*cardChannel)) {
        // The reference of the matching public key is not erased: its entry names the key
        // there, and a card that leaves before the new key is whole would leave the public key
        // with none. Only the uses the public key does not have are cleared.
        const unsigned long otherUses =
            UsageErasingTheReference(*cardChannel, usage) & ~publicUsage;
        if (otherUses != 0) EraseBeforeWriting(*cardChannel, otherUses, keyReference);
    }
    // Onto a public key's reference, the private components go beside the public ones, which
    // are written last with the pair's values.
    WriteComponents(*cardChannel, *object, 0, usage, keyReference);

    ByteVector path;
    const unsigned short size =
        cardChannel->GetKeyFilePath(usage | kUsagePrivatePart, keyReference, path);
    key->keyReference = keyReference;
    key->modulusLength = static_cast<int>(8 * object->FindAttribute(CKA_MODULUS)->size());
    object->SetPathFromVector(path, 0, size);
}

void CTokenContext::CollectUsedKeyReferences() {
    usedKeyReferences.clear();
    for (const CP15File* file :
         {static_cast<const CP15File*>(&prkdf), static_cast<const CP15File*>(&pukdf)}) {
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

void CTokenContext::DeletePkcs11Object(CPKCS11Object* object) {
    if (object != nullptr) ForgetObject(*object);
}

std::array<CP15File*, 4> CTokenContext::DirectoryFiles() { return {&prkdf, &pukdf, &cdf, &dodf}; }

CPKCS11Object& CTokenContext::RecordNewObject(CP15File& file,
                                              std::unique_ptr<CPKCS11Object> object) {
    CPKCS11Object& recorded = *object;
    file.objects.push_back(std::move(object));
    try {
        SaveDirectoryFile(file);
    } catch (const Pkcs11Exception&) {
        // The caller learns that no object was made: none stays in the list for a later save of
        // the file to write.
        ForgetObject(recorded);
        throw;
    }
    objects.AddObject(&recorded);
    return recorded;
}

void CTokenContext::ForgetObject(CPKCS11Object& object) {
    std::unique_ptr<CPKCS11Object> owned;
    for (CP15File* file : DirectoryFiles()) {
        if (OwnerEntry(file->objects, object) != file->objects.end()) {
            owned = file->RemoveObject(&object);
            break;
        }
    }
    if (const auto session = OwnerEntry(sessionObjects, object);
        !owned && session != sessionObjects.end()) {
        owned = std::move(*session);
        sessionObjects.erase(session);
    }
    if (owned) {
        ForgetObject(std::move(owned));
        return;
    }
    // No list of this token owns it: nothing may still reach it through the token, and its
    // owner frees it.
    Unlist(*this, object);
}

void CTokenContext::ForgetObject(std::unique_ptr<CPKCS11Object> object) {
    if (object) Unlist(*this, *object);
    // Freed here, once nothing of the token refers to it.
}
