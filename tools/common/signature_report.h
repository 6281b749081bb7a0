// What the tools tell a release engineer about a setup's signature: the
// verdict of our own checks (the mathematics included) and what the
// signature says, in labelled lines, and, where osslsigncode is installed,
// what it says of the one thing those checks leave out: the chain of trust.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/authenticode.h"

// The line of a signature whose checks passed, and the line that says what
// they leave to the platform; the release summary prints them too.
extern const char SIGNATURE_VERIFIED_TEXT[];
extern const char CHAIN_NOT_CHECKED_TEXT[];

struct SignatureLine {
    std::string label;  // "signature", "signer", "valid", "timestamp", "verified", "trust"
    std::string text;
};

// "signature" alone for an unsigned image; for a signed one also the
// signer, the validity, the timestamp or the warning that there is none,
// then, when the checks passed, "verified" and "trust" (the chain).
std::vector<SignatureLine> signature_lines(SignatureVerdict verdict, const SignatureInfo& info);

// osslsigncode verify of the signed file at path against this host's trust
// store: one line on the chain, or empty where osslsigncode is not
// installed.
std::string osslsigncode_chain_text(const std::string& path);
