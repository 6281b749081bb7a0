// Strict UTF-8 conversion cases shared by the tests of every backend: the
// contract's conversion must refuse exactly what RFC 3629 calls ill-formed
// and answer 0 when the whole result does not fit.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Supplies a table of byte sequences with the conversion result each must give, and a list of lead
// bytes to refuse. Accepted rows sit at the edges of the encoding's ranges, and refused ones just
// beyond them or cut short. The last rows vary the capacity instead, to test the all-or-nothing
// rule.
struct Utf8Case {
    const char* name;
    // A std::string carries its own length, so a row can contain a NUL when it is built with an
    // explicit size.
    std::string bytes;
    // Counted in UTF-16 units, not bytes or characters: U+1F600 takes four bytes but two units, so
    // it fits 2 and fails at 1.
    int32_t capacity;
    // False means the conversion must answer 0, even where a valid prefix precedes the fault.
    bool ok;
    std::u16string units;  // checked only when ok
};

inline std::vector<Utf8Case> utf8_cases() {
    // Overlong rows decode to values a shorter form can hold: E0 9F BF gives 0x7FF, which fits two
    // bytes, so the first valid three-byte form is E0 A0 80.
    return {
        {"ASCII", "abc", 16, true, u"abc"},
        {"embedded NUL is a unit like any other", std::string("a\0b", 3), 16, true,
         std::u16string(u"a\0b", 3)},
        {"smallest 2-byte U+0080", "\xC2\x80", 16, true, u"\u0080"},
        {"largest 2-byte U+07FF", "\xDF\xBF", 16, true, u"\u07FF"},
        {"smallest 3-byte U+0800", "\xE0\xA0\x80", 16, true, u"\u0800"},
        {"last before the surrogates U+D7FF", "\xED\x9F\xBF", 16, true, u"\uD7FF"},
        {"first after the surrogates U+E000", "\xEE\x80\x80", 16, true, u"\uE000"},
        {"U+FFFF", "\xEF\xBF\xBF", 16, true, u"\uFFFF"},
        {"smallest 4-byte U+10000", "\xF0\x90\x80\x80", 16, true, u"\U00010000"},
        {"largest value U+10FFFF", "\xF4\x8F\xBF\xBF", 16, true, u"\U0010FFFF"},
        {"mixed lengths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 16, true,
         u"a\u00E9\u20AC\U0001F600"},
        {"stray continuation byte", "\x80", 16, false, u""},
        {"stray continuation after ASCII", "a\xBF", 16, false, u""},
        {"2-byte form cut short", "\xC3", 16, false, u""},
        {"3-byte form cut short", "a\xE2\x82", 16, false, u""},
        {"4-byte form cut short", "\xF0\x9F\x98", 16, false, u""},
        {"cut short, ASCII follows", "\xE2\x82z", 16, false, u""},
        {"continuation replaced by ASCII", "\xE2\x28\xA1", 16, false, u""},
        {"overlong 2-byte slash C0 AF", "\xC0\xAF", 16, false, u""},
        {"overlong 2-byte C1 BF", "\xC1\xBF", 16, false, u""},
        {"overlong 3-byte E0 80 AF", "\xE0\x80\xAF", 16, false, u""},
        {"overlong 3-byte E0 9F BF", "\xE0\x9F\xBF", 16, false, u""},
        {"overlong 4-byte F0 80 80 AF", "\xF0\x80\x80\xAF", 16, false, u""},
        {"overlong 4-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", 16, false, u""},
        {"encoded surrogate U+D800", "\xED\xA0\x80", 16, false, u""},
        {"encoded surrogate U+DFFF", "\xED\xBF\xBF", 16, false, u""},
        {"surrogate pair encoded as two values", "\xED\xA0\xBD\xED\xB8\x80", 16, false, u""},
        {"U+110000 F4 90 80 80", "\xF4\x90\x80\x80", 16, false, u""},
        {"old 5-byte form", "\xF8\x88\x80\x80\x80", 16, false, u""},
        {"old 6-byte form", "\xFC\x84\x80\x80\x80\x80", 16, false, u""},
        {"bad byte after valid text", "abc\xFF", 16, false, u""},
        {"exactly fills the capacity", "abc", 3, true, u"abc"},
        {"one unit over the capacity", "abcd", 3, false, u""},
        {"surrogate pair exactly fits", "\xF0\x9F\x98\x80", 2, true, u"\U0001F600"},
        {"surrogate pair one unit short", "\xF0\x9F\x98\x80", 1, false, u""},
        {"pair after text, one unit short", "ab\xF0\x9F\x98\x80", 3, false, u""},
    };
}

// Lead bytes that never occur in UTF-8.
inline std::vector<uint8_t> utf8_impossible_leads() {
    // These two could only begin overlong two-byte forms, for values below 0x80.
    std::vector<uint8_t> leads = {0xC0, 0xC1};
    // F5 would start at 0x140000, beyond U+10FFFF. The counter is an int because a uint8_t would
    // wrap from 0xFF to 0 and never end the loop.
    for (int lead = 0xF5; lead <= 0xFF; ++lead) leads.push_back(static_cast<uint8_t>(lead));
    return leads;
}
