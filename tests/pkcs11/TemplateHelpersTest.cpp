// The template helpers and the object access rule that object search, creation, destruction and
// key generation share.
#include <gtest/gtest.h>

#include <vector>

#include "pkcs11/TokenContext.h"
#include "support/ThrownCode.h"

namespace {

// These values are not const because the value pointer of CK_ATTRIBUTE is a plain void pointer.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
CK_OBJECT_CLASS kCertificate = CKO_CERTIFICATE;
CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;
CK_BYTE kLabel[] = {'a', 'b'};

// The count is kept apart from the attributes, so that a case can pass fewer than it holds and
// show that the rest is not read.
struct BoolCase {
    const char* what;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_ULONG count;
    CK_BBOOL expected;
};

// An absent attribute, a zero length and a null value all read as CK_FALSE, so a caller cannot
// tell them from an attribute that is set to false. With two attributes of the type, the first
// decides even when it is false.
TEST(TemplateHelpers, BoolIsTheFirstByteOfTheFirstAttributeOfItsType) {
    const BoolCase cases[] = {
        {"true", {{CKA_TOKEN, &kTrue, 1}}, 1, CK_TRUE},
        {"false", {{CKA_TOKEN, &kFalse, 1}}, 1, CK_FALSE},
        {"absent", {{CKA_PRIVATE, &kTrue, 1}}, 1, CK_FALSE},
        {"first of two", {{CKA_TOKEN, &kTrue, 1}, {CKA_TOKEN, &kFalse, 1}}, 2, CK_TRUE},
        {"first of two is false", {{CKA_TOKEN, &kFalse, 1}, {CKA_TOKEN, &kTrue, 1}}, 2, CK_FALSE},
        {"no length", {{CKA_TOKEN, &kTrue, 0}}, 1, CK_FALSE},
        {"no value", {{CKA_TOKEN, nullptr, 1}}, 1, CK_FALSE},
        {"beyond the count", {{CKA_LABEL, kLabel, 2}, {CKA_TOKEN, &kTrue, 1}}, 1, CK_FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetTemplateBool(c.attributes.data(), c.count, CKA_TOKEN), c.expected) << c.what;
    }
}

// The expected class counts only where the result is CKR_OK; the failing cases carry 0 as a
// filler.
struct ClassCase {
    const char* what;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_ULONG count;
    CK_RV rv;
    CK_OBJECT_CLASS expected;
};

// Unlike the boolean helper, a missing class is an error. An absent class and a null value both
// make the template incomplete, while a value of the wrong length is reported as invalid.
TEST(TemplateHelpers, ClassComesFromTheFirstClassAttribute) {
    const ClassCase cases[] = {
        {"one class",
         {{CKA_CLASS, &kCertificate, sizeof kCertificate}},
         1,
         CKR_OK,
         CKO_CERTIFICATE},
        {"first of two",
         {{CKA_LABEL, kLabel, 2},
          {CKA_CLASS, &kPrivateKey, sizeof kPrivateKey},
          {CKA_CLASS, &kCertificate, sizeof kCertificate}},
         3,
         CKR_OK,
         CKO_PRIVATE_KEY},
        {"no class", {{CKA_LABEL, kLabel, 2}}, 1, CKR_TEMPLATE_INCOMPLETE, 0},
        {"class beyond the count",
         {{CKA_LABEL, kLabel, 2}, {CKA_CLASS, &kCertificate, sizeof kCertificate}},
         1,
         CKR_TEMPLATE_INCOMPLETE,
         0},
        {"null value", {{CKA_CLASS, nullptr, sizeof kCertificate}}, 1, CKR_TEMPLATE_INCOMPLETE, 0},
        // A four-byte class, as a 32-bit caller would pass it, is never read past its end.
        {"value shorter than a class",
         {{CKA_CLASS, &kCertificate, 4}},
         1,
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
    };
    for (const auto& c : cases) {
        CK_OBJECT_CLASS got = 0;
        // ThrownCode gives CKR_OK when nothing was thrown, so one comparison covers both the good
        // and the failing cases.
        EXPECT_EQ(ThrownCode([&] { got = GetTemplateClass(c.attributes.data(), c.count); }), c.rv)
            << c.what;
        if (c.rv == CKR_OK) {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

struct CheckCase {
    const char* what;
    std::vector<CK_ATTRIBUTE> attributes;
    CK_ULONG count;
    CK_RV rv;
};

// The attributes are checked in order, and the first fault decides the code. With label, label,
// null token, the repeat in second place is met before the null in third, so the template is
// inconsistent; with the null in first place the value is invalid. A null value is refused even
// with length 0, but a zero length with a real pointer passes.
TEST(TemplateHelpers, CheckRefusesTheFirstNullValueOrRepeatedType) {
    const CheckCase cases[] = {
        {"distinct types", {{CKA_LABEL, kLabel, 2}, {CKA_TOKEN, &kTrue, 1}}, 2, CKR_OK},
        {"empty label with a buffer", {{CKA_LABEL, kLabel, 0}}, 1, CKR_OK},
        {"null value with a length", {{CKA_LABEL, nullptr, 2}}, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"null value without a length", {{CKA_LABEL, nullptr, 0}}, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"repeated type",
         {{CKA_LABEL, kLabel, 2}, {CKA_TOKEN, &kTrue, 1}, {CKA_LABEL, kLabel, 1}},
         3,
         CKR_TEMPLATE_INCONSISTENT},
        {"null value before a repeat",
         {{CKA_TOKEN, nullptr, 1}, {CKA_LABEL, kLabel, 2}, {CKA_LABEL, kLabel, 1}},
         3,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"repeat before a null value",
         {{CKA_LABEL, kLabel, 2}, {CKA_LABEL, kLabel, 1}, {CKA_TOKEN, nullptr, 1}},
         3,
         CKR_TEMPLATE_INCONSISTENT},
        {"repeat beyond the count", {{CKA_LABEL, kLabel, 2}, {CKA_LABEL, kLabel, 1}}, 1, CKR_OK},
        {"null template with a count", {}, 2, CKR_ARGUMENTS_BAD},
        {"null template without a count", {}, 0, CKR_OK},
    };
    for (const auto& c : cases) {
        // A case without attributes must pass a real null pointer, and data() of an empty vector
        // need not be null. Null is accepted only together with a count of 0.
        const CK_ATTRIBUTE* pTemplate = c.attributes.empty() ? nullptr : c.attributes.data();
        EXPECT_EQ(ThrownCode([&] { CheckTemplate(pTemplate, c.count); }), c.rv) << c.what;
    }
}

// The rule by object kind, one string of codes per kind over the login states RO public,
// RO user, RW public, RW user, RW SO.
struct AccessCase {
    const char* what;
    bool isToken;
    bool isPrivate;
    // Indexed by the login state, 0 to 4, in the order given above.
    CK_RV byState[5];
};

// A missing login is reported before a read-only session: the private token object gives "not
// logged in" in state 0, though that session is read-only too, and "read only" in state 1, where
// the user is logged in. The security officer in state 4 may reach the private token object but
// not the private session object.
TEST(ObjectAccessRule, KindOfObjectAndLoginStateDecide) {
    constexpr CK_RV ok = CKR_OK;
    constexpr CK_RV ro = CKR_SESSION_READ_ONLY;
    constexpr CK_RV out = CKR_USER_NOT_LOGGED_IN;
    const AccessCase cases[] = {
        {"private token object", true, true, {out, ro, out, ok, ok}},
        {"public token object", true, false, {ro, ro, ok, ok, ok}},
        {"private session object", false, true, {out, ok, out, ok, out}},
        {"public session object", false, false, {ok, ok, ok, ok, ok}},
    };
    for (const auto& c : cases) {
        for (int32_t state = 0; state < 5; ++state) {
            EXPECT_EQ(ObjectAccessCode(state, c.isToken, c.isPrivate), c.byState[state])
                << c.what << " in state " << state;
        }
    }
}

// The values just outside the range 0 to 4. The object asked for is a public session object, which
// each valid state allows, so the refusal can only come from the state.
TEST(ObjectAccessRule, NoLoginStateGrantsNothing) {
    EXPECT_EQ(ObjectAccessCode(-1, false, false), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(ObjectAccessCode(5, false, false), CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
