#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets the three locale variables that pick the user's language (nullptr: unset) for the life of
// a scope, and puts the earlier values back.
class UserLocale {
  public:
    UserLocale(const char* lcAll, const char* lcMessages, const char* lang) {
        Set(0, lcAll);
        Set(1, lcMessages);
        Set(2, lang);
    }
    // The language of LANG alone.
    explicit UserLocale(const char* lang) : UserLocale(nullptr, nullptr, lang) {}
    ~UserLocale() {
        for (int i = 0; i < 3; ++i) Put(kNames[i], saved_[i]);
    }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

  private:
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};

    void Set(int i, const char* value) {
        if (const char* old = std::getenv(kNames[i])) saved_[i] = old;
        Put(kNames[i], value ? std::optional<std::string>(value) : std::nullopt);
    }
    static void Put(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::optional<std::string> saved_[3];
};
