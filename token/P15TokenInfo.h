#pragma once

#include <p11-kit/pkcs11.h>

#include "asn1/Asn1Codec.h"
#include "token/P15File.h"

struct TokenInfo;

// The token-information file (EF 5032): the card's serial number, manufacturer, label and
// token flags, from which C_GetTokenInfo is answered. Only ever read.
class CP15TokenInfo final : public CP15File {
  public:
    CP15TokenInfo();
    ~CP15TokenInfo();

    // Takes the record as the file's content, in the UTF8String layout or else the T61String
    // one; false when neither decodes completely. Any earlier content is dropped first.
    bool DecodeRecord(const ByteVector& record) override;

    // Writes every field of the token information that the file does not supply, then, when a
    // record has been taken, the label, manufacturer, serial number and flags from it (each cut
    // to its field). False when there is no content.
    bool FillTokenInfo(CK_TOKEN_INFO* info) const;

    // The content of the last accepted record; empty until one is accepted. The slot empties it
    // when it finds the card gone.
    Asn1Struct<TokenInfo> tokenInfo;
};
