/*
 * Fills a profile with a consistent set of sample objects: two certificates, their key pairs, two
 * data objects and the directory records that describe them. A small DER reader takes serial
 * number, issuer and subject out of each certificate so that the records repeat them byte for
 * byte. Records, value files and keys are tied together by shared IDs and paths, so a change to
 * one has to be carried through to the others. The profile needs the standard layout first,
 * because the records go into existing EFs under DF 5015.
 */
#include "cardsim/SampleObjects.h"

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include <stdexcept>

#include "cardsim/Der.h"
#include "cardsim/Hex.h"
#include "cardsim/P15Records.h"
#include "cardsim/SampleFiles.h"

namespace cardsim {

namespace {

// One element of a DER encoding: where its whole encoding and its content lie.
struct Element {
    size_t begin = 0;
    size_t contentBegin = 0;
    // One past the last content byte, which is also where the next sibling element begins;
    // FieldsOf steps through the certificate by it.
    size_t end = 0;
};

// Reads a one-byte tag and a short or long length. For 30 82 03 10 at offset 0 the length takes
// two octets, 0x0310 or 784, so the content begins at 4 and the element ends at 788.
Element ElementAt(const ByteVector& der, size_t at) {
    if (at + 2 > der.size()) throw std::invalid_argument("sample certificate cut short");
    size_t pos = at + 1;
    size_t length = der[pos++];
    if (length & 0x80) {
        const size_t octets = length & 0x7F;
        // Zero octets would be the indefinite form, which DER does not allow; two octets cover
        // lengths up to 65535.
        if (octets == 0 || octets > 2 || pos + octets > der.size()) {
            throw std::invalid_argument("sample certificate length");
        }
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[pos++];
    }
    if (pos + length > der.size()) throw std::invalid_argument("sample certificate cut short");
    return {at, pos, pos + length};
}

// Copies tag and length along with the content, so the result can be placed in a record as a
// complete element.
ByteVector Whole(const ByteVector& der, const Element& e) {
    return ByteVector(der.begin() + static_cast<std::ptrdiff_t>(e.begin),
                      der.begin() + static_cast<std::ptrdiff_t>(e.end));
}

// The names and the serial number a certificate directory record repeats.
struct CertificateFields {
    ByteVector serial;
    ByteVector issuer;
    ByteVector subject;
};

CertificateFields FieldsOf(const ByteVector& certificate) {
    // The outer SEQUENCE's content starts with the TBSCertificate; its fields are then walked in
    // their fixed X.509 order, each starting where the one before ends.
    const Element tbs = ElementAt(certificate, ElementAt(certificate, 0).contentBegin);
    size_t at = tbs.contentBegin;
    // The version is optional in X.509; without this step a certificate that has one would yield
    // each later field shifted by one place.
    if (certificate[at] == 0xA0) at = ElementAt(certificate, at).end;  // version
    const Element serial = ElementAt(certificate, at);
    const Element signature = ElementAt(certificate, serial.end);
    const Element issuer = ElementAt(certificate, signature.end);
    const Element validity = ElementAt(certificate, issuer.end);
    const Element subject = ElementAt(certificate, validity.end);
    return {Whole(certificate, serial), Whole(certificate, issuer), Whole(certificate, subject)};
}

// Two bytes per identifier, high byte first: "5015/6001" becomes 50 15 60 01.
ByteVector BinaryPath(std::string_view path) {
    ByteVector bytes;
    for (const uint16_t id : ParsePath(path)) {
        bytes.push_back(static_cast<unsigned char>(id >> 8));
        bytes.push_back(static_cast<unsigned char>(id));
    }
    return bytes;
}

constexpr unsigned char kPublicFlags = 0x40;   // modifiable
constexpr unsigned char kPrivateFlags = 0xC0;  // private, modifiable

ByteVector CertificateRecordOf(std::string_view label, unsigned char id, std::string_view file,
                               const ByteVector& certificate) {
    const CertificateFields fields = FieldsOf(certificate);
    p15::CertificateRecord record;
    record.common = p15::CommonAttributes(der::Utf8String(label), kPublicFlags);
    // The same ID appears in the key records, which is how a certificate and its key pair are
    // matched.
    record.id = {id};
    record.path = p15::PathOf(BinaryPath(file));
    record.subject = fields.subject;
    record.issuer = fields.issuer;
    record.serial = fields.serial;
    return record.Encode();
}

ByteVector KeyRecordOf(std::string_view label, unsigned char id, bool isPrivate,
                       const ByteVector& subject) {
    p15::KeyRecord record;
    record.common =
        p15::CommonAttributes(der::Utf8String(label), isPrivate ? kPrivateFlags : kPublicFlags);
    record.id = {id};
    // Private: decrypt and sign; public: encrypt and verify.
    record.usage = der::BitString({static_cast<unsigned char>(isPrivate ? 0x60 : 0x82), 0x00}, 6);
    // The access field is dropped for public keys, so only private key records carry it.
    if (!isPrivate) record.access.reset();
    record.keyReference = p15::RawInteger({id});
    record.subject = subject;
    // The third byte separates the halves of a pair: ID 0x02 gives 3F 11 01 02 for the private
    // key, which names key file 0102 in DF 3F11, and 3F 11 02 02 for the public one.
    record.path =
        p15::PathOf({0x3F, 0x11, static_cast<unsigned char>(isPrivate ? 0x01 : 0x02), id});
    // The recorded size is fixed, so a key described by such a record has to have 1024 bits; the
    // orphan pairs are generated to match.
    record.modulus = der::Integer(1024);
    return record.Encode();
}

ByteVector DataRecordOf(std::string_view label, bool isPrivate, std::string_view file) {
    p15::DataRecord record;
    record.common =
        p15::CommonAttributes(der::Utf8String(label), isPrivate ? kPrivateFlags : kPublicFlags);
    record.applicationName = der::Utf8String("Simulator");
    record.path = p15::PathOf(BinaryPath(file));
    return record.Encode();
}

// A PKCS#8 RSA private key.
CryptoPP::InvertibleRSAFunction KeyOf(const unsigned char* der, size_t length) {
    CryptoPP::ByteQueue queue;
    queue.Put(der, length);
    queue.MessageEnd();
    CryptoPP::RSA::PrivateKey key;
    // Load throws when the bytes do not decode as a private key, so damaged sample data stops the
    // profile from being built.
    key.Load(queue);
    return key;
}

}  // namespace

const ByteVector& SampleObjects::SigningCertificate() {
    // Built on first use and kept until the program ends, so the returned reference stays valid
    // for callers.
    static const ByteVector certificate(std::begin(kSigningCertificateDer),
                                        std::end(kSigningCertificateDer));
    return certificate;
}

const ByteVector& SampleObjects::AuthenticationCertificate() {
    static const ByteVector certificate(std::begin(kAuthenticationCertificateDer),
                                        std::end(kAuthenticationCertificateDer));
    return certificate;
}

ByteVector SampleObjects::PublicData() { return Text("Public data of the simulated card"); }

ByteVector SampleObjects::PrivateData() { return Text("Private data of the simulated card"); }

void SampleObjects::AddTo(Profile& profile) { AddObjects(profile, false); }

void SampleObjects::AddWithOrphansTo(Profile& profile) { AddObjects(profile, true); }

void SampleObjects::AddObjects(Profile& profile, bool withOrphans) {
    const ByteVector& signing = SigningCertificate();
    const ByteVector& authentication = AuthenticationCertificate();
    profile.Records(
        "5015/6004",
        {CertificateRecordOf("Signing certificate", 0x01, kSigningCertificateFile, signing),
         CertificateRecordOf("Authentication certificate", 0x02, kAuthenticationCertificateFile,
                             authentication)});
    const ByteVector signingSubject = FieldsOf(signing).subject;
    const ByteVector authenticationSubject = FieldsOf(authentication).subject;
    // Private records go to EF 6001 and public ones to EF 6002, with the same labels, IDs and
    // subjects in both.
    for (const bool isPrivate : {true, false}) {
        const char* file = isPrivate ? "5015/6001" : "5015/6002";
        // Records rewrites the whole EF, so the orphans have to be listed together with the
        // regular keys; a second call would erase the first two records. The orphans borrow the
        // signing subject, but no certificate record is written for them.
        if (withOrphans) {
            profile.Records(
                file, {KeyRecordOf("Signing key", 0x01, isPrivate, signingSubject),
                       KeyRecordOf("Authentication key", 0x02, isPrivate, authenticationSubject),
                       KeyRecordOf("Old key", kOrphanIds[0], isPrivate, signingSubject),
                       KeyRecordOf("Lost key", kOrphanIds[1], isPrivate, signingSubject)});
        } else {
            profile.Records(
                file, {KeyRecordOf("Signing key", 0x01, isPrivate, signingSubject),
                       KeyRecordOf("Authentication key", 0x02, isPrivate, authenticationSubject)});
        }
    }
    profile.Records("5015/6005", {DataRecordOf("Public data", false, kPublicDataFile),
                                  DataRecordOf("Private data", true, kPrivateDataFile)});
    // One value stored compressed, one as it is, as cards hold both.
    profile.Value(kSigningCertificateFile, signing, false, true);
    profile.Value(kAuthenticationCertificateFile, authentication, false, false);
    profile.Value(kPublicDataFile, PublicData(), false);
    profile.Value(kPrivateDataFile, PrivateData(), true);
    // Overwrites the "0000" of the standard layout. Value does not update EF 60A1 itself, so
    // adding another value file means adjusting this identifier too.
    profile.LastValueFile(0x1004);
    // The certificates' own key pairs, so that what the card signs verifies with them.
    profile.Key(0x01, KeyOf(kSigningKeyDer, sizeof kSigningKeyDer));
    profile.Key(0x02, KeyOf(kAuthenticationKeyDer, sizeof kAuthenticationKeyDer));
    if (withOrphans) {
        // The orphan pairs' keys sit at the references equal to their IDs.
        for (const unsigned char id : kOrphanIds) profile.Key(id, 1024, id);
        // This pair gets a key but no directory record here. Using the reference as the seed gives
        // the same key on each run.
        profile.Key(kNoFatReference, 1024, kNoFatReference);
    }
}

}  // namespace cardsim
