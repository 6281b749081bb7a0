#include "payload/lzma_decoder.h"

#include <stddef.h>

#include "payload/payload_header.h"
#include "payload/x86_filter.h"

// The bit decoders sit on the hot path of every symbol; each call site must
// see through them so that the range coder's fields stay in registers.
#define LZMA_INLINE inline __attribute__((always_inline))
#define LZMA_LIKELY(condition) __builtin_expect(!!(condition), 1)

namespace {

// Probabilities are 11-bit: the chance, out of 2048, that the next bit is 0.
constexpr uint32_t PROBABILITY_BITS = 11;
constexpr uint32_t PROBABILITY_ONE = 1u << PROBABILITY_BITS;
constexpr uint16_t PROBABILITY_INIT = PROBABILITY_ONE / 2;
constexpr uint32_t ADAPTATION_SHIFT = 5;
constexpr uint32_t RANGE_TOP = 1u << 24;

// First entries of the groups of the flat probability array. Entry 688 is
// set at the start but never used: the special-distance trees begin at 689,
// one above the reference decoder's layout, and every later group with them.
constexpr uint32_t IS_MATCH = 0;            // 12 states x 16 position states
constexpr uint32_t IS_REP = 192;            // 12 states
constexpr uint32_t IS_REP0 = 204;           // 12 states
constexpr uint32_t IS_REP1 = 216;           // 12 states
constexpr uint32_t IS_REP2 = 228;           // 12 states
constexpr uint32_t IS_REP0_LONG = 240;      // 12 states x 16 position states
constexpr uint32_t POSITION_SLOT = 432;     // 4 length states x 64
constexpr uint32_t SPECIAL_DISTANCE = 688;  // slot s, base b: node n at 688 + b - s + n
constexpr uint32_t ALIGN = 803;             // 16
constexpr uint32_t MATCH_LENGTH = 819;      // 514
constexpr uint32_t REP_LENGTH = 1333;       // 514
constexpr uint32_t LITERAL = 1847;          // 768 per literal context

// Offsets inside a length coder of 514 entries.
constexpr uint32_t LENGTH_CHOICE = 0;
constexpr uint32_t LENGTH_CHOICE2 = 1;
constexpr uint32_t LENGTH_LOW = 2;       // 16 position states x 8
constexpr uint32_t LENGTH_MIDDLE = 130;  // 16 position states x 8
constexpr uint32_t LENGTH_HIGH = 258;    // 256
constexpr uint32_t LENGTH_HIGH_BITS = 8;

// Sizes that scale an index into the array, in entries.
constexpr size_t LITERAL_CODER_SIZE = 768;
constexpr size_t POSITION_STATES_MAX = 16;
constexpr size_t LENGTH_TREE_SIZE = 8;  // one 3-bit tree per position state
constexpr size_t SLOT_TREE_SIZE = 64;   // one 6-bit tree per length state
constexpr uint32_t SLOT_BITS = 6;

constexpr uint32_t STATE_COUNT = 12;
constexpr uint32_t LITERAL_STATES = 7;  // states below this follow a literal
constexpr uint32_t FIRST_SPECIAL_SLOT = 4;
constexpr uint32_t FIRST_DIRECT_SLOT = 14;
constexpr uint32_t ALIGN_BITS = 4;
constexpr uint32_t END_MARKER_DISTANCE = 0xFFFFFFFF;
constexpr uint32_t MATCH_LENGTH_MIN = 2;

static_assert(IS_REP == IS_MATCH + STATE_COUNT * POSITION_STATES_MAX, "layout");
static_assert(POSITION_SLOT == IS_REP0_LONG + STATE_COUNT * POSITION_STATES_MAX, "layout");
static_assert(SPECIAL_DISTANCE + 1 + 114 == ALIGN, "special trees fill 689..802");
static_assert(MATCH_LENGTH == ALIGN + 16 && REP_LENGTH == MATCH_LENGTH + 514, "layout");
static_assert(LITERAL == REP_LENGTH + 514, "layout");
static_assert(LENGTH_HIGH + (1u << LENGTH_HIGH_BITS) == 514, "the high tree ends a length coder");
static_assert(SLOT_TREE_SIZE == 1u << SLOT_BITS, "layout");

// Everything one call decodes with. Lives on lzma_decode_payload's stack and
// is only ever reached through always-inlined functions, so the compiler
// keeps its fields in registers. Invariant at the start of each symbol:
// pos < unpacked_size <= the output capacity; every byte below pos is written.
struct LzmaDecoder {
    RangeDecoder rc;
    uint16_t* probabilities;
    uint8_t* output;
    uint64_t unpacked_size;
    uint64_t pos;
    uint32_t dictionary_size;
    uint32_t lc;
    uint32_t lp_mask;  // 2^lp - 1
    uint32_t pb_mask;  // 2^pb - 1
    uint32_t state;    // 0 to 11
    uint32_t rep0;     // the four latest distances, each minus one
    uint32_t rep1;
    uint32_t rep2;
    uint32_t rep3;
    bool single_literal_coder;  // lc = lp = 0
};

// Called after every decoded bit, never before one. When no byte is left the
// range stays as it is and the symbol in progress is doomed: the callers test
// `exhausted` before anything from that symbol reaches the output. FAST: the
// symbol began in the fast zone (below), where a byte is always left.
template <bool FAST>
LZMA_INLINE void range_normalize(RangeDecoder* rc) {
    if (rc->range < RANGE_TOP) {
        if (FAST || LZMA_LIKELY(rc->position < rc->length)) {
            rc->range <<= 8;
            rc->code = (rc->code << 8) | rc->stream[rc->position];
            ++rc->position;
        } else {
            rc->exhausted = 1;
        }
    }
}

// The normalisation of the fast zone, where a byte is always left. Whether
// the range fell below 2^24 is as random as a tree's bit, and after a flag
// it does not follow the flag's streaks, so a branch on it is often
// mispredicted. The next byte is loaded whether or not it is needed, and
// the range, the code and the position take their normalised values by
// conditional moves (the comparison's carry is the 1 added to the
// position); the moves cost less than the mispredictions.
LZMA_INLINE void range_normalize_by_moves(RangeDecoder* rc, uint32_t range, uint32_t code) {
    const uint32_t range_shifted = range << 8;
    const uint32_t code_shifted = (code << 8) | rc->stream[rc->position];
    uint64_t position = rc->position;
    __asm__(
        "cmpl %[top], %[range]\n\t"
        "cmovbl %[range_shifted], %[range]\n\t"
        "cmovbl %[code_shifted], %[code]\n\t"
        "adcq $0, %[position]"
        : [range] "+&r"(range), [code] "+&r"(code), [position] "+&r"(position)
        : [top] "i"(RANGE_TOP), [range_shifted] "r"(range_shifted), [code_shifted] "r"(code_shifted)
        : "cc");
    rc->range = range;
    rc->code = code;
    rc->position = position;
}

// Decodes one bit with the probability p, already loaded from *probability,
// stores p's update there, and sets *next to next_if_zero or next_if_one by
// the bit (a tree's caller passes the probabilities of the node's two
// children). Without branches: a literal's bits are close to random, and a
// mispredicted jump costs more than the few extra instructions. Both
// outcomes are computed ahead and one comparison selects them with
// conditional moves, so that range, code and the next probability are ready
// one cycle after it. GCC 12 compiles a conditional expression here into
// jumps, even with __builtin_expect_with_probability(..., 0.5), hence the
// comparison and its moves in assembly (x86-64, as all of the decoder's
// builds).
template <bool FAST>
LZMA_INLINE uint32_t range_decode_selecting_bit(RangeDecoder* rc, uint32_t p, uint16_t* probability,
                                                uint32_t* next, uint32_t next_if_zero,
                                                uint32_t next_if_one) {
    const uint32_t bound = (rc->range >> PROBABILITY_BITS) * p;
    uint32_t range = rc->range - bound;
    uint32_t code = rc->code;
    const uint32_t code_if_one = code - bound;
    uint32_t updated = p - (p >> ADAPTATION_SHIFT);
    const uint32_t updated_if_zero = p + ((PROBABILITY_ONE - p) >> ADAPTATION_SHIFT);
    uint32_t selected = next_if_one;
    bool one;
    // Below bound the bit is 0: range becomes bound, code stays, p rises.
    __asm__(
        "cmpl %[bound], %[code]\n\t"
        "cmovbl %[bound], %[range]\n\t"
        "cmovael %[code_if_one], %[code]\n\t"
        "cmovbl %[updated_if_zero], %[updated]\n\t"
        "cmovbl %[next_if_zero], %[selected]"
        : [range] "+&r"(range), [code] "+&r"(code), [updated] "+&r"(updated),
          [selected] "+&r"(selected), [one] "=@ccae"(one)
        : [bound] "r"(bound), [code_if_one] "r"(code_if_one),
          [updated_if_zero] "r"(updated_if_zero), [next_if_zero] "r"(next_if_zero));
    *probability = static_cast<uint16_t>(updated);
    *next = selected;
    if (FAST) {
        range_normalize_by_moves(rc, range, code);
    } else {
        rc->range = range;
        rc->code = code;
        range_normalize<FAST>(rc);
    }
    return one ? 1 : 0;
}

template <bool FAST>
LZMA_INLINE uint32_t range_decode_loaded_bit(RangeDecoder* rc, uint32_t p, uint16_t* probability) {
    uint32_t unused;
    return range_decode_selecting_bit<FAST>(rc, p, probability, &unused, 0, 0);
}

template <bool FAST>
LZMA_INLINE uint32_t range_decode_bit(RangeDecoder* rc, uint16_t* probability) {
    return range_decode_loaded_bit<FAST>(rc, *probability, probability);
}

// The same bit with a plain branch, for the flags that choose a symbol's
// kind and the length coder's choices. Unlike a literal's bits these are
// skewed and follow the data's runs, so the processor predicts most of them,
// and their outcome picks the next code path anyway: a predicted jump lets
// it start on that path before the bit is known.
template <bool FAST>
LZMA_INLINE bool range_decode_flag(RangeDecoder* rc, uint16_t* probability) {
    const uint32_t p = *probability;
    const uint32_t bound = (rc->range >> PROBABILITY_BITS) * p;
    bool bit;
    if (rc->code < bound) {
        rc->range = bound;
        *probability = static_cast<uint16_t>(p + ((PROBABILITY_ONE - p) >> ADAPTATION_SHIFT));
        bit = false;
    } else {
        rc->range -= bound;
        rc->code -= bound;
        *probability = static_cast<uint16_t>(p - (p >> ADAPTATION_SHIFT));
        bit = true;
    }
    if (FAST) {
        range_normalize_by_moves(rc, rc->range, rc->code);
    } else {
        range_normalize<FAST>(rc);
    }
    return bit;
}

// Most significant bit first; the tree is entered at node 1. Both children
// of a node are loaded while its bit is decoded, which takes the load off the
// chain from one bit to the next; the leaves have no children to load.
template <bool FAST>
LZMA_INLINE uint32_t range_decode_tree(RangeDecoder* rc, uint16_t* tree, uint32_t bits) {
    uint32_t node = 1;
    uint32_t p = tree[1];
#pragma GCC unroll 8
    for (uint32_t i = 0; i + 1 < bits; ++i) {
        const uint16_t* children = tree + 2 * size_t{node};
        const uint32_t bit =
            range_decode_selecting_bit<FAST>(rc, p, tree + node, &p, children[0], children[1]);
        node = 2 * node + bit;
    }
    node = 2 * node + range_decode_loaded_bit<FAST>(rc, p, tree + node);
    return node - (1u << bits);
}

// Least significant bit first; the tree is entered at node 1.
template <bool FAST>
LZMA_INLINE uint32_t range_decode_reverse_tree(RangeDecoder* rc, uint16_t* tree, uint32_t bits) {
    uint32_t node = 1;
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = range_decode_bit<FAST>(rc, tree + node);
        node = 2 * node + bit;
        value |= bit << i;
    }
    return value;
}

