#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/WipingAllocator.h"

namespace platform {

enum class ReadFileResult {
    Read,      // out holds the whole file
    Absent,    // no such file
    NotAFile,  // a directory, device, pipe or socket (links are followed)
    Empty,
    TooLarge,  // larger than maxSize
    Failed,    // could not be opened or read whole (also: it shrank while being read)
};

// Reads a whole regular file of at most maxSize bytes into out, which is sized once so that no
// stray copy of the content is left behind in freed memory; out is zeroed and emptied unless
// the result is Read. Opening never blocks, so a pipe put in the file's place cannot stall the
// caller.
ReadFileResult ReadBoundedFile(const std::string& path, size_t maxSize,
                               WipedBytes& out);

}  // namespace platform
