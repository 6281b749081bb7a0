/*
 * Checks append_quoted_argument from two sides: the exact text it writes, and what
 * split_windows_arguments reads back from it. The destination is a caller-supplied, terminated
 * buffer with a capacity, and new text goes behind what the buffer already holds. Buffers start
 * out filled with POISON, so units that were not written can be told apart from output.
 */
#include <gtest/gtest.h>

#include <string>

#include "bootstrap/launch.h"
#include "tests/bootstrap/windows_split.h"

namespace {

// None of the texts below contains this unit. A forgotten terminator would leave it visible in the
// result, and a write past the capacity would replace it.
constexpr char16_t POISON = 0xBEEF;

struct QuoteRow {
    const char* name;
    std::u16string source;
    std::u16string quoted;
};

TEST(QuotingTest, SplittingGivesTheSourceBackExactly) {
    const QuoteRow rows[] = {
        {"plain", u"C:\\Temp\\Quillmarsh-setup-1", u"\"C:\\Temp\\Quillmarsh-setup-1\""},
        {"spaces", u"C:\\Program Files\\x y", u"\"C:\\Program Files\\x y\""},
        {"trailing backslash", u"C:\\dir\\", u"\"C:\\dir\\\\\""},
        {"two trailing backslashes", u"a\\\\", u"\"a\\\\\\\\\""},
        {"backslash before a quote", u"a\\\"b", u"\"a\\\\\\\"b\""},
        {"embedded quotes", u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {"empty", u"", u"\"\""},
        {"only a quote", u"\"", u"\"\\\"\""},
        {"backslashes inside a name", u"\\\\server\\share\\a", u"\"\\\\server\\share\\a\""},
        {"tab and unicode", u"a\tb \u00E9\U0001F600", u"\"a\tb \u00E9\U0001F600\""},
    };
    for (const QuoteRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::u16string buffer(256, POISON);
        // The destination must be terminated beforehand, as appending starts at the end of its
        // current text.
        buffer[0] = 0;
        ASSERT_TRUE(append_quoted_argument(buffer.data(), 256, row.source.c_str()));
        const std::u16string written(buffer.c_str());
        EXPECT_EQ(written, row.quoted);
        const auto arguments = split_windows_arguments(written);
        ASSERT_EQ(arguments.size(), 1u);
        EXPECT_EQ(arguments[0], row.source);
    }
}

TEST(QuotingTest, AppendsBehindExistingText) {
    std::u16string buffer(64, POISON);
    // The blank at the end is the separator. Without it the quoted path would join --setup-exe as
    // one argument.
    const std::u16string start = u"\"C:\\a.exe\" --setup-exe ";
    for (size_t i = 0; i < start.size(); ++i) buffer[i] = start[i];
    buffer[start.size()] = 0;
    ASSERT_TRUE(append_quoted_argument(buffer.data(), 64, u"C:\\b c\\"));
    const auto arguments = split_windows_arguments(buffer.c_str());
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[1], u"--setup-exe");
    EXPECT_EQ(arguments[2], u"C:\\b c\\");
}

struct CapacityRow {
    const char* name;
    std::u16string initial;
    // Counted in UTF-16 units for the whole buffer, existing text included: ab followed by "cd" is
    // 6 units and needs 8.
    uint64_t capacity;
    std::u16string source;
    bool fits;
};

TEST(QuotingTest, CapacityCoversTheQuotesAndTheTerminator) {
    // The closing quote is written only when two more units (itself and the
    // terminator) would still leave one spare: a quoted text of q units
    // needs a capacity of q + 2.
    const CapacityRow rows[] = {
        {"\"ab\" needs 6", u"", 6, u"ab", true},
        {"\"ab\" refused at 5", u"", 5, u"ab", false},
        {"full destination", u"xyz", 4, u"", false},
        {"empty source needs 4", u"", 4, u"", true},
        {"empty source refused at 3", u"", 3, u"", false},
        {"doubled trailing backslash fits", u"", 7, u"a\\", true},
        {"doubled trailing backslash counts", u"", 6, u"a\\", false},
        {"escaped quote fits", u"", 7, u"a\"", true},
        {"escaped quote counts", u"", 6, u"a\"", false},
        {"behind text", u"ab", 8, u"cd", true},
        {"behind text one short", u"ab", 7, u"cd", false},
    };
    for (const CapacityRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Four extra units lie beyond the stated capacity, so an overrun lands in memory the test
        // owns and is seen by the loop below, for refused rows too.
        std::u16string buffer(row.capacity + 4, POISON);
        for (size_t i = 0; i < row.initial.size(); ++i) buffer[i] = row.initial[i];
        buffer[row.initial.size()] = 0;
        EXPECT_EQ(append_quoted_argument(buffer.data(), row.capacity, row.source.c_str()),
                  row.fits);
        for (size_t i = row.capacity; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], POISON) << i;
        // The std::string makes this a comparison of characters, not of two pointers.
        if (row.name == std::string("full destination")) {
            EXPECT_EQ(std::u16string(buffer.c_str()), u"xyz");  // nothing written
        }
    }
}

}  // namespace
