/*
 * Checks how archive entry names become relative Windows paths, and which names are refused and
 * why. Tables of rows feed UTF-8 bytes to check_entry_path, whose verdict and UTF-16 output are
 * compared with the row; sanitize_entry_path runs on the same input and has to give the matching
 * yes or no. Further tests call the device name matcher directly with UTF-16 text and compare the
 * words given for the verdicts. Output buffers in the table tests carry extra units filled with a
 * marker, so that a write past the stated capacity can be seen. The rows are independent of one
 * another, and a failure is traced by the row's name.
 */
#include "archive/entry_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Fills output buffers before a call. No expected result in the tables contains this unit, so
// finding it intact means the place was not written.
constexpr char16_t POISON = 0xBEEF;
// Units allocated after the stated capacity. They belong to the vector, so a small overrun lands
// in memory the test owns and can inspect.
constexpr size_t GUARD_UNITS = 8;

// One name, the verdict expected for it and, for an accepted name, the converted text. Refused
// rows leave result empty, and it is not compared for them.
struct SanitizeRow {
    const char* name;
    // A std::string and not a C string, because rows with an embedded NUL need their length kept:
    // they are built with an explicit count, as in std::string("a\0b", 3).
    std::string input;  // UTF-8 bytes, NULs allowed
    PathVerdict verdict;
    std::u16string result;  // checked when accepted
    // Units offered to the call, terminator included. The default leaves room for the longest
    // accepted name, 510 units and a NUL, so that only rows which set their own capacity can run
    // out of it.
    uint64_t capacity = 512;
};

// Two overloads, so that the byte input and the UTF-16 result of a row can be spelled the same
// way: the literal's type picks one. A count of 0 gives an empty string.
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
// Written as the pair D83D DE00: 0x1F600 - 0x10000 is 0xF600, whose upper ten bits are 0x3D and
// lower ten bits 0x200.
const std::u16string EMOJI_WIDE = u"\U0001F600";

