// The digests an Authenticode signature may name, computed incrementally
// over a file that is fed in pieces (the signed image skips two header
// fields and its certificate table), by OpenSSL's libcrypto. SHA-1 is here
// only so that a signature made with it can be recognised and refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class HashAlgorithm { HASH_SHA1, HASH_SHA256, HASH_SHA384, HASH_SHA512 };

// libcrypto's digest context (EVP_MD_CTX) and digest (EVP_MD), declared
// here so that the callers need not include OpenSSL's headers.
struct evp_md_ctx_st;
struct evp_md_st;

// One digest in progress. Every started state must be finished: the
// finish frees the context.
struct HashState {
    HashAlgorithm algorithm;
    evp_md_ctx_st* context;  // null when libcrypto could not start it
};

// Digest size in bytes: 20, 32, 48 or 64.
size_t hash_digest_size(HashAlgorithm algorithm);

void hash_start(HashState* state, HashAlgorithm algorithm);
void hash_update(HashState* state, const uint8_t* bytes, size_t size);
// The digest; the state is spent afterwards. Empty only when libcrypto
// failed (out of memory), which no digest of a signature equals.
std::vector<uint8_t> hash_finish(HashState* state);

// libcrypto's digest for the algorithm, for the callers that verify a
// signature made with it.
const evp_md_st* hash_evp_digest(HashAlgorithm algorithm);

// A whole buffer at once.
std::vector<uint8_t> hash_bytes(HashAlgorithm algorithm, const uint8_t* bytes, size_t size);

// Lower-case hexadecimal digits of any byte string.
std::string hex_text(const std::vector<uint8_t>& bytes);

// Sets libcrypto up without its configuration file, before anything else of
// it is used: Debian's libcrypto would otherwise read /etc/ssl/openssl.cnf
// (or OPENSSL_CONF), which can load providers or change defaults, and the
// same signature must get the same verdict on every host. Idempotent.
void crypto_library_start();
