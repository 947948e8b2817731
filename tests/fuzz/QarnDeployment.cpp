// A national-eID deployment file: whatever it gives, the built-in card-type table formed from it
// decodes to the six built-in types.
#include "channel/QarnDeployment.h"

#include <cstdint>

#include "channel/BuiltInTokenTypes.h"
#include "channel/TokenTypesConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CQarnDeployment deployment;
    if (!deployment.Parse(ByteVector(data, data + size))) {
        // A refused file must leave no entries behind, not even those read before the bad part.
        if (!deployment.Empty()) __builtin_trap();
        return 0;
    }
    static CTokenTypesConfig* const config = new CTokenTypesConfig("", "");
    // The one config serves every input, so the types of the run before must go first.
    config->cardTypes.clear();
    const SecureBytes table = BuiltInTokenTypesTable(deployment);
    // No handler stands around this call: an exception ends the run as a failure, because a table
    // built from an accepted deployment has to parse.
    config->ParseTable(table.get().data(), table.get().size());
    if (config->cardTypes.size() != 6) __builtin_trap();
    for (const auto& type : config->cardTypes) {
        // Only types that the deployment names are compared; their parameters must equal one of
        // the two forms, made with 0 or 8.
        if (type->communicationsType == 1 && deployment.Find(type->name) != nullptr &&
            type->params != QarnChannelParams(*deployment.Find(type->name), 0).get() &&
            type->params != QarnChannelParams(*deployment.Find(type->name), 8).get())
            __builtin_trap();
    }
    return 0;
}
