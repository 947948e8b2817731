#pragma once

#include <string>
#include <vector>

#include "channel/ByteVector.h"

// What the installation supplies of one national-eID card type's channel parameters: the
// terminal's identity (its certificates, references and private key) and the root key that the
// card's certificates chain to. The fixed key references of the card stay in the module.
struct QarnTerminalIdentity {
    std::string cardTypeName;
    ByteVector pkRcaIcc;  // the whole DER RSApublicKey
    ByteVector cCvCaCsAut;
    ByteVector caHolderReference;  // 8 bytes
    ByteVector cCvIfdAut;
    ByteVector ifdKeyRef;
    ByteVector snIfd;      // 8 bytes
    SecureBytes skIfdAut;  // the whole DER RSAprivateKey
};

// The national-eID deployment: a DER file that the installation places and the module reads once
// at start-up.
//
//   QarnDeployment ::= SEQUENCE OF SEQUENCE {
//       cardType           UTF8String,     -- "Qarn", "TC-VORK4", "TC-VORK430r"
//       pk-RCAicc          RSApublicKey,
//       c-CV-CA-CS-AUT     OCTET STRING,
//       caHolderReference  OCTET STRING,   -- 8 bytes
//       c-CV-IFD-AUT       OCTET STRING,
//       ifd-keyRef         OCTET STRING,
//       sn-IFD             OCTET STRING,   -- 8 bytes
//       sk-IFD-AUT         RSAprivateKey }
//
// Identities of other card types are ignored; of two for one type the first counts.
class CQarnDeployment {
  public:
    // The file of the deployment in force: the VORKZEW_DEPLOYMENT_FILE environment variable when
    // set (an empty value: no deployment), else the build's setting.
    static std::string FilePath();

    // Reads the file; an absent, unreadable or malformed file gives an empty deployment.
    static CQarnDeployment Load(const std::string& path);
    // Decodes a file's content; false (and nothing kept) when it is malformed.
    bool Parse(const ByteVector& der);

    const QarnTerminalIdentity* Find(const std::string& cardTypeName) const;
    bool Empty() const { return identities.empty(); }

    std::vector<QarnTerminalIdentity> identities;
};

// The deployment file may hold a few kilobytes; anything past this bound is not one.
inline constexpr size_t kMaxDeploymentFileSize = 64 * 1024;
