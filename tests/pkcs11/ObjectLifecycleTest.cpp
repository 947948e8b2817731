/*
 * Creates, changes and destroys objects through a token context on a simulated card, then checks
 * both the context's lists and the bytes on the card. The value of a token object goes into a file
 * that a directory record names. Space for it comes from the free list in 5015/5033 or from a new
 * file numbered by a counter; a destroyed or replaced value gives its file back to that list. Many
 * tests reopen the card before the last checks, so that what they read comes from the card and not
 * from memory.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/Hex.h"
#include "channel/CompressedFile.h"
#include "pkcs11/LifecycleCard.h"
#include "support/ThrownCode.h"

namespace {

using cardsim::CardType;
using cardsim::Hex;
using cardsim::Profile;
using cardsim::ToHex;

class ObjectCreation : public LifecycleCard {};

TEST_F(ObjectCreation, RefusedTemplatesLeaveTheCardUntouched) {
    struct Case {
        const char* what;
        std::function<ObjectTemplate()> make;
        CK_RV expected;
    };
    const Case cases[] = {
        {"no attributes", [] { return ObjectTemplate(); }, CKR_TEMPLATE_INCOMPLETE},
        {"no class",
         [] {
             ObjectTemplate t;
             t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "x");
             return t;
         },
         CKR_TEMPLATE_INCOMPLETE},
        {"a class no directory holds",
         [] {
             ObjectTemplate t;
             t.Class(CKO_SECRET_KEY).Bool(CKA_TOKEN, true);
             return t;
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"a public key that is no token object",
         [] {
             // CKA_TOKEN is missing here, yet the expected code is that of a wrong value and not
             // of an incomplete template: absent counts as false.
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY)
                 .Bytes(CKA_MODULUS, Hex("C1 01"))
                 .Bytes(CKA_PUBLIC_EXPONENT, Hex("01 00 01"));
             return t;
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private key with CKA_TOKEN false",
         [] {
             ObjectTemplate t;
             t.Class(CKO_PRIVATE_KEY).Bool(CKA_TOKEN, false);
             return t;
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"an attribute the class does not take",
         [] {
             ObjectTemplate t = Certificate("c", Hex("30 00"));
             t.Bytes(CKA_MODULUS, Hex("C1"));
             return t;
         },
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"an empty value", [] { return Certificate("c", {}); }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a certificate without a subject name",
         [] {
             ObjectTemplate t;
             t.Class(CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, Hex("30 00"));
             return t;
         },
         CKR_TEMPLATE_INCOMPLETE},
        {"CKA_TOKEN twice, the access check would see the first",
         [] {
             // The two values disagree on purpose: judged by the first this is a session object,
             // judged by the last a token object. Refusing the repeat keeps the access check and
             // the creation from acting on different values.
             ObjectTemplate t;
             t.Class(CKO_DATA).Bool(CKA_TOKEN, false).Bool(CKA_TOKEN, true);
             return t;
         },
         CKR_TEMPLATE_INCONSISTENT},
        {"a private token object while nobody is logged in",
         [] { return Certificate("c", Hex("30 00"), true); }, CKR_USER_NOT_LOGGED_IN},
        {"a public key lacking its modulus",
         [] {
             ObjectTemplate t;
             t.Class(CKO_PUBLIC_KEY)
                 .Bool(CKA_TOKEN, true)
                 .Bytes(CKA_PUBLIC_EXPONENT, Hex("01 00 01"));
             return t;
         },
         CKR_TEMPLATE_INCOMPLETE},
    };
    // One card serves all rows. That works only because a refusal leaves nothing behind, which the
    // empty lists and the zero writes check after each row.
    Open(Profile(CardType::kTcVork3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectTemplate t = c.make();
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        EXPECT_EQ(context->CreateObject(t.size() ? t.data() : nullptr, t.size(), &handle),
                  c.expected);
        EXPECT_EQ(handle, CK_INVALID_HANDLE);
        EXPECT_EQ(Writes(), 0u);
        EXPECT_TRUE(context->cdf.objects.empty());
        EXPECT_TRUE(context->pukdf.objects.empty());
    }

    ObjectTemplate fine = Certificate("c", Hex("30 00"));
    // Cleared so that the next check can be stricter than Writes(): without a place for the handle
    // not even a read goes out.
    card->ClearLog();
    EXPECT_EQ(context->CreateObject(fine.data(), fine.size(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(card->CommandsReceived().empty());

    // A read-only session may not write the token.
    Open(Profile(CardType::kTcVork3), CKF_SERIAL_SESSION);
    EXPECT_EQ(Create(fine), CKR_SESSION_READ_ONLY);
    EXPECT_TRUE(card->CommandsReceived().empty());
}

TEST_F(ObjectCreation, NewValueFileTakesTheNextIdentifierAndItsContentPlusATenth) {
    struct Case {
        const char* what;
        bool isPrivate;
        CK_OBJECT_CLASS objectClass;
        uint16_t df;
    };
    const Case cases[] = {
        {"public certificate", false, CKO_CERTIFICATE, 0x6061},
        {"private data object", true, CKO_DATA, 0x6081},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open(Profile(CardType::kTcVork3).LastValueFile(0x0041));
        if (c.isPrivate) Login();
        const ByteVector value = Noise(1000);
        ObjectTemplate t;
        t.Class(c.objectClass)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, c.isPrivate)
            .Text(CKA_LABEL, "New object")
            .Bytes(CKA_VALUE, value);
        if (c.objectClass == CKO_CERTIFICATE) t.Bytes(CKA_SUBJECT, Name("Holder"));
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        ASSERT_EQ(Create(t, &handle), CKR_OK);
        // The path is the directory's identifier in two bytes and then the new file's: 6061 and
        // 0042 give 60 61 00 42, one past the 0041 set above.
        const ByteVector path = {static_cast<unsigned char>(c.df >> 8),
                                 static_cast<unsigned char>(c.df), 0x00, 0x42};
        EXPECT_EQ(context->objects.GetObjectByHandle(handle)->path, path);

        const ByteVector packed = cardsim::ValueFileContent(value);
        const cardsim::CardFile* file = CardFile({c.df, 0x0042});
        ASSERT_NE(file, nullptr);
        // The spare tenth is cut to whole bytes: packed content of 1005 bytes gives a file of 1005
        // + 100 = 1105. The comparison below therefore covers the packed part only.
        EXPECT_EQ(file->content.size(), packed.size() + packed.size() / 10);
        EXPECT_EQ(ToHex(SubBytes(file->content, 0, packed.size())), ToHex(packed));
        EXPECT_EQ(file->access[0], c.isPrivate ? 0x11 : 0x00);
        EXPECT_EQ(Counter(), "0042");

        // What a later context reads from the directory file.
        Reopen();
        // The new context starts without a login, and a private object needs one again.
        if (c.isPrivate) Login();
        const CP15File& dir = c.objectClass == CKO_DATA ? static_cast<CP15File&>(context->dodf)
                                                        : static_cast<CP15File&>(context->cdf);
        const CPKCS11Object* stored = ByLabel(dir, "New object");
        ASSERT_NE(stored, nullptr);
        // The record gives the packed length, not the file's size, so a reader stops before the
        // spare tenth.
        EXPECT_EQ(stored->pathLength, static_cast<int>(packed.size()));
        EXPECT_EQ(StoredValue(*stored), value);
    }
}

TEST_F(ObjectCreation, FreeSpaceOfTheSamePrivacyIsReusedByBestFit) {
    const ByteVector value = Noise(300);
    const auto n = static_cast<unsigned>(cardsim::ValueFileContent(value).size());
    // With n at 320, for example, the free files have 520, 325 and 320 bytes. The one of 325 is
    // taken: 520 wastes more, and the file of exactly n is passed over, so a file must be larger
    // than the content to be reused.
    Open(Profile(CardType::kTcVork3)
             .LastValueFile(0x0041)
             .File("6061/0010", {}, cardsim::kPublicAccess, n + 200)
             .File("6061/0011", {}, cardsim::kPublicAccess, n + 5)
             .File("6061/0012", {}, cardsim::kPublicAccess, n)
             .Records("5015/5033",
                      {FreeSpace(Hex("6061 0010"), n + 200), FreeSpace(Hex("6061 0011"), n + 5),
                       FreeSpace(Hex("6061 0012"), n)}));
    ObjectTemplate t = Certificate("Reused", value);
    ASSERT_EQ(Create(t), CKR_OK);

    // 0xE0 is CREATE FILE. None is sent and the counter stays, so reuse takes up no identifier.
    EXPECT_EQ(CommandsWithIns({0xE0}), 0u);
    EXPECT_EQ(Counter(), "0041");
    EXPECT_EQ(ToHex(SubBytes(CardFile({0x6061, 0x0011})->content, 0, n)),
              ToHex(cardsim::ValueFileContent(value)));
    // The entry taken leaves the file; the others stay in their order.
    const ByteVector rest =
        ConcatBytes(FreeSpace(Hex("6061 0010"), n + 200), FreeSpace(Hex("6061 0012"), n));
    // One byte more than the entries is compared: the 00 after the last entry ends the list, and
    // without it the remains of the old, longer list could be read as free space.
    EXPECT_EQ(ToHex(SubBytes(CardFile({0x5015, 0x5033})->content, 0, rest.size() + 1)),
              ToHex(ConcatBytes(rest, {0x00})));

    Reopen();
    const CPKCS11Object* stored = ByLabel(context->cdf, "Reused");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->path, Hex("6061 0011"));
    EXPECT_EQ(StoredValue(*stored), value);
}

TEST_F(ObjectCreation, FreeSpaceNamingAFileInUseIsNotReused) {
    const ByteVector kept = Noise(300, 5);
    const ByteVector content = cardsim::ValueFileContent(kept);
    const auto n = static_cast<unsigned>(content.size());
    // The free list and the certificate record name the same file. It has room enough for the new
    // 100-byte value and the same public access, so only its use by "Kept" speaks against it.
    Open(Profile(CardType::kTcVork3)
             .LastValueFile(0x0041)
             .File("6061/0010", content, cardsim::kPublicAccess, n + 100)
             .Records("5015/6004", {CertificateRecordFor("Kept", Hex("6061 0010"), n)})
             .Records("5015/5033", {FreeSpace(Hex("6061 0010"), n + 100)}));
    ObjectTemplate t = Certificate("New", Noise(100, 6));
    ASSERT_EQ(Create(t), CKR_OK);
    // The listed file is passed over and a new one made, since overwriting 0010 would destroy the
    // value of "Kept".
    EXPECT_EQ(ByLabel(context->cdf, "New")->path, Hex("6061 0042"));
    Reopen();
    EXPECT_EQ(StoredValue(*ByLabel(context->cdf, "Kept")), kept);
}

TEST_F(ObjectCreation, ANewValueGoesToANewFileAndGivesTheOldOneBackWhileALabelKeepsIt) {
    const ByteVector oldValue = Noise(200, 8);
    const ByteVector newValue = Noise(150, 9);
    for (const bool changesValue : {false, true}) {
        SCOPED_TRACE(changesValue ? "value and label" : "label only");
        p15test::DataRecord record;
        record.common = p15test::CommonAttributes(p15test::der::Utf8String("Old"), 0x40);
        // The last argument is the length in two bytes, 01 00 = 256, which is less than the file's
        // 400.
        record.path = p15test::PathOf(Hex("6061 0005"), ByteVector{0x00}, ByteVector{0x01, 0x00});
        // The card's file is larger than its content and than the record says.
        Open(
            Profile(CardType::kTcVork3)
                .LastValueFile(0x0041)
                .File("6061/0005", cardsim::ValueFileContent(oldValue), cardsim::kPublicAccess, 400)
                .Records("5015/6005", {record.Encode()}));
        const CK_OBJECT_HANDLE handle = ByLabel(context->dodf, "Old")->handle;
        // The value has been read, so the object holds it.
        ByteVector read(oldValue.size());
        // Reading first matters for the label-only pass: the object then holds a value in memory,
        // which must not be taken for a new one and written to another file.
        CK_ATTRIBUTE valueAttribute = {CKA_VALUE, read.data(), read.size()};
        ASSERT_EQ(context->GetAttributeValue(handle, &valueAttribute, 1), CKR_OK);
        ObjectTemplate change;
        change.Text(CKA_LABEL, "New");
        if (changesValue) change.Bytes(CKA_VALUE, newValue);
        ASSERT_EQ(context->SetAttributeValue(handle, change.data(), change.size()), CKR_OK);

        const ByteVector path = changesValue ? Hex("6061 0042") : Hex("6061 0005");
        EXPECT_EQ(ByLabel(context->dodf, "New")->path, path);
        // The freed entry carries 400, the size of the file on the card, not the 256 of the
        // record; with the smaller number 144 bytes would be lost to later values. A label change
        // frees nothing, so the list starts with its 00 end.
        const ByteVector freeList = changesValue ? FreeSpace(Hex("6061 0005"), 400) : ByteVector{};
        EXPECT_EQ(ToHex(SubBytes(CardFile({0x5015, 0x5033})->content, 0, freeList.size() + 1)),
                  ToHex(ConcatBytes(freeList, {0x00})));
        Reopen();
        const CPKCS11Object* stored = ByLabel(context->dodf, "New");
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->path, path);
        EXPECT_EQ(StoredValue(*stored), changesValue ? newValue : oldValue);
    }
}

TEST_F(ObjectCreation, FullCardMemoryIsReportedAsDeviceMemoryAndWritesNoRecord) {
    Profile profile(CardType::kTcVork3);
    // Building the profile once tells how much memory its own files take. Leaving 100 bytes beyond
    // that makes the 1000-byte value too large, whatever those files need.
    const size_t used = profile.Build()->Files().UsedBytes();
    Open(std::move(profile.Memory(used + 100)));
    ObjectTemplate t = Certificate("Too large", Noise(1000));
    EXPECT_EQ(Create(t), CKR_DEVICE_MEMORY);
    Reopen();
    // An empty directory after reopening shows that no record was written for a value that has no
    // file.
    EXPECT_TRUE(context->cdf.objects.empty());
}

TEST_F(ObjectCreation, SessionObjectsStayInMemoryAndGoWithTheContext) {
    Open(Profile(CardType::kTcVork3));
    ObjectTemplate t;
    // Without CKA_TOKEN the object belongs to the session, so it gets a handle but no directory
    // entry. The same template may be used twice: each call makes an object of its own.
    t.Class(CKO_DATA).Text(CKA_LABEL, "Scratch").Bytes(CKA_VALUE, Hex("01 02 03"));
    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE second = CK_INVALID_HANDLE;
    ASSERT_EQ(Create(t, &first), CKR_OK);
    ASSERT_EQ(Create(t, &second), CKR_OK);
    EXPECT_NE(first, second);
    const CPKCS11Object* object = context->objects.GetObjectByHandle(first);
    EXPECT_FALSE(object->GetBoolAttribute(CKA_TOKEN));
    EXPECT_EQ(*object->FindAttribute(CKA_VALUE), Hex("01 02 03"));
    EXPECT_TRUE(context->dodf.objects.empty());

    EXPECT_EQ(context->DestroyObject(first), CKR_OK);
    EXPECT_EQ(context->DestroyObject(first), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(card->CommandsReceived().empty());
    // The second goes with the context (the leak check of the sanitizer build sees to it).
    Reopen();
    EXPECT_TRUE(context->dodf.objects.empty());
}

class ObjectDestruction : public LifecycleCard {};

// Whether the card's answer to SELECT starts with the file's template or with a name object
// (84 L name) in front of it: the size is read where the answer holds it.
class FreedFileSize : public ObjectDestruction,
                      public ::testing::WithParamInterface<cardsim::FciStyle> {};

INSTANTIATE_TEST_SUITE_P(AnswerForms, FreedFileSize,
                         ::testing::Values(cardsim::FciStyle::kTemplate,
                                           cardsim::FciStyle::kNameFirst),
                         [](const auto& p) {
                             return p.param == cardsim::FciStyle::kTemplate ? "TemplateFirst"
                                                                            : "NameFirst";
                         });

TEST_P(FreedFileSize, CertificateFileGoesBackToTheFreeSpaceWithTheSizeTheCardGives) {
    const ByteVector value = Noise(200, 7);
    // The record claims 300 bytes; the card's file has 700.
    Open(Profile(CardType::kTcVork3)
             .Fci(GetParam())
             .File("6061/0005", cardsim::ValueFileContent(value), cardsim::kPublicAccess, 700)
             .Records("5015/6004", {CertificateRecordFor("Old", Hex("6061 0005"), 300),
                                    CertificateRecordFor("Kept", Hex("6061 0006"), 300)}));
    // The handle is taken out before the call, as the object it came from no longer exists
    // afterwards.
    const CK_OBJECT_HANDLE old = ByLabel(context->cdf, "Old")->handle;
    ASSERT_EQ(context->DestroyObject(old), CKR_OK);
    EXPECT_EQ(ThrownCode([&] { context->objects.GetObjectByHandle(old); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Labels(context->cdf), std::vector<std::string>{"Kept"});
    const ByteVector freed = FreeSpace(Hex("6061 0005"), 700);
    EXPECT_EQ(ToHex(SubBytes(CardFile({0x5015, 0x5033})->content, 0, freed.size() + 1)),
              ToHex(ConcatBytes(freed, {0x00})));
    // The file itself stays on the card and is only listed as free, which lets the next creation
    // do without CREATE FILE.
    EXPECT_NE(CardFile({0x6061, 0x0005}), nullptr);

    // The next value that fits goes into that file.
    Reopen();
    EXPECT_EQ(Labels(context->cdf), std::vector<std::string>{"Kept"});
    ObjectTemplate t = Certificate("New", Noise(100, 9));
    ASSERT_EQ(Create(t), CKR_OK);
    EXPECT_EQ(ByLabel(context->cdf, "New")->path, Hex("6061 0005"));
    EXPECT_EQ(CommandsWithIns({0xE0}), 0u);
}

TEST_F(ObjectDestruction, AFileWhoseSizeTheCardDoesNotTellIsNotListedFree) {
    // The record names a value file the card does not have.
    Open(Profile(CardType::kTcVork3)
             .Records("5015/6004", {CertificateRecordFor("Old", Hex("6061 0005"), 300),
                                    CertificateRecordFor("Kept", Hex("6061 0006"), 300)}));
    // Destroying succeeds although the file cannot be asked for its size. Listing it with the
    // record's 300 bytes would offer space that does not exist.
    ASSERT_EQ(context->DestroyObject(ByLabel(context->cdf, "Old")->handle), CKR_OK);
    EXPECT_EQ(Labels(context->cdf), std::vector<std::string>{"Kept"});
    EXPECT_TRUE(context->efus.entries.empty());
    // A 00 as the first byte is an empty list.
    EXPECT_EQ(CardFile({0x5015, 0x5033})->content[0], 0x00);
}

TEST_F(ObjectDestruction, RefusalsComeBeforeAnyCardCommand) {
    Open(Profile(CardType::kTcVork3)
             .Records("5015/6004", {CertificateRecordFor("Kept", Hex("6061 0006"), 300)}),
         CKF_SERIAL_SESSION);
    // The session is read-only here, yet an unknown handle gives the handle error: the object is
    // looked up before the access is checked.
    EXPECT_EQ(context->DestroyObject(CK_INVALID_HANDLE), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(context->DestroyObject(0x7FFFFFFF), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(context->DestroyObject(ByLabel(context->cdf, "Kept")->handle), CKR_SESSION_READ_ONLY);
    EXPECT_TRUE(card->CommandsReceived().empty());
    EXPECT_EQ(Labels(context->cdf), std::vector<std::string>{"Kept"});
}

}  // namespace