// Bits of probability one half, most significant first.
template <bool FAST>
LZMA_INLINE uint32_t range_decode_direct(RangeDecoder* rc, uint32_t bits) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        rc->range >>= 1;
        const uint32_t bit = rc->code >= rc->range ? 1 : 0;
        rc->code -= rc->range & (0u - bit);
        value = (value << 1) | bit;
        range_normalize<FAST>(rc);
    }
    return value;
}

// A length symbol 0 to 271; the match length is the symbol plus 2.
template <bool FAST>
LZMA_INLINE uint32_t decode_match_length(RangeDecoder* rc, uint16_t* coder, uint32_t pos_state) {
    if (!range_decode_flag<FAST>(rc, coder + LENGTH_CHOICE)) {
        return range_decode_tree<FAST>(rc, coder + LENGTH_LOW + LENGTH_TREE_SIZE * pos_state, 3);
    }
    if (!range_decode_flag<FAST>(rc, coder + LENGTH_CHOICE2)) {
        return 8 +
               range_decode_tree<FAST>(rc, coder + LENGTH_MIDDLE + LENGTH_TREE_SIZE * pos_state, 3);
    }
    return 16 + range_decode_tree<FAST>(rc, coder + LENGTH_HIGH, LENGTH_HIGH_BITS);
}