// Some literals are split in two because a hex escape takes every hex digit that follows: "\x01b"
// would be one escape, not the byte 01 and a letter b. Accepted results show the normal form:
// separators become single backslashes, while "." components and trailing separators vanish. In
// "a/./b" this leaves a\b. Near misses such as COM0, CONSOLE and "..a" are listed beside the
// refused names so that a rule grown too wide fails as well.
std::vector<SanitizeRow> sanitize_rows() {
    // The 510 limit counts UTF-16 units of the whole converted name, before anything is dropped.
    // 508 letters and an emoji are 512 bytes but 510 units, and pass; 255 times "a/" and a "b" are
    // 511 units, and fail. Without the "b" the name has 510 units and its result 509, since the
    // last separator goes. Capacity is measured on the result instead: "ab/c" needs 4 units and a
    // NUL, so 5 is enough and 4 is not, while "./a" fits in 2 because only "a" is written.
    return {
        // Separators and dot components.
        {"single name", "a", PATH_ACCEPTED, u"a"},
        {"leading dot component", "./a", PATH_ACCEPTED, u"a"},
        {"double slash", "a//b", PATH_ACCEPTED, u"a\\b"},
        {"backslash", "a\\b", PATH_ACCEPTED, u"a\\b"},
        {"trailing slash", "a/b/", PATH_ACCEPTED, u"a\\b"},
        {"trailing backslash run", "a\\\\", PATH_ACCEPTED, u"a"},
        {"inner dot component", "a/./b", PATH_ACCEPTED, u"a\\b"},
        {"mixed separator run", "a/\\/b", PATH_ACCEPTED, u"a\\b"},
        {"dot then separator run", ".//./a/.", PATH_ACCEPTED, u"a"},
        {"lone dot", ".", PATH_NOTHING_LEFT, u""},
        {"dot slash", "./", PATH_NOTHING_LEFT, u""},
        {"dots and separators only", "./.\\./", PATH_NOTHING_LEFT, u""},
        {"empty", "", PATH_EMPTY, u""},
        {"leading slash", "/a", PATH_ABSOLUTE, u""},
        {"leading backslash", "\\a", PATH_ABSOLUTE, u""},
        {"lone slash", "/", PATH_ABSOLUTE, u""},
        {"dot dot", "..", PATH_DOT_DOT, u""},
        {"dot dot inside", "a/../b", PATH_DOT_DOT, u""},
        {"dot dot last", "a/..", PATH_DOT_DOT, u""},
        {"dot dot with backslashes", "a\\..\\b", PATH_DOT_DOT, u""},
        {"dot dot after accepted components", "a/b/c/../../../..", PATH_DOT_DOT, u""},
        {"three dots", "...", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"three dots as a later component", "a/...", PATH_TRAILING_DOT_OR_SPACE, u""},
        // Refused characters.
        {"drive designator", "C:x", PATH_BAD_CHARACTER, u""},
        {"drive root", "C:\\x", PATH_BAD_CHARACTER, u""},
        {"colon", "a:b", PATH_BAD_CHARACTER, u""},
        {"alternate data stream", "a:stream:$DATA", PATH_BAD_CHARACTER, u""},
        {"asterisk", "a*b", PATH_BAD_CHARACTER, u""},
        {"question mark", "a?b", PATH_BAD_CHARACTER, u""},
        {"quotation mark", "a\"b", PATH_BAD_CHARACTER, u""},
        {"less than", "a<b", PATH_BAD_CHARACTER, u""},
        {"greater than", "a>b", PATH_BAD_CHARACTER, u""},
        {"vertical bar", "a|b", PATH_BAD_CHARACTER, u""},
        {"tab", "a\tb", PATH_BAD_CHARACTER, u""},
        {"newline", "a\nb", PATH_BAD_CHARACTER, u""},
        {"control 0x01",
         "a\x01"
         "b",
         PATH_BAD_CHARACTER, u""},
        {"control 0x1F",
         "a\x1F"
         "b",
         PATH_BAD_CHARACTER, u""},
        {"refused character in a later component", "ok/a?b", PATH_BAD_CHARACTER, u""},
        {"refused character in a dot component", "./?", PATH_BAD_CHARACTER, u""},
        // Allowed characters next to refused ones in the mask.
        {"allowed punctuation", "!#$%&'()+,-;=@[]^_`{}~", PATH_ACCEPTED, u"!#$%&'()+,-;=@[]^_`{}~"},
        {"digits", "0123456789", PATH_ACCEPTED, u"0123456789"},
        {"delete character", "a\x7F", PATH_ACCEPTED, u"a\x7F"},
        {"non-ASCII letters",
         "Gr\xC3\xBC\xC3\x9F"
         "e/\xE6\x97\xA5\xE6\x9C\xAC",
         PATH_ACCEPTED,
         u"Gr\u00FC\u00DF"
         "e\\\u65E5\u672C"},
        {"character outside the BMP", "x" + EMOJI, PATH_ACCEPTED, u"x" + EMOJI_WIDE},
        {"full-width dots and solidus are ordinary",
         "\xEF\xBC\x8E\xEF\xBC\x8E\xEF\xBC\x8F"
         "x",
         PATH_ACCEPTED, u"\uFF0E\uFF0E\uFF0Fx"},
        // Trailing dot or space.
        {"trailing dot", "a.", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"trailing dot in a directory", "a./b", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"trailing space", "a ", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"lone space", " ", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"lone space component", "a/ /b", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"leading dot", ".a", PATH_ACCEPTED, u".a"},
        {"leading dot dot", "..a", PATH_ACCEPTED, u"..a"},
        {"inner dots", "a..b", PATH_ACCEPTED, u"a..b"},
        {"leading space", " a", PATH_ACCEPTED, u" a"},
        // Device names, in every position.
        {"con.txt", "con.txt", PATH_DEVICE_NAME, u""},
        {"CON", "CON", PATH_DEVICE_NAME, u""},
        {"Con", "Con", PATH_DEVICE_NAME, u""},
        {"nul", "nul", PATH_DEVICE_NAME, u""},
        {"NUL.tar.gz", "NUL.tar.gz", PATH_DEVICE_NAME, u""},
        {"aux.h", "aux.h", PATH_DEVICE_NAME, u""},
        {"prn", "prn", PATH_DEVICE_NAME, u""},
        {"COM1", "COM1", PATH_DEVICE_NAME, u""},
        {"com9.log", "com9.log", PATH_DEVICE_NAME, u""},
        {"LPT9", "LPT9", PATH_DEVICE_NAME, u""},
        {"lpt1.txt", "lpt1.txt", PATH_DEVICE_NAME, u""},
        {"device as a middle component", "a/con/b", PATH_DEVICE_NAME, u""},
        {"device as a first component", "aux/b", PATH_DEVICE_NAME, u""},
        {"device as a last component", "a/b/lpt3.x", PATH_DEVICE_NAME, u""},
        {"COM0", "COM0", PATH_ACCEPTED, u"COM0"},
        {"LPT0", "LPT0", PATH_ACCEPTED, u"LPT0"},
        {"COM10", "COM10", PATH_ACCEPTED, u"COM10"},
        {"spaces before the dot", "NUL .txt", PATH_DEVICE_NAME, u""},
        {"space before the dot, lower case", "con .log", PATH_DEVICE_NAME, u""},
        {"spaces after the base", "AUX  ", PATH_TRAILING_DOT_OR_SPACE, u""},
        {"CONIN$", "CONIN$", PATH_DEVICE_NAME, u""},
        {"conout$.txt", "conout$.txt", PATH_DEVICE_NAME, u""},
        {"ConOut$ as a directory", "a/ConOut$/b", PATH_DEVICE_NAME, u""},
        {"COM with superscript one", "COM\xC2\xB9", PATH_DEVICE_NAME, u""},
        {"COM with superscript one and an extension", "COM\xC2\xB9.txt", PATH_DEVICE_NAME, u""},
        {"lpt with superscript three", "lpt\xC2\xB3", PATH_DEVICE_NAME, u""},
        {"LPT with superscript two inside", "x/LPT\xC2\xB2.a.b/y", PATH_DEVICE_NAME, u""},
        {"CONSOLE", "CONSOLE", PATH_ACCEPTED, u"CONSOLE"},
        {"CONIN without the dollar", "CONIN", PATH_ACCEPTED, u"CONIN"},
        {"CONIN$ with a letter after it", "CONIN$x", PATH_ACCEPTED, u"CONIN$x"},
        {".con", ".con", PATH_ACCEPTED, u".con"},
        {"superscript one then a letter", "COM\xC2\xB9x", PATH_ACCEPTED, u"COM\u00B9x"},
        {"superscript four", "COM\xE2\x81\xB4", PATH_ACCEPTED, u"COM\u2074"},
        {"superscript zero", "LPT\xE2\x81\xB0", PATH_ACCEPTED, u"LPT\u2070"},
        {"space inside the base", "COM 1", PATH_ACCEPTED, u"COM 1"},
        {"letter after the spaces", "NUL x.txt", PATH_ACCEPTED, u"NUL x.txt"},
        {"full-width CON", "\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE", PATH_ACCEPTED,
         u"\uFF23\uFF2F\uFF2E"},
        // NUL bytes and ill-formed UTF-8.
        {"NUL inside", std::string("a\0b", 3), PATH_NUL_BYTE, u""},
        {"NUL at the end", std::string("a\0", 2), PATH_NUL_BYTE, u""},
        {"lone 0xFF", "\xFF", PATH_BAD_UTF8, u""},
        {"stray continuation byte", "a\x80", PATH_BAD_UTF8, u""},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         PATH_BAD_UTF8, u""},
        {"overlong dot dot", "\xC0\xAE\xC0\xAE/x", PATH_BAD_UTF8, u""},
        {"three-byte overlong slash", "\xE0\x80\xAF", PATH_BAD_UTF8, u""},
        {"encoded surrogate", "\xED\xA0\x80", PATH_BAD_UTF8, u""},
        {"truncated sequence", "a\xE2\x82", PATH_BAD_UTF8, u""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", PATH_BAD_UTF8, u""},
        // The 510-unit limit of the converted name.
        {"510 ASCII units", repeat("a", 510), PATH_ACCEPTED, repeat(u"a", 510)},
        {"511 ASCII units", repeat("a", 511), PATH_BAD_UTF8, u""},
        {"255 pairs are 510 units", repeat(EMOJI, 255), PATH_ACCEPTED, repeat(EMOJI_WIDE, 255)},
        {"508 units and a pair are 510", repeat("a", 508) + EMOJI, PATH_ACCEPTED,
         repeat(u"a", 508) + EMOJI_WIDE},
        {"509 units and a pair are 511", repeat("a", 509) + EMOJI, PATH_BAD_UTF8, u""},
        {"170 three-byte characters in 510 bytes", repeat("\xE2\x82\xAC", 170), PATH_ACCEPTED,
         repeat(u"\u20AC", 170)},
        {"separators count toward the limit", repeat("a/", 255) + "b", PATH_BAD_UTF8, u""},
        {"510 units with separators", repeat("a/", 255), PATH_ACCEPTED, repeat(u"a\\", 254) + u"a"},
        // Capacity of the output: the result and its NUL must fit.
        {"ab/c in capacity 5", "ab/c", PATH_ACCEPTED, u"ab\\c", 5},
        {"ab/c in capacity 4", "ab/c", PATH_TOO_LONG_FOR_BUFFER, u"", 4},
        {"ab/c in capacity 3 (no room for the separator)", "ab/c", PATH_TOO_LONG_FOR_BUFFER, u"",
         3},
        {"ab in capacity 3", "ab", PATH_ACCEPTED, u"ab", 3},
        {"ab in capacity 2", "ab", PATH_TOO_LONG_FOR_BUFFER, u"", 2},
        {"a in capacity 1", "a", PATH_TOO_LONG_FOR_BUFFER, u"", 1},
        {"./a in capacity 2", "./a", PATH_ACCEPTED, u"a", 2},
    };
}

