// One Authenticode signature: a PKCS#7 ContentInfo of type SignedData whose
// content is an SpcIndirectDataContent, decoded by libcrypto from untrusted
// bytes, and its mathematics checked here with libcrypto: the signer's
// signature over its signed attributes with its certificate's key, their
// message digest against the signed content, and each timestamp's own
// signature and what it stamps. The image digest the signature claims is
// compared with the image by the caller. Whether anyone should trust the
// certificates is not judged here: that needs the platform's trust store.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/hash.h"

// Signers add one signature, or a few nested in the first, and one
// timestamp to each; far more than any of them writes, and a bound on the
// work a crafted table can ask for.
constexpr size_t AUTHENTICODE_MAX_SIGNATURES = 16;
constexpr size_t AUTHENTICODE_MAX_TIMESTAMPS = 4;

// What the signature's mathematics came to; the first failure found, in
// this order.
enum class SignatureMathematics {
    MATHEMATICS_VERIFIED,          // the signer's signature and every timestamp's verify
    MATHEMATICS_DIGEST_MISMATCH,   // the signed messageDigest is not the content's digest
    MATHEMATICS_SIGNER_FAILED,     // the signer's signature does not verify, or its
                                   // certificate is not in the signature
    MATHEMATICS_TIMESTAMP_FAILED,  // a timestamp's own signature does not verify
    MATHEMATICS_TIMESTAMP_OTHER,   // a timestamp stamps another signature value
};

struct AuthenticodeSignature {
    bool known_algorithm = false;  // one of HashAlgorithm's; false: some other digest
    HashAlgorithm algorithm = HashAlgorithm::HASH_SHA256;
    std::vector<uint8_t> digest;  // the image digest the signature signs
    std::string subject;          // of the signer's certificate; empty when not carried
    std::string valid_from;
    std::string valid_to;
    std::string timestamp;  // empty: none
    SignatureMathematics mathematics = SignatureMathematics::MATHEMATICS_SIGNER_FAILED;
};

// Reads the ContentInfo at the start of bytes; *used is how many bytes it
// takes. Nested signatures (which signers add as an unauthenticated
// attribute of the signer) are appended to *nested, each a ContentInfo, for
// the caller to read in turn. False when anything that must be there is
// missing or does not parse, when the SignedData has other than one signer,
// or when there are more nested signatures or timestamps than the bounds
// above.
bool read_authenticode_signature(const uint8_t* bytes, size_t size, size_t* used,
                                 AuthenticodeSignature* signature,
                                 std::vector<std::vector<uint8_t>>* nested);
