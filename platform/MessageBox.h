#pragma once

#include <functional>
#include <string>

namespace platform {

// Message-box styles and answers, with the values the callers are written against.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_ICONHAND = 0x10;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_TASKMODAL = 0x2000;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows one message box and returns the user's answer, or 0 when it could not show one. The owner
// is the caller's window (null: none); texts are UTF-8.
using MessageBoxHook = std::function<int(void* owner, const std::string& text,
                                         const std::string& caption, unsigned style)>;

// Installs the hook behind every message box of the process (an empty one removes it) and
// returns the one it replaces. A program with a user interface installs one; a process without
// one (a PKCS#11 client on a server) has none.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// The message box: the installed hook's answer, or 0, as when no box can be shown, when the
// process has no hook. The hook runs on the caller's thread and may be replaced meanwhile.
int MessageBox(void* owner, const std::string& text, const std::string& caption, unsigned style);

// Installs a hook for the life of a scope and puts the previous one back.
class ScopedMessageBoxHook {
  public:
    explicit ScopedMessageBoxHook(MessageBoxHook hook)
        : previous_(SetMessageBoxHook(std::move(hook))) {}
    ~ScopedMessageBoxHook() { SetMessageBoxHook(std::move(previous_)); }
    ScopedMessageBoxHook(const ScopedMessageBoxHook&) = delete;
    ScopedMessageBoxHook& operator=(const ScopedMessageBoxHook&) = delete;

  private:
    MessageBoxHook previous_;
};

}  // namespace platform
