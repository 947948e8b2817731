// Keeping the token context's copies of the card's files what the card holds.
//
// Another program (or another token context) may write the same card between two operations of
// this one: its own keys, certificates and free-space entries. A write made from a copy older
// than that would overwrite them, so every operation that writes the directory files, the
// unused-space file or key references first compares the copies it relies on with the card,
// inside its card transaction, and reads again only the files that differ.
#include <algorithm>

#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/TokenContext.h"
#include "token/Mech.h"

namespace {

constexpr int kStandardRecordTypes = 1;
constexpr int kBinaryPathForm = 2;

}  // namespace

void CTokenContext::RefreshFromCard(std::initializer_list<CP15File*> files) {
    // The files are compared by short file identifier, all from DF 5015.
    cardChannel->SelectByName(kMasterFileName);
    cardChannel->SelectFile(kPkcs15AppDfId);
    for (CP15File* file : files) {
        if (file == &efus) {
            // Loaded on its first use; that read is what the card holds now.
            if (efus.loaded && !efus.MatchesCard(cardChannel.get())) {
                efus.ReloadEntries(cardChannel.get());
            }
            continue;
        }
        if (file->MatchesCard(cardChannel.get())) continue;
        const CP15File::ReloadOutcome outcome = file->Reload(cardChannel.get());
        for (CPKCS11Object* added : outcome.added) objects.AddObject(added);
        for (CPKCS11Object* vanished : outcome.vanished) DropVanishedObject(*vanished);
        // Records of another writer in hex-text paths or the variant layout make this token
        // write its own the same way, as at the first load.
        if (file->binaryPaths != kBinaryPathForm) binaryPaths = file->binaryPaths;
        if (file->standardTypes != kStandardRecordTypes) standardTypes = file->standardTypes;
    }
}

void CTokenContext::DropVanishedObject(CPKCS11Object& object) {
    std::erase(findResults, &object);
    if (signMech != nullptr && signMech->key == &object) EndSign();
    if (verifyMech != nullptr && verifyMech->key == &object) EndVerify();
    if (decryptMech != nullptr && decryptMech->key == &object) EndDecrypt();
    for (CP15File* file : {static_cast<CP15File*>(&cdf), static_cast<CP15File*>(&prkdf),
                           static_cast<CP15File*>(&pukdf), static_cast<CP15File*>(&dodf)}) {
        const bool held = std::any_of(file->objects.begin(), file->objects.end(),
                                      [&](const auto& owned) { return owned.get() == &object; });
        if (held) file->RemoveObject(&object);
    }
    bool listed = false;
    try {
        listed = objects.GetObjectByHandle(object.handle) == &object;
    } catch (const Pkcs11Exception&) {
        // An object whose save failed never got into the store.
    }
    if (listed) {
        objects.RemoveObject(&object);
    } else {
        DeletePkcs11Object(&object);
    }
}
