/*
 * Makes inputs for the payload decoder tests and runs the decoder on them in buffers that reveal
 * stray writes. Generated bytes pass through liblzma with a filter chain built from LzmaParams,
 * and container_of puts the matching header in front; run_decoder parses that header to size its
 * buffers and reports what changed. SymbolWriter is a second source of streams, coding exactly the
 * symbols it is given. Its methods share a range coder, adaptive probabilities, the match state,
 * four recent distances and the output so far. A symbol's bits depend on the output before it, so
 * they are written before its bytes are appended.
 */
#include "tests/payload/payload_fixtures.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <openssl/evp.h>

#include <random>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"

namespace payload_fixtures {

// Packs three counts into one byte: lc 3, lp 0, pb 2 gives (2 * 5 + 0) * 9 + 3 = 93. The packing
// is reversible only while lc is below 9 and lp below 5, which is not checked here.
uint8_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
    return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

namespace {

// The filter chain of params, terminated; options live in lzma_options.
void build_chain(const LzmaParams& params, lzma_options_lzma* lzma_options, lzma_filter chain[3]) {
    // The preset fills in the whole struct, so it must run before the assignments below or it
    // would overwrite them. It returns true on failure, hence EXPECT_FALSE.
    EXPECT_FALSE(lzma_lzma_preset(lzma_options, params.preset));
    lzma_options->lc = params.lc;
    lzma_options->lp = params.lp;
    lzma_options->pb = params.pb;
    lzma_options->dict_size = params.dictionary_size;
    lzma_options->ext_flags = 0;  // LZMA1EXT: no end marker
    // Both halves all ones mean that the uncompressed size is unknown.
    lzma_options->ext_size_low = UINT32_MAX;
    lzma_options->ext_size_high = UINT32_MAX;
    size_t n = 0;
    // LZMA1 has to be the last filter of a raw chain, so the branch filter goes in front. With
    // both present the terminator takes chain[2], the last slot. The chain points at lzma_options,
    // which the caller must keep alive while the chain is in use.
    if (params.x86) chain[n++] = {LZMA_FILTER_X86, nullptr};
    chain[n++] = {params.end_marker ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA1EXT, lzma_options};
    chain[n] = {LZMA_VLI_UNKNOWN, nullptr};
}

}  // namespace

Bytes liblzma_encode(const Bytes& data, const LzmaParams& params) {
    lzma_options_lzma lzma_options{};
    lzma_filter chain[3];
    build_chain(params, &lzma_options, chain);
    // Leaves room for data that does not compress: 1000 bytes get 1000 + 500 + 1024 = 2524. The
    // encoder cannot grow this buffer and fails if the stream does not fit.
    Bytes out(data.size() + data.size() / 2 + 1024);
    size_t out_pos = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(chain, nullptr, data.data(), data.size(),
                                                out.data(), &out_pos, out.size());
    EXPECT_EQ(ret, LZMA_OK);
    out.resize(out_pos);
    return out;
}

Bytes liblzma_decode(const Bytes& stream, const LzmaParams& params) {
    lzma_options_lzma lzma_options{};
    lzma_filter chain[3];
    build_chain(params, &lzma_options, chain);
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_decoder(&strm, chain), LZMA_OK);
    Bytes out;
    uint8_t chunk[1 << 16];
    strm.next_in = stream.data();
    strm.avail_in = stream.size();
    lzma_ret ret = LZMA_OK;
    // Each round offers an empty chunk and keeps the part that was filled. LZMA_FINISH says no
    // further input will come, so a stream that is cut short ends the loop with an error, which
    // the check after it reports.
    while (ret == LZMA_OK) {
        strm.next_out = chunk;
        strm.avail_out = sizeof chunk;
        ret = lzma_code(&strm, LZMA_FINISH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - strm.avail_out));
    }
    EXPECT_EQ(ret, LZMA_STREAM_END);
    lzma_end(&strm);
    return out;
}

