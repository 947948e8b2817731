// The generated descriptors carry the module's type and member names as written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CardATR.h"
#include "CardTokenType.h"
#include "CertificateObject.h"
#include "CertificateObjectVELTA.h"
#include "CertificateSerialNumber.h"
#include "CommonCertificateAttributes.h"
#include "CommonDataObjectAttributes.h"
#include "CommonKeyAttributes.h"
#include "CommonObjectAttributes.h"
#include "CommonObjectFlags.h"
#include "DataObject.h"
#include "KeyAccessFlags.h"
#include "KeyUsageFlags.h"
#include "LabelVELTA.h"
#include "PKCS15UnusedSpace.h"
#include "Path.h"
#include "PrivateKeyObject.h"
#include "PrivateKeyObjectVELTA.h"
#include "PrivateRSAKeyAttributes.h"
#include "PublicKeyObject.h"
#include "PublicKeyObjectVELTA.h"
#include "PublicRSAKeyAttributes.h"
#include "Qarn-channelParams.h"
#include "RSAprivateKey.h"
#include "RSApublicKey.h"
#include "TokenFlags.h"
#include "TokenInfo.h"
#include "TokenInfoT61.h"
#include "TokenTypesConfig.h"
#include "X509CertificateAttributes.h"
#include "X509CertificateAttributesVelta.h"

