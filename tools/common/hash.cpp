/*
 * Computes digests through libcrypto's EVP calls, with hash_start, hash_update and hash_finish run
 * in that order on one HashState. A null context is the only record of failure: the step that
 * fails frees and clears it, later updates do nothing, and hash_finish returns an empty vector.
 * Callers therefore check once, at the end.
 */
#include "tools/common/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "tools/common/sha256.h"

// Does not set libcrypto up itself, so a caller that has not been through hash_start calls
// crypto_library_start first.
const EVP_MD* hash_evp_digest(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::HASH_SHA1:
            return EVP_sha1();
        case HashAlgorithm::HASH_SHA256:
            return EVP_sha256();
        case HashAlgorithm::HASH_SHA384:
            return EVP_sha384();
        case HashAlgorithm::HASH_SHA512:
            break;
    }
    return EVP_sha512();
}

void crypto_library_start() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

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
    crypto_library_start();
    state->algorithm = algorithm;
    // The old pointer is overwritten unread, so the state may come in uninitialised, as from
    // hash_bytes.
    state->context = EVP_MD_CTX_new();
    if (state->context != nullptr &&
        EVP_DigestInit_ex(state->context, hash_evp_digest(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(state->context);
        state->context = nullptr;
    }
}

void hash_update(HashState* state, const uint8_t* bytes, size_t size) {
    // An empty piece leaves the digest unchanged, and its pointer, which may be null, never
    // reaches libcrypto.
    if (state->context != nullptr && size > 0 &&
        EVP_DigestUpdate(state->context, bytes, size) != 1) {
        EVP_MD_CTX_free(state->context);
        state->context = nullptr;
    }
}

std::vector<uint8_t> hash_finish(HashState* state) {
    std::vector<uint8_t> digest;
    if (state->context == nullptr) return digest;
    uint8_t bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state->context, bytes, &size) == 1) digest.assign(bytes, bytes + size);
    EVP_MD_CTX_free(state->context);
    // A second finish then returns empty instead of freeing the context twice.
    state->context = nullptr;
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
        // High half first, zeros kept: 0x0A gives "0a".
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0xF]);
    }
    return hex;
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    return sha256_hex(bytes.data(), bytes.size());
}

std::string sha256_hex(const uint8_t* bytes, uint64_t size) {
    // A failed digest comes out as an empty string, not 64 digits.
    return hex_text(hash_bytes(HashAlgorithm::HASH_SHA256, bytes, size));
}
