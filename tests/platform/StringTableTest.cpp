/*
 * Checks how the user's language is picked from the environment and how LoadString serves texts:
 * for a given language, for the user's language and into a caller's buffer. Tests that depend on
 * the language set it through UserLocale, which changes the environment of the whole process and
 * restores it when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/StringIds.h"
#include "platform/StringTable.h"
#include "platform/UserLocale.h"

namespace {

using platform::Language;
using platform::LoadString;

// Every entry of the table.
const unsigned kIds[] = {102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
                         115, 116, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128,
                         129, 130, 131, 132, 133, 134, 136, 137, 138, 139, 140, 141, 142,
                         143, 144, 145, 146, 147, 148, 150, 151, 152, 153};

struct LocaleCase {
    // In these three fields nullptr leaves the variable unset, while "" sets it to an empty value.
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    Language expected;
};

TEST(UserLanguage, ComesFromTheFirstLocaleVariableSet) {
    // The first non-empty variable decides alone, even when it names no language of the table:
    // "C.UTF-8" in LC_ALL gives US English although LC_MESSAGES asks for Spanish.
    const LocaleCase cases[] = {
        {nullptr, nullptr, nullptr, Language::EnglishUnitedStates},
        {nullptr, nullptr, "es_ES.UTF-8", Language::Spanish},
        {nullptr, nullptr, "es", Language::Spanish},
        {nullptr, nullptr, "es_AR.ISO-8859-1", Language::Spanish},
        {nullptr, nullptr, "en_GB.UTF-8", Language::EnglishUnitedKingdom},
        {nullptr, nullptr, "en_US.UTF-8", Language::EnglishUnitedStates},
        {nullptr, nullptr, "en", Language::EnglishUnitedStates},
        {nullptr, nullptr, "C", Language::EnglishUnitedStates},
        {nullptr, nullptr, "de_DE.UTF-8", Language::EnglishUnitedStates},
        {nullptr, "es_ES.UTF-8", "en_GB.UTF-8", Language::Spanish},
        {"en_GB.UTF-8", "es_ES.UTF-8", "es_ES.UTF-8", Language::EnglishUnitedKingdom},
        {"C.UTF-8", "es_ES.UTF-8", nullptr, Language::EnglishUnitedStates},
        // An empty variable counts as unset.
        {"", "", "es_ES.UTF-8", Language::Spanish},
        {"", "en_GB", nullptr, Language::EnglishUnitedKingdom},
    };
    for (const LocaleCase& c : cases) {
        // A std::string must not be built from a null pointer, so an unset variable is shown as
        // "-".
        SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " +
                     (c.lcMessages ? c.lcMessages : "-") + " / " + (c.lang ? c.lang : "-"));
        UserLocale locale(c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(platform::UserLanguage(), c.expected);
    }
}

TEST(StringTable, HoldsEveryEntryInTheThreeLanguages) {
    for (unsigned id : kIds) {
        SCOPED_TRACE(id);
        const std::string us = LoadString(id, Language::EnglishUnitedStates);
        const std::string uk = LoadString(id, Language::EnglishUnitedKingdom);
        const std::string es = LoadString(id, Language::Spanish);
        // The UK text needs no such check: it must equal the US one, except for IDS_ERR_FIND_INIT,
        // whose exact wording GivesTheProgramsOwnTexts compares.
        EXPECT_FALSE(us.empty());
        EXPECT_FALSE(es.empty());
        // The two English tables differ in one entry only.
        if (id == IDS_ERR_FIND_INIT) {
            EXPECT_NE(uk, us);
        } else {
            EXPECT_EQ(uk, us);
        }
        // The Spanish text is a translation (the sheet's caption is a name), and keeps the line
        // feeds and tabs that the log and the error texts are laid out by.
        if (id != IDS_SHEET_CAPTION) {
            EXPECT_NE(es, us);
        }
        // Both sides are compared as booleans, so an entry without the character passes when both
        // languages lack it. For "\nPUBLIC Keys found:\t" the Spanish text must start with a line
        // feed and end with a tab.
        EXPECT_EQ(es.starts_with('\n'), us.starts_with('\n'));
        EXPECT_EQ(es.ends_with('\n'), us.ends_with('\n'));
        EXPECT_EQ(es.ends_with('\t'), us.ends_with('\t'));
    }
}

// Literal texts pin the wording itself, which the comparison between languages above cannot do.
TEST(StringTable, GivesTheProgramsOwnTexts) {
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, Language::EnglishUnitedStates), "User PIN verification.");
    EXPECT_EQ(LoadString(IDS_PIN_SUBTITLE, Language::EnglishUnitedKingdom),
              "The PIN allows you to access to all objects stored in the VORK-ZEW card.");
    EXPECT_EQ(LoadString(IDS_ERR_FIND_INIT, Language::EnglishUnitedStates),
              "Failed on initializing object search.\n");
    EXPECT_EQ(LoadString(IDS_ERR_FIND_INIT, Language::EnglishUnitedKingdom),
              "Failed on initialize object search.\n");
    EXPECT_EQ(LoadString(IDS_LOG_PUBLIC_FOUND, Language::EnglishUnitedStates),
              "\nPUBLIC Keys found:\t");
    EXPECT_EQ(LoadString(IDS_ERROR_BOX_CAPTION, Language::Spanish),
              "Gestor de certificados VORK-ZEW: ¡ERROR!");
}

TEST(StringTable, HasNoTextForIdsOutsideIt) {
    // 101 and 154 lie just outside the range 102 to 153 of kIds, and 117, 135 and 149 are the gaps
    // within it.
    for (unsigned id : {0u, 101u, 117u, 135u, 149u, 154u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(LoadString(id, Language::EnglishUnitedStates), "");
        // The buffer starts with text so that the check below proves a terminator is written even
        // when there is nothing to load.
        char buffer[8] = "garbage";
        EXPECT_EQ(LoadString(id, buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, "");
    }
}

TEST(StringTable, LoadsInTheUsersLanguage) {
    {
        UserLocale locale("es_ES.UTF-8");
        EXPECT_EQ(LoadString(IDS_PIN_TITLE), "Verificación del PIN de usuario.");
    }
    {
        // The block before has already restored the environment, so the Spanish setting does not
        // reach this one.
        UserLocale locale("en_GB.UTF-8");
        EXPECT_EQ(LoadString(IDS_ERR_FIND_INIT), "Failed on initialize object search.\n");
    }
    UserLocale locale("en_US.UTF-8");
    EXPECT_EQ(LoadString(IDS_ERR_FIND_INIT), "Failed on initializing object search.\n");
}

TEST(StringTable, FillsABufferWithWholeCharactersOnly) {
    UserLocale locale("es_ES.UTF-8");
    // Lengths here are bytes without the terminator: the title has 32 characters but takes 33
    // bytes, as "ó" is two bytes in UTF-8.
    char buffer[200];
    // The whole text fits.
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, buffer, sizeof buffer),
              static_cast<int>(std::strlen("Verificación del PIN de usuario.")));
    EXPECT_STREQ(buffer, "Verificación del PIN de usuario.");
    // 12 bytes leave room for 11: "Verificaci" and the first byte of "ó", which is dropped.
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, buffer, 12), 10);
    EXPECT_STREQ(buffer, "Verificaci");
    // One byte more leaves room for 12, so both bytes of "ó" fit and the result grows from 10 to
    // 12.
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, buffer, 13), 12);
    EXPECT_STREQ(buffer, "Verificació");
    // A size of 1 holds the terminator alone.
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    // With size 0 not even a terminator fits, and a null buffer has nowhere to put one, so only
    // the returned 0 is checked.
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, buffer, 0), 0);
    EXPECT_EQ(LoadString(IDS_PIN_TITLE, nullptr, 10), 0);
}

}  // namespace