namespace {

// Lists the names of a type's direct members in descriptor order, without descending into the
// members' own types. CardATR, for example, gives "atr" and "mask". A type without elements gives
// an empty list, and each name must be non-null because a std::string is built from it.
std::vector<std::string> MemberNames(const asn_TYPE_descriptor_t& type) {
    std::vector<std::string> names;
    for (int i = 0; i < type.elements_count; ++i) names.emplace_back(type.elements[i].name);
    return names;
}

using Names = std::vector<std::string>;

// Guards the generated code against a changed module or generator setting: a renamed, added,
// dropped or reordered member makes the lists differ.
TEST(Asn1Module, DescriptorsCarryTheTypeAndMemberNames) {
    // Shared by the key objects and DataObject. The two certificate objects spell out their own
    // list because they have no subClassAttributes.
    const Names objectMembers = {"commonObjectAttributes", "classAttributes", "subClassAttributes",
                                 "typeAttributes"};
    // One row per descriptor: its address, the type name and the member names in order. Names are
    // in module spelling, so hyphens stay where the C identifier has underscores:
    // asn_DEF_Qarn_channelParams is named "Qarn-channelParams". Order counts too:
    // X509CertificateAttributes has subject before issuer, its Velta counterpart issuer before
    // subject. Rows with {} expect a descriptor that has no elements, as for the flag types and
    // the serial number.
    const struct {
        const asn_TYPE_descriptor_t* type;
        const char* name;
        Names members;
    } cases[] = {
        {&asn_DEF_TokenTypesConfig, "TokenTypesConfig", {""}},
        {&asn_DEF_CardTokenType,
         "CardTokenType",
         {"name", "atrs", "communicationsType", "asn1Flags", "mechanism", "params"}},
        {&asn_DEF_CardATR, "CardATR", {"atr", "mask"}},
        {&asn_DEF_Qarn_channelParams,
         "Qarn-channelParams",
         {"pk-RCAicc", "pk-RCA-AUT-keyRef", "c-CV-CA-CS-AUT", "pk-CA-CS-AUT-keyRef", "c-CV-IFD-AUT",
          "ifd-keyRef", "sn-IFD", "pk-IFD-AUT-keyRef", "sk-ICC-AUT-keyRef", "sk-IFD-AUT",
          "mac-Len"}},
        {&asn_DEF_RSApublicKey, "RSApublicKey", {"n", "e"}},
        {&asn_DEF_RSAprivateKey, "RSAprivateKey", {"n", "e", "d"}},
        {&asn_DEF_PrivateKeyObject, "PrivateKeyObject", objectMembers},
        {&asn_DEF_PrivateKeyObjectVELTA, "PrivateKeyObjectVELTA", objectMembers},
        {&asn_DEF_PublicKeyObject, "PublicKeyObject", objectMembers},
        {&asn_DEF_PublicKeyObjectVELTA, "PublicKeyObjectVELTA", objectMembers},
        {&asn_DEF_CertificateObject,
         "CertificateObject",
         {"commonObjectAttributes", "classAttributes", "typeAttributes"}},
        {&asn_DEF_CertificateObjectVELTA,
         "CertificateObjectVELTA",
         {"commonObjectAttributes", "classAttributes", "typeAttributes"}},
        {&asn_DEF_DataObject, "DataObject", objectMembers},
        {&asn_DEF_PKCS15UnusedSpace, "PKCS15UnusedSpace", {"path", "authID"}},
        {&asn_DEF_TokenInfo,
         "TokenInfo",
         {"version", "serialNumber", "manufacturerID", "label", "tokenflags"}},
        {&asn_DEF_TokenInfoT61,
         "TokenInfoT61",
         {"version", "serialNumber", "manufacturerID", "label", "tokenflags"}},
        {&asn_DEF_CommonObjectAttributes, "CommonObjectAttributes", {"label", "flags", "authId"}},
        {&asn_DEF_LabelVELTA, "LabelVELTA", {"tipoutf8string", "tipot61string"}},
        {&asn_DEF_CommonKeyAttributes,
         "CommonKeyAttributes",
         {"iD", "usage", "native", "accessFlags", "keyReference", "startDate", "endDate"}},
        {&asn_DEF_PrivateRSAKeyAttributes, "PrivateRSAKeyAttributes", {"value", "modulusLength"}},
        {&asn_DEF_PublicRSAKeyAttributes, "PublicRSAKeyAttributes", {"value", "modulusLength"}},
        {&asn_DEF_CommonCertificateAttributes, "CommonCertificateAttributes", {"iD"}},
        {&asn_DEF_X509CertificateAttributes,
         "X509CertificateAttributes",
         {"value", "subject", "issuer", "serialNumber"}},
        {&asn_DEF_X509CertificateAttributesVelta,
         "X509CertificateAttributesVelta",
         {"value", "issuer", "subject", "serialNumber"}},
        {&asn_DEF_CommonDataObjectAttributes,
         "CommonDataObjectAttributes",
         {"applicationName", "applicationOID"}},
        {&asn_DEF_Path, "Path", {"path", "index", "length"}},
        {&asn_DEF_CertificateSerialNumber, "CertificateSerialNumber", {}},
        {&asn_DEF_KeyUsageFlags, "KeyUsageFlags", {}},
        {&asn_DEF_KeyAccessFlags, "KeyAccessFlags", {}},
        {&asn_DEF_CommonObjectFlags, "CommonObjectFlags", {}},
        {&asn_DEF_TokenFlags, "TokenFlags", {}},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so one wrong descriptor does not hide the rows after it.
        EXPECT_STREQ(c.type->name, c.name);
        // The vectors compare length, order and spelling at once; the type name is added to the
        // message because the lists alone may not tell which row failed, as five rows share
        // objectMembers.
        EXPECT_EQ(MemberNames(*c.type), c.members) << c.name;
    }
}

// A SET OF written inline in a member has no type name of its own in the module, so its descriptor
// carries the member's name instead.
TEST(Asn1Module, NestedSetOfTypesAreNamedAfterTheirMembers) {
    const asn_TYPE_descriptor_t& cardType = asn_DEF_CardTokenType;
    // Stops the test before the indexes below could run past the element array; 1 is atrs and 4 is
    // mechanism.
    ASSERT_EQ(cardType.elements_count, 6);
    EXPECT_STREQ(cardType.elements[1].type->name, "atrs");
    EXPECT_STREQ(cardType.elements[4].type->name, "mechanism");
    // Element 0 of a SET OF descriptor describes what the set holds. Comparing addresses proves
    // that atrs refers to the CardATR descriptor itself, not to one that merely has the same name.
    EXPECT_EQ(cardType.elements[1].type->elements[0].type, &asn_DEF_CardATR);
}

}  // namespace
