#include "tools/common/signature_report.h"

#include "tools/common/host_files.h"
#include "tools/common/osslsigncode.h"

namespace {

// osslsigncode's log of one verification is a few KiB.
constexpr uint64_t LOG_MAX_BYTES = 1 << 20;

std::string signature_summary(SignatureVerdict verdict, const SignatureInfo& info) {
    std::string text = info.digest_algorithm.empty() ? "" : info.digest_algorithm + ", ";
    text += signature_verdict_text(verdict);
    if (info.signature_count > 1) {
        text += " (" + std::to_string(info.signature_count) + " signatures)";
    }
    return text;
}

// Certificates as PEM text, the form osslsigncode reads trust from.
std::string pem_certificates(const std::vector<std::vector<uint8_t>>& certificates) {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pem;
    for (const std::vector<uint8_t>& der : certificates) {
        std::string encoded;
        for (size_t at = 0; at < der.size(); at += 3) {
            const size_t left = der.size() - at;
            const uint32_t group = uint32_t{der[at]} << 16 |
                                   (left > 1 ? uint32_t{der[at + 1]} << 8 : 0) |
                                   (left > 2 ? der[at + 2] : 0);
            encoded += ALPHABET[group >> 18 & 0x3F];
            encoded += ALPHABET[group >> 12 & 0x3F];
            encoded += left > 1 ? ALPHABET[group >> 6 & 0x3F] : '=';
            encoded += left > 2 ? ALPHABET[group & 0x3F] : '=';
        }
        pem += "-----BEGIN CERTIFICATE-----\n";
        for (size_t at = 0; at < encoded.size(); at += 64) pem += encoded.substr(at, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
    }
    return pem;
}

// Runs the verifier; *reason is the log's reason when it refuses.
bool verifier_accepts(const std::vector<std::string>& argv, const std::string& log,
                      std::string* reason) {
    ProgramEnd end;
    // Without a time limit, as the verifier always ran.
    if (!host_run_program(argv, log, 0, &end, reason)) return false;
    if (end.exit_status == 0) return true;
    std::vector<uint8_t> bytes;
    std::string ignored;
    host_read_file(log, LOG_MAX_BYTES, &bytes, &ignored);
    *reason = osslsigncode_verify_failure(std::string(bytes.begin(), bytes.end()));
    return false;
}

void run_checks(const std::string& verifier, const std::string& scratch, const std::string& path,
                const std::vector<uint8_t>& image, ExternalCheck* check) {
    std::vector<std::vector<uint8_t>> certificates;
    std::string error = "the signature carries no certificate that parses";
    const std::string trusted = scratch + "/signature-certificates.pem";
    std::string pem;
    if (signature_certificates(image, &certificates)) pem = pem_certificates(certificates);
    if (pem.empty() || !host_write_output(trusted, std::vector<uint8_t>(pem.begin(), pem.end()),
                                          OutputMode::DATA, &error)) {
        check->mathematics_text = "not checked cryptographically: " + error;
        return;
    }
    const std::string log = scratch + "/verify.log";
    std::string chain_error;
    const bool chain_trusted =
        verifier_accepts({verifier, "verify", "-in", path}, log, &chain_error);
    check->chain_text =
        chain_trusted
            ? "trusted by this host's certificate store (osslsigncode verify)"
            : "not trusted by this host's certificate store (osslsigncode verify: " + chain_error +
                  ")";
    if (chain_trusted || verifier_accepts({verifier, "verify", "-CAfile", trusted, "-TSA-CAfile",
                                           trusted, "-in", path},
                                          log, &error)) {
        check->mathematics = MathematicsVerdict::MATHEMATICS_SOUND;
        check->mathematics_text = chain_trusted ? "sound (osslsigncode verify)"
                                                : "sound (osslsigncode verify, trusting the "
                                                  "signature's own certificates)";
        return;
    }
    // A signature that carries its chain without the root cannot be built
    // into a chain from its own certificates alone: that says nothing of
    // its mathematics.
    if (error.find("issuer") != std::string::npos) {
        check->mathematics_text =
            "not checked cryptographically: osslsigncode verify cannot build a chain from the "
            "signature's own certificates (" +
            error + ")";
        return;
    }
    check->mathematics = MathematicsVerdict::MATHEMATICS_FAILED;
    check->mathematics_text = "the signature does not verify (osslsigncode verify: " + error + ")";
}

}  // namespace

std::vector<SignatureLine> signature_lines(SignatureVerdict verdict, const SignatureInfo& info) {
    std::vector<SignatureLine> lines = {{"signature", signature_summary(verdict, info)}};
    if (verdict == SignatureVerdict::SIGNATURE_NONE) return lines;
    if (!info.subject.empty()) lines.push_back({"signer", info.subject});
    if (!info.valid_from.empty()) {
        lines.push_back({"valid", "from " + info.valid_from + " to " + info.valid_to});
    }
    lines.push_back({"timestamp", info.timestamp.empty()
                                      ? "none: an untimestamped signature stops being valid when "
                                        "its certificate expires"
                                      : info.timestamp});
    lines.push_back({"not checked",
                     "the chain of trust and the signature's mathematics are left "
                     "to signtool verify /pa or osslsigncode verify"});
    return lines;
}

ExternalCheck check_with_osslsigncode(const std::string& path, const std::vector<uint8_t>& image) {
    ExternalCheck check{MathematicsVerdict::MATHEMATICS_NOT_CHECKED, "", ""};
    std::string verifier;
    std::string error;
    const OsslsigncodeStatus status = find_osslsigncode(&verifier, &error);
    if (status == OsslsigncodeStatus::MISSING) {
        check.mathematics_text =
            "not checked cryptographically: osslsigncode is not installed here (check with "
            "signtool verify /pa or osslsigncode verify)";
        return check;
    }
    if (status == OsslsigncodeStatus::UNUSABLE) {
        check.mathematics_text = "not checked cryptographically: " + error;
        return check;
    }
    std::string scratch;
    if (!host_make_scratch_directory(host_temp_directory(), "quillmarsh-verify-", &scratch,
                                     &error)) {
        check.mathematics_text = "not checked cryptographically: " + error;
        return check;
    }
    run_checks(verifier, scratch, path, image, &check);
    host_remove_tree(scratch);
    return check;
}
