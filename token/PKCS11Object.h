#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <map>

#include "channel/ByteVector.h"

// Vendor attribute of key objects: a CK_BBOOL mirroring the nonRepudiation key-usage bit. Only the
// key directory files store it; a caller's template cannot set it.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VENDOR_NON_REPUDIATION = 0x8000010DUL;

// Object handles count up from here, process-wide, and are never reused.
inline constexpr CK_OBJECT_HANDLE kFirstObjectHandle = 0x200000UL;

// One PKCS#11 object of a token: its attribute store, the card path of the file holding its value
// (or its key), and its handle. Values are kept as bytes: a CK_BBOOL as one byte, exactly as given;
// a CK_ULONG the module stores itself as sizeof(CK_ULONG) bytes in host order; anything else as
// given, the empty value included.
class CPKCS11Object {
  public:
    // Owners destroy objects through this class.
    virtual ~CPKCS11Object();

    CPKCS11Object(const CPKCS11Object&) = delete;
    CPKCS11Object& operator=(const CPKCS11Object&) = delete;

    // True when every attribute type of the template is one this class accepts (an empty
    // template is valid).
    virtual bool IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const = 0;
    // True when every attribute type of the template is one C_SetAttributeValue may change.
    virtual bool IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const = 0;
    // True for the types that a protected object never reveals.
    virtual bool IsSensitiveAttribute(CK_ATTRIBUTE_TYPE type) const;

    // Stores a copy of the value, replacing the one stored under the type. No check of type or
    // length.
    void SetAttribute(CK_ATTRIBUTE_TYPE type, const void* pValue, CK_ULONG ulValueLen);
    void SetULongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void SetBoolAttribute(CK_ATTRIBUTE_TYPE type, bool value);

    // Stores one attribute of a caller's template by its type's storage class: CKR_ATTRIBUTE_TYPE
    // _INVALID for a type outside the classes, CKR_ATTRIBUTE_VALUE_INVALID for a value that cannot
    // be read (null with a length, a CK_BBOOL without a byte, an impossible length).
    void ApplyAttribute(const CK_ATTRIBUTE& attribute);
    // ApplyAttribute in template order; attributes stored before a failing one stay stored.
    void ApplyTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);

    // Forgets the value stored under the type (wiped), if there is one.
    void RemoveAttribute(CK_ATTRIBUTE_TYPE type);
    // Every attribute of the other object replaces this one's (wiped first); the other keeps
    // none.
    void TakeAttributesOf(CPKCS11Object& other);
    // Whether this object stores exactly the other one's attributes, types and bytes alike.
    bool HasAttributesOf(const CPKCS11Object& other) const;

    // The stored value, or null when the type is absent.
    const ByteVector* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
    // CKR_ATTRIBUTE_TYPE_INVALID when absent or not sizeof(CK_ULONG) bytes long.
    CK_ULONG GetULongAttribute(CK_ATTRIBUTE_TYPE type) const;
    // True for a non-zero byte; CKR_ATTRIBUTE_TYPE_INVALID when absent or not one byte long.
    bool GetBoolAttribute(CK_ATTRIBUTE_TYPE type) const;

    // True when every template attribute is stored with exactly its length and bytes; types are
    // not interpreted, so a CK_BBOOL searched with a length other than 1 never matches.
    bool MatchTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

    // From a decoded PKCS#15 Path: up to 4 bytes are the binary path, longer ones its hex text.
    void SetPath(CK_ULONG len, const unsigned char* bytes, int index, int length);
    void SetPathFromVector(const ByteVector& newPath, int index, int length);

    // The label becomes the PrintableString value of the first attribute of the subject's fifth
    // RDN. False, with the object unchanged, for a subject of any other shape.
    bool SetLabelFromSubject();

    ByteVector path;
    int pathIndex = 0;
    int pathLength = 0;
    const CK_OBJECT_HANDLE handle;

  protected:
    CPKCS11Object();

  private:
    std::map<CK_ATTRIBUTE_TYPE, ByteVector> attributes;

    static std::atomic<CK_OBJECT_HANDLE> nextHandle;
};

// Common base of the RSA key classes.
class CPKCS11KeyObject : public CPKCS11Object {
  public:
    unsigned char keyReference = 0;
    int modulusLength = 0;

  protected:
    CPKCS11KeyObject() = default;
};

class CPKCS11CertificateObject : public CPKCS11Object {
  public:
    CPKCS11CertificateObject();
    bool IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
    bool IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
};

class CPKCS11DataObject : public CPKCS11Object {
  public:
    CPKCS11DataObject();
    bool IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
    bool IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
};

class CPKCS11PublicKeyObject : public CPKCS11KeyObject {
  public:
    CPKCS11PublicKeyObject();
    bool IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
    bool IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
};

class CPKCS11PrivateKeyObject : public CPKCS11KeyObject {
  public:
    CPKCS11PrivateKeyObject();
    bool IsValidTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
    bool IsModifiableTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const override;
    bool IsSensitiveAttribute(CK_ATTRIBUTE_TYPE type) const override;
};

// True when the template's first CKA_LABEL holds at least three '-' bytes: the caller then takes
// the label from the subject instead.
bool LabelHasThreeDashes(CK_ULONG ulCount, const CK_ATTRIBUTE* pTemplate);
