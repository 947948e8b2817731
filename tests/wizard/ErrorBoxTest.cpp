/*
 * Runs ShowErrorBox under an English and a Spanish locale and checks, inside a hook, the arguments
 * its message box receives.
 */
#include <gtest/gtest.h>

#include "platform/MessageBox.h"
#include "platform/UserLocale.h"
#include "wizard/ErrorBox.h"

namespace {

TEST(ErrorBox, IsTaskModalWithStopIconAndTheErrorCaptionOfTheUsersLanguage) {
    const struct {
        const char* lang;
        const char* caption;
    } cases[] = {{"en_US.UTF-8", "VORK-ZEW certificates manager: !ERROR!"},
                 {"es_ES.UTF-8", "Gestor de certificados VORK-ZEW: ¡ERROR!"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        UserLocale locale(c.lang);
        int calls = 0;
        platform::ScopedMessageBoxHook hook(
            [&](void* owner, const std::string& text, const std::string& caption, unsigned style) {
                ++calls;
                EXPECT_EQ(owner, nullptr);
                EXPECT_EQ(text, "Failed on getting list of Slots.\nError 0x00000000");
                EXPECT_EQ(caption, c.caption);
                // 0x2000 (task modal) plus 0x10 (stop icon); a lone OK button adds 0.
                EXPECT_EQ(style, 0x2010u);
                return platform::IDOK;
            });
        ShowErrorBox("Failed on getting list of Slots.\nError 0x00000000");
        // The hook's expectations run only when it is called, so without this count a box that
        // never appeared would pass.
        EXPECT_EQ(calls, 1);
    }
}

}  // namespace
