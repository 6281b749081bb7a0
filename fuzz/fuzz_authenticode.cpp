// check_signature, strip_signature and check_signed_setup on arbitrary bytes
// as a signed executable: the certificate table's framing and the DER of
// every signature in it come from whoever made the file, and libcrypto
// decodes them and verifies the signers' and timestamps' mathematics.
//
// The image is a vector of exactly the input's size, so AddressSanitizer
// sees any read past the file. Beyond the sanitizers: every verdict is one
// of the ten, with its line; an unsigned image reports no signatures; a
// table that does not strip is one that check_signature calls malformed,
// and the strip's reason is one line; a stripped image is no larger and
// carries no signature; and the signed file checked against its stripped
// self gives one of the ten verdicts too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/common/authenticode.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_authenticode: %s\n", what);
    abort();
}

bool known_verdict(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::SIGNATURE_OK:
        case SignatureVerdict::SIGNATURE_NONE:
        case SignatureVerdict::SIGNATURE_SHA1_ONLY:
        case SignatureVerdict::SIGNATURE_IMAGE_CHANGED:
        case SignatureVerdict::SIGNATURE_OTHER_IMAGE:
        case SignatureVerdict::SIGNATURE_MALFORMED:
        case SignatureVerdict::SIGNATURE_DIGEST_MISMATCH:
        case SignatureVerdict::SIGNATURE_NOT_VERIFIED:
        case SignatureVerdict::SIGNATURE_TIMESTAMP_NOT_VERIFIED:
        case SignatureVerdict::SIGNATURE_TIMESTAMP_OTHER:
            return strlen(signature_verdict_text(verdict)) > 0;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> image(data, data + size);
    SignatureInfo info;
    const SignatureVerdict alone = check_signature(image, &info);
    if (!known_verdict(alone)) fail("check_signature gave no known verdict");
    if (alone == SignatureVerdict::SIGNATURE_NONE && info.signature_count != 0) {
        fail("an unsigned image reported signatures");
    }

    std::vector<uint8_t> stripped;
    std::string error;
    if (!strip_signature(image, &stripped, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) fail("no one-line reason");
        if (alone != SignatureVerdict::SIGNATURE_MALFORMED) {
            fail("a table that does not strip was not called malformed");
        }
        return 0;
    }
    if (check_signature(stripped, nullptr) != SignatureVerdict::SIGNATURE_NONE) {
        fail("the stripped image still carries a signature");
    }
    if (stripped.size() > image.size()) fail("stripping grew the image");
    const SignatureVerdict against = check_signed_setup(stripped, image, nullptr);
    if (!known_verdict(against)) fail("check_signed_setup gave no known verdict");
    return 0;
}
