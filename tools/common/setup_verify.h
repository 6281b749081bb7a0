// Showing that a setup, signed or not, is exactly a stub plus a folder,
// whatever encoder settings made it: its payload decodes, with the
// installer's own decoder, to the very archive the release makes of the
// folder; the payload inserted again into the stub gives the setup's bytes
// with the signature removed; and a signature, when there is one, signs
// this image. Each check is one step; the first that fails names the first
// difference in one line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// What the steps read, and what earlier steps leave for later ones.
struct SetupVerification {
    std::vector<uint8_t> setup;
    std::vector<uint8_t> stub;
    std::string stub_path;
    std::string folder;
    // Filled by the steps as they pass.
    size_t container_offset = 0;
    size_t container_size = 0;
    std::vector<uint8_t> archive;  // the setup's payload, decoded
};

// One check. On true *matched says in a few words what matched; on false
// *difference is the first difference, one line.
struct VerificationStep {
    const char* label;  // "payload", "archive", ...
    bool (*check)(SetupVerification* state, std::string* matched, std::string* difference);
};

// The steps in the order they run: payload, archive, stub, signature.
extern const VerificationStep SETUP_VERIFICATION_STEPS[];
extern const size_t SETUP_VERIFICATION_STEP_COUNT;
