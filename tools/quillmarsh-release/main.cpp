// quillmarsh-release: from an installer folder to a verified, reproducible,
// optionally signed Quillmarsh-Setup.exe, in one program that runs on every
// build machine: the folder checks, the archive, the container, the payload
// added to the prebuilt stub, the verification with the installer's own
// decoder and tar walk and the image checks, the signature, and the output
// moved into place. On any failure: exit status 1 (2 for a usage error), one
// line "quillmarsh-release: error: <reason>" last on stderr, and the output
// path left as it was.

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tools/common/command_line.h"
#include "tools/common/folder_scan.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/pe_checks.h"
#include "tools/common/pe_reader.h"
#include "tools/common/release_archive.h"
#include "tools/common/sha256.h"
#include "tools/common/signing.h"
#include "tools/common/stub.h"
#include "tools/common/tool_exit.h"

namespace {

constexpr char DEFAULT_OUTPUT[] = "Quillmarsh-Setup.exe";

const char USAGE[] =
    "Usage: quillmarsh-release <installer-folder> [-o <file>] [options]\n"
    "\n"
    "Makes Quillmarsh-Setup.exe (default: ./Quillmarsh-Setup.exe) carrying the\n"
    "folder as its payload. The folder must hold Quillmarsh.exe at its top.\n"
    "\n"
    "  -o <file>               where to write the setup (- for standard output)\n"
    "  --stub <file>           the stub to add the payload to (default:\n"
    "                          " QUILLMARSH_STUB_FILE_NAME
    " beside this program)\n"
    "  --sign-cert <pem>       sign with this certificate (chain) ...\n"
    "  --sign-key <pem>        ... and this private key (Authenticode, SHA-256,\n"
    "                          through osslsigncode where it is installed)\n"
    "  --timestamp-url <url>   have the signature timestamped by this server\n"
    "  --verify-ca <pem>       CA certificates to verify the signature with\n"
    "                          (default: the signing certificate file itself)\n"
    "  --dict BYTES            LZMA dictionary size (default: the archive's size,\n"
    "                          at least 4096, at most 134217728)\n"
    "  --lc N --lp N --pb N    LZMA literal/position bits (default 0, 0, 0)\n"
    "  --preset 0-9[e]         LZMA encoder effort (default 9e; 6 is quicker)\n"
    "  -h, --help              this text\n"
    "\n"
    "Checks the folder (only plain files and directories; names Windows and the\n"
    "installer accept; no names that differ only in case; Quillmarsh.exe a\n"
    "Windows program), archives it under Quillmarsh/ as a deterministic tar,\n"
    "packs it, adds it to the stub as resource 201, then verifies the result\n"
    "with the installer's own decoder and tar walk against the folder and\n"
    "checks the image, before the output is written in one step.\n"
    "\n"
    "SOURCE_DATE_EPOCH, when set, fixes the archive's file times and the\n"
    "signing time, so that two releases of the same folder are byte-identical.\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
    std::string folder;
    std::string output = DEFAULT_OUTPUT;
    std::string stub;  // empty: the one beside the program
    bool sign = false;
    SigningOptions signing;
    PackOptions pack;
};

int usage_error(const std::string& message) {
    fprintf(stderr, "quillmarsh-release: error: %s\nTry 'quillmarsh-release --help'.\n",
            message.c_str());
    return EXIT_USAGE;
}

int fail(const std::string& message) {
    fprintf(stderr, "quillmarsh-release: error: %s\n", message.c_str());
    return EXIT_REFUSED;
}

bool regular_file(const std::string& path) {
    HostFileInfo info;
    std::string ignored;
    // A link is taken as it is: signing reads through it.
    return host_file_info(path, &info, &ignored) &&
           (info.kind == HostFileKind::REGULAR || info.kind == HostFileKind::LINK);
}

