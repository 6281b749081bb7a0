#include "tools/common/signing.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "tools/common/command_words.h"
#include "tools/common/host_files.h"
#include "tools/common/osslsigncode.h"
#include "tools/common/pack.h"
#include "tools/common/release_archive.h"
#include "tools/common/sbom.h"

namespace {

// A signed setup is the image and a certificate table of a few KiB.
constexpr uint64_t SIGNED_MARGIN = 1 << 20;
// The signer's output is read back for its last line and echoed; a signer
// that prints more than this has its output cut.
constexpr uint64_t LOG_MAX_BYTES = 1 << 20;
// Where OpenSSL's PKCS#11 engine (libengine-pkcs11-openssl, libp11) lives
// on the usual Linux systems, when `openssl version -e` cannot tell.
// osslsigncode loads it by its name, "pkcs11", from OpenSSL's engine
// directory; it is looked for only to say what to install when it is
// missing. Its path is not passed on: osslsigncode 2.5 fails to load an
// engine named by path with -pkcs11module ("Failed to set 'dynamic'
// engine").
constexpr const char* PKCS11_ENGINES[] = {
    "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so",
    "/usr/lib/aarch64-linux-gnu/engines-3/pkcs11.so",
    "/usr/lib64/engines-3/pkcs11.so",
    "/usr/lib/engines-3/pkcs11.so",
    "/usr/lib/x86_64-linux-gnu/engines-1.1/pkcs11.so",
};

// A failed lookup counts as no file, and its message is dropped because the callers word their
// own. What a link points to is not examined here.
bool regular_file(const std::string& path) {
    HostFileInfo info;
    std::string ignored;
    // A link is taken as it is: the signer reads through it.
    return host_file_info(path, &info, &ignored) &&
           (info.kind == HostFileKind::REGULAR || info.kind == HostFileKind::LINK);
}

// Any status but READ_OK gives an empty string, so a log that cannot be read looks like an empty
// one and run_signer then adds no last line to its message.
std::string log_text(const std::string& log_path) {
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (host_read_file(log_path, LOG_MAX_BYTES, &bytes, &ignored) != ReadStatus::READ_OK) {
        return "";
    }
    return std::string(bytes.begin(), bytes.end());
}

// The last non-empty line of a log, to name why the signer failed.
std::string last_line(const std::string& log_path) {
    // Trailing line ends go first, so that the last newline left stands before the wanted line:
    // "start\nfailed\r\n" shrinks to "start\nfailed", the newline is at 5 and "failed" is
    // returned. A log of nothing but line ends gives "".
    std::string text = log_text(log_path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t newline = text.find_last_of('\n');
    std::string line = newline == std::string::npos ? text : text.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One run of a signer, and how its failure is worded.
struct SignerRun {
    std::vector<std::string> argv;
    const std::string* input = nullptr;  // its standard input (the PIN); null: empty
    std::string log;                     // where its output goes
    uint64_t timeout_seconds = DEFAULT_SIGN_TIMEOUT_SECONDS;
    std::string subject;  // what did not finish in time: "the sign command"
    std::string failure;  // what a non-zero exit status means, with the program's name
    bool echo = false;    // its output goes on to standard error, as the engineer's signer's
    // For osslsigncode sign: what it was given, so that its answers can be
    // put in plain words.
    const OsslsigncodeSigning* explained = nullptr;
    // For osslsigncode verify: its reason is read from its report. Neither:
    // the last line of the output says why.
    bool verifier = false;
};

// Runs a signer; false, with *error one line ending in why, when it cannot
// start, runs out of time, fails, or the tool is interrupted meanwhile
// (the signer is then ended).
bool run_signer(const SignerRun& run, std::string* error) {
    ProgramEnd end;
    const bool ran = run.input != nullptr
                         ? host_run_program_with_input(run.argv, *run.input, run.log,
                                                       run.timeout_seconds, &end, error)
                         : host_run_program(run.argv, run.log, run.timeout_seconds, &end, error);
    if (!ran) return false;
    if (run.echo) {
        const std::string output = log_text(run.log);
        fwrite(output.data(), 1, output.size(), stderr);
        fflush(stderr);
    }
    if (end.interrupted) {
        *error = "interrupted while " + run.subject + " ran";
        return false;
    }
    if (end.timed_out) {
        *error = run.subject + " did not finish within " + std::to_string(run.timeout_seconds) +
                 " s and was stopped";
    } else if (end.exit_status != 0) {
        *error = run.failure + ", exit status " + std::to_string(end.exit_status) + ")";
    } else {
        return true;
    }
    const std::string why = run.explained != nullptr
                                ? osslsigncode_sign_failure(log_text(run.log), *run.explained)
                            : run.verifier ? osslsigncode_verify_failure(log_text(run.log))
                                           : last_line(run.log);
    if (!why.empty()) *error += ": " + why;
    return false;
}

// A path as the host's programs expect it; the sign command gets the
// scratch copy's path in this form.
std::string native_path(std::string path) {
#ifdef _WIN32
    // The paths here are joined with '/', which many Windows programs take for the start of an
    // option.
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

// The engine directory from `openssl version -e`: ENGINESDIR: "<dir>".
bool engine_from_openssl(std::string* engine) {
    std::string openssl;
    std::string scratch;
    std::string ignored;
    // Nothing needs removing on this return: the scratch directory is either not yet asked for or
    // could not be made.
    if (!host_find_program("openssl", &openssl) ||
        !host_make_scratch_directory(host_temp_directory(), "quillmarsh-openssl-", &scratch,
                                     &ignored)) {
        return false;
    }
    const std::string log = scratch + "/version.txt";
    ProgramEnd end;
    bool found = false;
    if (host_run_program({openssl, "version", "-e"}, log, 60, &end, &ignored) &&
        end.exit_status == 0) {
        const std::string text = log_text(log);
        const size_t open = text.find("ENGINESDIR: \"");
        // 13 is the length of the text searched for, its opening quote included. For ENGINESDIR:
        // "/usr/lib/engines-3" at position 0, start is 13, the closing quote is at 31 and the 18
        // characters between them are the directory. A failed search passes npos on through start
        // and close, so a single test below covers both.
        const size_t start = open == std::string::npos ? open : open + 13;
        const size_t close = start == std::string::npos ? start : text.find('"', start);
        if (close != std::string::npos) {
            *engine = text.substr(start, close - start) + "/pkcs11.so";
            // *engine is already written even if this turns out false, so callers must go by the
            // return value and not by the string.
            found = regular_file(*engine);
        }
    }
    host_remove_tree(scratch);
    return found;
}

bool find_pkcs11_engine(std::string* error) {
    std::string engine;
    if (engine_from_openssl(&engine)) return true;
    for (const char* known : PKCS11_ENGINES) {
        if (regular_file(known)) return true;
    }
    *error =
        "no PKCS#11 engine for OpenSSL (pkcs11.so) on this host: install "
        "libengine-pkcs11-openssl (Debian, Ubuntu) or libp11";
    return false;
}

// The sign command's words with every {file} replaced by the path.
std::vector<std::string> with_file(const std::vector<std::string>& words, const std::string& path) {
    std::vector<std::string> out;
    // Taken by value, so the caller's words keep their {file}. The path goes in after the command
    // was split, so a path with spaces stays within one argument.
    for (std::string word : words) {
        // The search goes on behind the path just put in. Starting again at the front would never
        // end if the path itself held {file}.
        for (size_t at = word.find(SIGN_COMMAND_FILE); at != std::string::npos;
             at = word.find(SIGN_COMMAND_FILE, at + path.size())) {
            // sizeof counts the closing NUL, so 7 - 1 = 6 characters are replaced.
            word.replace(at, sizeof SIGN_COMMAND_FILE - 1, path);
        }
        out.push_back(word);
    }
    return out;
}

// The engineer's command signs a copy of the image in place.
bool sign_by_command(const std::string& scratch, const SigningOptions& options,
                     const SigningTools& tools, const std::vector<uint8_t>& image,
                     std::string* signed_path, std::string* error) {
    *signed_path = native_path(scratch + "/Quillmarsh-Setup.exe");
    if (!host_write_output(*signed_path, image, OutputMode::PROGRAM, error)) return false;
    SignerRun run;
    run.argv = with_file(tools.command, *signed_path);
    run.log = scratch + "/signer.log";
    run.timeout_seconds = options.timeout_seconds;
    run.subject = "the sign command";
    run.failure = "the sign command failed (" + tools.command[0];
    run.echo = true;
    return run_signer(run, error);
}

// osslsigncode's command line but for the files: the key, the certificate,
// what the signature says and its timestamp. The PIN goes to its standard
// input ("-readpass /dev/stdin", which every release reads as a file), a
// pipe only it inherits: never on a command line, where every user of the
// machine can read it, nor in a file.
std::vector<std::string> osslsigncode_sign_arguments(const SigningOptions& options,
                                                     const SigningTools& tools) {
    std::vector<std::string> sign = {tools.osslsigncode, "sign"};
    if (options.method == SigningMethod::PKCS11) {
        sign.insert(sign.end(), {"-pkcs11module", options.pkcs11_module});
    }
    sign.insert(sign.end(), {"-certs", options.certificate, "-key", options.key});
    if (options.method == SigningMethod::PKCS11 && !options.pin.empty()) {
        sign.insert(sign.end(), {"-readpass", "/dev/stdin"});
    }
    sign.insert(sign.end(), {"-h", "sha256"});
    if (!options.description.empty()) sign.insert(sign.end(), {"-n", options.description});
    if (!options.url.empty()) sign.insert(sign.end(), {"-i", options.url});
    if (!options.timestamp_url.empty()) sign.insert(sign.end(), {"-ts", options.timestamp_url});
    // Without a fixed time the signature records the current one and no two
    // signed releases are alike.
    if (!options.signing_time.empty()) sign.insert(sign.end(), {"-time", options.signing_time});
    return sign;
}

bool sign_by_osslsigncode(const std::string& scratch, const SigningOptions& options,
                          const SigningTools& tools, const std::vector<uint8_t>& image,
                          std::string* signed_path, std::string* error) {
    const std::string unsigned_path = scratch + "/unsigned.exe";
    *signed_path = scratch + "/signed.exe";
    if (!host_write_output(unsigned_path, image, OutputMode::PROGRAM, error)) return false;
    const OsslsigncodeSigning given = {options.key, options.pkcs11_module, options.certificate,
                                       options.timestamp_url};
    SignerRun run;
    run.argv = osslsigncode_sign_arguments(options, tools);
    run.argv.insert(run.argv.end(), {"-in", unsigned_path, "-out", *signed_path});
    if (options.method == SigningMethod::PKCS11 && !options.pin.empty()) run.input = &options.pin;
    run.log = scratch + "/signer.log";
    run.timeout_seconds = options.timeout_seconds;
    run.subject = "osslsigncode sign";
    run.failure = "signing failed (osslsigncode sign";
    run.explained = &given;
    return run_signer(run, error);
}

// The signing time against the certificate's validity, both as the checks
// print them ("2026-12-14 21:00:00 UTC", which sorts as it reads): a
// signature dated outside it stands for nothing.
bool check_signing_time(const SigningOptions& options, const SignatureInfo& info,
                        std::string* error) {
    uint64_t seconds = static_cast<uint64_t>(time(nullptr));
    const bool fixed = !options.signing_time.empty();
    std::string rfc3339;
    // SOURCE_DATE_EPOCH was read as the archive's time already; what does
    // not read so here is refused rather than passed unchecked.
    if ((fixed && !archive_time(options.signing_time.c_str(), &seconds, error)) ||
        !sbom_timestamp(seconds, &rfc3339)) {
        *error = "cannot check the signing time " + options.signing_time +
                 " against the certificate" + (fixed ? ": " + *error : "");
        return false;
    }
    if (info.valid_from.empty()) return true;
    // "2026-12-14T21:00:00Z" in the checks' form.
    const std::string when = rfc3339.substr(0, 10) + " " + rfc3339.substr(11, 8) + " UTC";
    const std::string source = fixed ? " (SOURCE_DATE_EPOCH)" : " (this machine's clock)";
    if (when < info.valid_from) {
        *error = "the signing time " + when + source + " is before the certificate's validity, " +
                 "from " + info.valid_from + " to " + info.valid_to;
        return false;
    }
    if (when > info.valid_to) {
        *error = "the signing time " + when + source + " is after the certificate's validity, " +
                 "from " + info.valid_from + " to " + info.valid_to;
        return false;
    }
    return true;
}

// Signs a copy of image, takes the result if it is image with a signature
// added, dated within its certificate's validity, and has osslsigncode check
// the chain where a CA was given. On true *signed_image is the result.
bool sign_in(const std::string& scratch, const SigningOptions& options, const SigningTools& tools,
             const std::vector<uint8_t>& image, std::vector<uint8_t>* signed_image,
             SigningReport* report, std::string* error) {
    std::string signed_path;
    const bool by_command = options.method == SigningMethod::COMMAND;
    const bool signed_ok =
        by_command ? sign_by_command(scratch, options, tools, image, &signed_path, error)
                   : sign_by_osslsigncode(scratch, options, tools, image, &signed_path, error);
    if (!signed_ok) return false;
    if (host_read_file(signed_path, image.size() + SIGNED_MARGIN, signed_image, error) !=
        ReadStatus::READ_OK) {
        return false;
    }
    const SignatureVerdict verdict = check_signed_setup(image, *signed_image, &report->info);
    if (verdict != SignatureVerdict::SIGNATURE_OK) {
        *error = std::string("after signing: ") + signature_verdict_text(verdict);
        return false;
    }
    // A sign command dates its signature by its own clock, which the
    // release does not set.
    if (!by_command && !check_signing_time(options, report->info, error)) return false;
    if (!options.verify_ca.empty()) {
        SignerRun verify;
        verify.argv = {tools.osslsigncode, "verify", "-CAfile",
                       options.verify_ca,  "-in",    signed_path};
        verify.log = scratch + "/verify.log";
        verify.timeout_seconds = options.timeout_seconds;
        verify.subject = "osslsigncode verify";
        verify.failure =
            "the signature does not verify against " + options.verify_ca + " (osslsigncode verify";
        verify.verifier = true;
        if (!run_signer(verify, error)) return false;
        report->verified_with = options.verify_ca;
    }
    return true;
}

// sign_in in a fresh scratch directory under the temporary directory,
// removed on every path.
bool sign_in_scratch(const SigningOptions& options, const SigningTools& tools,
                     const std::vector<uint8_t>& image, std::vector<uint8_t>* signed_image,
                     SigningReport* report, std::string* error) {
    std::string scratch;
    if (!host_make_scratch_directory(host_temp_directory(), "quillmarsh-sign-", &scratch, error)) {
        return false;
    }
    const bool ok = sign_in(scratch, options, tools, image, signed_image, report, error);
    host_remove_tree(scratch);
    return ok;
}

// The sign command: split by the host's rules, with {file} somewhere.
bool check_command(SigningOptions* options, std::string* error) {
    if (!options->certificate.empty() || !options->key.empty() || !options->pkcs11_module.empty() ||
        !options->timestamp_url.empty()) {
        *error =
            "--sign-command signs on its own: it takes no --sign-cert, --sign-key, "
            "--sign-pkcs11-module or --timestamp-url (give the sign command its timestamp server)";
        return false;
    }
    if (!options->description.empty() || !options->url.empty()) {
        *error =
            "--sign-command signs on its own: give the sign command the description and URL "
            "(signtool's /d and /du) instead of --sign-description and --sign-url";
        return false;
    }
    if (!split_host_words(options->command, &options->command_words, error)) {
        *error = "the sign command: " + *error;
        return false;
    }
    if (options->command_words.empty()) {
        *error = "the sign command is empty";
        return false;
    }
    for (const std::string& word : options->command_words) {
        if (word.find(SIGN_COMMAND_FILE) != std::string::npos) return true;
    }
    *error = std::string("the sign command must name the file to sign as ") + SIGN_COMMAND_FILE +
             ", which becomes the path of a copy of the setup that it signs in place";
    return false;
}

// The name of a PIN attribute of a pkcs11: URI ("pin-value",
// "pin-source"), or "" when it has none. Attributes stand between ';' in
// its path and '&' in its query, names as they are written.
std::string pin_attribute(const std::string& uri) {
    size_t start = sizeof "pkcs11:" - 1;
    while (start <= uri.size()) {
        const size_t end = std::min(uri.find_first_of(";?&", start), uri.size());
        const std::string attribute = uri.substr(start, end - start);
        const std::string name = attribute.substr(0, attribute.find('='));
        if (name == "pin-value" || name == "pin-source") return name;
        start = end + 1;
    }
    return "";
}

// A key in a token (a pkcs11: URI and the module) or in a PEM file.
bool check_key(SigningOptions* options, std::string* error) {
    const bool uri = options->key.rfind("pkcs11:", 0) == 0;
    if (options->certificate.empty() || options->key.empty()) {
        *error = "--sign-cert and --sign-key go together";
        return false;
    }
    if (!options->pkcs11_module.empty() && !uri) {
        *error =
            "with --sign-pkcs11-module, --sign-key names the key in the token by a "
            "pkcs11: URI (RFC 7512), such as 'pkcs11:token=release;object=signing'";
        return false;
    }
    if (options->pkcs11_module.empty() && uri) {
        *error = "a pkcs11: key needs --sign-pkcs11-module <the token's PKCS#11 library>";
        return false;
    }
    const std::string pin_in_uri = uri ? pin_attribute(options->key) : "";
    if (!pin_in_uri.empty()) {
        *error = "the key's pkcs11: URI carries the PIN (" + pin_in_uri +
                 "), which would put it on osslsigncode's command line for every user to read: "
                 "give it in " +
                 SIGN_PIN_VARIABLE + " instead";
        return false;
    }
    options->method = uri ? SigningMethod::PKCS11 : SigningMethod::PEM_KEY;
    if (options->verify_ca.empty()) options->verify_ca = options->certificate;
    const struct {
        const char* what;
        const std::string& path;
    } files[] = {{"certificate", options->certificate},
                 {"key", uri ? std::string() : options->key},
                 {"PKCS#11 module", options->pkcs11_module}};
    for (const auto& file : files) {
        if (!file.path.empty() && !regular_file(file.path)) {
            *error = std::string("no ") + file.what + " file at " + file.path;
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_signing_option(const std::string& name) {
    return std::find(std::begin(SIGNING_OPTION_NAMES), std::end(SIGNING_OPTION_NAMES), name) !=
               std::end(SIGNING_OPTION_NAMES) ||
           std::find(std::begin(SIGNING_FLAG_NAMES), std::end(SIGNING_FLAG_NAMES), name) !=
               std::end(SIGNING_FLAG_NAMES);
}

bool apply_signing_option(const std::string& name, const std::string& value,
                          SigningOptions* options, std::string* error) {
    uint32_t seconds = 0;
    if (name == "--sign-command") {
        options->command = value;
    } else if (name == "--sign-timeout") {
        if (!parse_number(value.c_str(), RUN_TIMEOUT_MAX_SECONDS, &seconds) || seconds == 0) {
            *error = "--sign-timeout must be 1 to " + std::to_string(RUN_TIMEOUT_MAX_SECONDS) +
                     " seconds (got '" + value + "')";
            return false;
        }
        options->timeout_seconds = seconds;
    } else if (name == "--sign-cert") {
        options->certificate = value;
    } else if (name == "--sign-key") {
        options->key = value;
    } else if (name == "--sign-pkcs11-module") {
        options->pkcs11_module = value;
    } else if (name == "--timestamp-url") {
        options->timestamp_url = value;
    } else if (name == "--verify-ca") {
        options->verify_ca = value;
    } else if (name == "--sign-description") {
        options->description = value;
    } else if (name == "--sign-url") {
        options->url = value;
    } else if (name == "--sign-trial") {
        options->trial = true;
    }
    return true;
}

bool check_signing_options(SigningOptions* options, std::string* error) {
    const bool pin_given = host_take_environment(SIGN_PIN_VARIABLE, &options->pin);
    if (!options->command.empty()) {
        options->method = SigningMethod::COMMAND;
        if (!check_command(options, error)) return false;
    } else if (!options->certificate.empty() || !options->key.empty() ||
               !options->pkcs11_module.empty()) {
        if (!check_key(options, error)) return false;
    } else if (!options->timestamp_url.empty() || !options->verify_ca.empty() ||
               options->timeout_seconds != DEFAULT_SIGN_TIMEOUT_SECONDS ||
               !options->description.empty() || !options->url.empty()) {
        *error =
            "--timestamp-url, --verify-ca, --sign-timeout, --sign-description and --sign-url "
            "need a way to sign: --sign-command, or --sign-cert with --sign-key";
        return false;
    }
    if (!options->verify_ca.empty() && !regular_file(options->verify_ca)) {
        *error = "no CA file at " + options->verify_ca;
        return false;
    }
    if (options->method == SigningMethod::PKCS11 && pin_given && options->pin.empty()) {
        *error = std::string(SIGN_PIN_VARIABLE) +
                 " is set but empty: give the token's PIN there, or unset it for a token that "
                 "needs none";
        return false;
    }
    if (options->trial && options->method != SigningMethod::COMMAND &&
        options->method != SigningMethod::NONE) {
        return true;  // osslsigncode's signers always sign a trial first
    }
    if (options->trial && options->method == SigningMethod::NONE) {
        *error = "--sign-trial needs a way to sign: --sign-command";
        return false;
    }
    return true;
}

std::string no_signer_reason() {
    return std::string("this host has no ") + OSSLSIGNCODE +
           " to sign with; sign with the platform's signing tool through --sign-command (on "
           "Windows: --sign-command \"signtool sign /fd SHA256 ... {file}\"), or release "
           "unsigned, sign afterwards and check the result with quillmarsh-pack inspect";
}

bool find_signing_tools(const SigningOptions& options, SigningTools* tools, std::string* error) {
#ifdef _WIN32
    if (options.method == SigningMethod::PKCS11) {
        *error =
            "--sign-pkcs11-module works on Linux; on Windows sign with the token's own "
            "tools through --sign-command \"signtool sign /fd SHA256 ... {file}\"";
        return false;
    }
#endif
    const bool needs_osslsigncode = options.method == SigningMethod::PEM_KEY ||
                                    options.method == SigningMethod::PKCS11 ||
                                    !options.verify_ca.empty();
    if (needs_osslsigncode) {
        const OsslsigncodeStatus status = find_osslsigncode(&tools->osslsigncode, error);
        if (status == OsslsigncodeStatus::MISSING) *error = no_signer_reason();
        if (status != OsslsigncodeStatus::FOUND) return false;
    }
    if (options.method == SigningMethod::PKCS11 && !find_pkcs11_engine(error)) return false;
    if (options.method != SigningMethod::COMMAND) return true;
    tools->command = options.command_words;
    const std::string& program = options.command_words[0];
    // A program named with a directory is started as it is, and fails to
    // start there if it is not a program.
    if (!host_find_program(program, &tools->command[0]) &&
        program.find_first_of(HOST_SEPARATORS) == std::string::npos) {
        *error = "the sign command's program " + program + " is not on PATH";
        return false;
    }
    return true;
}

bool wants_trial_signature(const SigningOptions& options) {
    return options.method == SigningMethod::PEM_KEY || options.method == SigningMethod::PKCS11 ||
           (options.method == SigningMethod::COMMAND && options.trial);
}

bool sign_trial(const SigningOptions& options, const SigningTools& tools,
                const std::vector<uint8_t>& image, std::string* error) {
    std::vector<uint8_t> signed_image;
    SigningReport ignored;
    if (sign_in_scratch(options, tools, image, &signed_image, &ignored, error)) return true;
    *error = "the trial signature, before the folder is compressed: " + *error;
    return false;
}

bool sign_setup(const SigningOptions& options, const SigningTools& tools,
                std::vector<uint8_t>* setup, SigningReport* report, std::string* error) {
    std::vector<uint8_t> signed_setup;
    if (!sign_in_scratch(options, tools, *setup, &signed_setup, report, error)) return false;
    *setup = std::move(signed_setup);
    return true;
}

void forget_pin(SigningOptions* options) {
    // Through a volatile pointer, so that the stores are not dropped as dead.
    volatile char* at = options->pin.empty() ? nullptr : &options->pin[0];
    for (size_t i = 0; i < options->pin.size(); ++i) at[i] = '\0';
    options->pin.clear();
    options->pin.shrink_to_fit();
}
