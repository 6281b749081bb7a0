// Authenticode signing of a finished setup through osslsigncode, where the
// host has it. Windows has no osslsigncode; there the engineer signs with
// the platform's own tool afterwards.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct SigningOptions {
    std::string certificate;    // PEM certificate (chain)
    std::string key;            // PEM private key
    std::string timestamp_url;  // empty: no timestamp
    std::string verify_ca;      // CA certificates the signature must verify against
    std::string signing_time;   // seconds since 1970 (SOURCE_DATE_EPOCH); empty: now
};

// What to tell an engineer whose host cannot sign.
std::string no_signer_reason();

// The signer program on PATH, or false (then *error is no_signer_reason()).
bool find_signer(std::string* path, std::string* error);

// Signs *image (SHA-256) in a scratch directory under the temporary
// directory and verifies the signature against options.verify_ca; *image
// then holds the signed file. The scratch directory is removed on every
// path. On false *error holds a one-line reason and *image is unchanged.
bool sign_image(const std::string& signer, const SigningOptions& options,
                std::vector<uint8_t>* image, std::string* error);
