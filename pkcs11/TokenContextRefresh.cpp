// Keeping the token context's copies of the card's files what the card holds.
//
// Another program (or another token context) may write the same card between two operations of
// this one: its own keys, certificates and free-space entries. A write made from a copy older
// than that would overwrite them, so every operation that writes the directory files, the
// unused-space file or key references first compares the copies it relies on with the card,
// inside its card transaction, and reads again only the files that differ.
#include <vector>

#include "channel/CardFiles.h"
#include "channel/Communicator.h"
#include "pkcs11/TokenContext.h"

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
        // The running search chose these by values they no longer hold: it does not hand
        // them out.
        for (const CPKCS11Object* refreshed : outcome.refreshed) {
            std::erase(findResults, refreshed->handle);
        }
        for (CPKCS11Object* vanished : outcome.vanished) ForgetObject(*vanished);
        TakeRecordFormsOf(*file);
    }
}

void CTokenContext::TakeRecordFormsOf(const CP15File& file) {
    if (file.binaryPaths != kBinaryPathForm) binaryPaths = file.binaryPaths;
    if (file.standardTypes != kStandardRecordTypes) standardTypes = file.standardTypes;
}
