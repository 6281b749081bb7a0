#include "archive/entry_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char16_t POISON = 0xBEEF;
constexpr size_t GUARD_UNITS = 8;

struct SanitizeRow {
    const char* name;
    std::string input;  // UTF-8 bytes, NULs allowed
    bool accepted;
    std::u16string result;  // checked when accepted
    uint64_t capacity = 512;
};

std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::u16string repeat(const std::u16string& piece, size_t count) {
    std::u16string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

const std::string EMOJI = "\xF0\x9F\x98\x80";  // U+1F600: 4 bytes, 2 units
const std::u16string EMOJI_WIDE = u"\U0001F600";

std::vector<SanitizeRow> sanitize_rows() {
    return {
        // Separators and dot components.
        {"single name", "a", true, u"a"},
        {"leading dot component", "./a", true, u"a"},
        {"double slash", "a//b", true, u"a\\b"},
        {"backslash", "a\\b", true, u"a\\b"},
        {"trailing slash", "a/b/", true, u"a\\b"},
        {"trailing backslash run", "a\\\\", true, u"a"},
        {"inner dot component", "a/./b", true, u"a\\b"},
        {"mixed separator run", "a/\\/b", true, u"a\\b"},
        {"dot then separator run", ".//./a/.", true, u"a"},
        {"lone dot", ".", false, u""},
        {"dot slash", "./", false, u""},
        {"dots and separators only", "./.\\./", false, u""},
        {"empty", "", false, u""},
        {"leading slash", "/a", false, u""},
        {"leading backslash", "\\a", false, u""},
        {"lone slash", "/", false, u""},
        {"dot dot", "..", false, u""},
        {"dot dot inside", "a/../b", false, u""},
        {"dot dot last", "a/..", false, u""},
        {"dot dot with backslashes", "a\\..\\b", false, u""},
        {"dot dot after accepted components", "a/b/c/../../../..", false, u""},
        {"three dots", "...", false, u""},
        {"three dots as a later component", "a/...", false, u""},
        // Refused characters.
        {"drive designator", "C:x", false, u""},
        {"drive root", "C:\\x", false, u""},
        {"colon", "a:b", false, u""},
        {"alternate data stream", "a:stream:$DATA", false, u""},
        {"asterisk", "a*b", false, u""},
        {"question mark", "a?b", false, u""},
        {"quotation mark", "a\"b", false, u""},
        {"less than", "a<b", false, u""},
        {"greater than", "a>b", false, u""},
        {"vertical bar", "a|b", false, u""},
        {"tab", "a\tb", false, u""},
        {"newline", "a\nb", false, u""},
        {"control 0x01",
         "a\x01"
         "b",
         false, u""},
        {"control 0x1F",
         "a\x1F"
         "b",
         false, u""},
        {"refused character in a later component", "ok/a?b", false, u""},
        {"refused character in a dot component", "./?", false, u""},
        // Allowed characters next to refused ones in the mask.
        {"allowed punctuation", "!#$%&'()+,-;=@[]^_`{}~", true, u"!#$%&'()+,-;=@[]^_`{}~"},
        {"digits", "0123456789", true, u"0123456789"},
        {"delete character", "a\x7F", true, u"a\x7F"},
        {"non-ASCII letters",
         "Gr\xC3\xBC\xC3\x9F"
         "e/\xE6\x97\xA5\xE6\x9C\xAC",
         true,
         u"Gr\u00FC\u00DF"
         "e\\\u65E5\u672C"},
        {"character outside the BMP", "x" + EMOJI, true, u"x" + EMOJI_WIDE},
        {"full-width dots and solidus are ordinary",
         "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F"
         "x",
         true, u"\uFF0E\uFF0E\uFF0Fx"},
        // Trailing dot or space.
        {"trailing dot", "a.", false, u""},
        {"trailing dot in a directory", "a./b", false, u""},
        {"trailing space", "a ", false, u""},
        {"lone space", " ", false, u""},
        {"lone space component", "a/ /b", false, u""},
        {"leading dot", ".a", true, u".a"},
        {"leading dot dot", "..a", true, u"..a"},
        {"inner dots", "a..b", true, u"a..b"},
        {"leading space", " a", true, u" a"},
        // Device names, in every position.
        {"con.txt", "con.txt", false, u""},
        {"CON", "CON", false, u""},
        {"Con", "Con", false, u""},
        {"nul", "nul", false, u""},
        {"NUL.tar.gz", "NUL.tar.gz", false, u""},
        {"aux.h", "aux.h", false, u""},
        {"prn", "prn", false, u""},
        {"COM1", "COM1", false, u""},
        {"com9.log", "com9.log", false, u""},
        {"LPT9", "LPT9", false, u""},
        {"lpt1.txt", "lpt1.txt", false, u""},
        {"device as a middle component", "a/con/b", false, u""},
        {"device as a first component", "aux/b", false, u""},
        {"device as a last component", "a/b/lpt3.x", false, u""},
        {"COM0", "COM0", true, u"COM0"},
        {"LPT0", "LPT0", true, u"LPT0"},
        {"COM10", "COM10", true, u"COM10"},
        {"spaces before the dot", "NUL .txt", false, u""},
        {"space before the dot, lower case", "con .log", false, u""},
        {"spaces after the base", "AUX  ", false, u""},
        {"CONIN$", "CONIN$", false, u""},
        {"conout$.txt", "conout$.txt", false, u""},
        {"ConOut$ as a directory", "a/ConOut$/b", false, u""},
        {"COM with superscript one", "COM\xC2\xB9", false, u""},
        {"COM with superscript one and an extension", "COM\xC2\xB9.txt", false, u""},
        {"lpt with superscript three", "lpt\xC2\xB3", false, u""},
        {"LPT with superscript two inside", "x/LPT\xC2\xB2.a.b/y", false, u""},
        {"CONSOLE", "CONSOLE", true, u"CONSOLE"},
        {"CONIN without the dollar", "CONIN", true, u"CONIN"},
        {"CONIN$ with a letter after it", "CONIN$x", true, u"CONIN$x"},
        {".con", ".con", true, u".con"},
        {"superscript one then a letter", "COM\xC2\xB9x", true, u"COM\u00B9x"},
        {"superscript four", "COM\xE2\x81\xB4", true, u"COM\u2074"},
        {"superscript zero", "LPT\xE2\x81\xB0", true, u"LPT\u2070"},
        {"space inside the base", "COM 1", true, u"COM 1"},
        {"letter after the spaces", "NUL x.txt", true, u"NUL x.txt"},
        {"full-width CON", "\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE", true, u"\uFF23\uFF2F\uFF2E"},
        // NUL bytes and ill-formed UTF-8.
        {"NUL inside", std::string("a\0b", 3), false, u""},
        {"NUL at the end", std::string("a\0", 2), false, u""},
        {"lone 0xFF", "\xFF", false, u""},
        {"stray continuation byte", "a\x80", false, u""},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         false, u""},
        {"overlong dot dot", "\xC0\xAE\xC0\xAE/x", false, u""},
        {"three-byte overlong slash", "\xE0\x80\xAF", false, u""},
        {"encoded surrogate", "\xED\xA0\x80", false, u""},
        {"truncated sequence", "a\xE2\x82", false, u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
        // The 510-unit limit of the converted name.
        {"510 ASCII units", repeat("a", 510), true, repeat(u"a", 510)},
        {"511 ASCII units", repeat("a", 511), false, u""},
        {"255 pairs are 510 units", repeat(EMOJI, 255), true, repeat(EMOJI_WIDE, 255)},
        {"508 units and a pair are 510", repeat("a", 508) + EMOJI, true,
         repeat(u"a", 508) + EMOJI_WIDE},
        {"509 units and a pair are 511", repeat("a", 509) + EMOJI, false, u""},
        {"170 three-byte characters in 510 bytes", repeat("\xE2\x82\xAC", 170), true,
         repeat(u"\u20AC", 170)},
        {"separators count toward the limit", repeat("a/", 255) + "b", false, u""},
        {"510 units with separators", repeat("a/", 255), true, repeat(u"a\\", 254) + u"a"},
        // Capacity of the output: the result and its NUL must fit.
        {"ab/c in capacity 5", "ab/c", true, u"ab\\c", 5},
        {"ab/c in capacity 4", "ab/c", false, u"", 4},
        {"ab/c in capacity 3 (no room for the separator)", "ab/c", false, u"", 3},
        {"ab in capacity 3", "ab", true, u"ab", 3},
        {"ab in capacity 2", "ab", false, u"", 2},
        {"a in capacity 1", "a", false, u"", 1},
        {"./a in capacity 2", "./a", true, u"a", 2},
    };
}

TEST(EntryPathTest, SanitizeAcceptsOnlySafeRelativeNames) {
    for (const SanitizeRow& row : sanitize_rows()) {
        SCOPED_TRACE(row.name);
        std::vector<char16_t> out(row.capacity + GUARD_UNITS, POISON);
        const bool accepted =
            sanitize_entry_path(reinterpret_cast<const uint8_t*>(row.input.data()),
                                row.input.size(), out.data(), row.capacity);
        EXPECT_EQ(accepted, row.accepted);
        if (accepted && row.accepted) {
            ASSERT_LT(row.result.size(), row.capacity);
            EXPECT_EQ(std::u16string(out.data(), row.result.size()), row.result);
            EXPECT_EQ(out[row.result.size()], 0);
        }
        for (size_t i = row.capacity; i < out.size(); ++i) {
            EXPECT_EQ(out[i], POISON) << "unit " << i << " written beyond the capacity";
        }
    }
}

TEST(EntryPathTest, SanitizeRefusesANullName) {
    char16_t out[8];
    EXPECT_FALSE(sanitize_entry_path(nullptr, 3, out, 8));
}

TEST(EntryPathTest, SanitizeLeavesNoStateBehind) {
    // A long accepted name followed by a short one: nothing of the first may
    // show through in the second result.
    const std::string long_name(400, 'z');
    char16_t out[512];
    ASSERT_TRUE(sanitize_entry_path(reinterpret_cast<const uint8_t*>(long_name.data()),
                                    long_name.size(), out, 512));
    std::fill(std::begin(out), std::end(out), POISON);
    ASSERT_TRUE(sanitize_entry_path(reinterpret_cast<const uint8_t*>("q/r"), 3, out, 512));
    EXPECT_EQ(std::u16string(out), u"q\\r");
}

struct VerdictRow {
    const char* name;
    std::string input;
    PathVerdict verdict;
    uint64_t capacity = 512;
};

// The first rule a name breaks names the refusal, whole-name rules before
// component rules and components from the left.
TEST(EntryPathTest, EachRefusalNamesTheRuleItBroke) {
    const VerdictRow rows[] = {
        {"plain name", "a/b", PATH_ACCEPTED},
        {"empty", "", PATH_EMPTY},
        {"leading slash", "/a", PATH_ABSOLUTE},
        {"leading backslash before a NUL", std::string("\\\0", 2), PATH_ABSOLUTE},
        {"NUL before bad UTF-8", std::string("a\0\xFF", 3), PATH_NUL_BYTE},
        {"lone 0xFF", "\xFF", PATH_BAD_UTF8},
        {"bad UTF-8 after a '..'", "../\xFF", PATH_BAD_UTF8},
        {"511 units", repeat("a", 511), PATH_BAD_UTF8},
        {"colon", "a:b", PATH_BAD_CHARACTER},
        {"refused character in a dot-dot-like component", "..?", PATH_BAD_CHARACTER},
        {"dot dot", "a/../b", PATH_DOT_DOT},
        {"dot dot before a device", "../con", PATH_DOT_DOT},
        {"device before a dot dot", "con/..", PATH_DEVICE_NAME},
        {"trailing space", "a /b", PATH_TRAILING_DOT_OR_SPACE},
        {"three dots", "...", PATH_TRAILING_DOT_OR_SPACE},
        {"device", "x/NUL.txt", PATH_DEVICE_NAME},
        {"device with a space before the dot", "NUL .txt", PATH_DEVICE_NAME},
        {"device with spaces at the end", "AUX  ", PATH_TRAILING_DOT_OR_SPACE},
        {"result beyond the capacity", "ab/c", PATH_TOO_LONG_FOR_BUFFER, 4},
        {"dots only", "./.", PATH_NOTHING_LEFT},
        {"dots only in capacity 0", ".", PATH_NOTHING_LEFT, 0},
    };
    for (const VerdictRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<char16_t> out(row.capacity + GUARD_UNITS, POISON);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row.input.data());
        EXPECT_EQ(check_entry_path(bytes, row.input.size(), out.data(), row.capacity), row.verdict);
        EXPECT_EQ(sanitize_entry_path(bytes, row.input.size(), out.data(), row.capacity),
                  row.verdict == PATH_ACCEPTED);
    }
    char16_t out[8];
    EXPECT_EQ(check_entry_path(nullptr, 3, out, 8), PATH_EMPTY);
}

