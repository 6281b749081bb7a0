// Turns an archive entry name (UTF-8 bytes) into a relative path that cannot
// leave the extraction root and that Windows stores as an ordinary name.
#pragma once

#include <stdint.h>

// Most UTF-16 units a name may convert to; one more would not leave room for
// the terminator in the sanitizer's 511-unit working buffer.
constexpr int32_t PATH_NAME_UNIT_LIMIT = 510;

// Why a name was refused, or that it was accepted. The first rule that a name
// breaks, in the order the name is read (whole-name rules, then each
// component from the left), gives the verdict.
enum PathVerdict : uint8_t {
    PATH_ACCEPTED,
    PATH_EMPTY,                  // no name, or zero bytes
    PATH_ABSOLUTE,               // starts with '/' or '\'
    PATH_NUL_BYTE,               // a NUL inside the given length
    PATH_BAD_UTF8,               // ill-formed UTF-8, or above PATH_NAME_UNIT_LIMIT units
    PATH_BAD_CHARACTER,          // a control character or one of " * : < > ? |
    PATH_DOT_DOT,                // a ".." component
    PATH_TRAILING_DOT_OR_SPACE,  // a component ending in '.' or ' '
    PATH_DEVICE_NAME,            // a component that Windows opens as a device
    PATH_TOO_LONG_FOR_BUFFER,    // the joined path and its NUL exceed the capacity
    PATH_NOTHING_LEFT,           // only "." components and separators
};

// Accepts the name and writes its components joined by "\" (no separator at
// either end, NUL-terminated) into out, or refuses it as a whole and says
// why. After a refusal the content of out is unspecified.
PathVerdict check_entry_path(const uint8_t* name, uint64_t length, char16_t* out,
                             uint64_t capacity);

// check_entry_path for callers that only need yes or no.
bool sanitize_entry_path(const uint8_t* name, uint64_t length, char16_t* out, uint64_t capacity);

// True when Windows opens the component as a device: its base (the units
// before the first '.', less any spaces at the end) is CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, or COM or LPT followed by one digit 1 to 9 or a
// superscript 1, 2 or 3. ASCII letters match in either case; no other unit
// is folded.
bool is_reserved_device_name(const char16_t* component, int32_t length);

// A short English reason for the host tools, such as "a component names a
// device". Defined in entry_path_text.cpp, which only host builds compile:
// the shipped program reports no reason.
const char* path_verdict_text(PathVerdict verdict);
