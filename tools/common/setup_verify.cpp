#include "tools/common/setup_verify.h"

#include <algorithm>
#include <map>

#include "archive/tar_reader.h"
#include "tools/common/authenticode.h"
#include "tools/common/bootstrapper_digest.h"
#include "tools/common/folder_scan.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"
#include "tools/common/release_archive.h"
#include "tools/common/stub.h"
#include "tools/common/tar_writer.h"

namespace {

std::string bytes_text(uint64_t count) { return std::to_string(count) + " bytes"; }

void matched(StepResult* result, const std::string& text) {
    *result = {StepVerdict::STEP_MATCHED, text};
}

void differs(StepResult* result, const std::string& text) {
    *result = {StepVerdict::STEP_DIFFERS, text};
}

void not_run(StepResult* result, const std::string& why) {
    *result = {StepVerdict::STEP_NOT_RUN, "not checked: " + why};
}

// The file time that the release wrote into every header, read from the
// first one, so that the folder is archived exactly as it was.
bool archive_file_time(const std::vector<uint8_t>& archive, uint64_t* mtime) {
    // The size is tested first, so that an archive shorter than one header block is refused before
    // its time field is read. The limit is tested last because the parsed time is handed on to
    // build_archive.
    return archive.size() >= TAR_BLOCK_SIZE &&
           parse_tar_number(archive.data() + TAR_MTIME_OFFSET, 12, mtime) &&
           *mtime <= TAR_MAX_MTIME;
}

std::string shown_path(const std::string& path, const WalkedEntry& entry) {
    return entry.directory ? path + "/" : path;
}

bool same_entry(const std::vector<uint8_t>& a, const WalkedEntry& in_a,
                const std::vector<uint8_t>& b, const WalkedEntry& in_b) {
    // The sizes must be equal before the contents are compared: std::equal is given no end for b
    // and would otherwise read past in_b's file. Directories agree by kind and size alone.
    if (in_a.directory != in_b.directory || in_a.size != in_b.size) return false;
    return in_a.directory || std::equal(a.begin() + static_cast<ptrdiff_t>(in_a.offset),
                                        a.begin() + static_cast<ptrdiff_t>(in_a.offset + in_a.size),
                                        b.begin() + static_cast<ptrdiff_t>(in_b.offset));
}

// The first path, in name order, that one archive holds and the other
// does not, or holds otherwise; empty when the entries agree.
std::string first_entry_difference(const std::vector<uint8_t>& in_setup,
                                   const std::vector<uint8_t>& of_folder) {
    std::map<std::string, WalkedEntry> setup_entries;
    std::map<std::string, WalkedEntry> folder_entries;
    std::string error;
    // An archive that cannot be walked is returned as a difference, so that check_archive does not
    // mistake it for equal entries.
    if (!walk_archive(in_setup, &setup_entries, &error)) return "the setup's archive: " + error;
    if (!walk_archive(of_folder, &folder_entries, &error)) return "the folder's archive: " + error;
    auto setup = setup_entries.begin();
    auto folder = folder_entries.begin();
    // Walks both sorted maps side by side, so a path that one side lacks shows up as the smaller
    // key. With a and c in the setup and a and b in the folder, a matches, then b sorts before c
    // and is reported as missing from the setup.
    while (setup != setup_entries.end() || folder != folder_entries.end()) {
        // The end tests come before the keys, so that an iterator at its end is not dereferenced.
        if (folder == folder_entries.end() ||
            (setup != setup_entries.end() && setup->first < folder->first)) {
            return shown_path(setup->first, setup->second) + ": in the setup, not in the folder";
        }
        if (setup == setup_entries.end() || folder->first < setup->first) {
            return shown_path(folder->first, folder->second) + ": in the folder, not in the setup";
        }
        if (!same_entry(in_setup, setup->second, of_folder, folder->second)) {
            return shown_path(folder->first, folder->second) + ": differs from the folder's";
        }
        ++setup;
        ++folder;
    }
    return "";
}

BootstrapperId identify(const std::vector<uint8_t>& image) {
    BootstrapperId id;
    id.known = bootstrapper_digest(image, &id.sha256, &id.why);
    return id;
}

std::string id_text(const BootstrapperId& id) {
    return id.known ? "is " + bootstrapper_digest_text(id.sha256)
                    : "has no digest (" + id.why + ")";
}

}  // namespace

