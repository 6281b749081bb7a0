// SHA-256 (FIPS 180-4) of a whole buffer, for the release summary: the
// digest that a release engineer compares with sha256sum or Get-FileHash.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::vector<uint8_t>& bytes);
std::string sha256_hex(const uint8_t* bytes, uint64_t size);
