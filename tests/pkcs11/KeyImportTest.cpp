/*
 * Creates RSA key objects from given components on a simulated card, and destroys the halves of a
 * stored pair. Each test builds a card from a profile, logs in, and then acts through the token
 * context. Results are compared in up to three places: the objects the context holds, the card's
 * own key store, and the log of commands the card received. Reopen gives a new context, so objects
 * found after it were read from the card and not left over in memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsim/Hex.h"
#include "cardsim/KeyStore.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/LifecycleCard.h"

namespace {

using cardsim::CardType;
using cardsim::Hex;
using cardsim::Profile;
namespace keytag = cardsim::keytag;

class KeyImport : public LifecycleCard {
  protected:
    static ObjectTemplate PrivateKey(const cardsim::KeyPair& key, const ByteVector& id) {
        return PrivateKeyToImport(key, id);
    }
    static ObjectTemplate PublicKey(const ByteVector& modulus, const ByteVector& id) {
        ObjectTemplate t;
        t.Class(CKO_PUBLIC_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, "Imported public")
            .Bytes(CKA_ID, id)
            .Bytes(CKA_MODULUS, modulus)
            .Bytes(CKA_PUBLIC_EXPONENT, Hex("01 00 01"));
        return t;
    }

    // Looks straight into the simulated card's key store, past the token context, so a test can
    // tell a key the card holds from one the context merely lists. The result is null when the
    // reference holds no key.
    const cardsim::KeyPair* CardKey(unsigned char keyReference) const {
        return card->Keys().Find(cardsim::KeyId{keyReference, 0});
    }
    // The tag bytes of the PUT KEY COMPONENT commands, in order.
    std::string ComponentsWritten() const {
        std::string tags;
        for (const ByteVector& command : card->CommandsReceived()) {
            // Byte 1 is the instruction and byte 5 the first data byte, after the four header
            // bytes and the length. The size check must come first, as shorter commands have no
            // byte 5.
            if (command.size() > 5 && (command[1] == 0x50 || command[1] == 0x52)) {
                tags += cardsim::ToHex({command[1], command[5]}) + " ";  // "52 02 "
            }
        }
        return tags;
    }
    // Counts 0x54, the erase command, along with both component writes, so zero means a key on the
    // card was neither rewritten nor erased.
    size_t KeyCommands() const { return CommandsWithIns({0x50, 0x52, 0x54}); }
};

TEST_F(KeyImport, PrivateKeyGoesToTheLowestFreeReferenceComponentByComponent) {
    const cardsim::KeyPair key = DonorKey(11);
    // Reference 1 is taken both in the key store and in the directory, which leaves 2 as the
    // lowest free one.
    Open(Profile(CardType::kTcVork3).Key(1, 1024, 5).Records("5015/6001", {KeyEntry(1, {0x01})}));
    Login();
    ObjectTemplate t = PrivateKey(key, {0x0A});
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(Create(t, &handle), CKR_OK);

    // Private rows with the private part, the public rows last; the signing key's P1.
    EXPECT_EQ(ComponentsWritten(), "52 02 52 04 52 06 52 08 52 0A 50 12 50 14 ");
    // The exact list above already proves that seven such commands were sent, so this loop cannot
    // pass by matching none. P2 carries the chosen reference, 2.
    for (const ByteVector& command : card->CommandsReceived()) {
        if (command.size() > 3 && (command[1] == 0x50 || command[1] == 0x52)) {
            EXPECT_EQ(command[2], 0x80);
            EXPECT_EQ(command[3], 0x02);
        }
    }
    const cardsim::KeyPair* stored = CardKey(2);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Component(keytag::kModulus), key.Component(keytag::kModulus));
    EXPECT_EQ(stored->Component(keytag::kPrimeQ), key.Component(keytag::kPrimeQ));
    EXPECT_TRUE(stored->HasPrivatePart());

    auto& object = static_cast<CPKCS11KeyObject&>(*context->objects.GetObjectByHandle(handle));
    EXPECT_EQ(object.keyReference, 2);
    EXPECT_EQ(object.modulusLength, 1024);
    EXPECT_EQ(object.path, Hex("3F11 0102"));

    Reopen();
    // The new entry follows the one the profile put there, hence index 1 below.
    ASSERT_EQ(context->prkdf.objects.size(), 2u);
    EXPECT_EQ(static_cast<CPKCS11KeyObject&>(*context->prkdf.objects[1]).keyReference, 2);
}

TEST_F(KeyImport, TheImportedKeyKeepsNoPrivateComponentOnceTheCardHoldsIt) {
    const cardsim::KeyPair key = DonorKey(14);
    Open(Profile(CardType::kTcVork3));
    Login();
    // A key its owner let out in the clear: what the token still has of it, it would give.
    ObjectTemplate t = PrivateKey(key, {0x0C});
    // A sensitive or unextractable key would be refused with CKR_ATTRIBUTE_SENSITIVE whether or
    // not its components were still held. With these two values, only real absence gives
    // CKR_ATTRIBUTE_TYPE_INVALID.
    t.Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true);
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(Create(t, &handle), CKR_OK);
    // The components may leave the token only if the card has them, so this is established before
    // their absence is checked.
    ASSERT_TRUE(CardKey(1) != nullptr && CardKey(1)->HasPrivatePart());

    const CK_ATTRIBUTE_TYPE privateComponents[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                                   CKA_PRIME_2,          CKA_EXPONENT_1,
                                                   CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // Asks for one attribute per call, so each component gets its own return code. The buffer
    // exceeds the 128 bytes of a 1024-bit modulus, so a component still held could not show up as
    // a buffer that is too small.
    const auto answers = [&](CK_OBJECT_HANDLE h) {
        std::vector<CK_RV> codes;
        for (const CK_ATTRIBUTE_TYPE type : privateComponents) {
            unsigned char value[512];
            CK_ATTRIBUTE attribute{type, value, sizeof value};
            codes.push_back(context->GetAttributeValue(h, &attribute, 1));
        }
        return codes;
    };
    const std::vector<CK_RV> absent(std::size(privateComponents), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(answers(handle), absent);
    for (const CK_ATTRIBUTE_TYPE type : privateComponents)
        EXPECT_EQ(context->objects.GetObjectByHandle(handle)->FindAttribute(type), nullptr);
    // The modulus stays, and a key read from the card answers as the imported one does.
    unsigned char modulus[256];
    CK_ATTRIBUTE read{CKA_MODULUS, modulus, sizeof modulus};
    EXPECT_EQ(context->GetAttributeValue(handle, &read, 1), CKR_OK);
    // ulValueLen goes in as the buffer's capacity and comes back as the value's length: 256 before
    // the call, 128 after it for this key.
    EXPECT_EQ(ByteVector(modulus, modulus + read.ulValueLen), key.Component(keytag::kModulus));
    Reopen();
    Login();
    // The handle is taken anew because the earlier one was given out by the context that Reopen
    // replaced.
    EXPECT_EQ(answers(context->prkdf.objects.back()->handle), absent);
}

TEST_F(KeyImport, PublicKeyOfAStoredPairTakesItsReferenceAndWritesNoKey) {
    // The pair sits at reference 3 while 1 and 2 are free. Getting 3 therefore shows that the
    // stored pair was matched, since a search for a free reference would give 1.
    Open(Profile(CardType::kTcVork3)
             .Key(3, 1024, 7)
             .Records("5015/6001", {KeyEntry(3, {0x01, 0x02})}));
    Login();
    const ByteVector modulus = cardsim::PublicKeyOf(*card, 3)->modulus;
    ObjectTemplate t = PublicKey(modulus, {0x01, 0x02});
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    ASSERT_EQ(Create(t, &handle), CKR_OK);
    EXPECT_EQ(KeyCommands(), 0u);
    auto& object = static_cast<CPKCS11KeyObject&>(*context->objects.GetObjectByHandle(handle));
    EXPECT_EQ(object.keyReference, 3);
    EXPECT_EQ(object.modulusLength, 1024);
    // Neither use named: both.
    EXPECT_TRUE(object.GetBoolAttribute(CKA_VERIFY));
    EXPECT_TRUE(object.GetBoolAttribute(CKA_ENCRYPT));

    // Another modulus under the same ID is another key: it gets a free reference and its
    // exponent and modulus, after the reference is erased.
    const ByteVector other = DonorKey(12).Component(keytag::kModulus);
    ObjectTemplate second = PublicKey(other, {0x01, 0x02});
    card->ClearLog();
    ASSERT_EQ(Create(second, &handle), CKR_OK);
    EXPECT_EQ(ComponentsWritten(), "50 12 50 14 ");
    EXPECT_EQ(
        static_cast<CPKCS11KeyObject&>(*context->objects.GetObjectByHandle(handle)).keyReference,
        1);
    EXPECT_EQ(cardsim::PublicKeyOf(*card, 1)->modulus, other);
    EXPECT_EQ(CommandsWithIns({0x54}), 1u);
}

TEST_F(KeyImport, ARunningSearchKeepsTheResultsItHasNotHandedOut) {
    Open(Profile(CardType::kTcVork3)
             .Key(3, 1024, 7)
             .Records("5015/6001", {KeyEntry(3, {0x01, 0x02}), KeyEntry(3, {0x01, 0x03})}));
    Login();
    // A search without a template matches every object, here the two private entries, which share
    // a reference but differ in ID. The public key is created between this call and the fetch.
    ASSERT_EQ(context->FindObjectsInit(nullptr, 0), CKR_OK);
    ObjectTemplate t = PublicKey(cardsim::PublicKeyOf(*card, 3)->modulus, {0x01, 0x02});
    ASSERT_EQ(Create(t), CKR_OK);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    ASSERT_EQ(context->FindObjects(found, 8, &count), CKR_OK);
    // The array has room for eight, so a count of two is the search's own result: the new object
    // did not join it and neither earlier match was lost.
    EXPECT_EQ(count, 2u);
}

TEST_F(KeyImport, EveryReferenceInUseIsReportedAsDeviceMemory) {
    Open(Profile(CardType::kTcVork3));
    Login();
    // Occupies references 1 to 32 with public objects that exist only in the context; the card
    // holds no keys. The refusal must therefore come from the references the objects claim.
    for (unsigned char k = 1; k <= 32; ++k) {
        auto key = std::make_unique<CPKCS11PublicKeyObject>();
        key->keyReference = k;
        context->pukdf.objects.push_back(std::move(key));
    }
    ObjectTemplate t = PrivateKey(DonorKey(11), {0x0B});
    EXPECT_EQ(Create(t), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_TRUE(context->prkdf.objects.empty());
    context->pukdf.objects.clear();
}

TEST_F(KeyImport, AKeyLackingAComponentIsRefusedBeforeAnyCommand) {
    Open(Profile(CardType::kTcVork3));
    Login();
    ObjectTemplate t = PrivateKey(DonorKey(11), {0x0C});
    t.Without(CKA_COEFFICIENT);
    EXPECT_EQ(Create(t), CKR_TEMPLATE_INCOMPLETE);
    // An empty log is stricter than a lack of writes: even a read sent to the card before the
    // refusal would fail here.
    EXPECT_TRUE(card->CommandsReceived().empty());
}

TEST_F(KeyImport, DestroyingOneHalfOfAPairKeepsTheKeyAndTheLastHalfErasesIt) {
    Open(Profile(CardType::kTcVork3)
             .Key(4, 1024, 9)
             .Records("5015/6001", {KeyEntry(4, {0x04})})
             .Records("5015/6002", {KeyEntry(4, {0x04})}));
    Login();
    ASSERT_EQ(context->DestroyObject(context->pukdf.objects.at(0)->handle), CKR_OK);
    // The private entry still names reference 4, so erasing the key now would leave that entry
    // pointing at nothing.
    EXPECT_EQ(CommandsWithIns({0x54}), 0u);
    EXPECT_NE(CardKey(4), nullptr);

    ASSERT_EQ(context->DestroyObject(context->prkdf.objects.at(0)->handle), CKR_OK);
    // The log has not been cleared since the first destruction, so this total of one belongs
    // wholly to the second.
    EXPECT_EQ(CommandsWithIns({0x54}), 1u);
    EXPECT_EQ(CardKey(4), nullptr);
    Reopen();
    EXPECT_TRUE(context->prkdf.objects.empty());
    EXPECT_TRUE(context->pukdf.objects.empty());
}

}  // namespace