// The bits of a literal after a match, for as long as they agree with the
// byte at rep0, which predicts them: each is decoded with index
// (1 + match bit) x 256 + symbol. Gives the symbol so far (1 to 511) at the
// first disagreement, when the byte stops predicting the rest, or once all
// eight bits agreed. A literal that agrees in every bit is rare (a short
// repeat says it in fewer bits), so the loop's exit is the branch that
// mispredicts, once per matched literal. As in a tree, the two entries the
// next bit may use are loaded while this one is decoded: the next match bit
// is known ahead.
template <bool FAST>
LZMA_INLINE uint32_t decode_matched_prefix(RangeDecoder* rc, uint16_t* coder, uint32_t match_byte) {
    uint32_t symbol = 1;
    match_byte <<= 1;
    uint32_t index = 0x100 + (match_byte & 0x100) + symbol;
    uint32_t p = coder[index];
    for (;;) {
        const uint32_t match_bit = match_byte & 0x100;
        match_byte <<= 1;
        // For the last bit (symbol 128 to 255) nothing follows: the mask then
        // keeps the unused loads inside the coder's 768 entries, and leaves
        // every other node (below 128, so 2 x symbol below 256) as it is.
        const uint16_t* next = coder + 0x100 + (match_byte & 0x100) + ((2 * symbol) & 0xFE);
        const uint32_t bit =
            range_decode_selecting_bit<FAST>(rc, p, coder + index, &p, next[0], next[1]);
        symbol = 2 * symbol + bit;
        if ((bit << 8) != match_bit || symbol >= 256) {
            return symbol;
        }
        index = 0x100 + (match_byte & 0x100) + symbol;
    }
}

