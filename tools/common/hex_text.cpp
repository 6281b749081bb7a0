/*
 * Turns a number into lower-case hexadecimal text by prepending its lowest digit until nothing is
 * left, then padding with zeros.
 */
#include "tools/common/hex_text.h"

std::string hex_digits(uint64_t value, unsigned width) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

std::string hex_text(uint64_t value) { return "0x" + hex_digits(value, 1); }
