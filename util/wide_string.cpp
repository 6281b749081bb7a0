/*
 * Plain loops that measure and append zero-terminated UTF-16 text and fill or copy raw bytes, with
 * no library call. Both appenders find the end of the text by scanning, so the destination must
 * hold a terminator before the first append.
 */
#include "util/wide_string.h"

uint64_t wide_length(const char16_t* text) {
    uint64_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

bool append_wide(char16_t* destination, uint64_t capacity, const char16_t* source) {
    uint64_t p = wide_length(destination);
    for (; *source != 0; ++source, ++p) {
        // Room is needed for this unit and for a terminator behind it.
        if (p + 1 >= capacity) return false;
        destination[p] = *source;
    }
    destination[p] = 0;
    return true;
}

void append_decimal(char16_t* destination, uint64_t capacity, uint64_t value) {
    char16_t digits[20];  // 2^64 - 1 has 20 decimal digits
    int count = 0;
    // Runs once even for 0, giving "0". Digits come out lowest first: 305 is stored as 5, 0, 3 and
    // read backwards below.
    do {
        digits[count++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);

    // With capacity 4, "a" and 305 give "a30".
    uint64_t p = wide_length(destination);
    while (count > 0 && p + 1 < capacity) destination[p++] = digits[--count];
    destination[p] = 0;
}

void* byte_fill(void* destination, int value, uint64_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    const unsigned char byte = static_cast<unsigned char>(value & 0xFF);
    for (uint64_t i = 0; i < count; ++i) out[i] = byte;
    return destination;
}

void* byte_copy(void* destination, const void* source, uint64_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    const unsigned char* in = static_cast<const unsigned char*>(source);
    // Bytewise, so neither pointer needs alignment.
    for (uint64_t i = 0; i < count; ++i) out[i] = in[i];
    return destination;
}
