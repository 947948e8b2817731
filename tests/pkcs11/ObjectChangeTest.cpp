// C_SetAttributeValue: its checks in order, the label taken from the subject, and the change
// written back to the card's directory file.
#include <gtest/gtest.h>

#include <string>

#include "cardsim/P15Records.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/ObjectCardFixture.h"

namespace {

namespace der = cardsim::der;
namespace p15 = cardsim::p15;

// Each test starts with a card whose data directory holds two records that share one value path
// and differ only in label and flag byte.
class ObjectChange : public ObjectCardFixture {
  protected:
    void SetUp() override {
        ObjectCardFixture::SetUp();
        cardsim::Profile profile = SampleProfile();
        // The sample data objects and one that may not be changed.
        p15::DataRecord fixed;
        // Bit 0x40 of the flag byte is the PKCS#15 modifiable flag. With 0x00 the object refuses a
        // change with CKR_ATTRIBUTE_READ_ONLY; with 0x40, as in the record below, it takes one.
        fixed.common = p15::CommonAttributes(der::Utf8String("Fixed data"), 0x00);
        fixed.path = p15::PathOf({0x60, 0x81, 0x10, 0x03});
        p15::DataRecord publicData;
        publicData.common = p15::CommonAttributes(der::Utf8String("Public data"), 0x40);
        publicData.path = p15::PathOf({0x60, 0x81, 0x10, 0x03});
        profile.Records("5015/6005", {publicData.Encode(), fixed.Encode()});
        InsertCard(profile);
    }

