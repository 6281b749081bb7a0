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
#include "quillmarsh_version.h"
#include "tools/common/archive_report.h"
#include "tools/common/command_line.h"
#include "tools/common/folder_scan.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/pe_checks.h"
#include "tools/common/release_archive.h"
#include "tools/common/sbom.h"
#include "tools/common/sha256.h"
#include "tools/common/signature_report.h"
#include "tools/common/signing.h"
#include "tools/common/stub.h"
#include "tools/common/tool_exit.h"

namespace {

constexpr char DEFAULT_OUTPUT[] = "Quillmarsh-Setup.exe";
// The name to give the messages instead of this tool's own.
constexpr char COMMAND_NAME_VARIABLE[] = "QUILLMARSH_COMMAND_NAME";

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
    "  --sign-command \"<cmd>\" sign with this command, which signs the file\n"
    "                          {file} in place; run without a shell, its words\n"
    "                          split as this host's shell or command line would\n"
    "                          (e.g. \"signtool sign /fd SHA256 /tr URL /td SHA256\n"
    "                          /a {file}\")\n"
    "  --sign-timeout <s>      stop a signer that runs longer (default 600)\n"
    "  --sign-trial            have the sign command sign a trial image first,\n"
    "                          before the compression (osslsigncode always does)\n"
    "  --sign-pkcs11-module <library.so>\n"
    "                          sign through osslsigncode with the key in a token\n"
    "                          or HSM: --sign-key is then its pkcs11: URI, and\n"
    "                          QUILLMARSH_SIGN_PIN holds the PIN (Linux)\n"
    "  --sign-cert <pem>       the signing certificate (chain), with --sign-key\n"
    "  --sign-key <pem|uri>    the private key: a PEM file (for tests) or a\n"
    "                          pkcs11: URI (osslsigncode, SHA-256)\n"
    "  --timestamp-url <url>   have osslsigncode's signature timestamped\n"
    "  --sign-description <text>, --sign-url <url>\n"
    "                          what the signature names the program and where\n"
    "                          to read about it (signtool's /d and /du)\n"
    "  --verify-ca <pem>       CA certificates osslsigncode verify checks the\n"
    "                          signature with (default with --sign-cert: that file)\n"
    "  --dict BYTES            LZMA dictionary size (default: the archive's size,\n"
    "                          at least 4096, at most 134217728)\n"
    "  --lc N --lp N --pb N    LZMA literal/position bits (default 0, 0, 0)\n"
    "  --preset 0-9[e]         liblzma preset, e for extreme (default 9e); lc, lp,\n"
    "                          pb and --dict override it\n"
    "  --sbom <file>           also write the setup's bill of materials there\n"
    "                          (CycloneDX 1.6 JSON, of the final, signed file)\n"
    "  -h, --help              this text\n"
    "  --version               the tool's version\n"
    "\n"
    "Checks the folder (only plain files and directories; names Windows and the\n"
    "installer accept; no names that differ only in case; Quillmarsh.exe a\n"
    "Windows program), archives it under Quillmarsh/ as a deterministic tar,\n"
    "packs it, adds it to the stub as resource 201, then verifies the result\n"
    "with the installer's own decoder and tar walk against the folder and\n"
    "checks the image. A signed setup must be this setup with a signature\n"
    "added and nothing else changed, and the signature's mathematics (signer,\n"
    "message digest, timestamps, nested signatures) must verify, checked by\n"
    "this tool itself, before the output is written in one step; the\n"
    "certificate chain is the platform's to check.\n"
    "Interrupted (Ctrl-C, SIGTERM, SIGHUP), it ends its signer, removes its\n"
    "scratch files and writes nothing.\n"
    "\n"
    "SOURCE_DATE_EPOCH, when set, fixes the archive's file times and the\n"
    "signing time, so that two releases of the same folder are byte-identical;\n"
    "the bill of materials takes its timestamp from the archive's file times.\n"
    "unset, the files are dated 0 and a signature the current time. The summary\n"
    "names this tool's version and says whether the release is reproducible.\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time during a long compression
// cannot distort the figure or make it negative.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// parse_options fills this from the command line alone. Two fields are set later: main copies
// SOURCE_DATE_EPOCH into signing.signing_time, and make_release sets pack.progress for a large
// archive.
struct Options {
    std::string folder;
    std::string output = DEFAULT_OUTPUT;
    std::string stub;  // empty: the one beside the program
    std::string sbom;  // empty: no bill of materials
    SigningOptions signing;
    PackOptions pack;
};

// The name the messages go under: windows/release runs this tool in its
// own place (exec, so that signals reach it) and has it speak as itself.
const std::string& shown_name() {
    static const std::string name = [] {
        std::string given;
        const bool named = host_take_environment(COMMAND_NAME_VARIABLE, &given) && !given.empty();
        return named ? given : std::string("quillmarsh-release");
    }();
    return name;
}

int usage_error(const std::string& message) {
    fprintf(stderr, "%s: error: %s\nTry '%s --help'.\n", shown_name().c_str(), message.c_str(),
            shown_name().c_str());
    return EXIT_USAGE;
}

// An interrupted release has removed what it made and ends as the
// interruption would have ended it.
[[noreturn]] void end_interrupted() {
    fprintf(stderr, "%s: interrupted: nothing was written\n", shown_name().c_str());
    host_end_interrupted(host_interruption());
}

int refuse(const std::string& message) {
    fprintf(stderr, "%s: error: %s\n", shown_name().c_str(), message.c_str());
    return EXIT_REFUSED;
}

// Any failure before the output is written: an interruption, when there
// was one, is what stopped the work.
int fail(const std::string& message) {
    if (host_interruption() != 0) end_interrupted();
    return refuse(message);
}

// False, with the reason, once the tool has been interrupted: checked
// between the steps that take long.
bool not_interrupted(std::string* error) {
    if (host_interruption() == 0) return true;
    *error = "interrupted";
    return false;
}

bool parse_options(const std::vector<std::string>& words, Options* options, std::string* error) {
    std::vector<std::string> value_options = {"-o", "--stub", "--sbom"};
    value_options.insert(value_options.end(), std::begin(PACK_OPTION_NAMES),
                         std::end(PACK_OPTION_NAMES));
    value_options.insert(value_options.end(), std::begin(SIGNING_OPTION_NAMES),
                         std::end(SIGNING_OPTION_NAMES));
    CommandLine line;
    const std::vector<std::string> flags(std::begin(SIGNING_FLAG_NAMES),
                                         std::end(SIGNING_FLAG_NAMES));
    if (!split_command_line(words, value_options, &line, error, flags)) return false;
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
        } else if (name == "--sbom") {
            if (value.empty()) {
                *error = "the bill of materials' path is empty";
                return false;
            }
            options->sbom = value;
        } else if (is_signing_option(name)) {
            if (!apply_signing_option(name, value, &options->signing, error)) return false;
        } else {
            if (!apply_pack_option(name, value, &options->pack, error)) return false;
        }
    }
    if (options->output.empty()) {
        *error = "the output path is empty";
        return false;
    }
    if (options->sbom == options->output) {
        *error =
            "the setup and its bill of materials cannot go to the same place: " + options->output;
        return false;
    }
    return check_signing_options(&options->signing, error) &&
           check_pack_options(options->pack, error);
}