void check_payload(SetupVerification* state) {
    std::string error;
    state->container_found =
        locate_payload_resource(state->setup, &state->container_offset, &state->container_size,
                                &error) == PeResourceStatus::PE_RESOURCE_FOUND;
    if (!state->container_found) return differs(&state->payload, error);
    if (!decode_container(state->setup.data() + state->container_offset, state->container_size,
                          &state->archive, &error)) {
        return differs(&state->payload, "the payload does not decode: " + error);
    }
    matched(&state->payload, "resource 201, " + bytes_text(state->container_size) +
                                 ", decoded by the installer's decoder into " +
                                 bytes_text(state->archive.size()));
}

void check_folder(SetupVerification* state) {
    StepResult* result = &state->folder_match;
    if (state->payload.verdict != StepVerdict::STEP_MATCHED) {
        return not_run(result, "the payload cannot be read");
    }
    uint64_t mtime = 0;
    if (!archive_file_time(state->archive, &mtime)) {
        return differs(result, "the payload is not a tar archive with a file time");
    }
    FolderScan scan;
    std::vector<uint8_t> tar;
    std::string error;
    if (!scan_installer_folder(state->folder, &scan, &error) ||
        !build_archive(state->folder, scan, mtime, &tar, &error)) {
        return differs(result, "the folder cannot be released: " + error);
    }
    if (tar != state->archive) {
        std::string difference = first_entry_difference(state->archive, tar);
        // Entries alike, headers not: another file time, mode or order.
        if (difference.empty()) {
            const auto at =
                std::mismatch(tar.begin(), tar.end(), state->archive.begin(), state->archive.end());
            difference = "the archive's headers differ from the release's at byte " +
                         std::to_string(at.second - state->archive.begin());
        }
        return differs(result, difference);
    }
    matched(result, "the release's archive of " + state->folder + " (files " +
                        std::to_string(scan.files) + ", directories " +
                        std::to_string(scan.directories) + ", file time " + std::to_string(mtime) +
                        ")");
}

void check_stub(SetupVerification* state) {
    StepResult* result = &state->stub_match;
    if (!state->container_found) return not_run(result, "the setup has no payload to add");
    state->setup_bootstrapper = identify(state->setup);
    state->stub_bootstrapper = identify(state->stub);
    std::vector<uint8_t> unsigned_setup;
    std::vector<uint8_t> remade;
    std::string error;
    if (!strip_signature(state->setup, &unsigned_setup, &error)) {
        return differs(result,
                       std::string(signature_verdict_text(SignatureVerdict::SIGNATURE_MALFORMED)) +
                           ": " + error);
    }
    const std::vector<uint8_t> container(
        state->setup.begin() + static_cast<ptrdiff_t>(state->container_offset),
        state->setup.begin() +
            static_cast<ptrdiff_t>(state->container_offset + state->container_size));
    const bool same =
        make_setup(state->stub, container, &remade, &error) && remade == unsigned_setup;
    state->stub_comparison = same ? StubComparison::STUB_SAME : StubComparison::STUB_OTHER;
    if (!same) {
        return differs(result, std::string(STUB_DIFFERS) + " (stub " + state->stub_path +
                                   "): " + bootstrappers_text(*state));
    }
    matched(result, state->stub_path + " with the payload inserted (signature removed)");
}

void check_setup_signature(SetupVerification* state) {
    SignatureInfo info;
    const SignatureVerdict verdict = check_signature(state->setup, &info);
    if (verdict == SignatureVerdict::SIGNATURE_NONE) {
        return matched(&state->signature, signature_verdict_text(verdict));
    }
    if (verdict != SignatureVerdict::SIGNATURE_OK) {
        return differs(&state->signature, signature_verdict_text(verdict));
    }
    matched(&state->signature,
            std::string(signature_verdict_text(verdict)) + " (" + info.digest_algorithm + ")");
}

void verify_setup(SetupVerification* state) {
    check_payload(state);
    check_folder(state);
    check_stub(state);
    check_setup_signature(state);
}

bool all_matched(const SetupVerification& state) {
    return first_unmatched(state).verdict == StepVerdict::STEP_MATCHED;
}

const StepResult& first_unmatched(const SetupVerification& state) {
    for (const StepResult* step :
         {&state.payload, &state.folder_match, &state.stub_match, &state.signature}) {
        if (step->verdict != StepVerdict::STEP_MATCHED) return *step;
    }
    return state.signature;
}

std::string bootstrappers_text(const SetupVerification& state) {
    const BootstrapperId& in_setup = state.setup_bootstrapper;
    const BootstrapperId& stub = state.stub_bootstrapper;
    if (in_setup.known && stub.known && in_setup.sha256 == stub.sha256) {
        return "the setup's bootstrapper is the stub's (" + bootstrapper_digest_text(stub.sha256) +
               "), but its payload was added otherwise than this tool adds it";
    }
    return "the setup's bootstrapper " + id_text(in_setup) + ", the stub's " + id_text(stub);
}
