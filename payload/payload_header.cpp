#include "payload/payload_header.h"

uint32_t read_le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t read_le64(const uint8_t* bytes) {
    return static_cast<uint64_t>(read_le32(bytes)) |
           static_cast<uint64_t>(read_le32(bytes + 4)) << 32;
}

bool parse_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header) {
    if (data == nullptr || header == nullptr) return false;
    // Nothing beyond the length is read: the length test comes first.
    if (length < PAYLOAD_MIN_SIZE) return false;
    if (data[0] != 'Q' || data[1] != 'M' || data[2] != 'Z' || data[3] != '1') return false;

    const uint8_t properties = data[4];
    if (properties > 224) return false;
    const uint8_t lc = properties % 9;
    const uint8_t lp = (properties / 9) % 5;
    const uint8_t pb = properties / 45;  // at most 4 once properties <= 224
    if (lc + lp > 4) return false;

    const uint32_t dictionary_size = read_le32(data + 5);
    if (dictionary_size < PAYLOAD_MIN_DICTIONARY || dictionary_size > PAYLOAD_MAX_DICTIONARY)
        return false;
    const uint64_t unpacked_size = read_le64(data + 9);
    if (unpacked_size < 1 || unpacked_size > PAYLOAD_MAX_UNPACKED) return false;

    header->lc = lc;
    header->lp = lp;
    header->pb = pb;
    header->dictionary_size = dictionary_size;
    header->unpacked_size = unpacked_size;
    header->probability_bytes = 2 * (uint64_t{768} << (lc + lp)) + 3694;
    return true;
}
