#include "token/P15CertDataFiles.h"

#include <memory>
#include <optional>

#include "CertificateObject.h"
#include "CertificateObjectVELTA.h"
#include "DataObject.h"
#include "channel/CardFiles.h"
#include "token/P15RecordFields.h"
#include "token/PKCS11Object.h"

namespace {

// The names of a certificate record, wherever its layout puts them.
struct CertificateNames {
    ByteVector subject;
    ByteVector issuer;
};

// Standard layout: the subject is the whole untagged member, the issuer the content of [0].
CertificateNames NamesOf(const X509CertificateAttributes_t& attributes) {
    return {ContentBytes(attributes.subject), ContentBytes(attributes.issuer)};
}

// VELTA layout: the issuer inside [0] comes first, then the subject inside [1].
CertificateNames NamesOf(const X509CertificateAttributesVelta_t& attributes) {
    return {ContentBytes(attributes.subject), ContentBytes(attributes.issuer)};
}

template <typename Record>
std::unique_ptr<CPKCS11CertificateObject> ReadCertificateRecord(const Record& record,
                                                                int& binaryPaths) {
    auto certificate = std::make_unique<CPKCS11CertificateObject>();
    ReadCommonObjectAttributes(record.commonObjectAttributes, *certificate);
    certificate->SetULongAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509);
    const CertificateNames names = NamesOf(record.typeAttributes);
    certificate->SetAttribute(CKA_SUBJECT, names.subject.data(), names.subject.size());
    const ByteVector id = ContentBytes(record.classAttributes.iD);
    certificate->SetAttribute(CKA_ID, id.data(), id.size());
    certificate->SetAttribute(CKA_ISSUER, names.issuer.data(), names.issuer.size());
    const ByteVector serial = ContentBytes(record.typeAttributes.serialNumber);
    certificate->SetAttribute(CKA_SERIAL_NUMBER, serial.data(), serial.size());
    ReadValuePath(record.typeAttributes.value, *certificate, binaryPaths);
    return certificate;
}

template <typename Record>
void FillCertificateRecord(Record& record, const CPKCS11Object& certificate, int standardTypes,
                           int binaryPaths) {
    FillCommonObjectAttributes(record.commonObjectAttributes, certificate, standardTypes);
    SetAsn1Content(record.classAttributes.iD, AttributeBytes(certificate, CKA_ID));
    auto& attributes = record.typeAttributes;
    FillValuePath(attributes.value, certificate, binaryPaths);
    SetAsn1Content(attributes.subject, AttributeBytes(certificate, CKA_SUBJECT));
    SetAsn1Content(attributes.issuer, AttributeBytes(certificate, CKA_ISSUER));
    SetAsn1Content(attributes.serialNumber,
                   MinimalIntegerContent(AttributeBytes(certificate, CKA_SERIAL_NUMBER)));
}

// Subject and issuer travel as raw encodings. Bytes that are not one complete encoding (an empty
// subject in the standard layout, where the untagged member then has no bytes at all, among
// them) would give a record that the next load rejects, or reads back with other names, and a
// rejected record makes the whole file unreadable: such a certificate is not written.
template <typename Record>
int EncodeCertificateAs(asn_TYPE_descriptor_t& type, const CPKCS11Object& certificate,
                        int standardTypes, int binaryPaths, ByteVector& out) {
    std::optional<ByteVector> encoded;
    {
        Asn1Struct<Record> record = MakeAsn1Struct<Record>(type);
        FillCertificateRecord(*record, certificate, standardTypes, binaryPaths);
        encoded = EncodeDer(type, record.get(), kDirectoryRecordBufferSize);
    }
    if (!encoded) return kRecordNotEncodable;
    const Asn1Decoded<Record> back = DecodeBer<Record>(type, *encoded);
    if (!back.complete()) return kRecordNotEncodable;
    const CertificateNames names = NamesOf(back.value->typeAttributes);
    if (names.subject != AttributeBytes(certificate, CKA_SUBJECT) ||
        names.issuer != AttributeBytes(certificate, CKA_ISSUER)) {
        return kRecordNotEncodable;
    }
    out = std::move(*encoded);
    return kRecordEncoded;
}

}  // namespace

CP15CDF::CP15CDF() : CP15File(kCertificateDirectoryEfId) {}

