#include "wizard/OrphanKeyProcedure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/SessionFrame.h"
#include "pkcs11/SessionManager.h"
#include "pkcs11/TokenContext.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "wizard/WizardOutcome.h"

namespace {

// The usage flags of an erasure: signing key and decryption key.
constexpr unsigned long kEraseUsage = kUsageSigningKey | kUsageDecryptionKey;

// The values of the token's certificates that can be read.
std::vector<ByteVector> CertificateValues(CTokenContext& context) {
    std::vector<ByteVector> values;
    for (const auto& certificate : context.cdf.objects) {
        try {
            context.LoadObjectValue(certificate.get());
            const ByteVector* value = certificate->FindAttribute(CKA_VALUE);
            if (value != nullptr) values.push_back(*value);
        } catch (const Pkcs11Exception&) {
            // Not readable now: its key is still kept by its directory entries.
        }
    }
    return values;
}

// Whether the key at the reference is one that a certificate of the token certifies: its
// modulus stands in the certificate's subject key, whatever the certificate's version or
// layout. A modulus of fewer than 32 bytes is not taken as a sign.
bool KeyIsCertified(CTokenContext& context, unsigned char reference,
                    const std::vector<ByteVector>& certificates) {
    ByteVector exponent, modulus;
    try {
        context.cardChannel->ReadPublicKey(reference, exponent, modulus);
    } catch (const Pkcs11Exception&) {
        return false;  // no readable key there: the erasure itself tells what the card holds
    }
    const auto first =
        std::find_if(modulus.begin(), modulus.end(), [](unsigned char b) { return b != 0; });
    if (modulus.end() - first < 32) return false;
    return std::any_of(certificates.begin(), certificates.end(), [&](const ByteVector& c) {
        return std::search(c.begin(), c.end(), first, modulus.end()) != c.end();
    });
}

// The value a key's attribute gets when the module reports it empty.
constexpr char kEmptyAttribute[] = "(atributo sin contenido)";
constexpr CK_ULONG kEmptyAttributeLength = sizeof kEmptyAttribute - 1;

// What stands in the result log where key listing lines had to be left out.
constexpr char kLogCutMark[] = "...\n";

// The text the error page shows when the module cannot be initialised.
constexpr char kNoLibrary[] = "No se ha podido cargar ninguna librería PKCS11 válida.";

// The error texts of the steps in which the two key passes differ.
struct PassTexts {
    CK_OBJECT_CLASS keyClass;
    unsigned heading;
    unsigned char markBit;
    unsigned certificateFindInit;
    unsigned certificateFind;
    unsigned certificateFindFinal;
    unsigned deleting;
};

constexpr PassTexts kPrivatePass{
    CKO_PRIVATE_KEY,    IDS_LOG_PRIVATE_FOUND,      0x01, IDS_ERR_FIND_INIT, IDS_ERR_FIND,
    IDS_ERR_FIND_FINAL, IDS_STATUS_DELETING_PRIVATE};
constexpr PassTexts kPublicPass{CKO_PUBLIC_KEY,
                                IDS_LOG_PUBLIC_FOUND,
                                0x02,
                                IDS_ERR_PUBLIC_FIND_INIT,
                                IDS_ERR_PUBLIC_FIND,
                                IDS_ERR_PUBLIC_FIND_FINAL,
                                IDS_STATUS_DELETING_PUBLIC};

const PassTexts& TextsOfPass(bool isPrivate) { return isPrivate ? kPrivatePass : kPublicPass; }

// g_errorText gets a text of its own, whole.
void SetErrorText(const std::string& text) {
    std::snprintf(g_errorText, kErrorTextSize, "%s", text.c_str());
}

// g_errorText gets a string-table text followed by the code.
void SetErrorText(unsigned id, CK_RV rv) {
    std::snprintf(g_errorText, kErrorTextSize, "%sError 0x%08lX", platform::LoadString(id).c_str(),
                  static_cast<unsigned long>(rv));
}

// The value pointer of an ID in a template: never null, also for an empty ID, so that the
// module reads it as an empty value rather than as a missing one.
CK_VOID_PTR IdValue(const unsigned char* id) {
    static unsigned char none = 0;
    return const_cast<unsigned char*>(id != nullptr ? id : &none);
}

// The next object of the running search, one at a time; a failing search writes the text of
// `failure` with its code and gives false.
bool FindNext(CK_SESSION_HANDLE session, unsigned failure, CK_OBJECT_HANDLE& object,
              CK_ULONG& found) {
    found = 0;
    const CK_RV rv = C_FindObjects(session, &object, 1, &found);
    if (rv == CKR_OK) return true;
    SetErrorText(failure, rv);
    return false;
}

}  // namespace

