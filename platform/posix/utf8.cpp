/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. Both directions go through a
 * 32-bit value: the decoder feeds the strict UTF-16 writer, and the UTF-16 reader joins surrogate
 * pairs before handing each value to the encoder. Nothing is allocated and no state is kept, so
 * callers supply the buffers, and a result that does not fit is a failure, not a shortened text.
 */
#include "platform/posix/utf8.h"

namespace {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Writes the UTF-8 form of a scalar value; false when it does not fit
// together with a terminator behind it.
bool put_utf8(uint32_t value, char* output, size_t capacity, size_t* used) {
    uint8_t encoded[4];
    const size_t count = utf8_encode_one(value, encoded);
    // Equality fails too, which keeps used below capacity: the subtraction cannot wrap and one
    // byte stays free for the terminator.
    if (capacity - *used <= count) return false;
    for (size_t i = 0; i < count; ++i) output[(*used)++] = static_cast<char>(encoded[i]);
    return true;
}

}  // namespace

// Expects a scalar value and checks nothing. U+20AC takes the three-byte branch and gives E2 82
// AC.
size_t utf8_encode_one(uint32_t value, uint8_t out[4]) {
    if (value < 0x80) {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    if (value < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        return 2;
    }
    if (value < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    return 4;
}

// Needs *position below length. The position moves only on success, so after UTF8_INVALID the
// caller must step on itself or stop.
uint32_t utf8_decode_one(const uint8_t* bytes, size_t length, size_t* position) {
    const size_t start = *position;
    const uint8_t lead = bytes[start];
    if (lead < 0x80) {
        *position = start + 1;
        return lead;
    }
    // The bounds of the second byte carry the rules against overlong forms
    // (E0, F0), encoded surrogates (ED) and values above U+10FFFF (F4); every
    // later byte is a plain continuation byte 80..BF.
    size_t continuation_count;
    uint32_t value;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_count = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_count = 2;
        value = lead & 0x0Fu;
        // E0 80 would start a value below 0x800, which has a shorter form; ED A0 would start
        // U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_count = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return UTF8_INVALID;  // 80..BF stray continuation, C0, C1, F5..FF
    }
    if (length - start - 1 < continuation_count) return UTF8_INVALID;
    for (size_t i = 1; i <= continuation_count; ++i) {
        const uint8_t next = bytes[start + i];
        if (next < low || next > high) return UTF8_INVALID;
        // The narrowed range holds for the second byte only.
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (next & 0x3Fu);
    }
    *position = start + 1 + continuation_count;
    return value;
}

// Writes no terminator. Returns 0 for empty input as well as for failure, when output may already
// hold some units.
int32_t utf8_to_utf16_strict(const uint8_t* bytes, size_t length, char16_t* output,
                             size_t capacity) {
    // UTF-16 never needs more units than the UTF-8 had bytes, so this bound keeps the count within
    // int32_t.
    if (length == 0 || length > 0x7FFFFFFF) return 0;
    size_t written = 0;
    size_t position = 0;
    while (position < length) {
        const uint32_t value = utf8_decode_one(bytes, length, &position);
        if (value == UTF8_INVALID) return 0;
        if (value < 0x10000) {
            if (capacity - written < 1) return 0;
            output[written++] = static_cast<char16_t>(value);
        } else {
            if (capacity - written < 2) return 0;
            // U+1F600 leaves offset 0xF600, which splits into D83D and DE00.
            const uint32_t offset = value - 0x10000;
            output[written++] = static_cast<char16_t>(0xD800 | (offset >> 10));
            output[written++] = static_cast<char16_t>(0xDC00 | (offset & 0x3FF));
        }
    }
    return static_cast<int32_t>(written);
}

int64_t utf16_to_utf8(const char16_t* text, char* output, size_t capacity, bool lossy) {
    if (capacity == 0) return -1;
    size_t used = 0;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t value = text[i];
        // Reading text[i + 1] is at worst the terminator, which is no low surrogate.
        if (is_high_surrogate(value) && is_low_surrogate(text[i + 1])) {
            value = 0x10000 + ((value - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (is_high_surrogate(value) || is_low_surrogate(value)) {
            if (!lossy) return -1;
            value = REPLACEMENT_CHARACTER;
        }
        if (!put_utf8(value, output, capacity, &used)) return -1;
    }
    output[used] = 0;
    return static_cast<int64_t>(used);
}