// The plain bits of a literal from the symbol so far (1 to 255) on, most
// significant first, with the children of each node loaded while it is
// decoded (for the last bit, entries 256 to 511 of the coder, unused).
template <bool FAST>
LZMA_INLINE uint32_t decode_literal_rest(RangeDecoder* rc, uint16_t* coder, uint32_t symbol) {
    uint32_t p = coder[symbol];
    do {
        const uint16_t* children = coder + 2 * symbol;
        symbol = 2 * symbol + range_decode_selecting_bit<FAST>(rc, p, coder + symbol, &p,
                                                               children[0], children[1]);
    } while (symbol < 256);
    return symbol;
}

// The literal's coder is chosen by the low lp bits of its position and the
// high lc bits of the byte before it (0 at the start).
LZMA_INLINE uint16_t* literal_coder(const LzmaDecoder* d) {
    uint16_t* coder = d->probabilities + LITERAL;
    // The packer's default, lc = lp = 0, has one coder: no load of the
    // previous byte nor shifts on the way to the literal's first bit.
    if (d->single_literal_coder) {
        return coder;
    }
    const uint8_t prev = d->pos == 0 ? 0 : d->output[d->pos - 1];
    const uint32_t context =
        ((static_cast<uint32_t>(d->pos) & d->lp_mask) << d->lc) + (prev >> (8 - d->lc));
    return coder + LITERAL_CODER_SIZE * context;
}

template <bool FAST>
LZMA_INLINE bool decode_literal(LzmaDecoder* d) {
    uint16_t* coder = literal_coder(d);
    uint32_t symbol;
    // The state after a literal: 0 after states 0 to 3, state - 3 after 4
    // to 9, state - 6 after 10 and 11. Worked out in each branch, where half
    // of the cases are known, rather than looked up: the next symbol's first
    // entry waits for it.
    uint32_t next_state;
    if (d->state < LITERAL_STATES) {
        symbol = 256 + range_decode_tree<FAST>(&d->rc, coder, 8);
        next_state = d->state > 3 ? d->state - 3 : 0;
    } else {
        next_state = d->state < 10 ? d->state - 3 : d->state - 6;
        if (uint64_t{d->rep0} + 1 > d->pos) {
            return false;
        }
        symbol = decode_matched_prefix<FAST>(&d->rc, coder, d->output[d->pos - d->rep0 - 1]);
        // From the first disagreement on, the plain literal's indexes.
        if (symbol < 256) {
            symbol = decode_literal_rest<FAST>(&d->rc, coder, symbol);
        }
    }
    if (!FAST && d->rc.exhausted) {
        return false;
    }
    d->output[d->pos] = static_cast<uint8_t>(symbol);
    ++d->pos;
    d->state = next_state;
    return true;
}

