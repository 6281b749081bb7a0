// Faults in the mathematics of a real signature, made on osslsigncode's
// output: libcrypto decodes the first signature to find where a field's
// value lies in the file, so that one byte of it can be flipped in place, or
// rebuilds the signature with a field changed and the rest still sound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace signature_faults {

using Bytes = std::vector<uint8_t>;

enum class Field {
    SIGNER_SIGNATURE,     // the signer's signature value (encryptedDigest)
    MESSAGE_DIGEST,       // the messageDigest signed attribute's value
    SIGNING_TIME,         // the last digit of the signingTime attribute's seconds
    INDIRECT_DATA,        // SpcPeImageData's link, inside the signed content
    TIMESTAMP_SIGNATURE,  // the first timestamp token's signature value
    NESTED_SIGNATURE,     // the first nested signature's signer's signature value
    COUNTERSIGNATURE,     // the first counter-signature's signature value
};

const char* field_name(Field field);

// The file offset of a byte of field in the first signature of
// signed_image; 0 when the signature has no such field.
size_t field_offset(const Bytes& signed_image, Field field);

// The image with the byte at offset flipped and the checksum set right
// again, as a signer that wrote it so would have set it.
Bytes flipped_at(const Bytes& image, size_t offset);

// The first signature with a byte of its messageDigest changed and its
// signed attributes signed again with the PEM key at key_path: a signature
// that verifies over attributes for other content. Empty on failure.
Bytes resigned_for_other_content(const Bytes& signed_image, const std::string& key_path);

// The first signature of signed_image with the unsigned attributes
// (timestamps) of other_signed's first signature. Empty on failure.
Bytes with_timestamp_of(const Bytes& signed_image, const Bytes& other_signed);

// The first signature with an Authenticode counter-signature (the older
// timestamp, a SignerInfo in an unsigned attribute) added, made here with
// the certificate and key at cert_path and key_path, which go into the
// signature's certificates. Its message digest covers the signer's signature
// value, or another value when of_other_value. Empty on failure.
Bytes with_countersignature(const Bytes& signed_image, const std::string& cert_path,
                            const std::string& key_path, bool of_other_value);

}  // namespace signature_faults