OrphanKeyProcedure::OrphanKeyProcedure(PinPageUi& ui) : ui_(ui) {}

void OrphanKeyProcedure::OnSetActive() {
    sessionHandle = 0;
    sessionOpen = false;
    std::memset(g_errorText, 0, kErrorTextSize);
    std::memset(g_resultLog, 0, kResultLogSize);
    log_.clear();
    certificatesMayBeHidden_ = false;
    std::fill(std::begin(keyRefMarks), std::end(keyRefMarks), 0);
    ui_.SetWizardButtons(PSWIZB_DISABLEDFINISH);
    const bool initialised = InitPkcs11Library() == 0;
    if (!initialised) {
        SetErrorText(kNoLibrary);
        ui_.ShowErrorPage();
    }
    FreeKeyIds();
    ui_.SetWizardButtons(0);
    ui_.OpenAnimation();
    // The error page shown above offers Finish, which the steps since then took away.
    if (!initialised) ui_.SetWizardButtons(PSWIZB_FINISH);
}

void OrphanKeyProcedure::OnEnChangePin() {
    ui_.ReadPin(pin);
    ui_.SetWizardButtons(pin.get().size() >= 4 ? PSWIZB_NEXT : 0);
}

int OrphanKeyProcedure::OnWizardNext() {
    ui_.CreateStatusFont(17);
    ui_.PlayAnimation();
    if (!OpenSessions()) {
        // The run ends here: the PIN typed is not needed.
        ui_.ClearPin(pin);
        return EndOnErrorPage();
    }
    if (pin.get().empty()) {
        ui_.ShowMissingPinBox();
        return -1;
    }
    ui_.ReadPin(pin);
    const CK_RV rv = C_Login(sessionHandle, CKU_USER, pin.get().data(), pin.get().size());
    // The card has the PIN now, or has refused it: neither the procedure nor the box keeps it.
    ui_.ClearPin(pin);
    if (rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_ERROR || rv == CKR_DEVICE_MEMORY) {
        SetErrorText(platform::LoadString(IDS_ERR_LOGIN));
        return EndOnErrorPage();
    }
    if (rv != CKR_OK) {
        SetErrorText(platform::LoadString(IDS_ERR_PIN_INCORRECT));
        return EndOnErrorPage();
    }
    ui_.ShowStatus(platform::LoadString(IDS_STATUS_SEARCHING));
    if (!DeleteOrphanPrivateKeys() || !DeleteOrphanPublicKeys() || !DeleteNoFatKeys()) {
        return EndOnErrorPage();
    }
    if (certificatesMayBeHidden_) {
        AppendToLog(platform::LoadString(IDS_LOG_CERTIFICATES_HIDDEN), true);
    }
    // Done: the session stays open and the module initialised for the rest of the run.
    return 0;
}

int OrphanKeyProcedure::InitPkcs11Library() {
    const CK_RV rv = C_Initialize(nullptr);
    if (rv == CKR_OK) return 0;
    SetErrorText(IDS_ERR_INITIALIZE, rv);
    ui_.ShowErrorBox(g_errorText);
    return -1;
}

bool OrphanKeyProcedure::OpenSessions() {
    ui_.ShowStatus(platform::LoadString(IDS_STATUS_OPENING));
    CK_ULONG count = 0;
    CK_RV rv = C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK || count == 0) {
        SetErrorText(IDS_ERR_SLOT_LIST, rv);
        return false;
    }
    std::vector<CK_SLOT_ID> slots(count);
    rv = C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv != CKR_OK || count == 0) {
        SetErrorText(IDS_ERR_SLOT_LIST, rv);
        return false;
    }
    slots.resize(std::min<CK_ULONG>(count, slots.size()));
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        rv = C_GetTokenInfo(slot, &info);
        if (rv == CKR_DEVICE_ERROR) rv = C_GetTokenInfo(slot, &info);
        if (rv != CKR_OK) {
            SetErrorText(IDS_ERR_TOKEN_INFO, rv);
            return false;
        }
        rv = C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                           &sessionHandle);
        if (rv != CKR_OK) {
            SetErrorText(IDS_ERR_OPEN_SESSION, rv);
            return false;
        }
    }
    sessionOpen = true;
    return true;
}

bool OrphanKeyProcedure::DeleteOrphanPrivateKeys() { return DeleteOrphanKeys(true); }