Bytes container(uint8_t properties, uint32_t dictionary_size, uint64_t unpacked_size,
                const Bytes& stream) {
    Bytes out(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    out.push_back(properties);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(unpacked_size >> (8 * i)));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// The header has no field for the branch filter or the end marker, so params.x86 and
// params.end_marker affect the stream alone.
Bytes container_of(const Bytes& data, const LzmaParams& params) {
    return container(properties_byte(params.lc, params.lp, params.pb), params.dictionary_size,
                     data.size(), liblzma_encode(data, params));
}

Decoded run_decoder(const Bytes& container_bytes, DecodeOptions options) {
    PayloadHeader header{};
    uint64_t unpacked_size = 64;
    // The size for the largest literal table, lc + lp = 4: 2 * (1847 + 768 * 16) = 28270 bytes.
    uint64_t probability_bytes = 28270;
    if (parse_payload_header(container_bytes.data(), container_bytes.size(), &header)) {
        unpacked_size = header.unpacked_size;
        probability_bytes = header.probability_bytes;
    }
    // A negative slack converts to unsigned and wraps, which still subtracts: size 100 with slack
    // -1 gives 99. It must not go below minus the size, or the sum becomes huge.
    const uint64_t output_capacity = unpacked_size + options.output_slack;
    const uint64_t probability_capacity = probability_bytes + options.probability_slack;
    // Both buffers extend past their stated capacities so that a write
    // beyond them shows up as a changed poison value.
    Bytes output(output_capacity + 64, OUTPUT_POISON);
    // The capacity is in bytes and an entry takes two, hence the division; the 64 extra entries
    // are the guard area.
    std::vector<uint16_t> probabilities(probability_capacity / 2 + 64, PROBABILITY_POISON);

    Decoded result;
    result.ok = lzma_decode_payload(container_bytes.data(), container_bytes.size(), output.data(),
                                    output_capacity, probabilities.data(), probability_capacity);
    // The declared size can exceed the buffer when the slack is below -64, so the copy is clamped
    // to what exists.
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(unpacked_size, output.size()));
    result.output.assign(output.begin(), output.begin() + static_cast<ptrdiff_t>(kept));
    for (size_t i = kept; i < output.size(); ++i) {
        if (output[i] != OUTPUT_POISON) result.tail_poisoned = false;
    }
    for (uint8_t byte : output) {
        if (byte != OUTPUT_POISON) result.output_poisoned = false;
    }
    // Handed over whole, guard entries included, so a test can look for changed poison behind the
    // capacity.
    result.probabilities = std::move(probabilities);
    return result;
}

Bytes random_bytes(uint32_t seed, size_t size) {
    // The standard fixes the number sequence of mt19937 but not the results of its distribution
    // classes. Using raw values keeps the bytes for a seed the same on each platform.
    std::mt19937 rng(seed);
    Bytes out(size);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(rng());
    return out;
}

