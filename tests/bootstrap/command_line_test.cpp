/*
 * Drives skip_program_name and has_quiet_switch through tables of UTF-16 command lines and their
 * expected results. The first function yields a pointer to the argument text, and the second
 * searches that text for a switch asking for a silent run, so one test chains them in that order.
 * Each row runs under SCOPED_TRACE, so a failure names its row. The final test repeats short texts
 * in exactly sized heap blocks to show where reading stops.
 */
#include "bootstrap/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SkipRow {
    const char* name;
    std::u16string command_line;
    std::u16string argument_text;
};

// Blanks here are space and tab alone. A name that opens with a quote runs to the next quote,
// whatever stands before that quote; any other name runs to the first blank, and a quote within it
// protects nothing. So set"up x".exe rest is cut after set"up and leaves x".exe rest.
TEST(CommandLineTest, SkipProgramNameFindsTheArgumentTextInPlace) {
    const SkipRow rows[] = {
        {"empty", u"", u""},
        {"blanks only", u" \t  ", u""},
        {"quoted name, blanks, /S", u"\"C:\\a b\\setup.exe\"  \t /S", u"/S"},
        {"quoted name glued to text", u"\"C:\\setup.exe\"-s", u"-s"},
        {"unclosed quote takes the rest", u"\"C:\\a b\\setup.exe /S", u""},
        {"empty quoted name", u"\"\" /q", u"/q"},
        {"blanks before the name", u"  \tsetup.exe /x", u"/x"},
        {"CR is part of the name", u"setup\r.exe /x", u"/x"},
        {"LF is part of the text", u"setup.exe \n/x", u"\n/x"},
        {"quote inside an unquoted name", u"set\"up x\".exe rest", u"x\".exe rest"},
        {"backslash does not escape", u"\"C:\\dir\\\" /S", u"/S"},
        {"trailing blank kept", u"setup.exe a b ", u"a b "},
        {"name only", u"setup.exe", u""},
    };
    for (const SkipRow& row : rows) {
        SCOPED_TRACE(row.name);
        const char16_t* text = skip_program_name(row.command_line.c_str());
        // Stops the test on null, because building a std::u16string from a null pointer below
        // would be undefined.
        ASSERT_NE(text, nullptr);
        // A pointer into the same storage, never a copy.
        EXPECT_GE(text, row.command_line.c_str());
        // Equality is allowed: for setup.exe the result is offset 9, the terminator itself.
        EXPECT_LE(text, row.command_line.c_str() + row.command_line.size());
        EXPECT_EQ(std::u16string(text), row.argument_text);
    }
}

TEST(CommandLineTest, SkipProgramNameOfNullIsAnEmptyString) {
    const char16_t* text = skip_program_name(nullptr);
    ASSERT_NE(text, nullptr);
    // Null input still has to give a readable terminator, so callers can scan the result without a
    // check of their own.
    EXPECT_EQ(text[0], 0);
}

struct QuietRow {
    const char* name;
    std::u16string text;
    bool quiet;
};

// The rows fix two kinds of match after a slash or dash. A lone s or q counts when a space or the
// end follows, so /S matches but /qn and /S with a tab do not. Longer words count by their
// beginning, so /silence and /quieter match as well. An introducer counts anywhere, even inside a
// word, a path or quotes.
TEST(CommandLineTest, QuietSwitchForms) {
    const QuietRow rows[] = {
        {"/S at the end", u"/S", true},
        {"-s before a space", u"-s /D=x", true},
        {"/q", u"/q", true},
        {"-Q later", u"a -Q", true},
        {"/S then tab", u"/S\tx", false},
        {"/S then quote", u"/S\"", false},
        {"/qn", u"/qn", false},
        {"/SP-", u"/SP-", false},
        {"/sil", u"/sil", false},
        {"--sil", u"--sil", true},
        {"/-sil", u"/-sil", true},
        {"/VERYSILENT", u"/VERYSILENT", true},
        {"/veryquiet", u"/veryquiet", true},
        {"/SILENT", u"/SILENT", true},
        {"/silence", u"/silence", true},
        {"/QUIET", u"/QUIET", true},
        {"/quieter", u"/quieter", true},
        {"--silent", u"--SiLeNt", true},
        {"--quiet at the second dash", u"--quiet", true},
        {"--s", u"--s", true},
        {"--q before a space", u"--q x", true},
        {"---silent", u"---silent", true},
        {"dash inside a word", u"foo-s bar", true},
        {"forward-slash path ending in /s", u"C:/tools/s", true},
        {"forward-slash path ending in /q", u"x C:/a/q y", true},
        {"path component Silent", u"C:/Silent/x", true},
        {"inside quotes", u"\"a /quiet b\"", true},
        {"lone dash at the end", u"x -", false},
        {"lone slash at the end", u"/", false},
        {"empty", u"", false},
        {"backslash is no introducer", u"\\S", false},
        {"non-ASCII capital is not folded", u"/\u0130", false},
        {"full-width S", u"/\uFF33", false},
        {"letter + 0x20 only", u"/s ", true},
        {"no introducer", u"quiet silent S", false},
        {"/VER is too short", u"/VER", false},
    };
    for (const QuietRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(has_quiet_switch(row.text.c_str()), row.quiet);
    }
}

TEST(CommandLineTest, QuietOfNullIsFalse) { EXPECT_FALSE(has_quiet_switch(nullptr)); }

TEST(CommandLineTest, ProgramNameIsNeverScanned) {
    // The quoted name contains -quiet, which would match if it were scanned. Skipping it leaves
    // install, which has no slash or dash.
    const std::u16string line = u"\"C:\\x\\-quiet\\/S.exe\" install";
    EXPECT_FALSE(has_quiet_switch(skip_program_name(line.c_str())));
}

TEST(CommandLineTest, NoReadPastTheTerminator) {
    // The text sits at the very end of a heap block, so ASan catches any
    // read beyond its terminator.
    const QuietRow rows[] = {
        {"slash", u"/", false}, {"dash", u"-", false},    {"/v", u"/v", false},
        {"/ve", u"/ve", false}, {"/ver", u"/ver", false}, {"--", u"--", false},
        {"--s", u"--s", true},  {"/s", u"/s", true},      {"--si", u"--si", false},
    };
    for (const QuietRow& row : rows) {
        SCOPED_TRACE(row.name);
        char16_t* exact = new char16_t[row.text.size() + 1];
        // Runs up to and including size(), so the terminator is copied too.
        for (size_t i = 0; i <= row.text.size(); ++i) exact[i] = row.text.c_str()[i];
        EXPECT_EQ(has_quiet_switch(exact), row.quiet);
        // No text here contains a blank or a quote, so all of it is the name and the result is its
        // terminator.
        EXPECT_EQ(skip_program_name(exact), exact + row.text.size());
        delete[] exact;
    }
}

}  // namespace
