// Object search through the entry points, on a token holding certificates, key pairs and data
// objects.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkcs11/ObjectCardFixture.h"

namespace {

using cardsim::SampleObjects;

// Takes a copy, so the caller's list keeps its order. Duplicates stay, which lets a comparison
// also catch a label found too often or too rarely.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class ObjectSearch : public ObjectCardFixture {
  protected:
    // Runs for each test, so every test opens its own sessions on a newly inserted sample card.
    void SetUp() override {
        ObjectCardFixture::SetUp();
        InsertCard(SampleProfile());
    }
};

// Must stay in sorted order, as it is compared with the output of Sorted. Its five entries are
// also behind the counts in the tests below, such as the pieces 2, 2, 1, 0, so a change to the
// sample card's public objects touches those too.
const std::vector<std::string> kPublicLabels = {"Authentication certificate", "Authentication key",
                                                "Public data", "Signing certificate",
                                                "Signing key"};

// Both searches use one session, so login alone makes the difference: the five public objects
// become eight with two private keys and the private data object. Each key label then appears
// twice, once for each half of the pair.
TEST_F(ObjectSearch, PrivateObjectsAreFoundOnlyAfterLogin) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    EXPECT_EQ(Sorted(Labels(session, Find(session))), kPublicLabels);
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    // Asking for private keys by class before login gives an empty result and not an error.
    EXPECT_TRUE(Find(session, {{CKA_CLASS, &privateKey, sizeof privateKey}}).empty());

    ASSERT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Sorted(Labels(session, Find(session))),
              Sorted({"Authentication certificate", "Authentication key", "Authentication key",
                      "Private data", "Public data", "Signing certificate", "Signing key",
                      "Signing key"}));
    EXPECT_EQ(Sorted(Labels(session, Find(session, {{CKA_CLASS, &privateKey, sizeof privateKey}}))),
              Sorted({"Authentication key", "Signing key"}));
}

TEST_F(ObjectSearch, TemplateNamingTheValueMatchesTheValueFile) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    ByteVector wanted = SampleObjects::AuthenticationCertificate();
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    const auto found = Find(session, {{CKA_CLASS, &certificate, sizeof certificate},
                                      {CKA_VALUE, wanted.data(), wanted.size()}});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(Label(session, found[0]), "Authentication certificate");

    ByteVector other = wanted;
    // One bit of the last byte differs while the length stays the same, so a comparison of lengths
    // or of leading bytes alone would wrongly match.
    other.back() ^= 0x01;
    EXPECT_TRUE(Find(session, {{CKA_VALUE, other.data(), other.size()}}).empty());
}

TEST_F(ObjectSearch, ResultsAreHandedOutInPiecesOfTheAskedSize) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    // Starts at a value no answer here can have, so a call that leaves the count unwritten is
    // noticed.
    CK_ULONG count = 99;
    // Without a buffer only the count is reported, and nothing is taken.
    ASSERT_EQ(C_FindObjects(session, nullptr, 2, &count), CKR_OK);
    // The count is limited to the size asked for: five objects match, but two is the answer.
    EXPECT_EQ(count, 2U);
    std::vector<CK_OBJECT_HANDLE> all;
    std::vector<CK_ULONG> pieces;
    // Five results in pieces of two take three calls. The fourth shows that a used-up search still
    // answers CKR_OK, with a count of zero, until it is ended.
    for (int call = 0; call < 4; ++call) {
        CK_OBJECT_HANDLE handles[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
        ASSERT_EQ(C_FindObjects(session, handles, 2, &count), CKR_OK);
        pieces.push_back(count);
        all.insert(all.end(), handles, handles + count);
    }
    EXPECT_EQ(pieces, (std::vector<CK_ULONG>{2, 2, 1, 0}));
    EXPECT_EQ(Sorted(Labels(session, all)), kPublicLabels);
    EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
}

