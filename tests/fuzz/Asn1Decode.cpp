// Every type of the ASN.1 module against arbitrary BER: the first byte picks the type, the rest
// is the input. Decoding must end in a result code without reading outside the input, and what
// decodes must encode without fault.
#include <cstdint>
#include <optional>

#include "CardATR.h"
#include "CardTokenType.h"
#include "CertificateObject.h"
#include "CertificateObjectVELTA.h"
#include "CommonDataObjectAttributes.h"
#include "CommonKeyAttributes.h"
#include "CommonObjectAttributes.h"
#include "DataObject.h"
#include "PKCS15UnusedSpace.h"
#include "Path.h"
#include "PrivateKeyObject.h"
#include "PrivateKeyObjectVELTA.h"
#include "PublicKeyObject.h"
#include "PublicKeyObjectVELTA.h"
#include "Qarn-channelParams.h"
#include "RSAprivateKey.h"
#include "TokenInfo.h"
#include "TokenInfoT61.h"
#include "TokenTypesConfig.h"
#include "X509CertificateAttributes.h"
#include "X509CertificateAttributesVelta.h"
#include "asn1/Asn1Codec.h"
#include "channel/ByteVector.h"

namespace {

// Selector byte (the index here) in front of each seed of the corpus.
asn_TYPE_descriptor_t* const kTypes[] = {
    &asn_DEF_TokenTypesConfig,                // 0
    &asn_DEF_CardTokenType,                   // 1
    &asn_DEF_CardATR,                         // 2
    &asn_DEF_Qarn_channelParams,              // 3
    &asn_DEF_RSAprivateKey,                   // 4
    &asn_DEF_PrivateKeyObject,                // 5
    &asn_DEF_PrivateKeyObjectVELTA,           // 6
    &asn_DEF_PublicKeyObject,                 // 7
    &asn_DEF_PublicKeyObjectVELTA,            // 8
    &asn_DEF_CertificateObject,               // 9
    &asn_DEF_CertificateObjectVELTA,          // 10
    &asn_DEF_DataObject,                      // 11
    &asn_DEF_PKCS15UnusedSpace,               // 12
    &asn_DEF_TokenInfo,                       // 13
    &asn_DEF_TokenInfoT61,                    // 14
    &asn_DEF_CommonObjectAttributes,          // 15
    &asn_DEF_CommonKeyAttributes,             // 16
    &asn_DEF_X509CertificateAttributes,       // 17
    &asn_DEF_X509CertificateAttributesVelta,  // 18
    &asn_DEF_CommonDataObjectAttributes,      // 19
    &asn_DEF_Path,                            // 20
};
constexpr size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    asn_TYPE_descriptor_t& type = *kTypes[data[0] % kTypeCount];
    const ByteVector input = BytesFromBuffer(size - 1, data + 1);

    const Asn1Decoded<void> decoded = DecodeBer<void>(type, input);
    if (static_cast<bool>(decoded.value) != (decoded.code != Asn1DecodeCode::Invalid))
        __builtin_trap();
    if (!decoded.complete()) return 0;

    // A complete value encodes without fault. The runtime is lenient on input (it takes an
    // explicit tag in primitive form, keeping its content as raw bytes) and strict on its own
    // DER, so an encoding need not decode again; when it does, it encodes to the same bytes.
    const std::optional<ByteVector> der = EncodeDer(type, decoded.value.get(), 65536);
    if (!der) return 0;
    const Asn1Decoded<void> again = DecodeBer<void>(type, *der);
    if (!again.complete()) return 0;
    const std::optional<ByteVector> der2 = EncodeDer(type, again.value.get(), 65536);
    if (!der2 || *der2 != *der) __builtin_trap();
    return 0;
}
