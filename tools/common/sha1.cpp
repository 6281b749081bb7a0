// SHA-1's compression function (FIPS 180-4). Only for telling which image
// a SHA-1 signature names: nothing here trusts SHA-1 for anything.
#include "tools/common/hash_blocks.h"

namespace {

// Needs bits from 1 to 31, since a shift by 32 is undefined; the callers pass 1, 5 and 30.
uint32_t rotate_left(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// The round function and constant of each 20-round stage.
uint32_t stage_function(int round, uint32_t b, uint32_t c, uint32_t d, uint32_t* constant) {
    if (round < 20) {
        *constant = 0x5a827999;
        // Takes each bit from c where b has a one, and from d where b has a zero.
        return (b & c) | (~b & d);
    }
    if (round < 40) {
        *constant = 0x6ed9eba1;
        return b ^ c ^ d;
    }
    if (round < 60) {
        *constant = 0x8f1bbcdc;
        // Each bit is the majority of the three inputs.
        return (b & c) | (b & d) | (c & d);
    }
    *constant = 0xca62c1d6;
    return b ^ c ^ d;
}

}  // namespace

void sha1_block(uint32_t state[5], const uint8_t* block) {
    uint32_t schedule[80];
    for (int i = 0; i < 16; ++i) {
        // Words are big-endian whatever the host: bytes 61 62 63 80 give 0x61626380.
        schedule[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
                      uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) {
        schedule[i] =
            rotate_left(schedule[i - 3] ^ schedule[i - 8] ^ schedule[i - 14] ^ schedule[i - 16], 1);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t constant = 0;
        const uint32_t mixed = stage_function(i, b, c, d, &constant);
        const uint32_t next = rotate_left(a, 5) + mixed + e + constant + schedule[i];
        // The order matters: each variable is handed down before it is overwritten.
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = next;
    }
    // Added to the old state, not stored over it, so that blocks chain.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}
