// The compression functions behind hash.h, one block each: 64 bytes for
// SHA-1 and SHA-256, 128 bytes for SHA-384 and SHA-512 (which share one).
#pragma once

#include <stdint.h>

void sha1_block(uint32_t state[5], const uint8_t* block);
void sha256_block(uint32_t state[8], const uint8_t* block);
void sha512_block(uint64_t state[8], const uint8_t* block);