// The search belongs to the token, so either session can continue or end what the other began.
TEST_F(ObjectSearch, OneSearchPerTokenSharedByItsSessions) {
    const CK_SESSION_HANDLE first = OpenSession(kReadOnly);
    const CK_SESSION_HANDLE second = OpenSession(kReadOnly);
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjectsFinal(first), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_FindObjects(first, handles, 8, &count), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_FindObjectsInit(first, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjects(first, handles, 3, &count), CKR_OK);
    ASSERT_EQ(count, 3U);
    // A second search while one runs is refused and leaves the running one as it was.
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE certificates = {CKA_CLASS, &certificate, sizeof certificate};
    EXPECT_EQ(C_FindObjectsInit(second, &certificates, 1), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(C_FindObjects(second, handles, 8, &count), CKR_OK);
    // The first session took three of the five objects, so the second gets the remaining two. Had
    // the refused search replaced the running one, or restarted it, the results would not continue
    // from there.
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(C_FindObjectsFinal(second), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(first), CKR_OPERATION_NOT_INITIALIZED);
    // The template refused earlier is accepted now that the search has been ended, and finds both
    // certificates.
    EXPECT_EQ(Find(first, {certificates}).size(), 2U);
}

TEST_F(ObjectSearch, NullArgumentsAreRefusedBeforeAnythingChanges) {
    const CK_SESSION_HANDLE session = OpenSession(kReadOnly);
    // A null template is an error only together with a count above zero; with zero it is the
    // search for everything, as used below. The refused call must not leave a search running.
    EXPECT_EQ(C_FindObjectsInit(session, nullptr, 1), CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE handles[8];
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(session, handles, 8, &count), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(C_FindObjectsInit(session, nullptr, 0), CKR_OK);
    EXPECT_EQ(C_FindObjects(session, handles, 8, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_FindObjects(session, handles, 8, &count), CKR_OK);
    // All five are still there, so the call refused for its null count pointer took no results.
    EXPECT_EQ(count, 5U);
}

TEST_F(ObjectSearch, ValuesAreReadFromTheCardOncePerToken) {
    // Logged in, so that the private data object's value can be read too.
    const CK_SESSION_HANDLE session = OpenUserSession();
    const CK_OBJECT_HANDLE signing = FindByLabel(session, "Signing certificate");
    // The directory files are read; no value is.
    card->ClearLog();
    EXPECT_EQ(Label(session, signing), "Signing certificate");
    // The label comes from the directory data already in memory, so reading it costs no card
    // access.
    EXPECT_EQ(ReadBinaries(), 0U);

    EXPECT_EQ(Attribute(session, signing, CKA_VALUE), SampleObjects::SigningCertificate());
    const size_t firstRead = ReadBinaries();
    // How many reads a value takes depends on its size, so the test asks only that there were
    // some.
    EXPECT_GT(firstRead, 0U);
    card->ClearLog();
    EXPECT_EQ(Attribute(session, signing, CKA_VALUE), SampleObjects::SigningCertificate());
    EXPECT_EQ(ReadBinaries(), 0U);

    // A search naming the value reads the values not yet loaded, once.
    ByteVector wanted = SampleObjects::PublicData();
    CK_ATTRIBUTE byValue = {CKA_VALUE, wanted.data(), wanted.size()};
    ASSERT_EQ(Labels(session, Find(session, {byValue})), std::vector<std::string>{"Public data"});
    // The log was empty before this search, so these reads are for the values it had to load for
    // the comparison.
    const size_t searchReads = ReadBinaries();
    EXPECT_GT(searchReads, 0U);
    card->ClearLog();
    ASSERT_EQ(Find(session, {byValue}).size(), 1U);
    EXPECT_EQ(Attribute(session, signing, CKA_VALUE), SampleObjects::SigningCertificate());
    // The second search compares the values of non-matching objects as well, so no reads at all
    // means that those were kept too, not just the one that matched.
    EXPECT_EQ(ReadBinaries(), 0U);
}

TEST_F(ObjectSearch, SearchAfterTheCardLeftDropsTheToken) {
    const CK_SESSION_HANDLE first = OpenSession(kReadOnly);
    const CK_SESSION_HANDLE second = OpenSession(kReadOnly);
    rig.Remove(kReader);
    // The search notices the missing card and drops the token with all its sessions. The second
    // session is therefore invalid too, although it made no call of its own in between.
    EXPECT_EQ(C_FindObjectsInit(first, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(second, &info), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