// Every verdict has words of its own, so that two refusals never read alike.
TEST(EntryPathTest, EveryVerdictHasItsOwnText) {
    std::vector<std::string> texts;
    for (int v = PATH_ACCEPTED; v <= PATH_NOTHING_LEFT; ++v) {
        const std::string text = path_verdict_text(static_cast<PathVerdict>(v));
        SCOPED_TRACE(text);
        EXPECT_NE(text, path_verdict_text(static_cast<PathVerdict>(PATH_NOTHING_LEFT + 1)));
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0);
        texts.push_back(text);
    }
    EXPECT_EQ(std::string(path_verdict_text(PATH_DEVICE_NAME)), "a component names a device");
}

struct DeviceRow {
    const char* name;
    std::u16string component;
    int32_t length;  // units passed; may be shorter than the text
    bool reserved;
};

TEST(EntryPathTest, DeviceNamesAreMatchedOnTheBaseLessItsTrailingSpaces) {
    const DeviceRow rows[] = {
        {"CON", u"CON", 3, true},
        {"con", u"con", 3, true},
        {"cOn.txt", u"cOn.txt", 7, true},
        {"CON with a trailing dot", u"CON.", 4, true},
        {"PRN", u"PRN", 3, true},
        {"aux.c.d", u"aux.c.d", 7, true},
        {"Nul", u"Nul", 3, true},
        {"COM1", u"COM1", 4, true},
        {"com9", u"com9", 4, true},
        {"LPT1.log", u"LPT1.log", 8, true},
        {"lpt9", u"lpt9", 4, true},
        {"length cuts NULx to NUL", u"NULx", 3, true},
        {"COM0", u"COM0", 4, false},
        {"LPT0", u"LPT0", 4, false},
        {"COM10", u"COM10", 5, false},
        {"COMA", u"COMA", 4, false},
        {"COM with a colon", u"COM:", 4, false},
        {"LPT alone", u"LPT", 3, false},
        {"COM alone", u"COM", 3, false},
        {"CONIN$", u"CONIN$", 6, true},
        {"conin$.txt", u"conin$.txt", 10, true},
        {"CONOUT$", u"CONOUT$", 7, true},
        {"coNOut$.log", u"coNOut$.log", 11, true},
        {"NUL and a space before the dot", u"NUL .txt", 8, true},
        {"con and two spaces before the dot", u"con  .log", 9, true},
        {"AUX and trailing spaces", u"AUX  ", 5, true},
        {"CONOUT$ and a trailing space", u"CONOUT$ ", 8, true},
        {"COM and superscript one", u"COM\u00B9", 4, true},
        {"com and superscript two", u"com\u00B2.txt", 8, true},
        {"LPT and superscript three and a space", u"LPT\u00B3 .x", 7, true},
        {"CONIN", u"CONIN", 5, false},
        {"CONOUT", u"CONOUT", 6, false},
        {"CONIN$ and a letter", u"CONIN$x", 7, false},
        {"CONIN with a full-width dollar", u"CONIN\uFF04", 6, false},
        {"CONSOLE", u"CONSOLE", 7, false},
        {"only spaces before the dot", u"   .txt", 7, false},
        {"space inside the base", u"CO N", 4, false},
        {"tab after the base", u"NUL\t", 4, false},
        {"no-break space after the base", u"NUL\u00A0", 4, false},
        {"CO", u"CO", 2, false},
        {"empty", u"", 0, false},
        {"dot first", u".con", 4, false},
        {"a dot before the device", u"x.CON", 5, false},
        {"superscript one then a letter", u"COM\u00B9x", 5, false},
        {"superscript four", u"COM\u2074", 4, false},
        {"superscript zero", u"LPT\u2070", 4, false},
        {"acute accent", u"COM\u00B4", 4, false},
        {"full-width letters", u"\uFF23\uFF2F\uFF2E", 3, false},
        {"letter that folds only outside ASCII", u"CO\u0274", 3, false},
        {"zero length over device text", u"CON", 0, false},
    };
    for (const DeviceRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_reserved_device_name(row.component.c_str(), row.length), row.reserved);
    }
}

}  // namespace