TEST(EntryPathTest, SanitizeAcceptsOnlySafeRelativeNames) {
    for (const SanitizeRow& row : sanitize_rows()) {
        SCOPED_TRACE(row.name);
        // For a capacity of 5 this makes 13 units, of which the call is told about the first 5;
        // indexes 5 to 12 are the guard.
        std::vector<char16_t> out(row.capacity + GUARD_UNITS, POISON);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row.input.data());
        const PathVerdict verdict =
            check_entry_path(bytes, row.input.size(), out.data(), row.capacity);
        // Prints the words of the verdict that came back, as the enum's number alone says little
        // in a failure.
        EXPECT_EQ(verdict, row.verdict) << path_verdict_text(verdict);
        const bool accepted = verdict == PATH_ACCEPTED;
        // The text is compared only when both sides say accepted. A wrong verdict has been
        // reported above, and comparing the buffer with an empty expected result would add only
        // noise.
        if (accepted && row.verdict == PATH_ACCEPTED) {
            // Strictly less, because the terminator needs a unit too. This also keeps the two
            // reads below inside the capacity if a row is entered wrongly; being an ASSERT, it
            // ends the whole test and not just the row.
            ASSERT_LT(row.result.size(), row.capacity);
            EXPECT_EQ(std::u16string(out.data(), row.result.size()), row.result);
            // The comparison above takes a fixed number of units and would not notice a missing
            // terminator or extra text after the result.
            EXPECT_EQ(out[row.result.size()], 0);
        }
        // Runs for refused names too: a refusal may leave anything inside the capacity, but
        // nothing beyond it.
        for (size_t i = row.capacity; i < out.size(); ++i) {
            EXPECT_EQ(out[i], POISON) << "unit " << i << " written beyond the capacity";
        }
        // Compared with the verdict just returned, not with the row, so this line fails only when
        // the two functions disagree. The buffer still holds the first call's output, which must
        // not matter.
        EXPECT_EQ(sanitize_entry_path(bytes, row.input.size(), out.data(), row.capacity), accepted);
    }
}

