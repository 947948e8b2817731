#pragma once

#include <string>
#include <string_view>

namespace platform {

// The three languages of the string table.
enum class Language { EnglishUnitedStates, EnglishUnitedKingdom, Spanish };

// The language of a locale name: "es..." Spanish, "en_GB..." English (United Kingdom), anything
// else (an empty name, "C", "POSIX", other languages) English (United States).
Language LanguageOfLocale(std::string_view localeName);

// The user's language, as the system picks it for messages: from the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty. Read at each call.
Language UserLanguage();

// The text of a string-table entry (UTF-8) in the given language; empty for an id the table does
// not hold.
std::string LoadString(unsigned id, Language language);
// ... in the user's language.
std::string LoadString(unsigned id);

// The text of an entry in the user's language into a caller's buffer of bufferSize bytes: at
// most bufferSize - 1 bytes, cut before a character that would not fit whole, always
// terminated. Returns the number of bytes copied without the terminator: 0 for an id the table
// does not hold (the buffer then holds the empty text) or a buffer without room.
int LoadString(unsigned id, char* buffer, int bufferSize);

}  // namespace platform
