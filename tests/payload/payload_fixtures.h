// Fixtures for the payload tests: containers made with liblzma, the real
// peer, and a decoder harness with poisoned buffers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace payload_fixtures {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t OUTPUT_POISON = 0xA5;
constexpr uint16_t PROBABILITY_POISON = 0xA5A5;

struct LzmaParams {
    uint32_t lc = 3;
    uint32_t lp = 0;
    uint32_t pb = 2;
    uint32_t dictionary_size = 1u << 20;
    uint32_t preset = 6;
    bool x86 = true;         // x86 branch filter in front of LZMA1
    bool end_marker = true;  // false: liblzma's LZMA1EXT, which writes none
};

uint8_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb);

// A raw LZMA1 stream (no header; its first byte is 0) from liblzma's raw
// encoder with the filter chain the params name.
Bytes liblzma_encode(const Bytes& data, const LzmaParams& params);

// liblzma's raw decoder over an end-marked stream with the chain the params
// name; fails the current test on any liblzma error.
Bytes liblzma_decode(const Bytes& stream, const LzmaParams& params);

// "QMZ1", properties, le32 dictionary size, le64 unpacked size, stream.
Bytes container(uint8_t properties, uint32_t dictionary_size, uint64_t unpacked_size,
                const Bytes& stream);
// The container of data compressed with params, declaring data's size.
Bytes container_of(const Bytes& data, const LzmaParams& params);

struct Decoded {
    bool ok = false;
    Bytes output;                         // the first unpacked_size bytes of the output buffer
    bool tail_poisoned = true;            // every output byte from unpacked_size on still poisoned
    bool output_poisoned = true;          // no output byte was written at all
    std::vector<uint16_t> probabilities;  // the whole probability buffer after the call
};

struct DecodeOptions {
    // Output capacity relative to the declared unpacked size (poisoned slack).
    int64_t output_slack = 64;
    // Probability capacity in bytes relative to probability_bytes.
    int64_t probability_slack = 0;
};

// Runs lzma_decode_payload with buffers sized from the container's header
// (or small defaults when the header is rejected), poisoned first.
Decoded run_decoder(const Bytes& container, DecodeOptions options = {});

// Deterministic inputs of three characters: incompressible bytes, word text,
// and x86-like code dense in E8/E9 calls with nearby targets.
Bytes random_bytes(uint32_t seed, size_t size);
Bytes text_like(uint32_t seed, size_t size);
Bytes x86_like(uint32_t seed, size_t size);

std::string sha256_hex(const Bytes& data);

}  // namespace payload_fixtures

namespace payload_fixtures {

// A minimal LZMA encoder that writes the symbols it is told to, with the
// standard range encoder (5-byte flush) and the probability model of our
// decoder. It makes streams no real encoder would: a repeated match as the
// first symbol, a distance beyond the output, an end marker anywhere.
// Nothing is validated; the bytes a symbol would produce are appended when
// they can be, and a reference that reaches before the start appends zeros.
class SymbolWriter {
   public:
    SymbolWriter(uint32_t lc, uint32_t lp, uint32_t pb);

    void literal(uint8_t byte);
    // A new match: distance minus one, length 2 to 273.
    void match(uint32_t distance_minus_one, uint32_t length);
    void short_rep();
    // Repeated match with rep0 (index 0) to rep3 (index 3).
    void rep(uint32_t index, uint32_t length);
    void end_marker();

    const Bytes& output() const { return output_; }
    // The stream: the bytes written so far and the encoder's flush.
    Bytes finish();

   private:
    void encode_bit(uint32_t entry, uint32_t bit);
    void encode_direct(uint32_t value, uint32_t bits);
    void encode_tree(uint32_t first, uint32_t bits, uint32_t value);
    void encode_reverse_tree(uint32_t first, uint32_t bits, uint32_t value);
    void encode_length(uint32_t coder, uint32_t length);
    void encode_distance(uint32_t length, uint32_t distance_minus_one);
    void shift_low();
    void copy(uint32_t length);
    uint32_t pos_state() const;

    uint32_t lc_, lp_, pb_;
    std::vector<uint16_t> probabilities_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    Bytes stream_;
    Bytes output_;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {0, 0, 0, 0};
};

}  // namespace payload_fixtures