Bytes text_like(uint32_t seed, size_t size) {
    static const char* const WORDS[] = {
        "the",   "payload", "installer", "archive", "quill",  "marsh",  "setup",      "decoder",
        "range", "literal", "match",     "window",  "stream", "header", "of",         "and",
        "a",     "to",      "is",        "in",      "which",  "every",  "byte",       "file",
        "x86",   "branch",  "filter",    "offset",  "size",   "state",  "probability"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        // One draw picks the word and a second the separator. Adding, removing or reordering draws
        // changes the data that follows for a given seed.
        const char* word = WORDS[rng() % (sizeof WORDS / sizeof WORDS[0])];
        for (const char* c = word; *c != 0; ++c) out.push_back(static_cast<uint8_t>(*c));
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    // The loop stops after a whole word, so the surplus is cut here, possibly in the middle of
    // one.
    out.resize(size);
    return out;
}

Bytes x86_like(uint32_t seed, size_t size) {
    std::mt19937 rng(seed);
    Bytes out;
    auto push_le32 = [&out](uint32_t value) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    while (out.size() < size) {
        switch (rng() % 8) {
            case 0:  // prologue
                out.insert(out.end(), {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC});
                out.push_back(static_cast<uint8_t>(rng() % 8 * 8));
                break;
            case 1:
            case 2: {  // call or jmp to a nearby target: operand top byte 00 or FF
                out.push_back(rng() % 3 == 0 ? 0xE9 : 0xE8);
                const int32_t target = static_cast<int32_t>(rng() % 0x20000) - 0x10000;
                // The opcode is already in place, so out.size() is the offset of the operand. With
                // the operand at 100 and target 80 the value is -20, stored as EC FF FF FF.
                push_le32(static_cast<uint32_t>(target - static_cast<int32_t>(out.size())));
                break;
            }
            case 3:  // mov reg, [rbp - disp8]
                out.insert(out.end(), {0x48, 0x8B, 0x45});
                out.push_back(static_cast<uint8_t>(0x100 - 8 * (1 + rng() % 8)));
                break;
            case 4:  // mov eax, imm32 with small values
                out.push_back(0xB8);
                push_le32(rng() % 512);
                break;
            case 5:  // epilogue and padding
                out.insert(out.end(), {0xC9, 0xC3});
                out.insert(out.end(), rng() % 6, 0xCC);
                break;
            case 6:  // stray bytes, E8 and E9 among them
                for (uint32_t n = rng() % 6; n > 0; --n) out.push_back(static_cast<uint8_t>(rng()));
                break;
            default:  // a copy of earlier code, as in repeated functions
                // The guard keeps the unsigned subtraction below from wrapping. As from is at most
                // size - 33 and count at most 31, the source lies wholly in bytes that existed
                // before the copy.
                if (out.size() > 64) {
                    const size_t from = rng() % (out.size() - 32);
                    const size_t count = 8 + rng() % 24;
                    for (size_t i = 0; i < count; ++i) out.push_back(out[from + i]);
                }
                break;
        }
    }
    out.resize(size);
    return out;
}

std::string sha256_hex(const Bytes& data) {
    // Sized for the largest digest; SHA-256 fills 32 bytes, which become 64 lower-case digits,
    // high half first, so 0xA5 gives "a5".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr), 1);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < digest_size; ++i) {
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 15]);
    }
    return out;
}

}  // namespace payload_fixtures