// The length of 3 contradicts the null pointer on purpose: the pointer has to be tested by itself
// and not only the length. Eight units would hold a three-unit name, so lack of room cannot be the
// cause of the refusal.
TEST(EntryPathTest, SanitizeRefusesANullName) {
    char16_t out[8];
    EXPECT_FALSE(sanitize_entry_path(nullptr, 3, out, 8));
}

TEST(EntryPathTest, SanitizeLeavesNoStateBehind) {
    // A long accepted name followed by a short one: nothing of the first may
    // show through in the second result.
    const std::string long_name(400, 'z');
    char16_t out[512];
    // An ASSERT, since the second half shows nothing unless the long name was really accepted
    // first.
    ASSERT_TRUE(sanitize_entry_path(reinterpret_cast<const uint8_t*>(long_name.data()),
                                    long_name.size(), out, 512));
    // Wipes the first result from the caller's buffer. Any 'z' seen after the next call would then
    // have to come from storage kept between calls.
    std::fill(std::begin(out), std::end(out), POISON);
    ASSERT_TRUE(sanitize_entry_path(reinterpret_cast<const uint8_t*>("q/r"), 3, out, 512));
    // The string is built up to the first NUL, so this also fixes where the terminator stands: at
    // index 3, right after the three units of the result.
    EXPECT_EQ(std::u16string(out), u"q\\r");
}