bool CP15CDF::DecodeRecord(const ByteVector& record) {
    std::unique_ptr<CPKCS11CertificateObject> certificate;
    Asn1Decoded<CertificateObject_t> standard =
        DecodeBer<CertificateObject_t>(asn_DEF_CertificateObject, record);
    if (standard.complete()) {
        standardTypes = 1;
        certificate = ReadCertificateRecord(*standard.value, binaryPaths);
    } else {
        standard.value.reset();
        // Unlike the key records, a certificate record cut short is not taken.
        const Asn1Decoded<CertificateObjectVELTA_t> velta =
            DecodeBer<CertificateObjectVELTA_t>(asn_DEF_CertificateObjectVELTA, record);
        if (!velta.complete()) return false;
        standardTypes = 0;
        certificate = ReadCertificateRecord(*velta.value, binaryPaths);
    }
    objects.push_back(std::move(certificate));
    return true;
}

int CP15CDF::EncodeRecord(CPKCS11Object* object, ByteVector& record) {
    if (object == nullptr) return kRecordNotEncodable;
    if (standardTypes == 1) {
        return EncodeCertificateAs<CertificateObject_t>(asn_DEF_CertificateObject, *object,
                                                        standardTypes, binaryPaths, record);
    }
    return EncodeCertificateAs<CertificateObjectVELTA_t>(asn_DEF_CertificateObjectVELTA, *object,
                                                         standardTypes, binaryPaths, record);
}

CP15DODF::CP15DODF() : CP15File(kDataObjectDirectoryEfId) {}

bool CP15DODF::DecodeRecord(const ByteVector& record) {
    // A record cut short still gives a data object: what was not reached reads as absent.
    const Asn1Decoded<DataObject_t> decoded = DecodeBer<DataObject_t>(asn_DEF_DataObject, record);
    if (!decoded.value) return false;
    const DataObject_t& data = *decoded.value;

    // The layout shows only in the string type of the texts: a T61String marks the VELTA family.
    standardTypes = 1;
    auto object = std::make_unique<CPKCS11DataObject>();
    object->SetULongAttribute(CKA_CLASS, CKO_DATA);
    object->SetBoolAttribute(CKA_TOKEN, true);
    if (ReadCommonObjectAttributes(data.commonObjectAttributes, *object)) standardTypes = 0;
    ByteVector application;
    bool isT61 = false;
    if (LabelContent(data.classAttributes.applicationName, application, isT61)) {
        if (isT61) standardTypes = 0;
        object->SetAttribute(CKA_APPLICATION, application.data(), application.size());
    }
    if (data.classAttributes.applicationOID != nullptr) {
        const ByteVector oid = ContentBytes(*data.classAttributes.applicationOID);
        object->SetAttribute(CKA_OBJECT_ID, oid.data(), oid.size());
    }
    ReadValuePath(data.typeAttributes, *object, binaryPaths);
    objects.push_back(std::move(object));
    return true;
}

int CP15DODF::EncodeRecord(CPKCS11Object* object, ByteVector& record) {
    if (object == nullptr) return kRecordNotEncodable;
    std::optional<ByteVector> encoded;
    {
        Asn1Struct<DataObject_t> data = MakeAsn1Struct<DataObject_t>(asn_DEF_DataObject);
        FillCommonObjectAttributes(data->commonObjectAttributes, *object, standardTypes);
        data->classAttributes.applicationName = NewAsn1Member<LabelVELTA_t>();
        SetLabel(*data->classAttributes.applicationName, AttributeBytes(*object, CKA_APPLICATION),
                 standardTypes);
        const ByteVector oid = AttributeBytes(*object, CKA_OBJECT_ID);
        if (!oid.empty()) {
            data->classAttributes.applicationOID = NewAsn1Member<OBJECT_IDENTIFIER_t>();
            SetAsn1Content(*data->classAttributes.applicationOID, oid);
        }
        FillValuePath(data->typeAttributes, *object, binaryPaths);
        encoded = EncodeDer(asn_DEF_DataObject, data.get(), kDirectoryRecordBufferSize);
    }
    if (!encoded) return kRecordNotEncodable;
    record = std::move(*encoded);
    return kRecordEncoded;
}
