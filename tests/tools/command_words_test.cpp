// The sign command's two splitters: POSIX shell words without expansion,
// and the Windows command-line rules, the latter checked against the
// setup's own quoting in both directions.
#include "tools/common/command_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrap/launch.h"
#include "platform/posix/utf8.h"

namespace {

using Words = std::vector<std::string>;

// Each want is compared whole and in order, so an empty one says that the split must succeed and
// yield no words.
struct SplitRow {
    const char* name;
    std::string text;
    Words want;
};

struct RefusalRow {
    const char* name;
    std::string text;
    std::string reason;  // a part of the one-line error
};

using Splitter = bool (*)(const std::string&, Words*, std::string*);

// Taking the rows as an array reference lets N be deduced, and both splitters share one signature,
// so a single loop serves both tables.
template <size_t N>
void expect_splits(Splitter split, const SplitRow (&rows)[N]) {
    for (const SplitRow& row : rows) {
        // A splitter that appends without clearing its output would leave this word in front of
        // its results and fail.
        Words words = {"left over"};
        std::string error;
        EXPECT_TRUE(split(row.text, &words, &error)) << row.name << ": " << error;
        EXPECT_EQ(words, row.want) << row.name;
    }
}

template <size_t N>
void expect_refusals(Splitter split, const RefusalRow (&rows)[N]) {
    for (const RefusalRow& row : rows) {
        Words words;
        std::string error;
        EXPECT_FALSE(split(row.text, &words, &error)) << row.name;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.name << ": " << error;
    }
}

TEST(PosixWordsTest, SplitsAsTheShellWouldWithoutExpanding) {
    const SplitRow rows[] = {
        {"blanks of every kind", " sign\t-in \n {file} ", {"sign", "-in", "{file}"}},
        {"single quotes keep everything", "a 'b \\ \"c\" $HOME'", {"a", "b \\ \"c\" $HOME"}},
        {"double quotes escape only $ ` \" \\",
         "\"a \\$x \\` \\\" \\\\ \\n b\"",
         {"a $x ` \" \\ \\n b"}},
        {"backslash outside quotes", "a\\ b c\\'d \\\\", {"a b", "c'd", "\\"}},
        {"backslash newline joins", "sig\\\nntool {file}", {"signtool", "{file}"}},
        {"newline escaped in double quotes", "\"a\\\nb\"", {"ab"}},
        {"quotes join with the word around them", "pre'mid'\"dle\"post", {"premiddlepost"}},
        {"empty quoted words are words", "'' \"\" x", {"", "", "x"}},
        {"no expansion of $, globs or ~",
         "~/bin/sign $KEY *.exe ${x}",
         {"~/bin/sign", "$KEY", "*.exe", "${x}"}},
        {"a hash inside a word is literal", "a#b", {"a#b"}},
        {"non-ASCII passes whole",
         "/opt/sign\u00e9 'd\u00e9j\u00e0 \U0001F642' {file}",
         {"/opt/sign\u00e9", "d\u00e9j\u00e0 \U0001F642", "{file}"}},
        {"nothing at all", "  \t ", {}},
    };
    expect_splits(split_posix_words, rows);
}

TEST(PosixWordsTest, RefusesWhatOnlyAShellCouldDo) {
    // In sign "file\" the last quote is escaped, so the quoted word is still open at the end. The
    // redirection is refused even in the middle of a word, but a hash only where a word starts:
    // a#b passes in the test above.
    const RefusalRow rows[] = {
        {"unclosed single quote", "sign 'file", "a single quote is not closed"},
        {"unclosed double quote", "sign \"file\\\"", "a double quote is not closed"},
        {"trailing backslash", "sign file\\", "it ends in a backslash"},
        {"a pipe", "sign {file} | tee log", "'|' would need a shell"},
        {"a redirection", "sign {file}>log", "'>' would need a shell"},
        {"a sequence", "sign {file}; rm x", "';' would need a shell"},
        {"a background job", "sign {file} &", "'&' would need a shell"},
        {"a subshell", "(sign {file})", "'(' would need a shell"},
        {"a comment", "sign {file} #note", "'#' would need a shell"},
    };
    expect_refusals(split_posix_words, rows);
}

TEST(WindowsWordsTest, SplitsAsCommandLineToArgvW) {
    const SplitRow rows[] = {
        {"signtool with a token",
         "signtool sign /fd SHA256 /tr http://timestamp.example /td SHA256 /a {file}",
         {"signtool", "sign", "/fd", "SHA256", "/tr", "http://timestamp.example", "/td", "SHA256",
          "/a", "{file}"}},
        {"quoted program path keeps its backslashes",
         "\"C:\\Program Files (x86)\\Kits\\signtool.exe\" sign \"{file}\"",
         {"C:\\Program Files (x86)\\Kits\\signtool.exe", "sign", "{file}"}},
        {"program name: backslash before a quote is literal",
         "\"C:\\dir\\\"x\\ y",
         {"C:\\dir\\x\\", "y"}},
        {"backslashes not before a quote are literal", "p a\\\\b\\c", {"p", "a\\\\b\\c"}},
        {"2n backslashes and a quote", "p \"a\\\\\" b", {"p", "a\\", "b"}},
        {"2n+1 backslashes and a quote", "p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"doubled quote inside quotes", "p \"a\"\"b\" c", {"p", "a\"b", "c"}},
        {"empty argument", "p \"\" x", {"p", "", "x"}},
        {"newline is not a separator", "p a\nb", {"p", "a\nb"}},
        {"blanks of every kind", " \tp\t a  ", {"p", "a"}},
        {"nothing at all", " \t", {}},
        {"non-ASCII passes whole",
         "sign\u00e9 \"d\u00e9j\u00e0 \U0001F642\"",
         {"sign\u00e9", "d\u00e9j\u00e0 \U0001F642"}},
    };
    expect_splits(split_windows_words, rows);
}

TEST(WindowsWordsTest, RefusesAQuoteLeftOpen) {
    // In the last row the backslash makes the closing quote literal, so the argument runs on to
    // the end of the line with its quote open.
    const RefusalRow rows[] = {
        {"in the program name", "\"C:\\Program Files\\sign.exe {file}", "not closed"},
        {"in an argument", "sign \"{file}", "not closed"},
        {"escaped closing quote", "sign \"{file}\\\"", "not closed"},
    };
    expect_refusals(split_windows_words, rows);
}

std::u16string utf16(const std::string& text) {
    // UTF-8 never turns into more UTF-16 units than it has bytes (four bytes give two units), so
    // this size plus one for a terminator is enough. A failed conversion gives an empty string,
    // which then shows up as a wrong word.
    std::u16string out(text.size() + 1, u'\0');
    const int32_t units = utf8_to_utf16_strict(reinterpret_cast<const uint8_t*>(text.data()),
                                               text.size(), out.data(), out.size());
    out.resize(units < 0 ? 0 : static_cast<size_t>(units));
    return out;
}

std::string utf8(const std::u16string& text) {
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units.
    std::string out(text.size() * 3 + 1, '\0');
    const int64_t bytes = utf16_to_utf8(text.c_str(), out.data(), out.size(), false);
    out.resize(bytes < 0 ? 0 : static_cast<size_t>(bytes));
    return out;
}

// Words quoted by the setup's own quoting (the program name in plain
// quotes, as a file name needs) come back exactly from the splitter.
TEST(WindowsWordsTest, UndoesTheSetupsQuoting) {
    const Words rows[] = {
        {"C:\\Program Files\\sign.exe", "plain", "with space", ""},
        {"p", "trailing backslash\\", "C:\\dir\\\\", "back\\\\slashes\\\"quote"},
        {"p", "quote\"inside", "\"", "\"\"", "a\"\"b", "\\\"\\"},
        {"p", "tab\there", "\u00e9 \u65e5\u672c\u8a9e \U0001F642", "{file}"},
    };
    for (const Words& row : rows) {
        // Plain quotes are enough here because no program name in the rows holds a quote, and
        // backslashes in that position stay literal.
        std::u16string line = u"\"" + utf16(row[0]) + u"\"";
        for (size_t i = 1; i < row.size(); ++i) {
            // The buffer starts as zeros, so it reads as an empty string to append to. For n
            // units, doubling each and adding two quotes and a terminator takes 2n + 3, which fits
            // in 4n + 4.
            std::u16string quoted(4 * row[i].size() + 4, u'\0');
            ASSERT_TRUE(
                append_quoted_argument(quoted.data(), quoted.size(), utf16(row[i]).c_str()));
            // Going through c_str() stops at the first zero, so the unused end of the buffer stays
            // out of the line.
            line += u" " + std::u16string(quoted.c_str());
        }
        Words words;
        std::string error;
        EXPECT_TRUE(split_windows_words(utf8(line), &words, &error)) << utf8(line) << error;
        EXPECT_EQ(words, row) << utf8(line);
    }
}

}  // namespace
