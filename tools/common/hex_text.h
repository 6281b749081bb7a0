// Numbers in hexadecimal as the tools print them: offsets, field values and
// digests in messages, summaries and escaped bytes, all lower case.
#pragma once

#include <stdint.h>

#include <string>

// The lower-case hex digits of value, padded with zeros to at least `width`
// digits; 0 with width 0 still gives one digit.
std::string hex_digits(uint64_t value, unsigned width);

// A value in a message: "0x" and its digits without padding ("0x3c").
std::string hex_text(uint64_t value);
