/*
 * Feeds parse_tar_number a table of raw size-field bytes and compares both its result and what it
 * leaves in the output variable. The rows fall into two groups, octal text and base-256 numbers
 * marked by the top bit of the first byte, and each group has values on both sides of the 64-bit
 * limit. A row carries its field with an explicit length, so NULs inside it and missing
 * terminators reach the parser unchanged. The output is preset before the call, which lets one
 * loop check accepted and refused fields alike.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/tar_reader.h"

namespace {

// Preset for the output variable. No row expects this value, so a success that stores nothing and
// a refusal that stores something both show up.
constexpr uint64_t POISON = 0xA5A5A5A5A5A5A5A5ull;

struct NumberRow {
    const char* name;
    std::string field;  // passed whole, with its own length
    bool ok;
    uint64_t value;  // checked when ok
};

// Takes ints because values such as 0x80 would be a narrowing error in a list of signed chars.
// Appending one at a time keeps the zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(TarNumberTest, ParsesOctalAndBase256Fields) {
    // Literals with a NUL before an octal digit are split, since "\01750" would be read as the
    // escape \017 and "50". In octal, 1750 is 512 + 448 + 40 = 1000. In base 256, 0xBF 0xFF loses
    // the marker bit and gives 0x3F * 256 + 0xFF = 0x3FFF.
    const NumberRow rows[] = {
        // Octal: GNU and POSIX terminators, leading fill, early ends.
        {"1750 then space", std::string("00000001750 ", 12), true, 1000},
        {"1750 then NUL", std::string("00000001750\0", 12), true, 1000},
        {"leading spaces", std::string("        1750", 12), true, 1000},
        {"leading NULs",
         std::string("\0\0\0\0\0\0\0\0"
                     "1750",
                     12),
         true, 1000},
        {"leading NULs and spaces mixed",
         std::string(" \0 \0"
                     "17",
                     6),
         true, 15},
        {"digits, space, then letters", std::string("17 abcdefghi", 12), true, 15},
        {"digits, NUL, then digit 9",
         std::string("17\0"
                     "9",
                     4),
         true, 15},
        {"twelve digits, no terminator", "777777777777", true, 0777777777777ull},
        {"only spaces", std::string(12, ' '), true, 0},
        {"only NULs", std::string(12, '\0'), true, 0},
        {"empty field", "", true, 0},
        {"zero", "0", true, 0},
        {"digit 8", "00000000008 ", false, 0},
        {"digit 9", "9", false, 0},
        {"letter", "0000000001a ", false, 0},
        {"plus sign", "+1750", false, 0},
        {"minus sign", "-1750", false, 0},
        {"byte 0x40 (differs from space by bit 0x40 only)", "@", false, 0},
        {"tab before the digits", "\t1750", false, 0},
        {"byte 0x7F", "17\x7F", false, 0},
        // 2^64 - 1 is 1777777777777777777777 in octal; the value may not
        // exceed 2^61 - 1 before the last shift.
        {"largest octal value", "1777777777777777777777", true, UINT64_MAX},
        {"one digit too many", "17777777777777777777770", false, 0},
        {"2^64 in octal", "2000000000000000000000", false, 0},
        {"2^61 - 1 then one more digit", "177777777777777777777", true, 0x1FFFFFFFFFFFFFFFull},
        {"2^61 then one more digit",
         "200000000000000000000"
         "0",
         false, 0},
        // Base 256: big-endian after the top bit, negative refused.
        {"0x80 and eleven bytes", bytes({0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), true, 0x01020304},
        {"0x80 and a 64-bit value",
         bytes({0x80, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}), true,
         0x123456789ABCDEF0ull},
        {"0x80 and 2^64 - 1",
         bytes({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true, UINT64_MAX},
        {"0x80 and 2^64", bytes({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
        {"first byte's low bits are the top bits", bytes({0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         false, 0},
        {"0x81 in an 8-byte field", bytes({0x81, 0, 0, 0, 0, 0, 0, 5}), true,
         0x0100000000000005ull},
        {"0x80 alone", bytes({0x80}), true, 0},
        {"0xBF in a 2-byte field", bytes({0xBF, 0xFF}), true, 0x3FFF},
        {"negative 0xC0", bytes({0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, 0},
        {"negative 0xFF",
         bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), false, 0},
    };
    for (const NumberRow& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t value = POISON;
        const bool ok = parse_tar_number(reinterpret_cast<const uint8_t*>(row.field.data()),
                                         row.field.size(), &value);
        EXPECT_EQ(ok, row.ok);
        // Refused rows must leave the preset value alone; their value column is not used.
        EXPECT_EQ(value, row.ok ? row.value : POISON);
    }
}

}  // namespace
