#include "channel/TokenTypesConfig.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "asn1/Asn1Codec.h"
#include "channel/BuiltInTokenTypes.h"
#include "channel/Pkcs11Exception.h"
#include "channel/QarnDeployment.h"
#include "channel/Tlv.h"
#include "platform/BoundedFile.h"
#include "platform/ModuleFile.h"

// Angle brackets: the generated header shares its name with this class's own header.
#include <TokenTypesConfig.h>

namespace {

// A card-type table holds a few kilobytes; a larger file is not one and is not read.
constexpr size_t kMaxConfigFileSize = 1024 * 1024;

// The first content byte of an INTEGER, unsigned; an INTEGER without content counts as 0.
int FirstContentByte(const INTEGER_t& value) {
    return value.size > 0 && value.buf != nullptr ? value.buf[0] : 0;
}

ByteVector OctetBytes(const OCTET_STRING_t& value) {
    return BytesFromBuffer(static_cast<unsigned long>(value.size), value.buf);
}

// The decoded table holds copies of the channel parameters, and so of the terminal's private
// keys: they are zeroed before the runtime frees the structure.
class DecodedParamsWiper {
  public:
    explicit DecodedParamsWiper(TokenTypesConfig_t* table) : table_(table) {}
    ~DecodedParamsWiper() {
        if (table_ == nullptr) return;
        for (int i = 0; i < table_->list.count; ++i) {
            const CardTokenType_t* type = table_->list.array[i];
            if (type == nullptr || type->params == nullptr || type->params->buf == nullptr)
                continue;
            volatile unsigned char* p = type->params->buf;
            for (int j = 0; j < type->params->size; ++j) p[j] = 0;
        }
    }
    DecodedParamsWiper(const DecodedParamsWiper&) = delete;
    DecodedParamsWiper& operator=(const DecodedParamsWiper&) = delete;

  private:
    TokenTypesConfig_t* table_;
};

std::unique_ptr<CCardTokenType> CardTypeFrom(const CardTokenType_t& element) {
    auto type = std::make_unique<CCardTokenType>(
        std::string(reinterpret_cast<const char*>(element.name.buf),
                    element.name.buf != nullptr ? static_cast<size_t>(element.name.size) : 0));
    for (int i = 0; i < element.atrs.list.count; ++i) {
        const CardATR_t* pattern = element.atrs.list.array[i];
        if (pattern != nullptr) type->AddAtr(OctetBytes(pattern->atr), OctetBytes(pattern->mask));
    }
    for (int i = 0; i < element.mechanism.list.count; ++i) {
        const INTEGER_t* mechanism = element.mechanism.list.array[i];
        if (mechanism == nullptr) continue;
        type->mechanisms.push_back(
            AsnIntegerToInt(mechanism->buf, static_cast<size_t>(mechanism->size)));
    }
    type->communicationsType = FirstContentByte(element.communicationsType);
    if (element.params != nullptr && element.params->size > 0)
        type->params = OctetBytes(*element.params);
    type->asn1Flags = FirstContentByte(element.asn1Flags);
    return type;
}

}  // namespace

CCardTokenType::CCardTokenType(std::string typeName) : name(std::move(typeName)) {}

CCardTokenType::~CCardTokenType() { WipeBytes(params); }

void CCardTokenType::AddAtr(const ByteVector& atr, const ByteVector& mask) {
    if (atr.size() != mask.size()) throw Pkcs11Exception(CKR_ARGUMENTS_BAD);
    atrPatterns.push_back({atr, mask});
}

bool CCardTokenType::MatchAtr(const unsigned char* atr, unsigned long len) const {
    if (atr == nullptr && len != 0) return false;
    for (const AtrPattern& pattern : atrPatterns) {
        if (pattern.atr.size() != len) continue;
        bool match = true;
        for (size_t i = 0; i < len && match; ++i)
            match = (atr[i] & pattern.mask[i]) == (pattern.atr[i] & pattern.mask[i]);
        if (match) return true;
    }
    return false;
}

CTokenTypesConfig* CTokenTypesConfig::GetInstance() {
    static CTokenTypesConfig instance;
    return &instance;
}

CTokenTypesConfig::CTokenTypesConfig()
    : CTokenTypesConfig(platform::ModuleFilePath(), CQarnDeployment::FilePath()) {}

CTokenTypesConfig::CTokenTypesConfig(const std::string& moduleFilePath,
                                     const std::string& deploymentFilePath) {
    // This runs while the module is being loaded, where an escaping exception would end the
    // host process: a table that cannot be taken adds no card type, and the module goes on.
    try {
        const CQarnDeployment deployment = CQarnDeployment::Load(deploymentFilePath);
        const SecureBytes table = BuiltInTokenTypesTable(deployment);
        ParseTable(table.get().data(), table.get().size());
    } catch (const std::exception&) {
    }

    const platform::ModuleFlavour flavour = platform::ModuleFlavourOf(moduleFilePath);
    pubFlavour = flavour.pub;
    privFlavour = flavour.priv;

    // The configuration file may carry channel parameters, and so private keys, too.
    SecureBytes content;
    if (platform::ReadBoundedFile(platform::ConfigFilePathFor(moduleFilePath), kMaxConfigFileSize,
                                  content.get()) != platform::ReadFileResult::Read)
        return;
    // A file that is not a card-type table is ignored: the built-in types still serve.
    try {
        ParseTable(content.get().data(), content.get().size());
    } catch (const std::exception&) {
    }
}

CTokenTypesConfig::~CTokenTypesConfig() = default;

void CTokenTypesConfig::ParseTable(const unsigned char* der, unsigned long len) {
    const SecureBytes input(BytesFromBuffer(len, der));
    const Asn1Struct<TokenTypesConfig_t> table =
        DecodeBerOrThrow<TokenTypesConfig_t>(asn_DEF_TokenTypesConfig, input.get());
    const DecodedParamsWiper wiper(table.get());

    // Built apart first, so that a type that fails leaves cardTypes as it was.
    std::vector<std::unique_ptr<CCardTokenType>> parsed;
    for (int i = 0; i < table->list.count; ++i) {
        if (table->list.array[i] != nullptr) parsed.push_back(CardTypeFrom(*table->list.array[i]));
    }
    // Each type goes in front of those before it: the table ends up in reverse order, ahead of
    // every table taken earlier.
    cardTypes.insert(cardTypes.begin(), std::make_move_iterator(parsed.rbegin()),
                     std::make_move_iterator(parsed.rend()));
}
