// Showing that a setup, signed or not, is exactly a stub plus a folder,
// whatever encoder settings made it: its payload decodes, with the
// installer's own decoder, to the very archive the release makes of the
// folder; the payload inserted again into the stub gives the setup's bytes
// with the signature removed; and a signature, when there is one, signs
// this image. Each check is one step with a result of its own, and every
// step runs that has what it needs, so that a setup made from another stub
// still shows whether its payload is exactly the folder, and which
// bootstrapper it carries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The start of the stub step's difference; the bill of materials refuses
// with it too.
inline constexpr char STUB_DIFFERS[] = "the stub differs";

enum class StepVerdict {
    STEP_NOT_RUN,  // an earlier step did not leave what this one needs
    STEP_MATCHED,
    STEP_DIFFERS,
};

// One step's outcome: what matched, in a few words; the first difference,
// one line; or why the step did not run.
struct StepResult {
    StepVerdict verdict = StepVerdict::STEP_NOT_RUN;
    std::string text;
};

// Whether the stub step came as far as comparing the setup with the stub
// plus the payload.
enum class StubComparison { STUB_NOT_COMPARED, STUB_SAME, STUB_OTHER };

// A bootstrapper digest (bootstrapper_digest.h), or why there is none.
struct BootstrapperId {
    bool known = false;
    std::string sha256;
    std::string why;
};

// What the steps read, what earlier steps leave for later ones, and each
// step's result.
struct SetupVerification {
    std::vector<uint8_t> setup;
    std::vector<uint8_t> stub;
    std::string stub_path;
    std::string folder;
    // Filled by the steps as they go.
    bool container_found = false;
    size_t container_offset = 0;
    size_t container_size = 0;
    std::vector<uint8_t> archive;  // the setup's payload, decoded
    StepResult payload;            // resource 201 found and decoded
    StepResult folder_match;       // the decoded archive is the folder's
    StepResult stub_match;         // the stub plus the payload is the setup
    StepResult signature;          // none, or one that signs this image
    // Set by the stub step.
    StubComparison stub_comparison = StubComparison::STUB_NOT_COMPARED;
    BootstrapperId setup_bootstrapper;
    BootstrapperId stub_bootstrapper;
};

// The steps, each for the caller that needs only some: payload first,
// since the others read its container.
void check_payload(SetupVerification* state);
void check_folder(SetupVerification* state);  // needs the payload decoded
void check_stub(SetupVerification* state);    // needs the payload found
void check_setup_signature(SetupVerification* state);

// Every step in order: payload, folder, stub, signature.
void verify_setup(SetupVerification* state);

// Whether every step matched; else the first that did not, in step order.
bool all_matched(const SetupVerification& state);
const StepResult& first_unmatched(const SetupVerification& state);

// For a stub that differs, which bootstrapper each carries, after
// STUB_DIFFERS and the caller's name for the stub: "the setup's
// bootstrapper is sha256 <a>, the stub's is sha256 <b>"; the same digest
// twice says that the payload was added otherwise; a missing digest, why.
std::string bootstrappers_text(const SetupVerification& state);