// Like SanitizeRow without the converted text: these rows are about which refusal is reported, so
// the output is not compared.
struct VerdictRow {
    const char* name;
    std::string input;
    PathVerdict verdict;
    uint64_t capacity = 512;
};

// The first rule a name breaks names the refusal, whole-name rules before
// component rules and components from the left.
TEST(EntryPathTest, EachRefusalNamesTheRuleItBroke) {
    // Many rows break two rules at once to pin the order. "../\xFF" is bad UTF-8 and not a
    // dot-dot, because the whole name is judged before its first component; "con/.." and "../con"
    // differ because the left component decides. Within one component a refused character goes
    // first, so "..?" is a bad character, and the trailing rule precedes the device rule, so "AUX
    // " is reported for its spaces. "." in capacity 0 still reports that nothing is left, as there
    // is no component to write.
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
        // The guard units also keep the vector from being empty in the row of capacity 0, so
        // out.data() points at real storage there.
        std::vector<char16_t> out(row.capacity + GUARD_UNITS, POISON);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row.input.data());
        EXPECT_EQ(check_entry_path(bytes, row.input.size(), out.data(), row.capacity), row.verdict);
        EXPECT_EQ(sanitize_entry_path(bytes, row.input.size(), out.data(), row.capacity),
                  row.verdict == PATH_ACCEPTED);
    }
    char16_t out[8];
    // A null name counts as an empty one whatever length comes with it.
    EXPECT_EQ(check_entry_path(nullptr, 3, out, 8), PATH_EMPTY);
}

// Every verdict has words of its own, so that two refusals never read alike.
TEST(EntryPathTest, EveryVerdictHasItsOwnText) {
    // Texts of the verdicts already visited; each new one is looked up here before it is added.
    std::vector<std::string> texts;
    // Relies on the enumerators being consecutive from PATH_ACCEPTED to PATH_NOTHING_LEFT. A
    // verdict added after the last one needs this bound and the one-past value below moved with
    // it, or it goes unchecked.
    for (int v = PATH_ACCEPTED; v <= PATH_NOTHING_LEFT; ++v) {
        const std::string text = path_verdict_text(static_cast<PathVerdict>(v));
        SCOPED_TRACE(text);
        // One past the last verdict stands for an unknown value. A verdict that shares its text
        // has no words of its own, even if no other verdict reads the same.
        EXPECT_NE(text, path_verdict_text(static_cast<PathVerdict>(PATH_NOTHING_LEFT + 1)));
        EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 0);
        texts.push_back(text);
    }
    // Pins one exact wording, which also ties a text to its verdict: the loop would still pass if
    // two texts were swapped.
    EXPECT_EQ(std::string(path_verdict_text(PATH_DEVICE_NAME)), "a component names a device");
}

// One component, without separators, and whether it names a device. The length is given apart from
// the text so that a row can stop the matcher early.
struct DeviceRow {
    const char* name;
    std::u16string component;
    int32_t length;  // units passed; may be shorter than the text
    bool reserved;
};

TEST(EntryPathTest, DeviceNamesAreMatchedOnTheBaseLessItsTrailingSpaces) {
    // The base runs to the first dot and then loses its trailing spaces: "NUL .txt" gives "NUL "
    // and then "NUL", a device, while "x.CON" gives "x" and "   .txt" gives nothing. Only the
    // ordinary space is dropped, so a tab or no-break space keeps the name from matching. "AUX  "
    // and "CON." are devices here, although a full path check refuses such endings under its
    // trailing rule first. Letter case is ignored for ASCII only, hence the false rows with
    // look-alike letters.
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
        // The length must be obeyed even though c_str() has a terminator further on: "NULx" with 3
        // is a device, and "CON" with 0 is not.
        EXPECT_EQ(is_reserved_device_name(row.component.c_str(), row.length), row.reserved);
    }
}

}  // namespace
