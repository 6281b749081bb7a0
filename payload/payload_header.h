// The payload container: "QMZ1", the LZMA properties byte, a 32-bit
// dictionary size and a 64-bit exact unpacked size (all little-endian), then
// a raw LZMA stream that runs to the end of the resource.
#pragma once

#include <stdint.h>

// The executable carries the container as resource RT_RCDATA 201.
constexpr uint32_t PAYLOAD_RESOURCE_TYPE = 10;
constexpr uint32_t PAYLOAD_RESOURCE_ID = 201;
// The first four bytes of every container, compared case-sensitively.
inline constexpr char PAYLOAD_MAGIC[] = "QMZ1";
constexpr uint64_t PAYLOAD_MAGIC_SIZE = 4;
constexpr uint64_t PAYLOAD_HEADER_SIZE = 17;
// Where the fields behind the magic start: the properties byte, then the
// dictionary size (32 bits) and the unpacked size (64 bits).
constexpr uint64_t PAYLOAD_PROPERTIES_OFFSET = 4;
constexpr uint64_t PAYLOAD_DICTIONARY_OFFSET = 5;
constexpr uint64_t PAYLOAD_UNPACKED_SIZE_OFFSET = 9;
// The header and the five bytes the range decoder reads when it starts.
constexpr uint64_t PAYLOAD_MIN_SIZE = 22;
constexpr uint32_t PAYLOAD_MIN_DICTIONARY = 4096;
constexpr uint32_t PAYLOAD_MAX_DICTIONARY = 134217728;
constexpr uint64_t PAYLOAD_MAX_UNPACKED = 134217728;
// Largest properties byte: (pb * 5 + lp) * 9 + lc with every field at 4.
constexpr uint8_t PAYLOAD_MAX_PROPERTIES = 224;
// Largest lc + lp.
constexpr uint8_t PAYLOAD_MAX_LITERAL_BITS = 4;

// The decoder's scratch for lc + lp = literal_bits, in bytes: 16-bit
// probabilities, 1847 for everything but the literals, then 768 for each of
// the 2^(lc + lp) literal contexts: 28,270 bytes at the most.
constexpr uint64_t payload_probability_bytes(uint32_t literal_bits) {
    return 2 * (uint64_t{768} << literal_bits) + 3694;
}

// The properties byte packs three numbers as (pb * 5 + lp) * 9 + lc; these
// two are its only join and split. The split gives pb at most 4 only for a
// byte of at most PAYLOAD_MAX_PROPERTIES.
constexpr uint8_t payload_properties(uint8_t lc, uint8_t lp, uint8_t pb) {
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}
inline void split_payload_properties(uint8_t properties, uint8_t* lc, uint8_t* lp, uint8_t* pb) {
    *lc = properties % 9;
    *lp = (properties / 9) % 5;
    *pb = properties / 45;
}

// Why a container was refused, or that it was not: the first test failed,
// in the order the header is read.
enum PayloadVerdict : uint8_t {
    PAYLOAD_ACCEPTED,
    PAYLOAD_NO_DATA,            // a null data or record pointer
    PAYLOAD_TOO_SHORT,          // below 22 bytes
    PAYLOAD_BAD_MAGIC,          // not "QMZ1"
    PAYLOAD_BAD_PROPERTIES,     // properties byte above 224
    PAYLOAD_BAD_LITERAL_BITS,   // lc + lp above 4
    PAYLOAD_BAD_DICTIONARY,     // dictionary size outside 4096 to 128 MiB
    PAYLOAD_BAD_UNPACKED_SIZE,  // unpacked size outside 1 to 128 MiB
};

// What a valid container declares. A plain value owned by the caller.
struct PayloadHeader {
    uint8_t lc;                  // literal context bits, 0 to 4
    uint8_t lp;                  // literal position bits, 0 to 4, lc + lp <= 4
    uint8_t pb;                  // position bits, 0 to 4
    uint32_t dictionary_size;    // farthest distance a match may reach back
    uint64_t unpacked_size;      // exact size of the decoded archive, 1 to 128 MiB
    uint64_t probability_bytes;  // decoder scratch: payload_probability_bytes(lc + lp)
};

// Validates the first 17 bytes of a container of the given length and says
// why it refuses one. On a refusal the record is left exactly as it was.
PayloadVerdict check_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header);

// check_payload_header for callers that only need yes or no.
bool parse_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header);

// A short English reason for the host tools. Defined in
// payload_header_text.cpp, which only host builds compile.
const char* payload_verdict_text(PayloadVerdict verdict);

// Little-endian readers for any alignment.
uint32_t read_le32(const uint8_t* bytes);
uint64_t read_le64(const uint8_t* bytes);
