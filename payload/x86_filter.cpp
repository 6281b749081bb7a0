#include "payload/x86_filter.h"

#include <emmintrin.h>

#include "payload/payload_header.h"

namespace {

// Indexed by the 3-bit history of E8/E9 bytes passed over unconverted:
// conversion is allowed when at most one of them is recent.
constexpr uint8_t MASK_TO_ALLOWED_STATUS[8] = {1, 1, 1, 0, 1, 0, 0, 0};
// Bit length of the history; picks which operand byte of the current
// instruction lines up with the earlier opcode.
constexpr uint8_t MASK_TO_BIT_NUMBER[8] = {0, 1, 2, 2, 3, 3, 3, 3};

// The top byte of a small positive or negative 32-bit value.
inline bool is_extreme(uint8_t byte) { return byte == 0x00 || byte == 0xFF; }

inline bool is_branch_opcode(uint8_t byte) { return (byte & 0xFE) == 0xE8; }

constexpr uint32_t SCAN_WIDTH = 16;

// The offset of the first E8 or E9 byte at or after i that lies among the
// first `end` bytes, or some offset >= min(end, size - 15) if there is none
// before it. Opcodes are rare (a few in a hundred bytes even in machine
// code), so the search compares sixteen bytes at once, with SSE2, which
// every x86-64 processor has. Only the offset found goes on to the rules
// below, so each byte is still examined at most once as an opcode.
inline uint32_t next_branch_opcode(const uint8_t* buffer, uint64_t size, uint32_t i, uint32_t end) {
    const __m128i opcode_bits = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i opcode = _mm_set1_epi8(static_cast<char>(0xE8));
    while (i < end && i + SCAN_WIDTH <= size) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + i));
        const uint32_t found = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, opcode_bits), opcode)));
        if (found != 0) {
            return i + static_cast<uint32_t>(__builtin_ctz(found));
        }
        i += SCAN_WIDTH;
    }
    return i;
}

}  // namespace

void x86_branch_unfilter(uint8_t* buffer, uint64_t size) {
    if (size < 5) {
        return;
    }
    // Offsets fit in 32 bits: the payload is at most 128 MiB. prev starts more
    // than 3 before offset 0 so that the first opcode starts a fresh history.
    const uint32_t limit = static_cast<uint32_t>(size - 4);
    uint32_t mask = 0;
    uint32_t prev = static_cast<uint32_t>(-5);
    uint32_t i = 0;
    while (i < limit) {
        i = next_branch_opcode(buffer, size, i, limit);
        if (i >= limit) {
            break;
        }
        if (!is_branch_opcode(buffer[i])) {
            ++i;
            continue;
        }
        const uint32_t distance = i - prev;  // modulo 2^32: i + 5 for the first opcode
        if (distance > 3) {
            mask = 0;
        } else {
            mask = (mask << (distance - 1)) & 7;
            if (mask != 0 && (MASK_TO_ALLOWED_STATUS[mask] == 0 ||
                              is_extreme(buffer[i + 4 - MASK_TO_BIT_NUMBER[mask]]))) {
                prev = i;
                mask = ((mask << 1) & 7) | 1;
                ++i;
                continue;
            }
        }
        prev = i;
        if (!is_extreme(buffer[i + 4])) {
            mask = ((mask << 1) & 7) | 1;
            ++i;
            continue;
        }
        // The encoder stored the absolute target; i + 5 is the address of the
        // next instruction, against which the operand is relative.
        uint32_t dest = read_le32(buffer + i + 1) - (i + 5);
        if (mask != 0) {
            const uint32_t k = 8u * MASK_TO_BIT_NUMBER[mask];
            // Runs at most once: the second test would see the complement of
            // an operand byte that the history test found not extreme.
            while (is_extreme(static_cast<uint8_t>(dest >> (24 - k)))) {
                dest = (dest ^ ((uint32_t{1} << (32 - k)) - 1)) - (i + 5);
            }
        }
        buffer[i + 1] = static_cast<uint8_t>(dest);
        buffer[i + 2] = static_cast<uint8_t>(dest >> 8);
        buffer[i + 3] = static_cast<uint8_t>(dest >> 16);
        // Sign-extend bit 24 so that the operand's top byte is again 00 or FF.
        buffer[i + 4] = (dest >> 24) & 1 ? 0xFF : 0x00;
        i += 5;
    }
}
