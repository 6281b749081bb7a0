#include "tools/common/signing.h"

#include "tools/common/host_files.h"

namespace {

constexpr char SIGNER[] = "osslsigncode";
// A signed setup is the image and a certificate table of a few KiB.
constexpr uint64_t SIGNED_MARGIN = 1 << 20;

// The last non-empty line of a log, to name why the signer failed.
std::string last_line(const std::string& log_path) {
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (host_read_file(log_path, 1 << 20, &bytes, &ignored) != ReadStatus::READ_OK) return "";
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t newline = text.find_last_of('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Runs the signer; false with *error when it cannot start or fails.
bool run_signer(const std::vector<std::string>& argv, const std::string& log,
                const std::string& what, std::string* error) {
    int status = 0;
    if (!host_run_program(argv, log, &status, error)) return false;
    if (status != 0) {
        const std::string line = last_line(log);
        *error = what + " (osslsigncode " + argv[1] + ", status " + std::to_string(status) + ")" +
                 (line.empty() ? "" : ": " + line);
        return false;
    }
    return true;
}

bool sign_in(const std::string& scratch, const std::string& signer, const SigningOptions& options,
             std::vector<uint8_t>* image, std::string* error) {
    const std::string unsigned_path = scratch + "/unsigned.exe";
    const std::string signed_path = scratch + "/signed.exe";
    const std::string log = scratch + "/signer.log";
    if (!host_write_output(unsigned_path, *image, OutputMode::PROGRAM, error)) return false;
    std::vector<std::string> sign = {signer, "sign",      "-certs", options.certificate,
                                     "-key", options.key, "-h",     "sha256"};
    if (!options.timestamp_url.empty()) {
        sign.push_back("-ts");
        sign.push_back(options.timestamp_url);
    }
    // Without a fixed time the signature records the current one and no two
    // signed releases are alike.
    if (!options.signing_time.empty()) {
        sign.push_back("-time");
        sign.push_back(options.signing_time);
    }
    sign.insert(sign.end(), {"-in", unsigned_path, "-out", signed_path});
    if (!run_signer(sign, log, "signing failed", error)) return false;
    if (!run_signer({signer, "verify", "-CAfile", options.verify_ca, "-in", signed_path}, log,
                    "the signature does not verify against " + options.verify_ca, error)) {
        return false;
    }
    std::vector<uint8_t> signed_image;
    if (host_read_file(signed_path, image->size() + SIGNED_MARGIN, &signed_image, error) !=
        ReadStatus::READ_OK) {
        return false;
    }
    *image = std::move(signed_image);
    return true;
}

}  // namespace

std::string no_signer_reason() {
    return std::string("this host has no ") + SIGNER +
           " to sign with; release without --sign-cert, sign the setup with the platform's "
           "signing tool (on Windows: signtool sign /fd sha256 ...), then check it with "
           "quillmarsh-pack inspect";
}

bool find_signer(std::string* path, std::string* error) {
    if (host_find_program(SIGNER, path)) return true;
    *error = no_signer_reason();
    return false;
}

bool sign_image(const std::string& signer, const SigningOptions& options,
                std::vector<uint8_t>* image, std::string* error) {
    std::string scratch;
    if (!host_make_scratch_directory(host_temp_directory(), "quillmarsh-sign-", &scratch, error)) {
        return false;
    }
    const bool ok = sign_in(scratch, signer, options, image, error);
    host_remove_tree(scratch);
    return ok;
}
