#pragma once

#include <string_view>

#include "cardsim/Profile.h"
#include "channel/ByteVector.h"

namespace cardsim {

// The objects of a card in use: two certificates ("Signing certificate", "Authentication
// certificate", IDs 01 and 02) with value files in DF 6081, the private key (private, sensitive)
// and public key of each (records with the same IDs, key references 1 and 2, where the key store
// holds each certificate's own key pair, from cardsim/samples), a public data object and a
// private one (its value file needs the PIN). All records in the standard layout, binary paths,
// modifiable. Public: both certificates, both public keys, the public data object.
struct SampleObjects {
    static constexpr std::string_view kSigningCertificateFile = "6081/1001";
    static constexpr std::string_view kAuthenticationCertificateFile = "6081/1002";
    static constexpr std::string_view kPublicDataFile = "6081/1003";
    static constexpr std::string_view kPrivateDataFile = "6081/1004";

    // The DER certificates the card holds (cardsim/samples/*.der).
    static const ByteVector& SigningCertificate();
    static const ByteVector& AuthenticationCertificate();
    static ByteVector PublicData();
    static ByteVector PrivateData();

    // Writes the directory records and value files into the profile.
    static void AddTo(Profile& profile);

    // The same objects and, besides, two key pairs that no certificate uses ("Old key" and "Lost
    // key", IDs 03 and 04, records in both key directory files, keys in the key store at
    // references 3 and 4) and a key at reference 5 that no directory entry uses.
    static void AddWithOrphansTo(Profile& profile);
    static constexpr unsigned char kOrphanIds[2] = {0x03, 0x04};
    static constexpr unsigned char kNoFatReference = 0x05;

  private:
    static void AddObjects(Profile& profile, bool withOrphans);
};

}  // namespace cardsim
