/*
 * Decodes the DER list of terminal identities and finds one by card type name. Load hands the
 * file's bytes to Parse, which walks the outer SEQUENCE and lets ParseIdentity take each entry
 * apart, with Next moving a cursor from element to element. Malformed input is answered with false
 * rather than an exception, and one bad entry rejects the whole list.
 */
#include "channel/QarnDeployment.h"

#include <cstdlib>

#include "channel/Pkcs11Exception.h"
#include "channel/Tlv.h"
#include "platform/BoundedFile.h"

namespace {

constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagUtf8String = 0x0C;
constexpr size_t kReferenceLength = 8;

// Offsets into the parsed vector, not copies: for 30 03 02 01 05 at position 0, content is 2 and
// end is 5.
struct Element {
    unsigned tag = 0;
    size_t start = 0;    // of the header
    size_t content = 0;  // of the content
    size_t end = 0;      // one past the content
};

// One definite-length element that lies wholly inside [pos, end) of der.
bool ReadElement(const ByteVector& der, size_t pos, size_t end, Element& element) {
    if (pos >= end) return false;
    size_t length = 0;
    unsigned tag = 0;
    size_t header = 0;
    try {
        header = ParseBerHeader(der.data() + pos, end - pos, &length, &tag);
    } catch (const Pkcs11Exception&) {
        return false;
    }
    // ParseBerHeader leaves the content length unchecked. The header it measured fits in the
    // range, so the subtraction cannot wrap; 04 08 followed by only 5 bytes fails here.
    if (length > end - pos - header) return false;
    element = {tag, pos, pos + header, pos + header + length};
    return true;
}

// The next element of a sequence's content, with the tag it must have.
bool Next(const ByteVector& der, size_t& pos, size_t end, unsigned tag, Element& element) {
    if (!ReadElement(der, pos, end, element) || element.tag != tag) return false;
    pos = element.end;
    return true;
}

ByteVector Content(const ByteVector& der, const Element& e) {
    return ByteVector(der.begin() + static_cast<long>(e.content),
                      der.begin() + static_cast<long>(e.end));
}

ByteVector Whole(const ByteVector& der, const Element& e) {
    return ByteVector(der.begin() + static_cast<long>(e.start),
                      der.begin() + static_cast<long>(e.end));
}

// An RSA key given as a SEQUENCE of exactly `count` INTEGERs.
bool IsIntegerSequence(const ByteVector& der, const Element& key, int count) {
    size_t pos = key.content;
    Element number;
    for (int i = 0; i < count; ++i) {
        if (!Next(der, pos, key.end, kTagInteger, number) || number.content == number.end)
            return false;
    }
    // A leftover number fails too: a PKCS#1 RSAPrivateKey with its nine INTEGERs is not accepted
    // where three are asked for.
    return pos == key.end;
}

bool ParseIdentity(const ByteVector& der, const Element& seq, QarnTerminalIdentity& out) {
    size_t pos = seq.content;
    Element name, pk, caCert, caRef, ifdCert, ifdRef, sn, sk;
    // The chain stops at the first failure, so each call starts where the previous element ended.
    // The five OCTET STRINGs share a tag and are told apart by position alone; the last test
    // refuses anything after sk.
    if (!Next(der, pos, seq.end, kTagUtf8String, name) ||
        !Next(der, pos, seq.end, kTagSequence, pk) ||
        !Next(der, pos, seq.end, kTagOctetString, caCert) ||
        !Next(der, pos, seq.end, kTagOctetString, caRef) ||
        !Next(der, pos, seq.end, kTagOctetString, ifdCert) ||
        !Next(der, pos, seq.end, kTagOctetString, ifdRef) ||
        !Next(der, pos, seq.end, kTagOctetString, sn) ||
        !Next(der, pos, seq.end, kTagSequence, sk) || pos != seq.end)
        return false;
    // The channel parameters embed both references behind a fixed length byte.
    if (caRef.end - caRef.content != kReferenceLength || sn.end - sn.content != kReferenceLength)
        return false;
    if (!IsIntegerSequence(der, pk, 2) || !IsIntegerSequence(der, sk, 3)) return false;

    const ByteVector nameBytes = Content(der, name);
    out.cardTypeName.assign(nameBytes.begin(), nameBytes.end());
    // Both keys keep their SEQUENCE header, because the record holds whole DER keys, while the
    // octet strings lose theirs.
    out.pkRcaIcc = Whole(der, pk);
    out.cCvCaCsAut = Content(der, caCert);
    out.caHolderReference = Content(der, caRef);
    out.cCvIfdAut = Content(der, ifdCert);
    out.ifdKeyRef = Content(der, ifdRef);
    out.snIfd = Content(der, sn);
    out.skIfdAut = SecureBytes(Whole(der, sk));
    return true;
}

}  // namespace

std::string CQarnDeployment::FilePath() {
    // secure_getenv: a privileged process started by another user never takes the key file from
    // that user's environment.
    if (const char* env = secure_getenv("VORKZEW_DEPLOYMENT_FILE")) return env;
    return VORKZEW_DEPLOYMENT_FILE;
}

CQarnDeployment CQarnDeployment::Load(const std::string& path) {
    CQarnDeployment deployment;
    SecureBytes content;
    // Parse's result can be dropped: after a failure identities is empty, just as when the file
    // could not be read.
    if (platform::ReadBoundedFile(path, kMaxDeploymentFileSize, content.get()) ==
        platform::ReadFileResult::Read)
        deployment.Parse(content.get());
    return deployment;
}

bool CQarnDeployment::Parse(const ByteVector& der) {
    identities.clear();
    Element outer;
    // The outer SEQUENCE must fill the input exactly: a byte after it is an error, while 30 00 is
    // a valid empty list.
    if (!ReadElement(der, 0, der.size(), outer) || outer.tag != kTagSequence ||
        outer.end != der.size())
        return false;
    std::vector<QarnTerminalIdentity> parsed;
    size_t pos = outer.content;
    while (pos < outer.end) {
        Element seq;
        QarnTerminalIdentity identity;
        if (!Next(der, pos, outer.end, kTagSequence, seq) || !ParseIdentity(der, seq, identity))
            return false;
        parsed.push_back(std::move(identity));
    }
    identities = std::move(parsed);
    return true;
}

// The pointer leads into identities and holds only until that vector changes or this object goes
// away. Names are compared exactly, case included.
const QarnTerminalIdentity* CQarnDeployment::Find(const std::string& cardTypeName) const {
    for (const auto& identity : identities)
        if (identity.cardTypeName == cardTypeName) return &identity;
    return nullptr;
}
