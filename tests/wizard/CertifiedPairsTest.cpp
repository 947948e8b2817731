// The orphan-key procedure never destroys a pair that a certificate on the card may certify:
// not while the certificate directory may hide records behind a rewrite the card's removal cut
// short, and not when another program writes the pair's certificate while the procedure runs.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cardsim/Der.h"
#include "cardsim/KeyStore.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/ObjectTemplate.h"
#include "pkcs11/SlotManager.h"
#include "pkcs11/TokenContext.h"
#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "wizard/OrphanRun.h"

namespace {

namespace der = cardsim::der;

constexpr const char* kOtherReader = "Reader B";
// The first orphan pair of the orphans card, at the reference equal to its ID.
constexpr unsigned char kOrphan = 0x03;
// The ID of the pair another program generates.
constexpr unsigned char kGeneratedId = 0x47;

ByteVector Name(std::string_view commonName) {
    return der::Sequence(
        {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString(commonName)})})});
}

ObjectTemplate CertificateFor(unsigned char id) {
    ObjectTemplate t;
    t.Class(CKO_CERTIFICATE)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Text(CKA_LABEL, "Another program's certificate")
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bytes(CKA_ID, {id})
        .Bytes(CKA_SUBJECT, Name("Holder"))
        .Bytes(CKA_ISSUER, Name("Issuing CA"))
        .Bytes(CKA_VALUE, cardsim::SampleObjects::AuthenticationCertificate());
    return t;
}

// The ERASE KEY commands the card received.
size_t Erasures(const cardsim::Card& card) {
    size_t count = 0;
    for (const ByteVector& c : card.CommandsReceived()) {
        if (c.size() >= 2 && c[0] == 0x90 && c[1] == 0x54) ++count;
    }
    return count;
}

class CertifiedPairs : public OrphanRun {
  protected:
    void TearDown() override {
        EndOtherProgram();
        OrphanRun::TearDown();
    }

    // A fresh orphans card in the reader, with the module finalised and the page as new.
    void FreshOrphansCard() {
        RemoveCard();
        OrphansCard();
    }

