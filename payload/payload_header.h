// The payload container: "QMZ1", the LZMA properties byte, a 32-bit
// dictionary size and a 64-bit exact unpacked size (all little-endian), then
// a raw LZMA stream that runs to the end of the resource.
#pragma once

#include <stdint.h>

constexpr uint64_t PAYLOAD_HEADER_SIZE = 17;
// The header and the five bytes the range decoder reads when it starts.
constexpr uint64_t PAYLOAD_MIN_SIZE = 22;
constexpr uint32_t PAYLOAD_MIN_DICTIONARY = 4096;
constexpr uint32_t PAYLOAD_MAX_DICTIONARY = 134217728;
constexpr uint64_t PAYLOAD_MAX_UNPACKED = 134217728;

// What a valid container declares. A plain value owned by the caller.
struct PayloadHeader {
    uint8_t lc;                  // literal context bits, 0 to 4
    uint8_t lp;                  // literal position bits, 0 to 4, lc + lp <= 4
    uint8_t pb;                  // position bits, 0 to 4
    uint32_t dictionary_size;    // farthest distance a match may reach back
    uint64_t unpacked_size;      // exact size of the decoded archive, 1 to 128 MiB
    uint64_t probability_bytes;  // decoder scratch: 2 * (768 << (lc + lp)) + 3694
};

// Validates the first 17 bytes of a container of the given length. On false
// the record is left exactly as it was.
bool parse_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header);

// Little-endian readers for any alignment.
uint32_t read_le32(const uint8_t* bytes);
uint64_t read_le64(const uint8_t* bytes);
