// The digests an Authenticode signature may name, computed incrementally
// over a file that is fed in pieces (the signed image skips two header
// fields and its certificate table). SHA-1 is here only so that a
// signature made with it can be recognised and refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class HashAlgorithm { HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512 };

// The largest digest (SHA-512) and block (SHA-384/512), in bytes.
constexpr size_t HASH_MAX_DIGEST = 64;
constexpr size_t HASH_MAX_BLOCK = 128;

// One digest in progress. SHA-1 and SHA-256 keep 32-bit words in words32,
// SHA-384 and SHA-512 64-bit words in words64.
struct HashState {
    HashAlgorithm algorithm;
    uint32_t words32[8];
    uint64_t words64[8];
    uint8_t block[HASH_MAX_BLOCK];
    size_t buffered;  // bytes waiting in block, always below the block size
    uint64_t length;  // bytes fed so far
};

// Digest size in bytes: 20, 32, 48 or 64.
size_t hash_digest_size(HashAlgorithm algorithm);

void hash_start(HashState* state, HashAlgorithm algorithm);
void hash_update(HashState* state, const uint8_t* bytes, size_t size);
// The digest; the state is spent afterwards.
std::vector<uint8_t> hash_finish(HashState* state);

// A whole buffer at once.
std::vector<uint8_t> hash_bytes(HashAlgorithm algorithm, const uint8_t* bytes, size_t size);

// Lower-case hexadecimal digits of any byte string.
std::string hex_text(const std::vector<uint8_t>& bytes);