    // The first certificate relabelled, long enough to move the record after it, with the card
    // pulled before the given exchange of the relabel (none for 0) and put back; the module
    // finalised after. Gives the relabel's number of exchanges.
    size_t RelabelFirstCertificate(size_t pullBefore) {
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        const CK_SESSION_HANDLE session = OpenUserSession();
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        std::string label = "Signing certificate";
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                 {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        EXPECT_EQ(C_FindObjectsInit(session, search, 2), CKR_OK);
        EXPECT_EQ(C_FindObjects(session, &certificate, 1, &found), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        std::string newLabel = "Signing certificate with a label long enough to move the next one";
        CK_ATTRIBUTE relabel{CKA_LABEL, newLabel.data(), newLabel.size()};
        if (pullBefore != 0) card->PullBeforeExchange(pullBefore);
        const size_t start = card->ExchangeCount();
        const CK_RV rv = C_SetAttributeValue(session, certificate, &relabel, 1);
        if (pullBefore == 0) {
            EXPECT_EQ(rv, CKR_OK);
        }
        const size_t exchanges = card->ExchangeCount() - start;
        card->ClearFaults();
        if (rig.CardIn(kReader) == nullptr) rig.Insert(kReader, card);
        C_CloseAllSessions(slot);
        g_slotManager->GetSlot(slot)->Disconnect(true);
        C_Finalize(nullptr);
        return exchanges;
    }

    // What a fresh module finds on the card, with the module finalised again for the procedure.
    std::set<std::string> TokenObjectsBeforeTheRun() {
        std::set<std::string> found = TokenObjects();
        g_slotManager->GetSlot(slot)->Disconnect(true);
        C_Finalize(nullptr);
        return found;
    }

    // Another program's token context on the same card, through a second reader, with the user
    // logged in.
    CTokenContext& OtherProgram() {
        if (other_) return *other_;
        if (!otherReaderAdded_) rig.AddReader(kOtherReader);
        otherReaderAdded_ = true;
        rig.Insert(kOtherReader, card);
        for (const CK_SLOT_ID id : SlotList()) {
            if (id != slot) otherSlot_ = id;
        }
        other_ = std::make_unique<CTokenContext>(otherSlot_);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(other_->OpenSession(kReadWrite, &session), CKR_OK);
        EXPECT_EQ(other_->Login(CKU_USER,
                                reinterpret_cast<CK_UTF8CHAR*>(
                                    const_cast<char*>(cardsim::kDefaultPin.data())),
                                cardsim::kDefaultPin.size()),
                  CKR_OK);
        return *other_;
    }

    void EndOtherProgram() {
        if (!other_) return;
        other_.reset();
        g_slotManager->GetSlot(otherSlot_)->Disconnect(true);
        rig.Remove(kOtherReader);
    }

    // Another program writes a certificate for the orphan pair.
    void CertifyTheOrphan() {
        ObjectTemplate t = CertificateFor(kOrphan);
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(OtherProgram().CreateObject(t.data(), t.size(), &handle), CKR_OK);
    }

    // Another program generates a pair and writes its certificate; gives the pair's key
    // reference.
    unsigned char GenerateACertifiedPair() {
        CTokenContext& other = OtherProgram();
        KeyPairTemplates t = SigningPair(1024, "Another program's pair");
        t.pub.Bytes(CKA_ID, {kGeneratedId});
        t.priv.Bytes(CKA_ID, {kGeneratedId});
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        EXPECT_EQ(other.GenerateKeyPair(&m, t.pub.data(), t.pub.size(), t.priv.data(),
                                        t.priv.size(), &pub, &priv),
                  CKR_OK);
        ObjectTemplate certificate = CertificateFor(kGeneratedId);
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(other.CreateObject(certificate.data(), certificate.size(), &handle), CKR_OK);
        return static_cast<CPKCS11KeyObject*>(other.objects.GetObjectByHandle(priv))->keyReference;
    }

    std::string HiddenLine() const { return platform::LoadString(IDS_LOG_CERTIFICATES_HIDDEN); }

    std::unique_ptr<CTokenContext> other_;
    CK_SLOT_ID otherSlot_ = 0;
    bool otherReaderAdded_ = false;
};

// A pull before each exchange of a rewrite of the certificate directory, then the procedure:
// while certificates are hidden it destroys and erases nothing and says why; otherwise only the
// orphans go. The certified pairs stay in every row.
TEST_F(CertifiedPairs, APulledCertificateRewriteCostsNoCertifiedPair) {
    FreshOrphansCard();
    const size_t exchanges = RelabelFirstCertificate(0);
    ASSERT_GT(exchanges, 0u);
    size_t hiddenRows = 0;
    for (size_t n = 1; n <= exchanges; ++n) {
        SCOPED_TRACE("card pulled before exchange " + std::to_string(n) + " of " +
                     std::to_string(exchanges));
        FreshOrphansCard();
        RelabelFirstCertificate(n);
        const std::set<std::string> seen = TokenObjectsBeforeTheRun();
        const bool hidden = seen.count("cert 01") == 0 || seen.count("cert 02") == 0;
        hiddenRows += hidden ? 1 : 0;
        card->ClearLog();

        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(page.errorPages, 0) << g_errorText;
        const std::string log = g_resultLog;
        EXPECT_TRUE(CardHoldsKey(1));
        EXPECT_TRUE(CardHoldsKey(2));
        if (hidden) {
            EXPECT_TRUE(CardHoldsKey(3));
            EXPECT_TRUE(CardHoldsKey(4));
            EXPECT_TRUE(CardHoldsKey(cardsim::SampleObjects::kNoFatReference));
            EXPECT_EQ(Erasures(*card), 0u);
            EXPECT_EQ(log.find("DESTROYED"), std::string::npos) << log;
            EXPECT_TRUE(log.ends_with(HiddenLine())) << log;
        } else {
            EXPECT_EQ(log.find(HiddenLine()), std::string::npos) << log;
            ExpectOnlyTheOrphansGone();
        }
        if (HasFailure()) return;
    }
    // The pulls reach the state in which the directory starts with a zero before its records.
    EXPECT_GT(hiddenRows, 0u);
}

// Another program writes while the procedure shows each of its status texts in turn: a
// certificate for an orphan pair keeps the pair when it is on the card before the pair's
// destruction; a pair written with its certificate stays whole.
TEST_F(CertifiedPairs, APairCertifiedByAnotherProgramDuringTheRunStays) {
    // When, in a run without the other program, the orphan pair is still on the card.
    FreshOrphansCard();
    std::vector<bool> orphanHeld;
    page.onStatus = [&](const std::string&) { orphanHeld.push_back(CardHoldsKey(kOrphan)); };
    ASSERT_EQ(Run(), 0);
    ASSERT_EQ(page.errorPages, 0) << g_errorText;
    const std::string orphanId = OrphanKeyProcedure::KeyIdToHex(&kOrphan, 1, false);
    const std::string generatedId = OrphanKeyProcedure::KeyIdToHex(&kGeneratedId, 1, false);

    for (size_t status = 0; status < orphanHeld.size(); ++status) {
        SCOPED_TRACE("written at status " + std::to_string(status + 1));
        {
            SCOPED_TRACE("a certificate for the orphan pair");
            FreshOrphansCard();
            size_t shown = 0;
            page.onStatus = [&](const std::string&) {
                if (shown++ == status) CertifyTheOrphan();
            };
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(page.errorPages, 0) << g_errorText;
            EndOtherProgram();
            EXPECT_TRUE(CardHoldsKey(1));
            EXPECT_TRUE(CardHoldsKey(2));
            EXPECT_EQ(CardHoldsKey(kOrphan), orphanHeld[status]);
            const std::set<std::string> left = TokenObjects();
            EXPECT_EQ(left.count("cert " + orphanId), 1u);
            EXPECT_EQ(left.count("priv " + orphanId), orphanHeld[status] ? 1u : 0u);
            EXPECT_EQ(left.count("pub " + orphanId), orphanHeld[status] ? 1u : 0u);
        }
        {
            SCOPED_TRACE("a pair with its certificate");
            FreshOrphansCard();
            size_t shown = 0;
            int reference = -1;
            ByteVector modulus;
            page.onStatus = [&](const std::string&) {
                if (shown++ != status) return;
                reference = GenerateACertifiedPair();
                modulus = card->Keys()
                              .Find(cardsim::KeyId{static_cast<unsigned char>(reference), 0})
                              ->Component(cardsim::keytag::kModulus);
            };
            EXPECT_EQ(Run(), 0);
            EXPECT_EQ(page.errorPages, 0) << g_errorText;
            EndOtherProgram();
            ASSERT_GE(reference, 0);
            const cardsim::KeyPair* held =
                card->Keys().Find(cardsim::KeyId{static_cast<unsigned char>(reference), 0});
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(held->Component(cardsim::keytag::kModulus), modulus);
            const std::set<std::string> left = TokenObjects();
            for (const char* kind : {"cert ", "priv ", "pub "}) {
                EXPECT_EQ(left.count(kind + generatedId), 1u) << kind;
            }
        }
        if (HasFailure()) return;
    }
}

}  // namespace