bool parse_options(const std::vector<std::string>& words, Options* options, std::string* error) {
    std::vector<std::string> value_options = {"-o",         "--stub",          "--sign-cert",
                                              "--sign-key", "--timestamp-url", "--verify-ca"};
    value_options.insert(value_options.end(), std::begin(PACK_OPTION_NAMES),
                         std::end(PACK_OPTION_NAMES));
    CommandLine line;
    if (!split_command_line(words, value_options, &line, error)) return false;
    if (line.positional.empty()) {
        *error = "no installer folder given";
        return false;
    }
    if (line.positional.size() > 1) {
        *error = "more than one folder given: " + line.positional[0] + ", " + line.positional[1];
        return false;
    }
    options->folder = line.positional[0];
    for (const auto& [name, value] : line.options) {
        if (name == "-o") {
            options->output = value;
        } else if (name == "--stub") {
            options->stub = value;
        } else if (name == "--sign-cert") {
            options->signing.certificate = value;
        } else if (name == "--sign-key") {
            options->signing.key = value;
        } else if (name == "--timestamp-url") {
            options->signing.timestamp_url = value;
        } else if (name == "--verify-ca") {
            options->signing.verify_ca = value;
        } else {
            if (!apply_pack_option(name, value, &options->pack, error)) return false;
        }
    }
    if (options->output.empty()) {
        *error = "the output path is empty";
        return false;
    }
    SigningOptions& signing = options->signing;
    options->sign = !signing.certificate.empty() || !signing.key.empty();
    if (options->sign) {
        if (signing.certificate.empty() || signing.key.empty()) {
            *error = "--sign-cert and --sign-key go together";
            return false;
        }
        if (signing.verify_ca.empty()) signing.verify_ca = signing.certificate;
        const struct {
            const char* what;
            const std::string& path;
        } files[] = {
            {"certificate", signing.certificate}, {"key", signing.key}, {"CA", signing.verify_ca}};
        for (const auto& file : files) {
            if (!regular_file(file.path)) {
                *error = std::string("no ") + file.what + " file at " + file.path;
                return false;
            }
        }
    } else if (!signing.timestamp_url.empty() || !signing.verify_ca.empty()) {
        *error = "--timestamp-url and --verify-ca need --sign-cert and --sign-key";
        return false;
    }
    return check_pack_options(options->pack, error);
}

// What stands at the output path and around it, before any work is done.
bool check_output(const Options& options, std::string* error) {
    if (options.output == "-") return true;
    HostFileInfo info;
    if (!host_file_info(options.output, &info, error)) return false;
    if (info.kind == HostFileKind::DIRECTORY) {
        *error = options.output + ": is a directory";
        return false;
    }
    // Only a missing output needs its directory checked: anything standing
    // at the path already proves it, a pipe or device name included.
    const size_t separator = options.output.find_last_of(HOST_SEPARATORS);
    if (info.kind == HostFileKind::MISSING && separator != std::string::npos && separator > 0) {
        HostFileInfo parent;
        if (!host_file_info(options.output.substr(0, separator), &parent, error)) return false;
        if (parent.kind == HostFileKind::MISSING) {
            *error = options.output + ": its directory does not exist";
            return false;
        }
    }
    // A setup written into the folder would be packed by the next release.
    if (host_path_is_within(options.output, options.folder)) {
        *error = options.output +
                 ": lies inside the installer folder; the next release would "
                 "pack it";
        return false;
    }
    return true;
}

bool read_stub(const Options& options, std::string* path, std::vector<uint8_t>* stub,
               std::string* error) {
    *path = options.stub;
    if (path->empty() && !default_stub_path(path, error)) return false;
    if (host_read_file(*path, STUB_MAX_BYTES, stub, error) != ReadStatus::READ_OK) {
        *error = "cannot read the stub: " + *error +
                 (options.stub.empty() ? " (give the stub with --stub <file>)" : "");
        return false;
    }
    return true;
}

// The setup must hold the container as resource 201 and pass every image
// rule, signed or not.
bool verify_setup(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& container,
                  std::string* error) {
    size_t offset = 0;
    size_t size = 0;
    std::string why;
    if (!find_payload_resource(setup, &offset, &size, &why)) {
        *error = "verification: resource 201 cannot be read back from the setup: " + why;
        return false;
    }
    if (size != container.size() ||
        !std::equal(container.begin(), container.end(), setup.begin() + offset)) {
        *error = "verification: resource 201 of the setup is not the verified container";
        return false;
    }
    const std::vector<std::string> faults = setup_image_faults(setup);
    if (!faults.empty()) {
        *error = "verification: the setup fails the image checks: " + faults[0] +
                 (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) + " more)" : "");
        return false;
    }
    return true;
}

struct Made {
    FolderScan scan;
    uint64_t tar_bytes = 0;
    uint64_t container_bytes = 0;
    double compress_seconds = 0;
    std::string stub_path;
    std::vector<uint8_t> setup;
    std::string signature = "not signed";
};

