/*
 * Turns a container's leading bytes into a PayloadHeader or names the first test they fail. Values
 * are gathered in locals and reach the caller's record only after the last test.
 */
#include "payload/payload_header.h"

uint32_t read_le32(const uint8_t* bytes) {
    // Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more would
    // run into the sign bit. Bytes 00 10 00 00 give 4096.
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint64_t read_le64(const uint8_t* bytes) {
    return static_cast<uint64_t>(read_le32(bytes)) | static_cast<uint64_t>(read_le32(bytes + 4))
                                                         << 32;
}

PayloadVerdict check_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header) {
    if (data == nullptr || header == nullptr) return PAYLOAD_NO_DATA;
    // Nothing beyond the length is read: the length test comes first.
    if (length < PAYLOAD_MIN_SIZE) return PAYLOAD_TOO_SHORT;
    for (uint64_t i = 0; i < PAYLOAD_MAGIC_SIZE; ++i) {
        if (data[i] != static_cast<uint8_t>(PAYLOAD_MAGIC[i])) return PAYLOAD_BAD_MAGIC;
    }

    const uint8_t properties = data[PAYLOAD_PROPERTIES_OFFSET];
    if (properties > PAYLOAD_MAX_PROPERTIES) return PAYLOAD_BAD_PROPERTIES;
    uint8_t lc = 0;
    uint8_t lp = 0;
    uint8_t pb = 0;  // at most 4 once properties <= 224
    split_payload_properties(properties, &lc, &lp, &pb);
    // The properties test alone doesn't bound this sum: byte 8 passes it, yet splits into lc = 8,
    // lp = 0, pb = 0.
    if (lc + lp > PAYLOAD_MAX_LITERAL_BITS) return PAYLOAD_BAD_LITERAL_BITS;

    const uint32_t dictionary_size = read_le32(data + PAYLOAD_DICTIONARY_OFFSET);
    if (dictionary_size < PAYLOAD_MIN_DICTIONARY || dictionary_size > PAYLOAD_MAX_DICTIONARY) {
        return PAYLOAD_BAD_DICTIONARY;
    }
    const uint64_t unpacked_size = read_le64(data + PAYLOAD_UNPACKED_SIZE_OFFSET);
    if (unpacked_size < 1 || unpacked_size > PAYLOAD_MAX_UNPACKED) return PAYLOAD_BAD_UNPACKED_SIZE;

    header->lc = lc;
    header->lp = lp;
    header->pb = pb;
    header->dictionary_size = dictionary_size;
    header->unpacked_size = unpacked_size;
    // Properties byte 93 splits into lc = 3, lp = 0, pb = 2, giving 2 * (768 << 3) + 3694 = 15982
    // bytes, which the decoder halves into 7991 entries.
    header->probability_bytes = payload_probability_bytes(lc + lp);
    return PAYLOAD_ACCEPTED;
}

bool parse_payload_header(const uint8_t* data, uint64_t length, PayloadHeader* header) {
    return check_payload_header(data, length, header) == PAYLOAD_ACCEPTED;
}