// What stands at an output path and around it, before any work is done.
bool check_output(const std::string& output, const std::string& folder, std::string* error) {
    // Standard output has no directory to check and cannot lie inside the folder.
    if (output == "-") return true;
    HostFileInfo info;
    // A path where nothing stands yet is no failure: it comes back as kind MISSING, which the
    // directory check below relies on.
    if (!host_file_info(output, &info, error)) return false;
    if (info.kind == HostFileKind::DIRECTORY) {
        *error = output + ": is a directory";
        return false;
    }
    // Only a missing output needs its directory checked: anything standing
    // at the path already proves it, a pipe or device name included.
    const size_t separator = output.find_last_of(HOST_SEPARATORS);
    // For "out/setup.exe" the separator is at 3 and the parent is "out". A bare name goes to the
    // current directory, and for "/setup.exe" the separator is at 0, where substr would give an
    // empty path instead of the root; both skip the check.
    if (info.kind == HostFileKind::MISSING && separator != std::string::npos && separator > 0) {
        HostFileInfo parent;
        if (!host_file_info(output.substr(0, separator), &parent, error)) return false;
        if (parent.kind == HostFileKind::MISSING) {
            *error = output + ": its directory does not exist";
            return false;
        }
    }
    // A setup written into the folder would be packed by the next release.
    if (host_path_is_within(output, folder)) {
        *error = output +
                 ": lies inside the installer folder; the next release would "
                 "pack it";
        return false;
    }
    return true;
}

