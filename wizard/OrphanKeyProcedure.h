#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "channel/ByteVector.h"
#include "wizard/PinPageUi.h"

// The orphan-key procedure of the PIN page. Activating the page initialises the module; Next
// opens a session on every slot with a token, logs the user in and works on the token of the
// last of them: a private-key pass and a public-key pass destroy every token object whose
// CKA_ID no certificate carries, then every key reference of the card's channel (1 to 36 on the
// plain and national-eID cards) that no key directory entry uses is erased on the card. The
// outcome goes to g_errorText or g_resultLog.
//
// The steps are public so that tests can drive and watch them one by one.
class OrphanKeyProcedure : public PinPageProcedure {
  public:
    // The no-FAT pass walks the card channel's key references, and at least up to this one.
    static constexpr int kLastNoFatReference = 36;
    // Marks for every key reference a card channel can name.
    static constexpr int kKeyReferenceCount = 256;

    explicit OrphanKeyProcedure(PinPageUi& ui);
    ~OrphanKeyProcedure() override = default;
    OrphanKeyProcedure(const OrphanKeyProcedure&) = delete;
    OrphanKeyProcedure& operator=(const OrphanKeyProcedure&) = delete;

    void OnSetActive() override;
    void OnEnChangePin() override;
    int OnWizardNext() override;

    // 0 on success, -1 after the error box.
    int InitPkcs11Library();
    bool OpenSessions();
    bool DeleteOrphanPrivateKeys();
    bool DeleteOrphanPublicKeys();
    // Destroys every token object of any class whose CKA_ID is the given one, unless the card's
    // certificate directory, checked just before, names the ID or may hide records; `destroyed`,
    // when given, gets the number of objects destroyed.
    bool DestroyObjectsById(const unsigned char* id, CK_ULONG length, bool isPrivate,
                            CK_ULONG* destroyed = nullptr);
    bool DeleteNoFatKeys();
    // Stops the animation, closes the working session and finalises the module.
    void EndSession();
    void FreeKeyIds();
    // Two upper-case hex digits per byte, each followed by a blank when withBlanks.
    static std::string KeyIdToHex(const unsigned char* bytes, CK_ULONG length, bool withBlanks);

    // Per key reference: 0x01 a key directory entry used it during the private-key pass, 0x02
    // during the public-key pass.
    unsigned char keyRefMarks[kKeyReferenceCount] = {};
    CK_SESSION_HANDLE sessionHandle = 0;
    // The CKA_ID values the running pass collected, in search order: every key of the class,
    // however many the token holds.
    std::vector<ByteVector> keyIds;
    bool sessionOpen = false;
    SecureBytes pin;

  private:
    // A failed Next: the session ends and the error page follows; the value OnWizardNext gives.
    int EndOnErrorPage();
    // The two key passes are one algorithm.
    bool DeleteOrphanKeys(bool isPrivate);
    // Asks the certificate directory as the card holds it now whether the pair of the ID may go
    // (`mayGo`): not while a certificate there names the ID, nor while the directory may hide
    // records (certificatesMayBeHidden_ then stays set for the rest of the run). The code of a
    // check that could not be made, else CKR_OK.
    CK_RV CheckCertificatesOnCard(const unsigned char* id, CK_ULONG length, bool& mayGo);
    // The marks of a pass from the key references the directory entries use now.
    void MarkUsedKeyReferences(unsigned char bit);
    // The session the first search of a pass could not use is not closed by EndSession.
    void ForgetSession();
    // Appends one line to the result log. A line that `mustStay` (a heading, a destroyed ID)
    // stays when the log outgrows its buffer: the key listings give way first, each cut marked.
    void AppendToLog(std::string line, bool mustStay);
    // Writes the log's lines into g_resultLog, cut to fit as AppendToLog says.
    void WriteLog() const;

    struct LogLine {
        std::string text;
        bool mustStay;
    };

    PinPageUi& ui_;
    std::vector<LogLine> log_;
    // Set once the certificate directory was seen to possibly hide records: from then on the
    // run destroys and erases nothing, and its log says why.
    bool certificatesMayBeHidden_ = false;
};
