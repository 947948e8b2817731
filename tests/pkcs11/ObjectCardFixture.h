#pragma once

#include <string>
#include <vector>

#include "cardsim/SampleObjects.h"
#include "pkcs11/TokenFixture.h"

// A token holding the simulator's sample objects, with helpers to search and to read attributes
// through the entry points.
class ObjectCardFixture : public TokenFixture {
  protected:
    static cardsim::Profile SampleProfile() {
        cardsim::Profile profile(cardsim::CardType::kTcVork3);
        cardsim::SampleObjects::AddTo(profile);
        return profile;
    }

    // Every handle the search finds, taken in one call.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session,
                                       std::vector<CK_ATTRIBUTE> attributes = {}) {
        std::vector<CK_OBJECT_HANDLE> handles;
        EXPECT_EQ(C_FindObjectsInit(session, attributes.empty() ? nullptr : attributes.data(),
                                    attributes.size()),
                  CKR_OK);
        CK_OBJECT_HANDLE buffer[32];
        CK_ULONG count = 0;
        EXPECT_EQ(C_FindObjects(session, buffer, 32, &count), CKR_OK);
        handles.assign(buffer, buffer + count);
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return handles;
    }

    // The one object with that label; CK_INVALID_HANDLE when there is none or more than one.
    CK_OBJECT_HANDLE FindByLabel(CK_SESSION_HANDLE session, const std::string& label) {
        const auto found =
            Find(session, {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}});
        return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
    }

    // The attribute's value, read with the two-call buffer protocol; empty on a failure, which
    // `rv` receives.
    ByteVector Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                         CK_RV* rv = nullptr) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        CK_RV result = C_GetAttributeValue(session, object, &attribute, 1);
        ByteVector value;
        if (result == CKR_OK) {
            value.resize(attribute.ulValueLen);
            attribute.pValue = value.data();
            result = C_GetAttributeValue(session, object, &attribute, 1);
        }
        if (rv != nullptr) *rv = result;
        EXPECT_TRUE(rv != nullptr || result == CKR_OK)
            << std::hex << "type 0x" << type << " rv 0x" << result;
        return result == CKR_OK ? value : ByteVector{};
    }

    std::string Label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        const ByteVector label = Attribute(session, object, CKA_LABEL);
        return std::string(label.begin(), label.end());
    }

    std::vector<std::string> Labels(CK_SESSION_HANDLE session,
                                    const std::vector<CK_OBJECT_HANDLE>& handles) {
        std::vector<std::string> labels;
        for (const CK_OBJECT_HANDLE handle : handles) labels.push_back(Label(session, handle));
        return labels;
    }

    // Commands of that instruction byte the card received since its log was last cleared.
    size_t CommandsWithIns(unsigned char ins) const {
        size_t count = 0;
        for (const ByteVector& command : card->CommandsReceived()) {
            if (command.size() >= 2 && command[1] == ins) ++count;
        }
        return count;
    }
    size_t ReadBinaries() const { return CommandsWithIns(0xB0); }
};
