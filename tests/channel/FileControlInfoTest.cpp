/*
 * Runs FileSizeFromFci over a table of SELECT answers and expects either the file size or
 * CKR_DEVICE_ERROR.
 */
#include <gtest/gtest.h>

#include <optional>

#include "channel/FileControlInfo.h"
#include "support/Hex.h"
#include "support/ThrownCode.h"

namespace {

struct FciCase {
    const char* fci;
    std::optional<uint16_t> withNameRule;  // none: CKR_DEVICE_ERROR
};

TEST(FileControlInfo, SizeIsFoundWhereTheAnswerToSelectPutsIt) {
    // The size is the big-endian pair at offsets 7 and 8, whatever the tags before it say. A
    // leading 84 moves it by 2 plus the name length: 84 03 puts it at 12 and 13, while 84 FF
    // points past the end.
    const FciCase cases[] = {
        {"6F 0A 82 01 01 80 02 01 2C 83 02 60 01", 0x012C},
        {"6F 0A 82 01 01 80 02 FF", std::nullopt},
        {"00 00 00 00 00 00 00 12 34", 0x1234},
        // A DF name of three bytes first: the size moves five bytes on.
        {"84 03 AA BB CC 6F 0A 82 01 01 80 02 03 E8", 0x03E8},
        {"84 03 AA BB CC 6F 0A 82 01 01 80 02 03", std::nullopt},
        {"84 00 6F 0A 82 01 01 80 02 00 40", 0x0040},
        {"84 FF 00 00 00 00 00 00 00 00 00 00 00", std::nullopt},
        {"84", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const ByteVector fci = Hex(c.fci);
        if (c.withNameRule) {
            EXPECT_EQ(FileSizeFromFci(fci), *c.withNameRule) << c.fci;
        } else {
            EXPECT_EQ(ThrownCode([&] { FileSizeFromFci(fci); }), CKR_DEVICE_ERROR) << c.fci;
        }
    }
}

}  // namespace