// Leaves the path it used in *path, because make_release names the stub in an error and
// print_summary shows it.
bool read_stub(const Options& options, std::string* path, std::vector<uint8_t>* stub,
               std::string* error) {
    *path = options.stub;
    // The default is looked up only when no stub was named; an empty --stub value counts as none.
    if (path->empty() && !default_stub_path(path, error)) return false;
    // The size limit bounds how much a wrongly named file can load into memory. The hint about
    // --stub is added only when the default was tried, since a user who gave the option already
    // knows it.
    if (host_read_file(*path, STUB_MAX_BYTES, stub, error) != ReadStatus::READ_OK) {
        *error = "cannot read the stub: " + *error +
                 (options.stub.empty() ? " (give the stub with --stub <file>)" : "");
        return false;
    }
    return true;
}

// Every image rule, on a setup whose resource 201 has been read back.
bool check_image_rules(const std::vector<uint8_t>& setup, std::string* error) {
    // All faults are collected, but the error stays one line: with three faults it shows the first
    // and "(and 2 more)".
    const std::vector<std::string> faults = setup_image_faults(setup);
    if (!faults.empty()) {
        *error = "verification: the setup fails the image checks: " + faults[0] +
                 (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) + " more)" : "");
        return false;
    }
    return true;
}

// A setup that another program has changed (the signer) must still hold the
// container as resource 201 and pass every image rule.
bool verify_setup(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& container,
                  std::string* error) {
    std::string why;
    // Only the matching case goes on to the image rules. A payload that reads back but differs
    // leaves the switch for the error below it. Without a default label, compilers can warn when a
    // new ReadBack value is not handled.
    switch (read_back_payload(setup, container, &why)) {
        case ReadBack::READ_BACK_SAME:
            return check_image_rules(setup, error);
        case ReadBack::READ_BACK_UNREADABLE:
            *error = "verification: resource 201 cannot be read back from the setup: " + why;
            return false;
        case ReadBack::READ_BACK_OTHER:
            break;
    }
    *error = "verification: resource 201 of the setup is not the verified container";
    return false;
}

// What the release has produced so far, filled step by step by make_release and read by
// print_summary. The stub is kept after the setup is built because make_sbom needs it beside the
// final bytes. After a failure the contents are partial and must not be reported.
struct Made {
    FolderScan scan;
    EntryCounts counts;  // of the archive, as inspect counts them
    uint64_t tar_bytes = 0;
    uint64_t container_bytes = 0;
    double compress_seconds = 0;
    std::string stub_path;
    std::vector<uint8_t> stub;
    std::vector<uint8_t> setup;
    bool is_signed = false;
    SigningReport signing;
    std::string sbom;  // the bill of materials, when asked for
};

// What the signature says, that its mathematics verified here, and whether
// the chain was checked: that needs a trust store, the platform's or the
// CA file given to osslsigncode verify.
void print_signature(FILE* out, const Made& made) {
    if (!made.is_signed) {
        fprintf(out, "  signature  not signed\n");
        return;
    }
    const SignatureInfo& info = made.signing.info;
    fprintf(out, "  signature  %s, %s\n", info.digest_algorithm.c_str(),
            signature_verdict_text(SignatureVerdict::SIGNATURE_OK));
    fprintf(out, "  signer     %s\n", info.subject.c_str());
    fprintf(out, "  valid      from %s to %s\n", info.valid_from.c_str(), info.valid_to.c_str());
    if (info.timestamp.empty()) {
        fprintf(out,
                "  timestamp  none: warning: the signature stops being valid when the "
                "certificate expires\n");
    } else {
        fprintf(out, "  timestamp  %s\n", info.timestamp.c_str());
    }
    fprintf(out, "  verified   %s\n", SIGNATURE_VERIFIED_TEXT);
    if (made.signing.verified_with.empty()) {
        fprintf(out, "  trust      %s\n", CHAIN_NOT_CHECKED_TEXT);
    } else {
        fprintf(out, "  trust      certificate chain: verified by osslsigncode against %s\n",
                host_shown_path(made.signing.verified_with).c_str());
    }
}

