// Authenticode signing of a finished setup, as release engineers keep their
// keys: a sign command of their own (signtool with a token, a cloud signing
// tool, osslsigncode with a PKCS#11 module) that signs a scratch copy in
// place; osslsigncode with the key in a PKCS#11 token or HSM; or
// osslsigncode with a PEM key (throw-away keys, tests). Whatever signed it,
// the file that comes back must be the setup we built with a signature
// added and nothing else changed before the release takes it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/authenticode.h"

enum class SigningMethod {
    NONE,     // the setup stays unsigned
    COMMAND,  // the engineer's sign command
    PKCS11,   // osslsigncode with a key in a PKCS#11 token (Linux)
    PEM_KEY,  // osslsigncode with a key in a PEM file
};

constexpr uint64_t DEFAULT_SIGN_TIMEOUT_SECONDS = 600;
// Where the sign command wants the path of the file to sign.
constexpr char SIGN_COMMAND_FILE[] = "{file}";
// The environment variable that holds the token's PIN.
constexpr char SIGN_PIN_VARIABLE[] = "QUILLMARSH_SIGN_PIN";

// The release's options about signing, each followed by its value.
inline constexpr const char* SIGNING_OPTION_NAMES[] = {
    "--sign-command",  "--sign-timeout", "--sign-cert",        "--sign-key", "--sign-pkcs11-module",
    "--timestamp-url", "--verify-ca",    "--sign-description", "--sign-url"};
// And those that take no value.
inline constexpr const char* SIGNING_FLAG_NAMES[] = {"--sign-trial"};

struct SigningOptions {
    SigningMethod method = SigningMethod::NONE;  // set by check_signing_options
    std::string command;                         // the sign command as given
    std::vector<std::string> command_words;      // split by the host's rules
    uint64_t timeout_seconds = DEFAULT_SIGN_TIMEOUT_SECONDS;
    std::string certificate;    // PEM certificate (chain)
    std::string key;            // PEM private key, or an RFC 7512 "pkcs11:" URI
    std::string pkcs11_module;  // the PKCS#11 library that reaches the token
    std::string timestamp_url;  // empty: no timestamp
    std::string verify_ca;      // CA certificates for osslsigncode verify; empty: not run
    std::string signing_time;   // seconds since 1970 (SOURCE_DATE_EPOCH); empty: now
    std::string description;    // what the signature says the program is (signtool's /d)
    std::string url;            // where to read about it (signtool's /du)
    bool trial = false;         // a sign command signs a trial image first
    std::string pin;            // the token's PIN; empty: none is given
};

// True for the names in SIGNING_OPTION_NAMES and SIGNING_FLAG_NAMES.
bool is_signing_option(const std::string& name);

// Sets one option (is_signing_option's) from its value (empty for a flag).
// False, with *error one line, for a --sign-timeout that is not 1 to
// RUN_TIMEOUT_MAX_SECONDS.
bool apply_signing_option(const std::string& name, const std::string& value,
                          SigningOptions* options, std::string* error);

// Settles the method from the options given and refuses combinations that
// do not go together, a sign command without {file} or with quoting the
// host's rules refuse, certificate, key or CA files that are missing, a
// pkcs11: URI that carries the PIN and a PIN that is set but empty. Takes
// the PIN out of the environment, whatever the method, so that no program
// the release starts inherits it. On false *error is one line: a usage
// error.
bool check_signing_options(SigningOptions* options, std::string* error);

// What to tell an engineer whose host has no osslsigncode.
std::string no_signer_reason();

// The programs a signing method needs, found before any work is done.
struct SigningTools {
    std::string osslsigncode;          // empty when the method needs none
    std::vector<std::string> command;  // the sign command, program found on PATH
};

// False, with *error one line, when a program the method needs is not
// there, is an osslsigncode too old to drive, or the method does not work
// on this host.
bool find_signing_tools(const SigningOptions& options, SigningTools* tools, std::string* error);

// What became of the signature, for the summary.
struct SigningReport {
    SignatureInfo info;
    std::string verified_with;  // the CA file osslsigncode verify accepted; empty: not run
};

// Signs *setup by options.method in a fresh scratch directory under the
// temporary directory, which is removed on every path; the sign command's
// output goes to standard error as it is. Then checks what came back with
// check_signed_setup, that osslsigncode dated it within the certificate's
// validity and, with a verify CA, osslsigncode verify. On true *setup is
// the signed setup; on false *error is one line (why the signer failed, in
// plain words where osslsigncode gave a known answer, or the check's
// verdict) and *setup is unchanged. An interruption of the tool ends the
// signer and fails it.
bool sign_setup(const SigningOptions& options, const SigningTools& tools,
                std::vector<uint8_t>* setup, SigningReport* report, std::string* error);

// Whether the signer signs a trial image before the folder is compressed:
// always with osslsigncode, for a sign command when --sign-trial asks (a
// cloud signer may charge per signature).
bool wants_trial_signature(const SigningOptions& options);

// The same signing and checks over image (the stub, say), whose signed copy
// is thrown away: module, key, PIN, certificate and timestamp server are
// tried in a second or two instead of after the whole compression. One
// login on a token, so a wrong PIN costs one failed try, not two.
bool sign_trial(const SigningOptions& options, const SigningTools& tools,
                const std::vector<uint8_t>& image, std::string* error);

// Overwrites the PIN in memory and drops it, once nothing needs it.
void forget_pin(SigningOptions* options);
