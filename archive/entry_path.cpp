#include "archive/entry_path.h"

#include "platform/platform.h"

namespace {

// The converted name may fill at most PATH_NAME_UNIT_LIMIT units so that a
// terminator always fits behind it.
constexpr int32_t WIDE_NAME_CAPACITY = PATH_NAME_UNIT_LIMIT + 1;

// Bit k refuses code unit k for k = 0..63: every control character, '"',
// '*', ':', '<', '>' and '?'. ':' keeps drive designators and alternate data
// streams out; the others are invalid in Windows file names.
constexpr uint64_t REFUSED_BELOW_0X40 = 0xD4000404FFFFFFFFull;

// Largest count the conversion takes (its length parameter is 32-bit signed).
constexpr uint64_t CONVERSION_LENGTH_LIMIT = 0x7FFFFFFF;

}  // namespace

// Receives the UTF-16 form of the name being sanitized.
static char16_t wide_name[WIDE_NAME_CAPACITY];

namespace {

bool is_separator(char16_t unit) { return unit == u'/' || unit == u'\\'; }

bool is_refused_unit(char16_t unit) {
    if (unit < 0x40) return ((REFUSED_BELOW_0X40 >> unit) & 1) != 0;
    return unit == u'|';
}

char16_t fold_ascii_upper(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - (u'a' - u'A'));
    return unit;
}

// Units 0..count-1 of text, folded, equal the ASCII upper-case letters given.
bool matches_upper(const char16_t* text, const char* letters, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (fold_ascii_upper(text[i]) != static_cast<char16_t>(letters[i])) return false;
    }
    return true;
}

// Windows numbers its serial and parallel ports 1 to 9, and also takes the
// superscript digits one, two and three (U+00B9, U+00B2, U+00B3) as 1 to 3.
bool is_port_digit(char16_t unit) {
    return (unit >= u'1' && unit <= u'9') || unit == 0x00B9 || unit == 0x00B2 || unit == 0x00B3;
}

bool has_refused_unit(const char16_t* component, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (is_refused_unit(component[i])) return true;
    }
    return false;
}

bool is_dot_dot(const char16_t* component, int32_t length) {
    return length == 2 && component[0] == u'.' && component[1] == u'.';
}

// Windows strips a trailing dot or space, so "a." would land on "a"; three
// dots are caught here as well.
bool ends_in_dot_or_space(const char16_t* component, int32_t length) {
    const char16_t last = component[length - 1];
    return last == u'.' || last == u' ';
}

// Appends one component behind what is already in out, joined by "\".
// used counts the units output so far; out[0..used) never includes a terminator,
// and every write stays below capacity so that the final NUL still fits.
bool append_component(char16_t* out, uint64_t capacity, uint64_t* used, const char16_t* component,
                      int32_t length) {
    if (*used != 0) {
        if (*used + 1 >= capacity) return false;
        out[(*used)++] = u'\\';
    }
    if (*used + static_cast<uint64_t>(length) >= capacity) return false;
    for (int32_t i = 0; i < length; ++i) out[*used + i] = component[i];
    *used += static_cast<uint64_t>(length);
    return true;
}

}  // namespace

PathVerdict check_entry_path(const uint8_t* name, uint64_t length, char16_t* out,
                             uint64_t capacity) {
    if (name == nullptr || length == 0) return PATH_EMPTY;
    // Absolute paths and paths from the drive root are refused on the bytes.
    if (name[0] == '/' || name[0] == '\\') return PATH_ABSOLUTE;
    // A NUL would cut the name short for every later consumer.
    for (uint64_t i = 0; i < length; ++i) {
        if (name[i] == 0) return PATH_NUL_BYTE;
    }

    // A length beyond the 32-bit count would be cut silently by the cast;
    // such a name could never fit 510 units anyway. The conversion answers 0
    // both for ill-formed input and for a result beyond its buffer, so one
    // verdict covers both.
    if (length > CONVERSION_LENGTH_LIMIT) return PATH_BAD_UTF8;
    const int32_t n =
        platform_utf8_to_wide(name, static_cast<int32_t>(length), wide_name, WIDE_NAME_CAPACITY);
    if (n < 1 || n > PATH_NAME_UNIT_LIMIT) return PATH_BAD_UTF8;
    wide_name[n] = 0;

    uint64_t used = 0;
    int32_t i = 0;
    for (;;) {
        while (i < n && is_separator(wide_name[i])) ++i;
        if (i == n) break;
        const int32_t start = i;
        while (i < n && !is_separator(wide_name[i])) ++i;
        const char16_t* component = wide_name + start;
        const int32_t component_length = i - start;

        if (has_refused_unit(component, component_length)) return PATH_BAD_CHARACTER;
        if (component_length == 1 && component[0] == u'.') continue;
        if (is_dot_dot(component, component_length)) return PATH_DOT_DOT;
        if (ends_in_dot_or_space(component, component_length)) return PATH_TRAILING_DOT_OR_SPACE;
        if (is_reserved_device_name(component, component_length)) return PATH_DEVICE_NAME;
        if (!append_component(out, capacity, &used, component, component_length)) {
            return PATH_TOO_LONG_FOR_BUFFER;
        }
    }
    // A name of only "." components and separators outputs nothing. Callers
    // ignore the buffer after a refusal, so it gets no terminator then (with
    // a capacity of 0 there would be no room for one).
    if (used == 0) return PATH_NOTHING_LEFT;
    out[used] = 0;
    return PATH_ACCEPTED;
}

bool sanitize_entry_path(const uint8_t* name, uint64_t length, char16_t* out, uint64_t capacity) {
    return check_entry_path(name, length, out, capacity) == PATH_ACCEPTED;
}

bool is_reserved_device_name(const char16_t* component, int32_t length) {
    int32_t base = 0;
    while (base < length && component[base] != u'.') ++base;
    // Windows drops the spaces at the end of the base before it looks for a
    // device, so "NUL .txt" and "AUX  " open NUL and AUX.
    while (base > 0 && component[base - 1] == u' ') --base;

    switch (base) {
        case 3:
            return matches_upper(component, "CON", 3) || matches_upper(component, "PRN", 3) ||
                   matches_upper(component, "AUX", 3) || matches_upper(component, "NUL", 3);
        case 4:
            return is_port_digit(component[3]) &&
                   (matches_upper(component, "COM", 3) || matches_upper(component, "LPT", 3));
        case 6:
            return matches_upper(component, "CONIN$", 6);
        case 7:
            return matches_upper(component, "CONOUT$", 7);
        default:
            return false;
    }
}