    // The object of that class and label, found with the user logged in.
    CK_OBJECT_HANDLE Object(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                            const std::string& label) {
        // The class belongs in the search because a private and a public key share the label
        // "Authentication key": by label alone two handles would come back and the helper would
        // give CK_INVALID_HANDLE. Both attributes point at this function's parameters, which
        // outlive the search.
        const auto found =
            Find(session, {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    }
};

// One call of C_SetAttributeValue. The state is the one the session has at the call, not during
// the lookup. The count stands apart from the vector so that a row can pass one that does not
// match, such as 0 with one attribute or 1 with a null template.
struct ChangeCase {
    const char* what;
    CK_STATE state;
    CK_OBJECT_CLASS objectClass;
    // Empty: a handle no object has.
    std::string label;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_ULONG count;
    CK_RV rv;
};

// Writable arrays, since CK_ATTRIBUTE takes a pointer to non-const. Text is passed with sizeof
// minus 1 to leave out the terminator, so "Renamed" counts 7 bytes.
char kNewLabel[] = "Renamed";
char kApplication[] = "Other";
unsigned char kValue[] = {0x30, 0x00};

TEST_F(ObjectChange, ChecksComeInTheirOrderAndARefusalChangesNothing) {
    const CK_ATTRIBUTE relabel = {CKA_LABEL, kNewLabel, sizeof kNewLabel - 1};
    const CK_ATTRIBUTE nullLabel = {CKA_LABEL, nullptr, 3};
    const CK_ATTRIBUTE application = {CKA_APPLICATION, kApplication, sizeof kApplication - 1};
    // Alone it gives CKR_ATTRIBUTE_READ_ONLY on a certificate. Placed before CKA_APPLICATION,
    // which a certificate lacks, the result is CKR_ATTRIBUTE_TYPE_INVALID, so the whole template
    // is checked against the class first.
    const CK_ATTRIBUTE value = {CKA_VALUE, kValue, sizeof kValue};
    // The rows follow the order of the checks: template shape, handle, modifiable flag, session
    // access, then the attribute types. Several break two rules at once, and the expected code
    // tells which check ran first. The two successes stand last because the card keeps their
    // changes: once "Public data" is "Renamed", no later row would find it by the old label.
    const ChangeCase cases[] = {
        {"no attributes",
         CKS_RW_USER_FUNCTIONS,
         CKO_DATA,
         "Public data",
         {relabel},
         0,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"null template",
         CKS_RW_USER_FUNCTIONS,
         CKO_DATA,
         "Public data",
         {},
         1,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"repeated type, before the handle",
         CKS_RW_USER_FUNCTIONS,
         CKO_DATA,
         "",
         {relabel, relabel},
         2,
         CKR_TEMPLATE_INCONSISTENT},
        {"null value, before the handle",
         CKS_RW_USER_FUNCTIONS,
         CKO_DATA,
         "",
         {nullLabel},
         1,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown handle",
         CKS_RW_USER_FUNCTIONS,
         CKO_DATA,
         "",
         {relabel},
         1,
         CKR_OBJECT_HANDLE_INVALID},
        {"object that may not change, before the access rule",
         CKS_RO_PUBLIC_SESSION,
         CKO_DATA,
         "Fixed data",
         {relabel},
         1,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private token object, read-only user",
         CKS_RO_USER_FUNCTIONS,
         CKO_PRIVATE_KEY,
         "Signing key",
         {relabel},
         1,
         CKR_SESSION_READ_ONLY},
        {"private token object, read/write public",
         CKS_RW_PUBLIC_SESSION,
         CKO_PRIVATE_KEY,
         "Signing key",
         {relabel},
         1,
         CKR_USER_NOT_LOGGED_IN},
        {"public token object, read-only user",
         CKS_RO_USER_FUNCTIONS,
         CKO_DATA,
         "Public data",
         {relabel},
         1,
         CKR_SESSION_READ_ONLY},
        {"type the class lacks, before one that may not change",
         CKS_RW_USER_FUNCTIONS,
         CKO_CERTIFICATE,
         "Signing certificate",
         {value, application},
         2,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"type that may not change",
         CKS_RW_USER_FUNCTIONS,
         CKO_CERTIFICATE,
         "Signing certificate",
         {value},
         1,
         CKR_ATTRIBUTE_READ_ONLY},
        {"public token object, read/write public",
         CKS_RW_PUBLIC_SESSION,
         CKO_DATA,
         "Public data",
         {relabel, application},
         2,
         CKR_OK},
        {"private token object, read/write user",
         CKS_RW_USER_FUNCTIONS,
         CKO_PRIVATE_KEY,
         "Signing key",
         {relabel},
         1,
         CKR_OK},
    };
    for (const auto& c : cases) {
        // Closing every session also ends the login in PKCS#11, so the Login below starts from a
        // public state in each row.
        C_CloseAllSessions(slot);
        const bool readWrite = c.state == CKS_RW_PUBLIC_SESSION || c.state == CKS_RW_USER_FUNCTIONS;
        const CK_SESSION_HANDLE session = OpenSession(readWrite ? kReadWrite : kReadOnly);
        // Even the rows for a public state log in first, because the private "Signing key" can be
        // found only then. The handle is kept across the logout, and the call must answer
        // CKR_USER_NOT_LOGGED_IN for it, not an invalid handle.
        ASSERT_EQ(Login(session), CKR_OK);
        const CK_OBJECT_HANDLE object =
            c.label.empty() ? 0x7FFFFFF : Object(session, c.objectClass, c.label);
        ASSERT_NE(object, CK_INVALID_HANDLE) << c.what;
        if (c.state == CKS_RO_PUBLIC_SESSION || c.state == CKS_RW_PUBLIC_SESSION) {
            ASSERT_EQ(C_Logout(session), CKR_OK);
        }
        ASSERT_EQ(State(session), static_cast<long>(c.state)) << c.what;
        std::vector<CK_ATTRIBUTE> attributes = c.attributes;
        // An empty vector becomes an explicit null pointer, as data() of an empty vector need not
        // be null.
        EXPECT_EQ(C_SetAttributeValue(session, object,
                                      attributes.empty() ? nullptr : attributes.data(), c.count),
                  c.rv)
            << c.what;
        if (c.label.empty()) continue;
        if (c.state == CKS_RO_PUBLIC_SESSION || c.state == CKS_RW_PUBLIC_SESSION) {
            ASSERT_EQ(Login(session), CKR_OK);
        }
        EXPECT_EQ(Label(session, object), c.rv == CKR_OK ? "Renamed" : c.label) << c.what;
    }
}

TEST_F(ObjectChange, LabelWithThreeDashesIsTakenFromTheSubject) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const CK_OBJECT_HANDLE certificate = Object(session, CKO_CERTIFICATE, "Signing certificate");
    char dashes[] = "a-b-c-d";
    CK_ATTRIBUTE label = {CKA_LABEL, dashes, 7};
    ASSERT_EQ(C_SetAttributeValue(session, certificate, &label, 1), CKR_OK);
    // Three dashes are enough to replace the whole label with text from the certificate's subject;
    // the two in "a-b-c" below are not, so that label is stored as given.
    EXPECT_EQ(Label(session, certificate), "Simulated signing certificate");
    char twoDashes[] = "a-b-c";
    label = {CKA_LABEL, twoDashes, 5};
    ASSERT_EQ(C_SetAttributeValue(session, certificate, &label, 1), CKR_OK);
    EXPECT_EQ(Label(session, certificate), "a-b-c");
}

TEST_F(ObjectChange, ChangedTokenObjectIsReadBackByTheNextToken) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    char certificateLabel[] = "Renamed certificate";
    char keyLabel[] = "Renamed key";
    CK_ATTRIBUTE certificateChange = {CKA_LABEL, certificateLabel, sizeof certificateLabel - 1};
    CK_ATTRIBUTE keyChange = {CKA_LABEL, keyLabel, sizeof keyLabel - 1};
    card->ClearLog();
    ASSERT_EQ(C_SetAttributeValue(session, Object(session, CKO_CERTIFICATE, "Signing certificate"),
                                  &certificateChange, 1),
              CKR_OK);
    ASSERT_EQ(C_SetAttributeValue(session, Object(session, CKO_PRIVATE_KEY, "Authentication key"),
                                  &keyChange, 1),
              CKR_OK);
    // 0xD6 is UPDATE BINARY. Only its presence is checked, not the number of commands a rewritten
    // directory takes.
    EXPECT_GT(CommandsWithIns(0xD6), 0U);

