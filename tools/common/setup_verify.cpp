/*
 * Checks a setup in steps that share one SetupVerification. The payload is located and decoded,
 * the folder is archived afresh and compared with it, the payload is put back into the stub and
 * compared with the setup less its signature, and the signature itself is checked. The order
 * matters: check_payload leaves the container's offset and size and the decoded archive in the
 * state, check_archive reads that archive, and check_stub reads the offset and size. A step that
 * returns false has set *difference, and the steps after it must not rely on the state.
 */
#include "tools/common/setup_verify.h"

#include <algorithm>
#include <map>

#include "archive/tar_reader.h"
#include "tools/common/authenticode.h"
#include "tools/common/folder_scan.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"
#include "tools/common/release_archive.h"
#include "tools/common/stub.h"
#include "tools/common/tar_writer.h"

namespace {

std::string bytes_text(uint64_t count) { return std::to_string(count) + " bytes"; }

bool check_payload(SetupVerification* state, std::string* matched, std::string* difference) {
    std::string error;
    if (locate_payload_resource(state->setup, &state->container_offset, &state->container_size,
                                &error) != PeResourceStatus::PE_RESOURCE_FOUND) {
        *difference = error;
        return false;
    }
    // Reads the container where it lies inside the setup, so it needs the offset and size that
    // locate_payload_resource has just written to the state.
    if (!decode_container(state->setup.data() + state->container_offset, state->container_size,
                          &state->archive, &error)) {
        *difference = "the payload does not decode: " + error;
        return false;
    }
    *matched = "resource 201, " + bytes_text(state->container_size) +
               ", decoded by the installer's decoder into " + bytes_text(state->archive.size());
    return true;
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

bool check_archive(SetupVerification* state, std::string* matched, std::string* difference) {
    uint64_t mtime = 0;
    if (!archive_file_time(state->archive, &mtime)) {
        *difference = "the payload is not a tar archive with a file time";
        return false;
    }
    FolderScan scan;
    std::vector<uint8_t> tar;
    std::string error;
    if (!scan_installer_folder(state->folder, &scan, &error) ||
        !build_archive(state->folder, scan, mtime, &tar, &error)) {
        *difference = "the folder cannot be released: " + error;
        return false;
    }
    // The verdict rests on this comparison of every byte; the walk over the entries only finds a
    // readable name for the difference.
    if (tar != state->archive) {
        *difference = first_entry_difference(state->archive, tar);
        // Entries alike, headers not: another file time, mode or order.
        if (difference->empty()) {
            // With both ends given, std::mismatch stops at the end of the shorter archive. If one
            // is the beginning of the other, the byte reported is therefore the shorter one's
            // length, counted from zero.
            const auto at =
                std::mismatch(tar.begin(), tar.end(), state->archive.begin(), state->archive.end());
            *difference = "the archive's headers differ from the release's at byte " +
                          std::to_string(at.second - state->archive.begin());
        }
        return false;
    }
    *matched = "the release's archive of " + state->folder + " (files " +
               std::to_string(scan.files) + ", directories " + std::to_string(scan.directories) +
               ", file time " + std::to_string(mtime) + ")";
    return true;
}

bool check_stub(SetupVerification* state, std::string* matched, std::string* difference) {
    std::vector<uint8_t> unsigned_setup;
    std::vector<uint8_t> remade;
    std::string error;
    if (!strip_signature(state->setup, &unsigned_setup, &error)) {
        *difference = std::string(signature_verdict_text(SignatureVerdict::SIGNATURE_MALFORMED)) +
                      ": " + error;
        return false;
    }
    // The container is copied as it stands, still encoded. Nothing is encoded again, so the
    // encoder's settings cannot cause a difference here.
    const std::vector<uint8_t> container(
        state->setup.begin() + static_cast<ptrdiff_t>(state->container_offset),
        state->setup.begin() +
            static_cast<ptrdiff_t>(state->container_offset + state->container_size));
    if (!make_setup(state->stub, container, &remade, &error) || remade != unsigned_setup) {
        *difference = "the stub differs";
        return false;
    }
    *matched = state->stub_path + " with the payload inserted (signature removed)";
    return true;
}

bool check_setup_signature(SetupVerification* state, std::string* matched,
                           std::string* difference) {
    SignatureInfo info;
    // An unsigned setup passes this step; a setup that has a signature passes only with
    // SIGNATURE_OK.
    const SignatureVerdict verdict = check_signature(state->setup, &info);
    if (verdict == SignatureVerdict::SIGNATURE_NONE) {
        *matched = signature_verdict_text(verdict);
        return true;
    }
    if (verdict != SignatureVerdict::SIGNATURE_OK) {
        *difference = signature_verdict_text(verdict);
        return false;
    }
    *matched = std::string(signature_verdict_text(verdict)) + " (" + info.digest_algorithm + ")";
    return true;
}

}  // namespace

const VerificationStep SETUP_VERIFICATION_STEPS[] = {
    {"payload", check_payload},
    {"archive", check_archive},
    {"stub", check_stub},
    {"signature", check_setup_signature},
};
// Counted here because the header declares the array without a bound, where sizeof cannot measure
// it.
const size_t SETUP_VERIFICATION_STEP_COUNT =
    sizeof SETUP_VERIFICATION_STEPS / sizeof SETUP_VERIFICATION_STEPS[0];
