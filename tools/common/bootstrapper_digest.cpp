#include "tools/common/bootstrapper_digest.h"

#include "tools/common/authenticode.h"
#include "tools/common/pe_writer.h"
#include "tools/common/sha256.h"

bool bootstrapper_digest(const std::vector<uint8_t>& image, std::string* sha256,
                         std::string* error) {
    std::vector<uint8_t> unsigned_image;
    std::vector<uint8_t> without_payload;
    if (!strip_signature(image, &unsigned_image, error) ||
        !replace_payload(unsigned_image, {}, &without_payload, error)) {
        return false;
    }
    *sha256 = sha256_hex(without_payload);
    return true;
}

std::string bootstrapper_digest_text(const std::string& sha256) { return "sha256 " + sha256; }
