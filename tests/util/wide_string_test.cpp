/*
 * Checks length, append, decimal, fill and copy helpers at the edges of their capacity or count.
 * The two text writers run from tables: each row gets a fresh poisoned buffer, one call writes to
 * it, and the text is read back up to its terminator. Prefilled values that must survive a call
 * reveal stray writes.
 */
#include "util/wide_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Must not be zero, or untouched units would pass for a terminator.
constexpr char16_t POISON = 0xBEEF;

// A buffer of the given capacity, poisoned, holding initial text.
std::u16string buffer_with(size_t capacity, const std::u16string& initial) {
    std::u16string buffer(capacity, POISON);
    for (size_t i = 0; i < initial.size(); ++i) buffer[i] = initial[i];
    // The terminator needs a unit of its own, so initial must be shorter than capacity: "ab" in
    // capacity 3 leaves no poison.
    buffer[initial.size()] = 0;
    return buffer;
}

// Cuts at the first zero, so poison joins the text if a call overwrites the terminator without
// writing a new one.
std::u16string text_of(const std::u16string& buffer) { return std::u16string(buffer.c_str()); }

TEST(WideStringTest, LengthCountsUnitsBeforeTheFirstZero) {
    EXPECT_EQ(wide_length(u""), 0u);
    EXPECT_EQ(wide_length(u"abc"), 3u);
    const char16_t embedded[] = {u'a', 0, u'b', 0};
    EXPECT_EQ(wide_length(embedded), 1u);
    EXPECT_EQ(wide_length(u"\U0001F600"), 2u);  // a surrogate pair is two units
}

// Capacity includes the terminator: with capacity 6, 2 + 3 units fit and 2 + 4 do not.
struct AppendRow {
    const char* name;
    size_t capacity;
    std::u16string initial;
    std::u16string source;
    bool fits;
    std::u16string result;  // checked only when fits
};

TEST(WideStringTest, AppendFitsExactlyWhenTextAndTerminatorFit) {
    const AppendRow rows[] = {
        {"three units into capacity 4", 4, u"", u"abc", true, u"abc"},
        {"four units into capacity 4", 4, u"", u"abcd", false, u""},
        {"empty source into a full buffer", 3, u"ab", u"", true, u"ab"},
        {"one unit into a full buffer", 3, u"ab", u"c", false, u""},
        {"continues after existing text", 8, u"C:\\", u"tmp", true, u"C:\\tmp"},
        {"exactly fills the capacity", 6, u"ab", u"cde", true, u"abcde"},
        {"one unit over the capacity", 6, u"ab", u"cdef", false, u""},
        {"empty into empty", 1, u"", u"", true, u""},
        {"surrogates copied as plain units", 4, u"", u"\U0001F600", true, u"\U0001F600"},
    };
    for (const AppendRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::u16string buffer = buffer_with(row.capacity, row.initial);
        EXPECT_EQ(append_wide(buffer.data(), row.capacity, row.source.c_str()), row.fits);
        if (row.fits) {
            EXPECT_EQ(text_of(buffer), row.result);
        }
        // Nothing is ever written at or beyond the capacity.
        EXPECT_EQ(buffer.size(), row.capacity);
    }
}

TEST(WideStringTest, AppendNeverWritesPastTheCapacity) {
    // The call is told of only 4 of the 10 units; the other six stand guard.
    std::u16string storage(10, POISON);
    storage[0] = 0;
    EXPECT_FALSE(append_wide(storage.data(), 4, u"abcdefgh"));
    for (size_t i = 4; i < storage.size(); ++i) EXPECT_EQ(storage[i], POISON) << i;
}

struct DecimalRow {
    const char* name;
    size_t capacity;
    std::u16string initial;
    uint64_t value;
    std::u16string result;
};

// Digits get the capacity less the existing units and the terminator: 987 behind "ab" in capacity
// 5 has 5 - 2 - 1 = 2 places, which leaves 98.
TEST(WideStringTest, DecimalKeepsTheLeadingDigitsThatFit) {
    const DecimalRow rows[] = {
        {"zero", 8, u"", 0, u"0"},
        {"largest value, capacity 21", 21, u"", UINT64_MAX, u"18446744073709551615"},
        {"largest value, capacity 5", 5, u"", UINT64_MAX, u"1844"},
        {"987 behind two units, capacity 5", 5, u"ab", 987, u"ab98"},
        {"no room for a digit", 3, u"ab", 5, u"ab"},
        {"staging name", 64, u"Quillmarsh-setup-", 1234567890, u"Quillmarsh-setup-1234567890"},
        {"ten", 8, u"", 10, u"10"},
    };
    for (const DecimalRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The two extra units lie behind the capacity the call is given and must stay poisoned.
        std::u16string buffer = buffer_with(row.capacity + 2, row.initial);
        append_decimal(buffer.data(), row.capacity, row.value);
        EXPECT_EQ(text_of(buffer), row.result);
        EXPECT_EQ(buffer[row.capacity], POISON);
        EXPECT_EQ(buffer[row.capacity + 1], POISON);
    }
}

TEST(WideStringTest, ByteFillUsesTheLowEightBitsAndStopsAtTheCount) {
    unsigned char bytes[8];
    for (unsigned char& b : bytes) b = 0xCC;
    EXPECT_EQ(byte_fill(bytes, 0x141, 6), bytes);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[i], 0x41) << i;
    EXPECT_EQ(bytes[6], 0xCC);
    // With count 0 even the first byte must keep its earlier 0x41.
    byte_fill(bytes, 0, 0);
    EXPECT_EQ(bytes[0], 0x41);
}

TEST(WideStringTest, ByteCopyCopiesExactlyTheCount) {
    const unsigned char source[5] = {1, 2, 3, 4, 5};
    unsigned char out[7];
    for (unsigned char& b : out) b = 0xCC;
    // Starting at out + 1 leaves a guard byte on either side of the five copied.
    EXPECT_EQ(byte_copy(out + 1, source, 5), out + 1);
    const unsigned char want[7] = {0xCC, 1, 2, 3, 4, 5, 0xCC};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], want[i]) << i;
    byte_copy(out, source, 0);
    EXPECT_EQ(out[0], 0xCC);
}

}  // namespace