void print_summary(FILE* out, const Options& options, const Made& made, double total_seconds) {
    const FolderScan& scan = made.scan;
    fprintf(out, "payload of %s\n", options.folder.c_str());
    fprintf(out, "  entries    %llu files, %llu directories, %llu bytes in files\n",
            static_cast<unsigned long long>(scan.files),
            static_cast<unsigned long long>(scan.directories),
            static_cast<unsigned long long>(scan.file_bytes));
    fprintf(out, "  archive    %llu bytes (tar)\n",
            static_cast<unsigned long long>(made.tar_bytes));
    fprintf(
        out, "  container  %llu bytes, ratio %.4f (%.1f %% of the archive)\n",
        static_cast<unsigned long long>(made.container_bytes),
        static_cast<double>(made.container_bytes) / static_cast<double>(made.tar_bytes),
        100.0 * static_cast<double>(made.container_bytes) / static_cast<double>(made.tar_bytes));
    fprintf(out, "  settings   lc %u lp %u pb %u, dictionary %u bytes, preset %u%s\n",
            options.pack.lc, options.pack.lp, options.pack.pb,
            effective_dictionary(options.pack, made.tar_bytes), options.pack.preset,
            options.pack.extreme ? "e" : "");
    fprintf(out, "  verified   decoded = archive; walked archive = folder\n");
    fprintf(out, "  time       compression %.2f s\n", made.compress_seconds);
    fprintf(out, "Quillmarsh Setup\n");
    fprintf(out, "  stub       %s\n", made.stub_path.c_str());
    fprintf(out, "  output     %s (%llu bytes)\n", options.output.c_str(),
            static_cast<unsigned long long>(made.setup.size()));
    fprintf(out, "  sha256     %s\n", sha256_hex(made.setup).c_str());
    fprintf(out, "  signature  %s\n", made.signature.c_str());
    fprintf(out, "  checks     resource 201 = verified container; image checks passed\n");
    fprintf(out, "  total      %.2f s\n", total_seconds);
}

// Every step from the folder to the verified (and signed) setup in memory.
bool make_release(Options* options, const std::string& signer, uint64_t mtime, Made* made,
                  std::string* error) {
    std::vector<uint8_t> stub;
    if (!read_stub(*options, &made->stub_path, &stub, error)) return false;
    if (!scan_installer_folder(options->folder, &made->scan, error)) return false;
    for (const std::string& warning : made->scan.warnings) {
        fprintf(stderr, "quillmarsh-release: warning: %s\n", warning.c_str());
    }
    std::vector<uint8_t> tar;
    if (!build_archive(options->folder, made->scan, mtime, &tar, error)) return false;
    made->tar_bytes = tar.size();

    PackOptions& pack = options->pack;
    if (tar.size() >= PROGRESS_THRESHOLD) pack.progress = stderr;
    const Clock::time_point compress_start = Clock::now();
    std::vector<uint8_t> container;
    if (!make_container(tar, pack, &container, error)) return false;
    made->compress_seconds = seconds_since(compress_start);
    made->container_bytes = container.size();
    if (!verify_container(container, tar, options->folder, error)) return false;

    if (!make_setup(stub, container, &made->setup, error)) {
        *error = made->stub_path + ": " + *error;
        return false;
    }
    if (!verify_setup(made->setup, container, error)) return false;
    if (options->sign) {
        if (!sign_image(signer, options->signing, &made->setup, error)) return false;
        if (!verify_setup(made->setup, container, error)) {
            *error = "after signing: " + *error;
            return false;
        }
        made->signature = "signed (SHA-256) and verified with " + options->signing.verify_ca;
        if (!options->signing.timestamp_url.empty()) {
            made->signature += ", timestamped by " + options->signing.timestamp_url;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> arguments = host_start(argc, argv);
    const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            fputs(USAGE, stdout);
            return EXIT_DONE;
        }
    }
    Options options;
    std::string error;
    if (!parse_options(words, &options, &error)) return usage_error(error);

    uint64_t mtime = 0;
    std::string epoch;
    const bool have_epoch = host_environment("SOURCE_DATE_EPOCH", &epoch);
    if (!archive_time(have_epoch ? epoch.c_str() : nullptr, &mtime, &error)) return fail(error);
    if (have_epoch) options.signing.signing_time = epoch;
    if (!check_output(options, &error)) return fail(error);
    std::string signer;
    if (options.sign && !find_signer(&signer, &error)) return fail(error);

    Made made;
    if (!make_release(&options, signer, mtime, &made, &error)) return fail(error);
    if (!host_write_output(options.output, made.setup, OutputMode::PROGRAM, &error)) {
        return fail(error);
    }
    // With the setup on standard output, the summary goes to the error stream.
    print_summary(options.output == "-" ? stderr : stdout, options, made, seconds_since(start));
    return EXIT_DONE;
}