bool OrphanKeyProcedure::DeleteOrphanPublicKeys() {
    FreeKeyIds();
    return DeleteOrphanKeys(false);
}

bool OrphanKeyProcedure::DeleteOrphanKeys(bool isPrivate) {
    const PassTexts& texts = TextsOfPass(isPrivate);
    ui_.SetWizardButtons(0);

    CK_BBOOL onToken = CK_TRUE;
    CK_OBJECT_CLASS keyClass = texts.keyClass;
    CK_ATTRIBUTE keySearch[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                                {CKA_CLASS, &keyClass, sizeof keyClass}};
    CK_RV rv = C_FindObjectsInit(sessionHandle, keySearch, 2);
    if (rv != CKR_OK) {
        SetErrorText(
            rv == CKR_SESSION_HANDLE_INVALID ? IDS_ERR_FIND_SESSION_INVALID : IDS_ERR_FIND_INIT,
            rv);
        ForgetSession();
        return false;
    }
    for (;;) {
        ui_.ShowStatus(platform::LoadString(IDS_STATUS_GETTING_IDS));
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (!FindNext(sessionHandle, IDS_ERR_FIND, object, found)) return false;
        if (found == 0) break;
        CK_ATTRIBUTE read[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
        rv = C_GetAttributeValue(sessionHandle, object, read, 2);
        if (rv != CKR_OK) {
            SetErrorText(IDS_ERR_ATTRIBUTE_LENGTHS, rv);
            return false;
        }
        ByteVector values[2];
        bool anyValue = false;
        for (int i = 0; i < 2; ++i) {
            if (read[i].ulValueLen > 0) {
                values[i].resize(read[i].ulValueLen);
                anyValue = true;
            } else {
                values[i].assign(kEmptyAttribute, kEmptyAttribute + kEmptyAttributeLength);
            }
            read[i].pValue = values[i].data();
            read[i].ulValueLen = values[i].size();
        }
        if (anyValue) {
            rv = C_GetAttributeValue(sessionHandle, object, read, 2);
            if (rv != CKR_OK) {
                SetErrorText(IDS_ERR_ATTRIBUTE_VALUES, rv);
                return false;
            }
        }
        values[1].resize(std::min<CK_ULONG>(read[1].ulValueLen, values[1].size()));
        keyIds.push_back(std::move(values[1]));
    }
    rv = C_FindObjectsFinal(sessionHandle);
    CK_RV pending = CKR_OK;
    if (isPrivate && rv != CKR_OK) {
        SetErrorText(IDS_ERR_FIND_FINAL, rv);
        return false;
    }
    if (!isPrivate) pending = rv;

    char line[64];
    std::snprintf(line, sizeof line, " %d\n", static_cast<int>(keyIds.size()));
    AppendToLog(platform::LoadString(texts.heading) + line, true);
    for (size_t i = 0; i < keyIds.size(); ++i) {
        std::snprintf(line, sizeof line, "#%d: ", static_cast<int>(i + 1));
        AppendToLog(platform::LoadString(IDS_LOG_KEY) + line +
                        KeyIdToHex(keyIds[i].data(), keyIds[i].size(), true) + "\n",
                    false);
    }

    MarkUsedKeyReferences(texts.markBit);

    ui_.ShowStatus(platform::LoadString(IDS_STATUS_CHECKING_CERTS));
    for (const ByteVector& id : keyIds) {
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_ATTRIBUTE certificateSearch[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                                            {CKA_CLASS, &certificateClass, sizeof certificateClass},
                                            {CKA_ID, IdValue(id.data()), id.size()}};
        rv = C_FindObjectsInit(sessionHandle, certificateSearch, 3);
        if (rv != CKR_OK) {
            SetErrorText(texts.certificateFindInit, rv);
            return false;
        }
        CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (!FindNext(sessionHandle, texts.certificateFind, certificate, found)) return false;
        rv = C_FindObjectsFinal(sessionHandle);
        if (!isPrivate) pending = rv;
        if (rv != CKR_OK) {
            SetErrorText(texts.certificateFindFinal, rv);
            return false;
        }
        if (found != 0) continue;
        ui_.ShowStatus(platform::LoadString(texts.deleting));
        CK_ULONG destroyed = 0;
        if (!DestroyObjectsById(id.data(), id.size(), isPrivate, &destroyed)) return false;
        // An ID whose search found nothing (an empty ID's placeholder) destroyed nothing.
        if (destroyed == 0) continue;
        AppendToLog(platform::LoadString(IDS_LOG_DESTROYED) + " " +
                        KeyIdToHex(id.data(), id.size(), true) + "\n",
                    true);
    }
    FreeKeyIds();
    if (pending != CKR_OK) {
        SetErrorText(IDS_ERR_PUBLIC_PENDING, pending);
        return false;
    }
    return true;
}

bool OrphanKeyProcedure::DestroyObjectsById(const unsigned char* id, CK_ULONG length,
                                            bool isPrivate, CK_ULONG* destroyed) {
    if (destroyed != nullptr) *destroyed = 0;
    ui_.ShowStatus(platform::LoadString(TextsOfPass(isPrivate).deleting));
    bool mayGo = false;
    CK_RV rv = CheckCertificatesOnCard(id, length, mayGo);
    if (rv != CKR_OK) {
        SetErrorText(IDS_ERR_DESTROY, rv);
        return false;
    }
    if (!mayGo) return true;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_TOKEN, &onToken, sizeof onToken}, {CKA_ID, IdValue(id), length}};
    rv = C_FindObjectsInit(sessionHandle, search, 2);
    if (rv != CKR_OK) {
        SetErrorText(IDS_ERR_FIND_INIT, rv);
        return false;
    }
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (!FindNext(sessionHandle, IDS_ERR_FIND, object, found)) return false;
        if (found == 0) break;
        rv = C_DestroyObject(sessionHandle, object);
        if (rv != CKR_OK) {
            SetErrorText(IDS_ERR_DESTROY, rv);
            return false;
        }
        if (destroyed != nullptr) ++*destroyed;
    }
    static_cast<void>(C_FindObjectsFinal(sessionHandle));
    return true;
}

