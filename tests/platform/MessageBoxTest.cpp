/*
 * Checks that message boxes are answered by an installed hook, and with 0 when there is none. The
 * tests install hooks that record what they were asked and give a fixed answer; a scoped object
 * takes each hook away again, so the order of construction and destruction decides who answers.
 */
#include <gtest/gtest.h>

#include "platform/MessageBox.h"

namespace {

struct SeenBox {
    void* owner = nullptr;
    std::string text;
    std::string caption;
    unsigned style = 0;
    int calls = 0;
};

platform::MessageBoxHook Answering(int answer, SeenBox& seen) {
    // The answer is copied but the record is held by reference, so it must outlive the hook.
    return [answer, &seen](void* owner, const std::string& text, const std::string& caption,
                           unsigned style) {
        // The right side is built first, so the old call count is read before the record is
        // replaced.
        seen = {owner, text, caption, style, seen.calls + 1};
        return answer;
    };
}

TEST(MessageBox, FailsWithZeroWhenTheProcessShowsNoBoxes) {
    EXPECT_EQ(platform::MessageBox(nullptr, "text", "caption", platform::MB_YESNO), 0);
}

TEST(MessageBox, AsksTheInstalledHookAndGivesItsAnswer) {
    int owner = 0;
    for (int answer : {platform::IDYES, platform::IDNO, platform::IDOK, 0}) {
        SCOPED_TRACE(answer);
        SeenBox seen;
        platform::ScopedMessageBoxHook hook(Answering(answer, seen));
        EXPECT_EQ(platform::MessageBox(&owner, "Ab ñ", "Cap",
                                       platform::MB_YESNO | platform::MB_ICONWARNING),
                  answer);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.owner, &owner);
        EXPECT_EQ(seen.text, "Ab ñ");
        EXPECT_EQ(seen.caption, "Cap");
        // MB_YESNO is 0x04 and MB_ICONWARNING 0x30, together 0x34.
        EXPECT_EQ(seen.style, 0x34u);
    }
    // The last round's hook ended with the loop body, so nobody answers any more.
    EXPECT_EQ(platform::MessageBox(nullptr, "t", "c", platform::MB_OK), 0);
}

TEST(MessageBox, ScopedHooksNestAndPutTheOuterOneBack) {
    SeenBox outerSeen, innerSeen;
    platform::ScopedMessageBoxHook outer(Answering(platform::IDYES, outerSeen));
    {
        platform::ScopedMessageBoxHook inner(Answering(platform::IDNO, innerSeen));
        EXPECT_EQ(platform::MessageBox(nullptr, "t", "c", platform::MB_YESNO), platform::IDNO);
    }
    EXPECT_EQ(platform::MessageBox(nullptr, "t", "c", platform::MB_YESNO), platform::IDYES);
    // Still one call: the second box went to the outer hook alone.
    EXPECT_EQ(innerSeen.calls, 1);
    EXPECT_EQ(outerSeen.calls, 1);
}

}  // namespace