    // A new token context reads the directory files from the card again.
    C_CloseAllSessions(slot);
    const CK_SESSION_HANDLE next = OpenUserSession();
    const CK_OBJECT_HANDLE renamed = Object(next, CKO_CERTIFICATE, "Renamed certificate");
    ASSERT_NE(renamed, CK_INVALID_HANDLE);
    EXPECT_EQ(Object(next, CKO_CERTIFICATE, "Signing certificate"), CK_INVALID_HANDLE);
    // The value read through the rewritten record shows that it still points to the certificate's
    // file.
    EXPECT_EQ(Attribute(next, renamed, CKA_VALUE), cardsim::SampleObjects::SigningCertificate());
    EXPECT_NE(Object(next, CKO_PRIVATE_KEY, "Renamed key"), CK_INVALID_HANDLE);
    // The public key of the same label keeps it: a change goes to one object, not to the pair.
    EXPECT_NE(Object(next, CKO_PUBLIC_KEY, "Authentication key"), CK_INVALID_HANDLE);
}

TEST_F(ObjectChange, WriteBackFailureIsReturnedAndOnlyATransactionFailureDropsTheToken) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const CK_SESSION_HANDLE other = OpenSession();
    const CK_OBJECT_HANDLE data = Object(session, CKO_DATA, "Public data");
    CK_ATTRIBUTE relabel = {CKA_LABEL, kNewLabel, sizeof kNewLabel - 1};
    // 6581 is the ISO 7816-4 status for a memory failure. It is the answer to UPDATE BINARY, so
    // the change is already made in memory when the write fails.
    card->AnswerStatus(0x6581, {.cla = {}, .ins = 0xD6, .p1 = {}, .p2 = {}});
    EXPECT_EQ(C_SetAttributeValue(session, data, &relabel, 1), CardSwError(0x6581));
    // The change stays made in memory, and the token stays.
    EXPECT_EQ(Label(other, data), "Renamed");

    rig.Remove(kReader);
    // With the reader gone the failure is in reaching the card, not in its answer. The whole token
    // is dropped, so the session that made no call is invalid as well.
    EXPECT_EQ(C_SetAttributeValue(session, data, &relabel, 1), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(ObjectChange, AChangeTheDirectoryCannotWriteIsRefusedWithNothingChanged) {
    const CK_SESSION_HANDLE session = OpenUserSession();
    const CK_OBJECT_HANDLE certificate = Object(session, CKO_CERTIFICATE, "Signing certificate");
    const ByteVector issuer = Attribute(session, certificate, CKA_ISSUER);
    // Three bytes that are no DER name, with a label that would have been applied first.
    unsigned char notAName[] = {0x01, 0x02, 0x03};
    char label[] = "Never stored";
    CK_ATTRIBUTE change[] = {{CKA_LABEL, label, sizeof label - 1},
                             {CKA_ISSUER, notAName, sizeof notAName}};
    card->ClearLog();
    EXPECT_EQ(C_SetAttributeValue(session, certificate, change, 2), CKR_ATTRIBUTE_VALUE_INVALID);
    // The refusal comes before the first write, so no half-written directory can be left on the
    // card.
    EXPECT_EQ(CommandsWithIns(0xD6), 0U);
    EXPECT_EQ(Attribute(session, certificate, CKA_ISSUER), issuer);
    EXPECT_EQ(Label(session, certificate), "Signing certificate");

    // The certificate directory is still written: the other certificate goes.
    EXPECT_EQ(
        C_DestroyObject(session, Object(session, CKO_CERTIFICATE, "Authentication certificate")),
        CKR_OK);
    C_CloseAllSessions(slot);
    const CK_SESSION_HANDLE next = OpenUserSession();
    EXPECT_NE(Object(next, CKO_CERTIFICATE, "Signing certificate"), CK_INVALID_HANDLE);
    EXPECT_EQ(Object(next, CKO_CERTIFICATE, "Authentication certificate"), CK_INVALID_HANDLE);
}

}  // namespace
