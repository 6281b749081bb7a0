// Bounded UTF-16 strings and raw byte helpers: the little runtime that a
// program without a C library needs. A capacity always counts code units and
// includes the terminating zero unit.
#pragma once

#include <stdint.h>

// Code units before the first zero unit.
uint64_t wide_length(const char16_t* text);

// Appends source behind the text already in destination. Succeeds exactly
// when old length + source length + 1 <= capacity. After false the buffer's
// content is unspecified: callers abandon the composition.
bool append_wide(char16_t* destination, uint64_t capacity, const char16_t* source);

// Appends value in decimal. Never fails: when room runs out the less
// significant digits are dropped and the text stays terminated.
void append_decimal(char16_t* destination, uint64_t capacity, uint64_t value);

// Stores the low 8 bits of value into count bytes; returns destination.
void* byte_fill(void* destination, int value, uint64_t count);

// Copies count bytes front to back; the ranges must not overlap.
void* byte_copy(void* destination, const void* source, uint64_t count);
