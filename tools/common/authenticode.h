// Authenticode signatures of a setup, checked in our own code with libcrypto
// on every host: the certificate table's framing, the PKCS#7 SignedData
// inside it, the image digest it signs against the digest we compute, what a
// signer may change, and the mathematics of every signature and timestamp
// (signed_data.h). The chain of trust is not checked here: that stays with
// signtool verify /pa or osslsigncode verify, which know the platform's
// trust store.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum class SignatureVerdict {
    SIGNATURE_OK,             // every entry signs exactly this image
    SIGNATURE_NONE,           // no certificate table
    SIGNATURE_SHA1_ONLY,      // no entry with SHA-256, SHA-384 or SHA-512
    SIGNATURE_IMAGE_CHANGED,  // bytes changed outside the signature's own fields
    SIGNATURE_OTHER_IMAGE,    // a digest that is not this image's
    SIGNATURE_MALFORMED,      // table or entry framing, or DER, that does not parse
    // The mathematics of a signature, any of them, nested ones included:
    SIGNATURE_DIGEST_MISMATCH,         // signed attributes for other content
    SIGNATURE_NOT_VERIFIED,            // the signer's signature value is not its key's
    SIGNATURE_TIMESTAMP_NOT_VERIFIED,  // a timestamp's own signature does not verify
    SIGNATURE_TIMESTAMP_OTHER,         // a timestamp of another signature value
};

// The one line a release engineer reads for each verdict:
//   SIGNATURE_OK             "covers this image"
//   SIGNATURE_NONE           "not signed"
//   SIGNATURE_SHA1_ONLY      "signed with SHA-1 only"
//   SIGNATURE_IMAGE_CHANGED  "the signer changed the image outside the signature"
//   SIGNATURE_OTHER_IMAGE    "the signature covers another image"
//   SIGNATURE_MALFORMED      "the certificate table is malformed"
//   SIGNATURE_DIGEST_MISMATCH
//                 "the signed message digest is not the digest of the signed content"
//   SIGNATURE_NOT_VERIFIED   "the signer's signature does not verify"
//   SIGNATURE_TIMESTAMP_NOT_VERIFIED
//                            "the timestamp's signature does not verify"
//   SIGNATURE_TIMESTAMP_OTHER
//                            "the timestamp stamps another signature"
const char* signature_verdict_text(SignatureVerdict verdict);

// What the first signature says, as far as it parses (empty fields where
// it does not).
struct SignatureInfo {
    std::string digest_algorithm;  // "SHA-256", "SHA-384", "SHA-512" or "SHA-1"
    std::string subject;           // the signer certificate's subject, "CN=..., O=..."
    std::string valid_from;        // the signer certificate's validity, UTC,
    std::string valid_to;          // as "2026-12-14 21:00:00 UTC"
    std::string timestamp;         // the timestamp's time, same form; empty: none
    uint64_t signature_count = 0;  // table entries plus nested signatures
};

// A setup on its own: a well-formed certificate table at the end of the
// file, each entry revision 2.0 of type PKCS#7 SignedData whose signed
// image digest equals the Authenticode digest we compute with that entry's
// algorithm and whose mathematics verify, nested signatures alike, at least
// one of them not SHA-1, and a header checksum that matches the file. info
// may be null.
SignatureVerdict check_signature(const std::vector<uint8_t>& image, SignatureInfo* info);

// What a signer returned against what it was given: every byte equal to
// unsigned_setup except the checksum field, the certificate table's data
// directory entry and the table appended at the end (after zero padding to
// 8 bytes), then check_signature of the result. info may be null.
SignatureVerdict check_signed_setup(const std::vector<uint8_t>& unsigned_setup,
                                    const std::vector<uint8_t>& signed_setup, SignatureInfo* info);

// The image as it was before signing: the table and its padding removed,
// the directory entry cleared, the checksum computed again. An image
// without a table comes back unchanged. False, with *error one line, when
// the table's framing does not parse.
bool strip_signature(const std::vector<uint8_t>& image, std::vector<uint8_t>* unsigned_image,
                     std::string* error);
