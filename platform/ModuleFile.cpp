/*
 * Finds the file this code was loaded from and derives names from its path. ModuleFilePath asks
 * the dynamic loader, then /proc for an executable; the other two functions only work on the
 * string, and an empty path gives an empty configuration path and no flavour.
 */
#include "platform/ModuleFile.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink reports no truncation, so a completely filled buffer may hold a cut path and is
        // doubled, from 4096 bytes up to 1 MiB.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
        if (buffer.size() >= (1U << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    // Without this check the start iterator below would lie before the text.
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

std::string ModuleFilePath() {
    Dl_info info{};
    link_map* map = nullptr;
    // Any function of the module's own code tells which loaded file holds it.
    if (dladdr1(reinterpret_cast<void*>(&ModuleFilePath), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0)
        return {};
    // The executable's own entry carries no name; the loader only knows it by argv[0].
    if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return ExecutablePath();
    return map->l_name;
}

std::string ConfigFilePathFor(const std::string& moduleFilePath) {
    if (moduleFilePath.empty()) return {};
    std::filesystem::path path(moduleFilePath);
    // Only the last extension goes: "libx.so.1" becomes "libx.so.cfg".
    path.replace_extension(".cfg");
    return path.string();
}

ModuleFlavour ModuleFlavourOf(const std::string& moduleFilePath) {
    // Here too one extension is dropped: "xpub.so" gives "xpub" and sets pub, while "xpub.so.1"
    // gives "xpub.so" and sets neither.
    const std::string stem = std::filesystem::path(moduleFilePath).stem().string();
    return {EndsWithNoCase(stem, "pub"), EndsWithNoCase(stem, "priv")};
}

}  // namespace platform
