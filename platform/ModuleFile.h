#pragma once

#include <string>

namespace platform {

// The path of the file that holds the module's own code: the shared library when the module is
// loaded as one, the executable when it is linked into a program. Empty when it cannot be found.
std::string ModuleFilePath();

// The configuration file beside a module file: the module file's path with the extension of its
// file name replaced by ".cfg", or ".cfg" appended when the name has no extension.
std::string ConfigFilePathFor(const std::string& moduleFilePath);

// The two flavours of module file that share national-eID cards, marked by "pub" or "priv" at
// the end of the file name before its extension, compared without regard to case.
struct ModuleFlavour {
    bool pub = false;
    bool priv = false;
};
ModuleFlavour ModuleFlavourOf(const std::string& moduleFilePath);

}  // namespace platform
