// One Authenticode signature: a PKCS#7 ContentInfo of type SignedData whose
// content is an SpcIndirectDataContent, read field by field from untrusted
// bytes. What the signature claims is read, never believed: the digest is
// compared with the image by the caller, and neither the signer's
// mathematics nor its chain is checked here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/der_reader.h"
#include "tools/common/hash.h"

struct AuthenticodeSignature {
    bool known_algorithm = false;  // one of HashAlgorithm's; false: some other digest
    HashAlgorithm algorithm = HashAlgorithm::HASH_SHA256;
    std::vector<uint8_t> digest;  // the image digest the signature signs
    std::string subject;          // of the signer's certificate; empty when not carried
    std::string valid_from;
    std::string valid_to;
    std::string timestamp;  // empty: none
    // Every certificate the signature carries, DER, in its order.
    std::vector<std::vector<uint8_t>> certificates;
};

// Reads the ContentInfo that fills bytes exactly. Nested signatures (which
// signers add as an unauthenticated attribute of the first signer) are
// appended to *nested for the caller to read in turn. False when anything
// that must be there is missing or does not parse.
bool read_authenticode_signature(const uint8_t* bytes, size_t size,
                                 AuthenticodeSignature* signature, std::vector<DerElement>* nested);
