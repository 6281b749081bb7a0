/*
 * Computes SHA-1 and SHA-2 digests over input that arrives in pieces of any size. A HashState
 * carries the chaining words, the bytes of an unfinished block and the total length from call to
 * call, so a digest needs one start, then the updates in input order, then one finish. Updates
 * hand each full block to the compression function of the state's algorithm; finishing sends the
 * padding through the same path and reads the digest out of the words.
 */
#include "tools/common/hash.h"

#include "tools/common/hash_blocks.h"

namespace {

// The first bits of the fractional parts of the square roots of the first
// 8 primes (SHA-256 and SHA-512), and of the 9th to 16th (SHA-384).
constexpr uint32_t SHA256_START[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t SHA512_START[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                      0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                      0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t SHA384_START[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                      0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                      0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint32_t SHA1_START[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

bool wide_words(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::HASH_SHA384 || algorithm == HashAlgorithm::HASH_SHA512;
}

size_t block_size(HashAlgorithm algorithm) { return wide_words(algorithm) ? 128 : 64; }

void compress(HashState* state, const uint8_t* block) {
    switch (state->algorithm) {
        case HashAlgorithm::HASH_SHA1:
            sha1_block(state->words32, block);
            return;
        case HashAlgorithm::HASH_SHA256:
            sha256_block(state->words32, block);
            return;
        case HashAlgorithm::HASH_SHA384:
        case HashAlgorithm::HASH_SHA512:
            sha512_block(state->words64, block);
            return;
    }
}

}  // namespace

size_t hash_digest_size(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::HASH_SHA1:
            return 20;
        case HashAlgorithm::HASH_SHA256:
            return 32;
        case HashAlgorithm::HASH_SHA384:
            return 48;
        case HashAlgorithm::HASH_SHA512:
            break;
    }
    return 64;
}

void hash_start(HashState* state, HashAlgorithm algorithm) {
    *state = HashState{};
    state->algorithm = algorithm;
    // These five words go in for every algorithm; SHA-256 then overwrites all eight, and the
    // 64-bit algorithms work on words64 instead.
    for (int i = 0; i < 5; ++i) state->words32[i] = SHA1_START[i];
    if (algorithm == HashAlgorithm::HASH_SHA256) {
        for (int i = 0; i < 8; ++i) state->words32[i] = SHA256_START[i];
    }
    const uint64_t* wide = algorithm == HashAlgorithm::HASH_SHA384 ? SHA384_START : SHA512_START;
    for (int i = 0; i < 8; ++i) state->words64[i] = wide[i];
}

void hash_update(HashState* state, const uint8_t* bytes, size_t size) {
    const size_t block = block_size(state->algorithm);
    state->length += size;
    while (size > 0) {
        // Whole blocks go straight from the input when nothing is waiting.
        if (state->buffered == 0 && size >= block) {
            compress(state, bytes);
            bytes += block;
            size -= block;
            continue;
        }
        // Takes what fills the waiting block, or all that is left if that is less. With 64-byte
        // blocks and 36 bytes waiting, a 30-byte input gives 28 to complete the block, which is
        // compressed, and the last 2 start the next one.
        const size_t take = size < block - state->buffered ? size : block - state->buffered;
        for (size_t i = 0; i < take; ++i) state->block[state->buffered + i] = bytes[i];
        state->buffered += take;
        bytes += take;
        size -= take;
        if (state->buffered == block) {
            compress(state, state->block);
            state->buffered = 0;
        }
    }
}

std::vector<uint8_t> hash_finish(HashState* state) {
    // A 1 bit, zeros, then the length in bits, big-endian, in the block's
    // last 8 bytes (16 for the 128-byte blocks, whose top 8 stay zero: no
    // input reaches 2^61 bytes).
    const size_t block = block_size(state->algorithm);
    const size_t length_field = wide_words(state->algorithm) ? 16 : 8;
    const uint64_t bits = state->length * 8;
    uint8_t padding[2 * HASH_MAX_BLOCK] = {0x80};
    const size_t used = state->buffered + 1 + length_field;
    // The padding must end on a block boundary. For SHA-256, 55 waiting bytes need 55 + 1 + 8 =
    // 64, so 9 bytes of padding finish the block; 56 need 65, so 72 bytes fill this block and one
    // more.
    const size_t padded = (used <= block ? block : 2 * block) - state->buffered;
    for (int i = 0; i < 8; ++i) padding[padded - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    const uint64_t length = state->length;
    hash_update(state, padding, padded);
    // hash_update counted the padding as input too; bits was computed before that, and the count
    // now goes back to the message alone.
    state->length = length;

    std::vector<uint8_t> digest;
    const size_t size = hash_digest_size(state->algorithm);
    for (size_t i = 0; i < size; ++i) {
        // Words are written out highest byte first: byte 5 of a SHA-256 digest is words32[1]
        // shifted right by 16. SHA-384 stops after 48 bytes, so its last two words are left out.
        const int shift_in_word =
            wide_words(state->algorithm) ? 56 - 8 * (i % 8) : 24 - 8 * (i % 4);
        const uint64_t word =
            wide_words(state->algorithm) ? state->words64[i / 8] : state->words32[i / 4];
        digest.push_back(static_cast<uint8_t>(word >> shift_in_word));
    }
    return digest;
}

std::vector<uint8_t> hash_bytes(HashAlgorithm algorithm, const uint8_t* bytes, size_t size) {
    HashState state;
    hash_start(&state, algorithm);
    hash_update(&state, bytes, size);
    return hash_finish(&state);
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : bytes) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0xF]);
    }
    return hex;
}
