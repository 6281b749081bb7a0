// What the tools tell a release engineer about a setup's signature: the
// verdict of our own checks and what the signature says, in labelled lines,
// and what osslsigncode, where it is installed, says of the two things those
// checks leave out: the signature's mathematics and the chain of trust.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/authenticode.h"

struct SignatureLine {
    std::string label;  // "signature", "signer", "valid", "timestamp", "not checked"
    std::string text;
};

// "signature" alone for an unsigned image; for a signed one also the
// signer, the validity, the timestamp or the warning that there is none,
// and what the checks do not cover.
std::vector<SignatureLine> signature_lines(SignatureVerdict verdict, const SignatureInfo& info);

enum class MathematicsVerdict { MATHEMATICS_SOUND, MATHEMATICS_FAILED, MATHEMATICS_NOT_CHECKED };

struct ExternalCheck {
    MathematicsVerdict mathematics;
    std::string mathematics_text;  // one line
    std::string chain_text;        // one line; empty when not checked
};

// osslsigncode verify of the signed file at path (whose bytes are image),
// twice: trusting exactly the certificates the signature carries, which
// leaves only its mathematics to judge (so that a self-signed certificate
// does not fail a sound signature), and against this host's trust store,
// for the chain. MATHEMATICS_NOT_CHECKED where osslsigncode is missing.
ExternalCheck check_with_osslsigncode(const std::string& path, const std::vector<uint8_t>& image);
