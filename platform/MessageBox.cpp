#include "platform/MessageBox.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& HookMutex() {
    static std::mutex m;
    return m;
}

MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}

}  // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard lock(HookMutex());
    Hook().swap(hook);
    return hook;
}

int MessageBox(void* owner, const std::string& text, const std::string& caption, unsigned style) {
    MessageBoxHook hook;
    {
        // A copy, so that a box that stays open for minutes blocks no one who installs a hook.
        std::lock_guard lock(HookMutex());
        hook = Hook();
    }
    return hook ? hook(owner, text, caption, style) : 0;
}

}  // namespace platform
