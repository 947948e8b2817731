#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cardsim/Profile.h"
#include "channel/Communicator.h"
#include "channel/Pkcs11Exception.h"
#include "pkcs11/CardTransaction.h"
#include "pkcs11/ObjectTemplate.h"
#include "pkcs11/TokenOnCard.h"
#include "token/P15Records.h"

// A token context for creating and destroying objects, with what the tests look at on the card.
class LifecycleCard : public TokenOnCard {
  protected:
    // Bytes that do not compress much, the same for the same seed.
    static ByteVector Noise(size_t n, unsigned seed = 1) {
        ByteVector out(n);
        unsigned x = seed * 2654435761U + 1;
        for (auto& b : out) {
            x = x * 1103515245U + 12345U;
            b = static_cast<unsigned char>(x >> 16);
        }
        return out;
    }

    // Subject and issuer are distinguished names of one common name: "Holder" and "Issuing CA"
    // unless `commonName` gives both.
    static ObjectTemplate Certificate(std::string_view label, const ByteVector& value,
                                      bool isPrivate = false, std::string_view commonName = {}) {
        ObjectTemplate t;
        t.Class(CKO_CERTIFICATE)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, isPrivate)
            .Text(CKA_LABEL, label)
            .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
            .Bytes(CKA_SUBJECT, Name(commonName.empty() ? "Holder" : commonName))
            .Bytes(CKA_ISSUER, Name(commonName.empty() ? "Issuing CA" : commonName))
            .Bytes(CKA_VALUE, value);
        return t;
    }

    // A distinguished name with one common name.
    static ByteVector Name(std::string_view commonName) {
        namespace der = p15test::der;
        return der::Sequence(
            {der::Set({der::Sequence({der::Oid("2.5.4.3"), der::PrintableString(commonName)})})});
    }

    // A certificate record pointing at a value file, as a card in use holds it.
    static ByteVector CertificateRecordFor(std::string_view label, const ByteVector& path,
                                           unsigned length) {
        p15test::CertificateRecord record;
        record.common = p15test::CommonAttributes(p15test::der::Utf8String(label), 0x40);
        record.path = p15test::PathOf(path, ByteVector{0x00},
                                      ByteVector{static_cast<unsigned char>(length >> 8),
                                                 static_cast<unsigned char>(length)});
        return record.Encode();
    }

    // A key entry for a key reference, for either key directory.
    static ByteVector KeyEntry(unsigned char keyReference, const ByteVector& id = {0x01},
                               std::string_view label = "Key") {
        p15test::KeyRecord record;
        record.common = p15test::CommonAttributes(p15test::der::Utf8String(label), 0xC0);
        record.id = id;
        record.keyReference = p15test::RawInteger({keyReference});
        record.path =
            p15test::PathOf({0x3F, 0x11, 0x01, keyReference}, ByteVector{0x00}, ByteVector{0x00});
        return record.Encode();
    }

    // A free-space record with a binary path.
    static ByteVector FreeSpace(const ByteVector& path, unsigned length) {
        return p15test::der::Sequence(
            {p15test::PathOf(path, ByteVector{0x00},
                             ByteVector{static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length)})});
    }

    // A new context on the card as it is now, after the old one is gone; the card goes back
    // into the reader when it has left.
    void Reopen() {
        context.reset();
        if (rig.CardIn(kReader) == nullptr) rig.Insert(kReader, card);
        CK_RV rv = CKR_OK;
        try {
            context = std::make_unique<CTokenContext>(slotId);
            CK_SESSION_HANDLE session = 0;
            rv = context->OpenSession(CKF_SERIAL_SESSION | CKF_RW_SESSION, &session);
        } catch (const Pkcs11Exception& e) {
            rv = e.rv;
        }
        ASSERT_EQ(rv, CKR_OK) << "the card does not open a session";
        card->ClearLog();
    }

    void Login() {
        ASSERT_EQ(context->Login(CKU_USER,
                                 reinterpret_cast<CK_UTF8CHAR*>(
                                     const_cast<char*>(cardsim::kDefaultPin.data())),
                                 cardsim::kDefaultPin.size()),
                  CKR_OK);
        card->ClearLog();
    }

    CK_RV Create(ObjectTemplate& t, CK_OBJECT_HANDLE* handle = nullptr) {
        CK_OBJECT_HANDLE ignored = CK_INVALID_HANDLE;
        return context->CreateObject(t.data(), t.size(), handle ? handle : &ignored);
    }

    // The objects of a directory file by label, in file order.
    static std::vector<std::string> Labels(const CP15File& file) {
        std::vector<std::string> labels;
        for (const auto& object : file.objects) {
            const ByteVector* label = object->FindAttribute(CKA_LABEL);
            labels.emplace_back(label ? std::string(label->begin(), label->end()) : "");
        }
        return labels;
    }

    static CPKCS11Object* ByLabel(const CP15File& file, std::string_view label) {
        for (const auto& object : file.objects) {
            const ByteVector* value = object->FindAttribute(CKA_LABEL);
            if (value && std::string_view(reinterpret_cast<const char*>(value->data()),
                                          value->size()) == label) {
                return object.get();
            }
        }
        return nullptr;
    }

    // The value of a certificate or data object as its value file holds it.
    ByteVector StoredValue(const CPKCS11Object& object) {
        CardTransaction transaction(*context->slot);
        ByteVector value;
        context->cardChannel->ReadCompressedFile(object.path, value);
        return value;
    }

    cardsim::CardFile* CardFile(std::vector<uint16_t> path) { return card->Files().Find(path); }
    std::string Counter() {
        const ByteVector& c = CardFile({0x60A1})->content;
        return std::string(c.begin(), c.end());
    }

    // Commands of these instruction bytes the card received since its log was cleared.
    size_t CommandsWithIns(std::initializer_list<unsigned char> instructions) const {
        size_t count = 0;
        for (const ByteVector& command : card->CommandsReceived()) {
            for (unsigned char ins : instructions) {
                if (command.size() >= 2 && command[1] == ins) ++count;
            }
        }
        return count;
    }
    // UPDATE BINARY, CREATE FILE, PUT KEY COMPONENT (both parts), ERASE KEY.
    size_t Writes() const { return CommandsWithIns({0xD6, 0xE0, 0x50, 0x52, 0x54}); }
};
