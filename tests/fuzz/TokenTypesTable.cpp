// A card-type table from a configuration file: ParseTable either adds well-formed card types or
// fails with one of its codes and adds nothing.
#include <cstdint>

#include "channel/Pkcs11Exception.h"
#include "channel/TokenTypesConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTokenTypesConfig* const config = new CTokenTypesConfig("", "");
    config->cardTypes.clear();
    try {
        config->ParseTable(data, size);
    } catch (const Pkcs11Exception& e) {
        if (e.rv != CKR_GENERAL_ERROR && e.rv != CKR_DATA_LEN_RANGE && e.rv != CKR_ARGUMENTS_BAD)
            __builtin_trap();
        if (!config->cardTypes.empty()) __builtin_trap();
        return 0;
    }
    for (const auto& type : config->cardTypes) {
        if (type->communicationsType < 0 || type->communicationsType > 255) __builtin_trap();
        for (const AtrPattern& pattern : type->atrPatterns) {
            if (pattern.atr.size() != pattern.mask.size()) __builtin_trap();
            // Every pattern matches its own ATR.
            if (!type->MatchAtr(pattern.atr.data(), pattern.atr.size())) __builtin_trap();
        }
        type->MatchAtr(data, size);
    }
    return 0;
}