namespace payload_fixtures {

namespace {
// The decoder's probability layout.
constexpr uint32_t IS_MATCH = 0, IS_REP = 192, IS_REP0 = 204, IS_REP1 = 216, IS_REP2 = 228,
                   IS_REP0_LONG = 240, POSITION_SLOT = 432, SPECIAL_DISTANCE = 688, ALIGN = 803,
                   MATCH_LENGTH = 819, REP_LENGTH = 1333, LITERAL = 1847;
}  // namespace

// Each probability starts at 1024, even odds on a scale of 2048. Literals take 768 entries per
// context after the fixed 1847: lc 3 and lp 0 give 1847 + 768 * 8 = 7991 entries.
SymbolWriter::SymbolWriter(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probabilities_(LITERAL + (768u << (lc + lp)), 1024) {}

uint32_t SymbolWriter::pos_state() const {
    return static_cast<uint32_t>(output_.size()) & ((1u << pb_) - 1);
}

// Moves the top byte of low_ towards the stream. A byte of FF without a carry is only counted in
// cache_size_, because a later carry could still ripple through it. Once the carry is settled,
// cache_ and the counted FFs go out together: cache_ 12, two FFs and a carry give 13 00 00.
void SymbolWriter::shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t pending = cache_;
        do {
            stream_.push_back(static_cast<uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// Splits the range in proportion to p, the chance of a 0 bit, and moves p by 1/32 of the way
// towards the bit seen: 1024 becomes 1056 after a 0 and 992 after a 1. The shifts keep p within 31
// to 2017, so neither part is ever empty.
void SymbolWriter::encode_bit(uint32_t entry, uint32_t bit) {
    uint16_t& p = probabilities_.at(entry);
    const uint32_t bound = (range_ >> 11) * p;
    if (bit == 0) {
        range_ = bound;
        p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        p = static_cast<uint16_t>(p - (p >> 5));
    }
    // Keeps the range at 2^24 or more, so that the shift by 11 leaves enough precision for the
    // next split.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

// Codes bits at even odds, highest first, by halving the range; no probability is read or changed.
void SymbolWriter::encode_direct(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
        range_ >>= 1;
        if ((value >> i) & 1) low_ += range_;
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// The bits already coded choose the next probability. Three bits of value 5 use entries 1, 3 and 6
// after first; entry 0 is never used.
void SymbolWriter::encode_tree(uint32_t first, uint32_t bits, uint32_t value) {
    uint32_t node = 1;
    for (uint32_t i = bits; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1;
        encode_bit(first + node, bit);
        node = 2 * node + bit;
    }
}

// As encode_tree, but lowest bit first: four bits of value 3 use entries 1, 3, 7 and 14.
void SymbolWriter::encode_reverse_tree(uint32_t first, uint32_t bits, uint32_t value) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t bit = (value >> i) & 1;
        encode_bit(first + node, bit);
        node = 2 * node + bit;
    }
}

// Lengths 2 to 9 and 10 to 17 use 3-bit trees chosen by pos_state; 18 to 273 share one 8-bit tree.
// Length 20 becomes symbol 18 and is coded as 2 in the last tree.
void SymbolWriter::encode_length(uint32_t coder, uint32_t length) {
    const uint32_t symbol = length - 2;
    if (symbol < 8) {
        encode_bit(coder, 0);
        encode_tree(coder + 2 + 8 * pos_state(), 3, symbol);
    } else if (symbol < 16) {
        encode_bit(coder, 1);
        encode_bit(coder + 1, 0);
        encode_tree(coder + 130 + 8 * pos_state(), 3, symbol - 8);
    } else {
        encode_bit(coder, 1);
        encode_bit(coder + 1, 1);
        encode_tree(coder + 258, 8, symbol - 16);
    }
}

// The distance is already minus one. Its slot holds the top bit's position and the bit below: 100
// has top bit 6 and then a 1, so slot 13, base 96 and a rest of 4 in 5 bits. From slot 14 on, all
// but the lowest four bits of the rest are coded directly.
void SymbolWriter::encode_distance(uint32_t length, uint32_t distance) {
    const uint32_t length_state = std::min<uint32_t>(length - 2, 3);
    uint32_t slot = distance;
    if (distance >= 4) {
        uint32_t top = 31;
        while ((distance >> top) == 0) --top;
        slot = 2 * top + ((distance >> (top - 1)) & 1);
    }
    encode_tree(POSITION_SLOT + 64 * length_state, 6, slot);
    if (slot < 4) return;
    const uint32_t bits = slot / 2 - 1;
    const uint32_t base = (2 + (slot & 1)) << bits;
    const uint32_t rest = distance - base;
    if (slot < 14) {
        encode_reverse_tree(SPECIAL_DISTANCE + base - slot, bits, rest);
    } else {
        encode_direct(rest >> 4, bits - 4);
        encode_reverse_tree(ALIGN, 4, rest & 15);
    }
}

void SymbolWriter::copy(uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        // Widened to 64 bits, as distance 0xFFFFFFFF plus one would wrap to 0. Going byte by byte
        // lets a copy overlap itself: "ab" with distance 2 and length 5 adds "ababa".
        const uint64_t back = uint64_t{reps_[0]} + 1;
        output_.push_back(back <= output_.size() ? output_[output_.size() - back] : 0);
    }
}

void SymbolWriter::literal(uint8_t byte) {
    const uint64_t pos = output_.size();
    encode_bit(IS_MATCH + state_ * 16 + pos_state(), 0);
    const uint32_t prev = pos == 0 ? 0 : output_[pos - 1];
    const uint32_t context =
        ((static_cast<uint32_t>(pos) & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
    const uint32_t coder = LITERAL + 768 * context;
    uint32_t symbol = 1;
    int i = 7;
    // After a match, the byte at the last distance steers the coding until the first bit that
    // differs. With 0x61 there and 0x65 to write, bits 7 to 2 are coded this way and the last two
    // plainly. If the distance reaches before the start, there is no such byte and all bits are
    // plain.
    if (state_ >= 7 && uint64_t{reps_[0]} + 1 <= pos) {
        const uint32_t match_byte = output_[pos - reps_[0] - 1];
        for (; i >= 0; --i) {
            const uint32_t match_bit = (match_byte >> i) & 1;
            const uint32_t bit = (byte >> i) & 1;
            encode_bit(coder + (1 + match_bit) * 256 + symbol, bit);
            symbol = 2 * symbol + bit;
            if (bit != match_bit) {
                // The differing bit is already coded, so step past it before the plain loop takes
                // over.
                --i;
                break;
            }
        }
    }
    for (; i >= 0; --i) {
        const uint32_t bit = (byte >> i) & 1;
        encode_bit(coder + symbol, bit);
        symbol = 2 * symbol + bit;
    }
    // Literals lead back to state 0 in steps: 7 goes to 4, then 1, then 0.
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    output_.push_back(byte);
}

void SymbolWriter::match(uint32_t distance_minus_one, uint32_t length) {
    encode_bit(IS_MATCH + state_ * 16 + pos_state(), 1);
    encode_bit(IS_REP + state_, 0);
    encode_length(MATCH_LENGTH, length);
    state_ = state_ < 7 ? 7 : 10;
    encode_distance(length, distance_minus_one);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = distance_minus_one;
    copy(length);
}

// Coded like a match of length 2 with the distance all ones, but it leaves reps_ and the output
// alone. The state does advance, so symbols can still follow.
void SymbolWriter::end_marker() {
    encode_bit(IS_MATCH + state_ * 16 + pos_state(), 1);
    encode_bit(IS_REP + state_, 0);
    encode_length(MATCH_LENGTH, 2);
    state_ = state_ < 7 ? 7 : 10;
    encode_distance(2, 0xFFFFFFFF);
}

void SymbolWriter::short_rep() {
    encode_bit(IS_MATCH + state_ * 16 + pos_state(), 1);
    encode_bit(IS_REP + state_, 1);
    encode_bit(IS_REP0 + state_, 0);
    encode_bit(IS_REP0_LONG + state_ * 16 + pos_state(), 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(1);
}

// The index is coded as 0, 10, 110 or 111, and the chosen distance moves to the front: index 2
// turns a, b, c, d into c, a, b, d. It must be 0 to 3, as it subscripts reps_ directly. The flags
// use the old state, so the state changes after them.
void SymbolWriter::rep(uint32_t index, uint32_t length) {
    encode_bit(IS_MATCH + state_ * 16 + pos_state(), 1);
    encode_bit(IS_REP + state_, 1);
    if (index == 0) {
        encode_bit(IS_REP0 + state_, 0);
        encode_bit(IS_REP0_LONG + state_ * 16 + pos_state(), 1);
    } else {
        encode_bit(IS_REP0 + state_, 1);
        encode_bit(IS_REP1 + state_, index == 1 ? 0 : 1);
        if (index >= 2) encode_bit(IS_REP2 + state_, index == 2 ? 0 : 1);
        const uint32_t distance = reps_[index];
        for (uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
        reps_[0] = distance;
    }
    state_ = state_ < 7 ? 8 : 11;
    encode_length(REP_LENGTH, length);
    copy(length);
}

Bytes SymbolWriter::finish() {
    // One shift releases the cached byte and four more the bytes of low_. This alters the coder,
    // so call it once, after the last symbol.
    for (int i = 0; i < 5; ++i) shift_low();
    return stream_;
}

}  // namespace payload_fixtures