CK_RV OrphanKeyProcedure::CheckCertificatesOnCard(const unsigned char* id, CK_ULONG length,
                                                  bool& mayGo) {
    mayGo = false;
    if (certificatesMayBeHidden_) return CKR_OK;
    // The certificate search read this context's copy of the directory: another program may
    // have written a certificate since, and a rewrite the card's removal cut short may hide
    // some behind a zero.
    return SessionCall(sessionHandle, CardGone::kKeepContext, [&](CTokenContext& context) {
        CardTransaction transaction(*context.slot);
        context.RefreshFromCard({&context.cdf});
        if (context.cdf.MayHideRecords(context.cardChannel.get())) {
            certificatesMayBeHidden_ = true;
            return CKR_OK;
        }
        mayGo = std::none_of(context.cdf.objects.begin(), context.cdf.objects.end(),
                             [&](const auto& certificate) {
                                 const ByteVector* value = certificate->FindAttribute(CKA_ID);
                                 return value != nullptr && value->size() == length &&
                                        std::equal(value->begin(), value->end(), id);
                             });
        return CKR_OK;
    });
}

void OrphanKeyProcedure::MarkUsedKeyReferences(unsigned char bit) {
    try {
        CTokenContext* context = GetSessionManager()->GetContextBySession(sessionHandle);
        context->CollectUsedKeyReferences();
        for (int r = 0; r < kKeyReferenceCount; ++r) {
            if (context->usedKeyReferences.count(static_cast<unsigned char>(r)) != 0) {
                keyRefMarks[r] |= bit;
            }
        }
    } catch (const Pkcs11Exception&) {
        // The marks stay as they are; the no-FAT pass checks the directory entries again.
    }
}

