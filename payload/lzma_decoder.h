// Decoder of the payload's raw LZMA1 stream into a caller-supplied buffer of
// exactly the declared size, followed by the x86 branch filter.
#pragma once

#include <stdint.h>

// Range decoder state for one call. Invariant: position <= length.
struct RangeDecoder {
    const uint8_t* stream;  // container + 17
    uint64_t position;      // next stream byte to read
    uint64_t length;        // stream bytes: container length - 17
    uint32_t range;
    uint32_t code;
    uint32_t exhausted;  // 1 once a normalisation found no byte left; never cleared
};

// Decodes the whole container (header included) into output[0, unpacked_size)
// and runs x86_branch_unfilter over it. The probability buffer is scratch of
// at least probability_bytes bytes. Neither buffer needs initialising.
// On false the output holds a meaningless prefix.
bool lzma_decode_payload(const uint8_t* container, uint64_t container_length, uint8_t* output,
                         uint64_t output_capacity, uint16_t* probabilities,
                         uint64_t probability_capacity);