// Whether the same folder gives the same bytes again: only the file times
// and a signature's time and timestamp can vary between two releases.
std::string reproducibility(const Options& options) {
    // The order of the tests matters, as each return narrows the cases left for the next. An empty
    // SOURCE_DATE_EPOCH reads as not set, because main copies the empty text into signing_time.
    const SigningOptions& signing = options.signing;
    const std::string& epoch = signing.signing_time;
    const std::string named =
        epoch.empty() ? "SOURCE_DATE_EPOCH not set" : "SOURCE_DATE_EPOCH " + epoch;
    if (signing.method == SigningMethod::COMMAND) {
        return named + "; signed by a sign command, so reproducible only if that signer is";
    }
    // A sign command has already returned above, so any other method but NONE is taken to be
    // osslsigncode. A new SigningMethod value must be considered here.
    const bool osslsigncode = signing.method != SigningMethod::NONE;
    // Tested before the epoch, because a timestamp makes releases differ even when
    // SOURCE_DATE_EPOCH fixes the signing time.
    if (osslsigncode && !signing.timestamp_url.empty()) {
        return named + "; timestamped, so not reproducible: every timestamp differs";
    }
    if (osslsigncode && epoch.empty()) {
        return named + ": signed at the current time, so not reproducible: two releases differ";
    }
    // Only an unsigned setup gets here without an epoch, since osslsigncode without one returned
    // just above. The last line then covers an epoch with either no signature or one made by
    // osslsigncode without a timestamp.
    if (epoch.empty()) return named + ": files dated 0 (1970-01-01); reproducible while unsigned";
    return named + ": reproducible, the same folder gives the same bytes";
}

// Call this only after make_release has succeeded and the files are written: several lines state
// results as fixed text and test nothing themselves.
void print_summary(FILE* out, const Options& options, const Made& made, double total_seconds) {
    const EntryCounts& counts = made.counts;
    fprintf(out, "payload of %s\n", host_shown_path(options.folder).c_str());
    fprintf(out, "  entries    %s, %s, %s in files\n",
            counted(counts.files, "file", "files").c_str(),
            counted(counts.directories, "directory", "directories").c_str(),
            counted(counts.file_bytes, "byte", "bytes").c_str());
    fprintf(out, "  archive    %llu bytes (tar)\n",
            static_cast<unsigned long long>(made.tar_bytes));
    // The same quotient is shown twice: 250000 bytes from an archive of 1000000 print as ratio
    // 0.2500 and 25.0 %. The archive's size is the divisor, so it must not be 0.
    fprintf(
        out, "  container  %llu bytes, ratio %.4f (%.1f %% of the archive)\n",
        static_cast<unsigned long long>(made.container_bytes),
        static_cast<double>(made.container_bytes) / static_cast<double>(made.tar_bytes),
        100.0 * static_cast<double>(made.container_bytes) / static_cast<double>(made.tar_bytes));
    // The dictionary is worked out again from the archive's size, so the line shows the size that
    // applies even when --dict was not given.
    fprintf(out, "  settings   lc %u lp %u pb %u, dictionary %u bytes, preset %u%s\n",
            options.pack.lc, options.pack.lp, options.pack.pb,
            effective_dictionary(options.pack, made.tar_bytes), options.pack.preset,
            options.pack.extreme ? "e" : "");
    // Fixed text that holds because make_release stops when verify_container fails. If that call
    // is moved or made optional, this line must change with it.
    fprintf(out, "  verified   decoded = archive; walked archive = folder\n");
    fprintf(out, "  time       compression %.2f s\n", made.compress_seconds);
    fprintf(out, "Quillmarsh Setup\n");
    fprintf(out, "  stub       %s\n", host_shown_path(made.stub_path).c_str());
    fprintf(out, "  output     %s (%llu bytes)\n", host_shown_path(options.output).c_str(),
            static_cast<unsigned long long>(made.setup.size()));
    // Taken over the setup in memory after any signing, which is the same buffer main has written
    // out.
    fprintf(out, "  sha256     %s\n", sha256_hex(made.setup).c_str());
    print_signature(out, made);
    // Also fixed text, resting on the read-back in make_setup or verify_setup and on
    // check_image_rules.
    fprintf(out, "  checks     resource 201 = verified container; image checks passed\n");
    fprintf(out, "  tool       quillmarsh-release %s\n", QUILLMARSH_VERSION_TEXT);
    fprintf(out, "  dates      %s\n", reproducibility(options).c_str());
    if (!options.sbom.empty()) {
        fprintf(out, "  sbom       %s (CycloneDX 1.6, %zu bytes)\n", options.sbom.c_str(),
                made.sbom.size());
    }
    fprintf(out, "  total      %.2f s\n", total_seconds);
}

