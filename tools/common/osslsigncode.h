// osslsigncode, which signs with a PEM key or a PKCS#11 token and checks a
// signature's chain of trust where it is installed. Its options changed
// between releases (2.5, Debian 12's, has no built-in time-stamping
// authority; only 2.9 takes -pkcs11engine with -pkcs11module), so the tools
// use only options that every release from OSSLSIGNCODE_OLDEST on takes,
// and refuse an older one before any work rather than fail halfway with
// its cryptic "Failed".
#pragma once

#include <stdint.h>

#include <string>

constexpr char OSSLSIGNCODE[] = "osslsigncode";

struct OsslsigncodeVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
};

// The oldest release whose every option the tools use was tried.
constexpr OsslsigncodeVersion OSSLSIGNCODE_OLDEST = {2, 5};

// The version from the first line of `osslsigncode --version` ("osslsigncode
// 2.5, using:", "osslsigncode 2.10.1, using:"); a patch number is ignored.
// False when the text does not start that way.
bool parse_osslsigncode_version(const std::string& text, OsslsigncodeVersion* version);

// "2.5".
std::string osslsigncode_version_text(const OsslsigncodeVersion& version);

enum class OsslsigncodeStatus {
    FOUND,     // *path is a release the tools can drive
    MISSING,   // not on PATH
    UNUSABLE,  // older than OSSLSIGNCODE_OLDEST, or its version cannot be told; *error says
};

// Finds osslsigncode on PATH and reads its version by running it, once per
// call: callers look it up when they first need it. *error is one line for
// UNUSABLE.
OsslsigncodeStatus find_osslsigncode(std::string* path, std::string* error);

// What a failed `osslsigncode sign` was asked to use, to name in its reason.
struct OsslsigncodeSigning {
    std::string key;            // a pkcs11: URI or a PEM file
    std::string module;         // the PKCS#11 module; empty for a PEM key
    std::string certificate;    // the PEM certificate
    std::string timestamp_url;  // empty: none
};

// Why `osslsigncode sign` failed, in one line, from what it printed (log):
// the common PKCS#11 and timestamp answers in plain words, else its last
// line that says more than "Failed" with OpenSSL's error codes behind it.
std::string osslsigncode_sign_failure(const std::string& log, const OsslsigncodeSigning& signing);

// Why `osslsigncode verify` refused, in one line, from what it printed: its
// first "Error:" line (2.9 prints the certificate check's own error so),
// else the reason of OpenSSL's "Verify error:" (2.5 prints only that) in
// the same form, else its first line that reports a failure, else its
// last line.
std::string osslsigncode_verify_failure(const std::string& log);