// The distance minus one of a new match of the given length symbol.
template <bool FAST>
LZMA_INLINE uint32_t decode_distance(LzmaDecoder* d, uint32_t length) {
    const uint32_t length_state = length < 3 ? length : 3;
    const uint32_t slot = range_decode_tree<FAST>(
        &d->rc, d->probabilities + POSITION_SLOT + SLOT_TREE_SIZE * length_state, SLOT_BITS);
    if (slot < FIRST_SPECIAL_SLOT) {
        return slot;
    }
    const uint32_t bits = slot / 2 - 1;
    const uint32_t base = (2 + (slot & 1)) << bits;
    if (slot < FIRST_DIRECT_SLOT) {
        return base + range_decode_reverse_tree<FAST>(
                          &d->rc, d->probabilities + SPECIAL_DISTANCE + base - slot, bits);
    }
    // Unsigned 32-bit: slot 63 with every bit set is the end marker's 0xFFFFFFFF.
    const uint32_t high = range_decode_direct<FAST>(&d->rc, bits - ALIGN_BITS) << ALIGN_BITS;
    return base + high +
           range_decode_reverse_tree<FAST>(&d->rc, d->probabilities + ALIGN, ALIGN_BITS);
}

constexpr uint64_t WORD_SIZE = 8;

// Moves a word of 2, 4 or 8 bytes between any addresses; the two never
// overlap. A builtin of constant size is expanded in place at every
// optimisation level, so it needs no library memcpy.
template <uint64_t SIZE>
LZMA_INLINE void copy_word(uint8_t* target, const uint8_t* source) {
    __builtin_memcpy(target, source, SIZE);
}

// Writes target[j] = target[j - distance] for j = 0 to count - 1 (count >= 2),
// the bytes that a copy one at a time in ascending order writes, and no byte
// outside them. A word whose source lies wholly before its target moves at
// once; words may overlap each other, rewriting final bytes with their own
// values. When distance < count the copy repeats what it has just written,
// so target[j] = target[j - stride] holds as well for every multiple stride
// of distance once j >= stride - distance: after 8 single bytes, words move
// with the first such stride of at least 8.
LZMA_INLINE void copy_back(uint8_t* target, uint64_t distance, uint64_t count) {
    // Every read goes through source = target - distance (inside the output,
    // since distance <= pos) with a non-negative index: an index such as
    // j - distance would wrap around as an unsigned number.
    const uint8_t* source = target - distance;
    uint64_t j = 0;
    // Reading stride bytes back instead of distance is reading `lag` bytes
    // further back from source.
    uint64_t lag = 0;
    if (distance < WORD_SIZE) {
        for (; j < count && j < WORD_SIZE; ++j) {
            target[j] = source[j];
        }
        if (j == count) {
            return;
        }
        const uint64_t stride = (WORD_SIZE + distance - 1) / distance * distance;
        lag = stride - distance;  // below WORD_SIZE <= j from here on
        if (count < WORD_SIZE + lag) {
            for (; j < count; ++j) {
                target[j] = source[j - lag];
            }
            return;
        }
    } else if (count < 4) {
        copy_word<2>(target, source);
        copy_word<2>(target + count - 2, source + count - 2);
        return;
    } else if (count < WORD_SIZE) {
        copy_word<4>(target, source);
        copy_word<4>(target + count - 4, source + count - 4);
        return;
    }
    for (; j + WORD_SIZE <= count; j += WORD_SIZE) {
        copy_word<WORD_SIZE>(target + j, source + (j - lag));
    }
    if (j < count) {
        copy_word<WORD_SIZE>(target + count - WORD_SIZE, source + (count - WORD_SIZE - lag));
    }
}