// Every step from the folder to the verified (and signed) setup in memory.
bool make_release(Options* options, const SigningTools& signers, uint64_t mtime, Made* made,
                  std::string* error) {
    if (!read_stub(*options, &made->stub_path, &made->stub, error)) return false;
    if (!scan_installer_folder(options->folder, &made->scan, error)) return false;
    for (const std::string& warning : made->scan.warnings) {
        fprintf(stderr, "%s: warning: %s\n", shown_name().c_str(), warning.c_str());
    }
    std::vector<uint8_t> tar;
    if (!build_archive(options->folder, made->scan, mtime, &tar, error)) return false;
    made->tar_bytes = tar.size();
    made->counts = count_entries(list_archive(tar.data(), tar.size()));
    // A key, PIN, certificate or timestamp server that does not work shows
    // now, not after the compression.
    if (!not_interrupted(error)) return false;
    if (wants_trial_signature(options->signing) &&
        !sign_trial(options->signing, signers, made->stub, error)) {
        return false;
    }

    PackOptions& pack = options->pack;
    if (tar.size() >= PROGRESS_THRESHOLD) pack.progress = stderr;
    const Clock::time_point compress_start = Clock::now();
    std::vector<uint8_t> container;
    if (!make_container(tar, pack, &container, error) || !not_interrupted(error)) return false;
    made->compress_seconds = seconds_since(compress_start);
    made->container_bytes = container.size();
    if (!verify_container(container, tar, options->folder, error) || !not_interrupted(error)) {
        return false;
    }

    if (!make_setup(made->stub, container, &made->setup, error)) {
        *error = made->stub_path + ": " + *error;
        return false;
    }
    // make_setup has read resource 201 back already.
    if (!check_image_rules(made->setup, error)) return false;
    if (options->signing.method != SigningMethod::NONE) {
        const bool signed_ok =
            sign_setup(options->signing, signers, &made->setup, &made->signing, error);
        forget_pin(&options->signing);
        if (!signed_ok) return false;
        made->is_signed = true;
        if (!verify_setup(made->setup, container, error)) {
            *error = "after signing: " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> arguments = host_start(argc, argv);
    host_catch_interruptions();
    shown_name();
    const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
    for (const std::string& word : words) {
        if (word == "-h" || word == "--help") {
            fputs(USAGE, stdout);
            return EXIT_DONE;
        }
        if (word == "--version") {
            printf("quillmarsh-release %s\n", QUILLMARSH_VERSION_TEXT);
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
    if (!check_output(options.output, options.folder, &error)) return fail(error);
    if (!options.sbom.empty() && !check_output(options.sbom, options.folder, &error)) {
        return fail(error);
    }
    SigningTools signers;
    if (!find_signing_tools(options.signing, &signers, &error)) return fail(error);

    Made made;
    const bool made_ok = make_release(&options, signers, mtime, &made, &error);
    forget_pin(&options.signing);
    if (!made_ok) return fail(error);
    // Of the final bytes, signature included; made before anything is
    // written, so that a refusal leaves both paths as they were.
    if (!options.sbom.empty() && !make_sbom(made.setup, made.stub, &made.sbom, &error)) {
        return fail("bill of materials: " + error);
    }
    // The last moment to stop with nothing written; past it the release
    // finishes, since the output replaces what stood there in one step.
    if (!not_interrupted(&error)) return fail(error);
    if (!host_write_output(options.output, made.setup, OutputMode::PROGRAM, &error)) {
        return fail(error);
    }
    if (!options.sbom.empty() &&
        !host_write_output(options.sbom, std::vector<uint8_t>(made.sbom.begin(), made.sbom.end()),
                           OutputMode::DATA, &error)) {
        return refuse("the setup is written, its bill of materials is not: " + error);
    }
    // With the setup or its bill of materials on standard output, the
    // summary goes to the error stream.
    const bool stdout_taken = options.output == "-" || options.sbom == "-";
    print_summary(stdout_taken ? stderr : stdout, options, made, seconds_since(start));
    return EXIT_DONE;
}
