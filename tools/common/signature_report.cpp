/*
 * Turns the outcome of a signature check into labelled lines for a person to read, and separately
 * asks osslsigncode about the certificate chain. The labelled lines only format a verdict and
 * details the caller already has; no file is read for them. The chain text starts a program on the
 * file itself, keeps its log in a scratch directory and boils the result down to one sentence. The
 * two paths share no mutable state, so neither has to run before the other.
 */
#include "tools/common/signature_report.h"

#include "tools/common/host_files.h"
#include "tools/common/osslsigncode.h"

const char SIGNATURE_VERIFIED_TEXT[] =
    "signature verified by this tool (libcrypto): each signer's signature over its signed "
    "attributes, their digest of the signed content, each timestamp's signature and imprint";
const char CHAIN_NOT_CHECKED_TEXT[] =
    "certificate chain: not checked (whom to trust is the platform's: signtool verify /pa or "
    "osslsigncode verify)";

namespace {

// osslsigncode's log of one verification is a few KiB.
constexpr uint64_t LOG_MAX_BYTES = 1 << 20;

std::string signature_summary(SignatureVerdict verdict, const SignatureInfo& info) {
    std::string text = info.digest_algorithm.empty() ? "" : info.digest_algorithm + ", ";
    text += signature_verdict_text(verdict);
    // A count of 2 ends the line in " (2 signatures)"; 0 or 1 adds nothing.
    if (info.signature_count > 1) {
        text += " (" + std::to_string(info.signature_count) + " signatures)";
    }
    return text;
}

// Runs the verifier; *reason is the log's reason when it refuses.
bool verifier_accepts(const std::vector<std::string>& argv, const std::string& log,
                      std::string* reason) {
    ProgramEnd end;
    // Without a time limit, as the verifier always ran.
    if (!host_run_program(argv, log, 0, &end, reason)) return false;
    // Only exit status 0 accepts, and the log is then left unread.
    if (end.exit_status == 0) return true;
    std::vector<uint8_t> bytes;
    std::string ignored;
    host_read_file(log, LOG_MAX_BYTES, &bytes, &ignored);
    *reason = osslsigncode_verify_failure(std::string(bytes.begin(), bytes.end()));
    return false;
}

}  // namespace

std::vector<SignatureLine> signature_lines(SignatureVerdict verdict, const SignatureInfo& info) {
    std::vector<SignatureLine> lines = {{"signature", signature_summary(verdict, info)}};
    // Past this point info describes a signature, though perhaps one whose checks failed: signer,
    // validity and timestamp are still listed then, without the "verified" and "trust" lines.
    if (verdict == SignatureVerdict::SIGNATURE_NONE) return lines;
    if (!info.subject.empty()) lines.push_back({"signer", info.subject});
    // valid_from alone decides whether the line appears; valid_to is taken to be filled with it.
    if (!info.valid_from.empty()) {
        lines.push_back({"valid", "from " + info.valid_from + " to " + info.valid_to});
    }
    lines.push_back({"timestamp", info.timestamp.empty()
                                      ? "none: an untimestamped signature stops being valid when "
                                        "its certificate expires"
                                      : info.timestamp});
    if (verdict == SignatureVerdict::SIGNATURE_OK) {
        lines.push_back({"verified", SIGNATURE_VERIFIED_TEXT});
        lines.push_back({"trust", CHAIN_NOT_CHECKED_TEXT});
    }
    return lines;
}

std::string osslsigncode_chain_text(const std::string& path) {
    std::string verifier;
    std::string error;
    const OsslsigncodeStatus status = find_osslsigncode(&verifier, &error);
    if (status == OsslsigncodeStatus::MISSING) return "";
    if (status == OsslsigncodeStatus::UNUSABLE) return "certificate chain not checked: " + error;
    std::string scratch;
    if (!host_make_scratch_directory(host_temp_directory(), "quillmarsh-verify-", &scratch,
                                     &error)) {
        return "certificate chain not checked: " + error;
    }
    const bool trusted =
        verifier_accepts({verifier, "verify", "-in", path}, scratch + "/verify.log", &error);
    // The log lies inside scratch, so the tree may go only after verifier_accepts has copied the
    // reason into error.
    host_remove_tree(scratch);
    return trusted ? "certificate chain trusted by this host's certificate store (osslsigncode "
                     "verify)"
                   : "certificate chain not trusted by this host's certificate store "
                     "(osslsigncode verify: " +
                         error + ")";
}