// Repeats count bytes from rep0 + 1 back: 1 for a short repeat, 2 to 273 for
// a match or a repeated match. Every kind of repeat passes these tests, which
// keep every read inside what was written and within the dictionary, and
// every write below unpacked_size; a symbol cut short by the end of the
// input writes nothing. In the fast zone neither end can be reached.
template <bool FAST>
LZMA_INLINE bool copy_match(LzmaDecoder* d, uint64_t count) {
    if (!FAST && d->rc.exhausted) {
        return false;
    }
    const uint64_t distance = uint64_t{d->rep0} + 1;
    if (distance > d->pos) {
        return false;
    }
    if (distance > d->dictionary_size) {
        return false;
    }
    if (!FAST && count > d->unpacked_size - d->pos) {
        return false;
    }
    if (count == 1) {
        d->output[d->pos] = d->output[d->pos - distance];
    } else {
        copy_back(d->output + d->pos, distance, count);
    }
    d->pos += count;
    return true;
}

template <bool FAST>
LZMA_INLINE bool decode_match(LzmaDecoder* d, uint32_t pos_state) {
    d->rep3 = d->rep2;
    d->rep2 = d->rep1;
    d->rep1 = d->rep0;
    const uint32_t length =
        decode_match_length<FAST>(&d->rc, d->probabilities + MATCH_LENGTH, pos_state);
    d->state = d->state < LITERAL_STATES ? 7 : 10;
    const uint32_t distance = decode_distance<FAST>(d, length);
    // The stream holds less than the header declares.
    if (distance == END_MARKER_DISTANCE) {
        return false;
    }
    d->rep0 = distance;
    return copy_match<FAST>(d, length + MATCH_LENGTH_MIN);
}

// One byte from rep0 + 1 back.
template <bool FAST>
LZMA_INLINE bool decode_short_rep(LzmaDecoder* d) {
    if (!copy_match<FAST>(d, 1)) {
        return false;
    }
    d->state = d->state < LITERAL_STATES ? 9 : 11;
    return true;
}

template <bool FAST>
LZMA_INLINE bool decode_rep_match(LzmaDecoder* d, uint32_t pos_state) {
    // Nothing to repeat yet; tested before any further bit.
    if (d->pos == 0) {
        return false;
    }
    uint16_t* probabilities = d->probabilities;
    if (!range_decode_flag<FAST>(&d->rc, probabilities + IS_REP0 + d->state)) {
        if (!range_decode_flag<FAST>(&d->rc, probabilities + IS_REP0_LONG +
                                                 POSITION_STATES_MAX * d->state + pos_state)) {
            return decode_short_rep<FAST>(d);
        }
    } else {
        uint32_t distance;
        if (!range_decode_flag<FAST>(&d->rc, probabilities + IS_REP1 + d->state)) {
            distance = d->rep1;
        } else {
            if (!range_decode_flag<FAST>(&d->rc, probabilities + IS_REP2 + d->state)) {
                distance = d->rep2;
            } else {
                distance = d->rep3;
                d->rep3 = d->rep2;
            }
            d->rep2 = d->rep1;
        }
        d->rep1 = d->rep0;
        d->rep0 = distance;
    }
    d->state = d->state < LITERAL_STATES ? 8 : 11;
    const uint32_t length =
        decode_match_length<FAST>(&d->rc, probabilities + REP_LENGTH, pos_state);
    return copy_match<FAST>(d, length + MATCH_LENGTH_MIN);
}

template <bool FAST>
LZMA_INLINE bool decode_symbol(LzmaDecoder* d) {
    const uint32_t pos_state = static_cast<uint32_t>(d->pos) & d->pb_mask;
    uint16_t* probabilities = d->probabilities;
    if (!range_decode_flag<FAST>(
            &d->rc, probabilities + IS_MATCH + POSITION_STATES_MAX * d->state + pos_state)) {
        return decode_literal<FAST>(d);
    }
    if (!range_decode_flag<FAST>(&d->rc, probabilities + IS_REP + d->state)) {
        return decode_match<FAST>(d, pos_state);
    }
    return decode_rep_match<FAST>(d, pos_state);
}

