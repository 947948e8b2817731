#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/ByteVector.h"

// One ATR pattern of a card type: a card's ATR matches where its bytes ANDed with the mask equal
// the pattern's bytes ANDed with the mask.
struct AtrPattern {
    ByteVector atr;
    ByteVector mask;
};

// One kind of card: how to recognise it by its ATR and what the module needs to speak to it.
class CCardTokenType {
  public:
    explicit CCardTokenType(std::string typeName);
    // params may hold the terminal's private key: it is wiped.
    ~CCardTokenType();
    CCardTokenType(const CCardTokenType&) = delete;
    CCardTokenType& operator=(const CCardTokenType&) = delete;

    std::string GetName() const { return name; }
    // CKR_ARGUMENTS_BAD when atr and mask differ in length.
    void AddAtr(const ByteVector& atr, const ByteVector& mask);
    bool MatchAtr(const unsigned char* atr, unsigned long len) const;

    std::vector<CK_MECHANISM_TYPE> mechanisms;
    std::string name;
    // 1 national-eID secure channel, 2 VELTA card-family channel, any other value plain.
    int communicationsType = 0;
    // The DER encoding of the national-eID channel parameters; empty when the type has none.
    ByteVector params;
    // Bit 0: standard PKCS#15 record types; bit 1: binary paths.
    int asn1Flags = 3;
    std::vector<AtrPattern> atrPatterns;
};

// The process-wide list of card types: the built-in table, with the national-eID parameters of
// the deployment, and the optional configuration file beside the module file, whose types are
// tried first.
class CTokenTypesConfig {
  public:
    static CTokenTypesConfig* GetInstance();

    // What GetInstance builds: the module's own file and the deployment setting in force.
    CTokenTypesConfig();
    // The same from a given module file path and deployment file (empty: none).
    CTokenTypesConfig(const std::string& moduleFilePath, const std::string& deploymentFilePath);
    ~CTokenTypesConfig();
    CTokenTypesConfig(const CTokenTypesConfig&) = delete;
    CTokenTypesConfig& operator=(const CTokenTypesConfig&) = delete;

    // Decodes one BER TokenTypesConfig and puts its card types, last first, in front of
    // cardTypes. CKR_GENERAL_ERROR when it does not decode; on any failure nothing is added.
    void ParseTable(const unsigned char* der, unsigned long len);

    bool pubFlavour = false;
    bool privFlavour = false;
    // The order in which card identification tries them: the first match wins.
    std::vector<std::unique_ptr<CCardTokenType>> cardTypes;
};

// The configuration, set before every other module-wide object is built.
extern CTokenTypesConfig* g_tokenTypesConfig;
