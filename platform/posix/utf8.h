// Strict UTF-8 (RFC 3629) and UTF-16 conversions shared by the POSIX backend,
// the recording test backend and the host tools: the one codec of the host
// side. Plain C-style code over caller buffers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Returned by utf8_decode_one for an ill-formed sequence.
constexpr uint32_t UTF8_INVALID = 0xFFFFFFFF;

// Decodes the scalar value that starts at bytes[*position] (position < length)
// and advances position past it. Ill-formed input (a stray continuation byte,
// a sequence cut short by the end, an overlong form, an encoded surrogate, a
// value above U+10FFFF, the bytes C0, C1 and F5..FF) gives UTF8_INVALID and
// leaves position alone.
uint32_t utf8_decode_one(const uint8_t* bytes, size_t length, size_t* position);

// Writes the UTF-8 form of a scalar value (at most U+10FFFF, not a
// surrogate) into out and returns its length, 1 to 4.
size_t utf8_encode_one(uint32_t value, uint8_t out[4]);

// Strict conversion with the result rules of MultiByteToWideChar(CP_UTF8,
// MB_ERR_INVALID_CHARS): the count of units written (no terminator), or 0
// when the input is empty or ill-formed or the whole result does not fit in
// capacity units. A surrogate pair is written whole or not at all.
int32_t utf8_to_utf16_strict(const uint8_t* bytes, size_t length, char16_t* output,
                             size_t capacity);

// Encodes NUL-terminated UTF-16 as NUL-terminated UTF-8. An unpaired
// surrogate fails the call, or becomes U+FFFD when lossy is true. Returns the
// byte count without the terminator, or -1 when the text is refused or the
// result and its terminator do not fit in capacity bytes.
int64_t utf16_to_utf8(const char16_t* text, char* output, size_t capacity, bool lossy);