bool OrphanKeyProcedure::DeleteNoFatKeys() {
    ui_.ShowStatus(platform::LoadString(IDS_STATUS_DELETING_NOFAT));
    // The erasures run in the module's call frame (its card lock) and in one card transaction, as
    // the module's own calls do, so that no other program's commands come between them.
    const CK_RV rv =
        SessionCall(sessionHandle, CardGone::kKeepContext, [this](CTokenContext& context) {
            CardTransaction transaction(*context.slot);
            // The entries and certificates another program wrote during the run count too.
            context.RefreshFromCard({&context.prkdf, &context.pukdf, &context.cdf});
            // A directory that may hide entries behind a rewrite the card's removal cut short
            // could name or certify any key: none is erased.
            CCommunicator* channel = context.cardChannel.get();
            if (!certificatesMayBeHidden_) {
                certificatesMayBeHidden_ = context.cdf.MayHideRecords(channel);
            }
            if (certificatesMayBeHidden_ || context.prkdf.MayHideRecords(channel) ||
                context.pukdf.MayHideRecords(channel)) {
                return CKR_OK;
            }
            // The references the directory entries use now stay, whatever the marks say.
            context.CollectUsedKeyReferences();
            // So does a key that a certificate of the token certifies, even when no directory
            // entry names it any more (an entry lost to a rewrite the card's removal cut short).
            const std::vector<ByteVector> certificates = CertificateValues(context);
            // The channel's own key references (32 to 48 on the VELTA family's cards, which
            // refuse any other); past the last allocated one up to 36 on the others, where keys
            // of other programs may lie.
            const int last =
                std::max<int>(context.cardChannel->GetLastKeyReference(), kLastNoFatReference);
            for (int r = context.cardChannel->GetFirstKeyReference(); r <= last; ++r) {
                const auto reference = static_cast<unsigned char>(r);
                if (keyRefMarks[r] != 0 || context.usedKeyReferences.count(reference) != 0) {
                    continue;
                }
                if (KeyIsCertified(context, reference, certificates)) continue;
                try {
                    // 6A88, no key at the reference, comes back as a code: the next one follows.
                    static_cast<void>(context.cardChannel->EraseKey(kEraseUsage, reference));
                } catch (const Pkcs11Exception& e) {
                    // No key file for the reference: the card has no higher ones either.
                    if (e.rv == CKR_DEVICE_ERROR) break;
                    throw;
                }
            }
            return CKR_OK;
        });
    if (rv == CKR_OK) return true;
    // A refused erasure says so on the error page, as a refused destruction does.
    SetErrorText(IDS_ERR_DESTROY, rv);
    return false;
}

int OrphanKeyProcedure::EndOnErrorPage() {
    EndSession();
    ui_.ShowErrorPage();
    return 0;
}

void OrphanKeyProcedure::EndSession() {
    ui_.StopAnimation();
    if (sessionOpen) {
        if (C_CloseSession(sessionHandle) != CKR_OK) {
            ui_.ShowErrorBox(platform::LoadString(IDS_ERR_END_SESSION));
        }
        sessionOpen = false;
    }
    if (C_Finalize(nullptr) != CKR_OK) ui_.ShowErrorBox(platform::LoadString(IDS_ERR_END_SESSION));
    FreeKeyIds();
}

void OrphanKeyProcedure::FreeKeyIds() { keyIds.clear(); }

std::string OrphanKeyProcedure::KeyIdToHex(const unsigned char* bytes, CK_ULONG length,
                                           bool withBlanks) {
    std::string text;
    for (CK_ULONG i = 0; i < length; ++i) {
        char digits[2];
        BytesToHex(digits, sizeof digits, bytes + i, 1);
        text.append(digits, sizeof digits);
        if (withBlanks) text += ' ';
    }
    return text;
}

void OrphanKeyProcedure::ForgetSession() {
    sessionHandle = 0;
    sessionOpen = false;
    FreeKeyIds();
}

void OrphanKeyProcedure::AppendToLog(std::string line, bool mustStay) {
    log_.push_back({std::move(line), mustStay});
    WriteLog();
}

void OrphanKeyProcedure::WriteLog() const {
    const size_t capacity = kResultLogSize - 1;
    const std::string_view mark = kLogCutMark;
    size_t whole = 0, staying = 0;
    for (const LogLine& line : log_) {
        whole += line.text.size();
        if (line.mustStay) staying += line.text.size();
    }
    std::string text;
    if (whole <= capacity) {
        for (const LogLine& line : log_) text += line.text;
    } else {
        // The listing lines take what the staying lines and a mark after each of the two
        // listings leave; from the first that does not fit on, listing lines are left out.
        const size_t reserved = staying + 2 * mark.size();
        size_t listingRoom = capacity > reserved ? capacity - reserved : 0;
        const auto addMark = [&] {
            if (!text.ends_with(mark) && text.size() + mark.size() <= capacity) text += mark;
        };
        bool cut = false, markDue = false;
        for (const LogLine& line : log_) {
            if (!line.mustStay) {
                if (!cut && line.text.size() <= listingRoom) {
                    listingRoom -= line.text.size();
                    text += line.text;
                } else {
                    cut = markDue = true;
                }
                continue;
            }
            if (markDue) addMark();
            markDue = false;
            // More staying lines than the log holds: those that fit, then the mark.
            if (text.size() + line.text.size() + mark.size() > capacity) {
                markDue = true;
                break;
            }
            text += line.text;
        }
        if (markDue) addMark();
    }
    std::memcpy(g_resultLog, text.data(), text.size());
    g_resultLog[text.size()] = '\0';
}

std::unique_ptr<PinPageProcedure> CreateOrphanKeyProcedure(PinPageUi& ui) {
    return std::make_unique<OrphanKeyProcedure>(ui);
}