// The fast zone: at least a symbol's longest input and output are left, so
// that no bit of the symbol can run out of input and no repeat can end past
// unpacked_size. The longest input is a match: is-match and is-rep flags, a
// length of two choices and 8 high bits, a 6-bit slot, and for slot 63 26
// direct and 4 align bits, 48 bits, each normalised by at most one byte (a
// repeated match has at most five flags and a length, a literal a flag and
// 8 bits). Before a symbol's bit n at most n - 1 bytes were taken, so the
// byte that a tree's bit loads ahead is inside the stream too. The longest
// output is a match of 273 bytes: the high tree's 0 to 255 above the low
// and middle trees' 8 + 8 lengths from 2 up.
constexpr uint32_t LAST_SLOT = SLOT_TREE_SIZE - 1;
constexpr uint32_t LENGTH_BITS_MAX = 2 + LENGTH_HIGH_BITS;
constexpr uint64_t SYMBOL_INPUT_MAX = 2 + LENGTH_BITS_MAX + SLOT_BITS + (LAST_SLOT / 2 - 1);
constexpr uint64_t MATCH_LENGTH_MAX = MATCH_LENGTH_MIN + 16 + (1u << LENGTH_HIGH_BITS) - 1;
static_assert(SYMBOL_INPUT_MAX == 48 && 5 + LENGTH_BITS_MAX < 48 && 1 + 8 < 48,
              "a match reads most");
static_assert(MATCH_LENGTH_MAX == 273, "the longest match");

LZMA_INLINE bool in_fast_zone(const LzmaDecoder* d) {
    return d->rc.length - d->rc.position >= SYMBOL_INPUT_MAX &&
           d->unpacked_size - d->pos >= MATCH_LENGTH_MAX;
}

// Neither buffer's end is tested inside a symbol of the fast zone. Both
// positions only grow, so once a symbol starts outside it the rest of the
// stream is decoded with every test. The declared size alone ends the
// stream: an end marker behind the last byte is never decoded.
LZMA_INLINE bool decode_symbols(LzmaDecoder* d) {
    while (in_fast_zone(d)) {
        if (!decode_symbol<true>(d)) {
            return false;
        }
    }
    while (d->pos < d->unpacked_size) {
        if (!decode_symbol<false>(d)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool lzma_decode_payload(const uint8_t* container, uint64_t container_length, uint8_t* output,
                         uint64_t output_capacity, uint16_t* probabilities,
                         uint64_t probability_capacity) {
    // The caller's record is not trusted: the header is read again here.
    PayloadHeader header;
    if (!parse_payload_header(container, container_length, &header)) {
        return false;
    }
    if (output == nullptr || probabilities == nullptr) {
        return false;
    }
    if (output_capacity < header.unpacked_size) {
        return false;
    }
    if (probability_capacity < header.probability_bytes) {
        return false;
    }
    if (container_length - PAYLOAD_HEADER_SIZE < 5) {
        return false;
    }
    const uint8_t* stream = container + PAYLOAD_HEADER_SIZE;
    // The encoder's first byte is always 0; anything else is not our stream.
    if (stream[0] != 0) {
        return false;
    }

    LzmaDecoder d;
    d.rc.stream = stream;
    d.rc.position = 5;
    d.rc.length = container_length - PAYLOAD_HEADER_SIZE;
    d.rc.range = 0xFFFFFFFF;
    d.rc.code = static_cast<uint32_t>(stream[1]) << 24 | static_cast<uint32_t>(stream[2]) << 16 |
                static_cast<uint32_t>(stream[3]) << 8 | stream[4];
    d.rc.exhausted = 0;
    // A larger buffer's further entries are left alone.
    const uint64_t entries = header.probability_bytes / 2;
    for (uint64_t i = 0; i < entries; ++i) {
        probabilities[i] = PROBABILITY_INIT;
    }
    d.probabilities = probabilities;
    d.output = output;
    d.unpacked_size = header.unpacked_size;
    d.pos = 0;
    d.dictionary_size = header.dictionary_size;
    d.lc = header.lc;
    d.lp_mask = (1u << header.lp) - 1;
    d.pb_mask = (1u << header.pb) - 1;
    d.single_literal_coder = header.lc == 0 && header.lp == 0;
    d.state = 0;
    d.rep0 = d.rep1 = d.rep2 = d.rep3 = 0;
    if (!decode_symbols(&d)) {
        return false;
    }
    x86_branch_unfilter(output, header.unpacked_size);
    return true;
}
