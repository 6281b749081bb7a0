#include "tools/common/osslsigncode.h"

#include <string.h>

#include <vector>

#include "tools/common/host_files.h"

namespace {

// Its version text is a few lines; anything longer is not osslsigncode.
constexpr uint64_t VERSION_MAX_BYTES = 64 * 1024;
constexpr uint64_t VERSION_TIMEOUT_SECONDS = 60;
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to four digits at text[*at...]; more are not a version number.
bool read_part(const std::string& text, size_t* at, uint32_t* part) {
    const size_t start = *at;
    *part = 0;
    while (*at < text.size() && is_digit(text[*at]) && *at - start < 4) {
        *part = *part * 10 + static_cast<uint32_t>(text[*at] - '0');
        ++*at;
    }
    return *at > start && (*at == text.size() || !is_digit(text[*at]));
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

bool older(const OsslsigncodeVersion& a, const OsslsigncodeVersion& b) {
    return a.major != b.major ? a.major < b.major : a.minor < b.minor;
}

// The output of `path --version`, or false with *error.
bool version_output(const std::string& path, std::string* text, std::string* error) {
    std::string scratch;
    if (!host_make_scratch_directory(host_temp_directory(), "quillmarsh-osslsigncode-", &scratch,
                                     error)) {
        return false;
    }
    const std::string log = scratch + "/version.txt";
    ProgramEnd end;
    std::vector<uint8_t> bytes;
    // Its exit status is not relied on: what it prints tells the version.
    bool ok = host_run_program({path, "--version"}, log, VERSION_TIMEOUT_SECONDS, &end, error) &&
              !end.timed_out &&
              host_read_file(log, VERSION_MAX_BYTES, &bytes, error) == ReadStatus::READ_OK;
    if (end.timed_out) *error = "it did not answer --version within 60 s";
    host_remove_tree(scratch);
    text->assign(bytes.begin(), bytes.end());
    return ok;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) lines.push_back(line.substr(first));
    }
    return lines;
}

// OpenSSL's form of an error: "<thread>:error:<code>:<library>:<function>:
// <reason>:<file>:<line>:[<data>]"; *code and *reason from it.
bool openssl_error(const std::string& line, std::string* code, std::string* reason) {
    const size_t at = line.find(":error:");
    if (at == std::string::npos) return false;
    std::vector<std::string> fields;
    size_t start = at + 7;
    for (int i = 0; i < 4; ++i) {
        const size_t colon = line.find(':', start);
        if (colon == std::string::npos) return false;
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
    *code = "error:" + fields[0];
    *reason = fields[3];
    return true;
}

// Lines that say nothing of the cause.
bool says_nothing(const std::string& line) {
    return line == "Failed" || line == "Succeeded" || line.rfind("Engine \"", 0) == 0 ||
           line.rfind("Connecting to ", 0) == 0 || line.rfind("Use the \"-t\" option", 0) == 0;
}

// The line before the first one that contains marker, or "".
std::string line_before(const std::vector<std::string>& lines, const char* marker) {
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].find(marker) != std::string::npos) return lines[i - 1];
    }
    return "";
}

struct KnownAnswer {
    const char* marker;  // a text osslsigncode, libp11 or OpenSSL prints for it
    const char* cause;   // what it means, where PKCS#11 and the timestamp fail
};

// First match wins: a wrong PIN also reads "private key was not found".
constexpr KnownAnswer KNOWN_ANSWERS[] = {
    {"PIN incorrect",
     "the token refused the PIN (CKR_PIN_INCORRECT): a token locks after a few wrong tries, "
     "so do not retry blind: check QUILLMARSH_SIGN_PIN first"},
    {"PIN locked",
     "the token's PIN is locked (CKR_PIN_LOCKED) after too many wrong tries: its security "
     "officer must unlock it"},
    {"No PIN code was entered",
     "the token asks for a PIN and none was given: set QUILLMARSH_SIGN_PIN"},
    {"Unable to load module", "{module} cannot be loaded as a PKCS#11 module"},
    {"Failed to enumerate slots",
     "the PKCS#11 module {module} finds no token: is the token or card reader plugged in (and, for "
     "a card, pcscd running)?"},
    {"No matching initialized token was found",
     "no token that {module} reaches matches the key's URI {key}: check its token= label "
     "(pkcs11-tool --module {module} --list-slots)"},
    {"object not found",
     "the token has no private key that matches {key}: check its object= or id= (pkcs11-tool "
     "--module {module} --list-objects)"},
    {"key values mismatch",
     "the certificate {certificate} is not the key's: their public keys differ"},
    {"consistency of a private key",
     "the certificate {certificate} is not the key's: their public keys differ"},
    {"timestamping failed", "the timestamp server {url} gave no timestamp"},
};

// cause with each {name} replaced by what it stands for, in one pass, so
// that a value is never read for names.
std::string filled(const std::string& cause, const OsslsigncodeSigning& signing) {
    const struct {
        const char* name;
        const std::string& value;
    } names[] = {{"{module}", signing.module},
                 {"{key}", signing.key},
                 {"{certificate}", signing.certificate},
                 {"{url}", signing.timestamp_url}};
    std::string text;
    for (size_t at = 0; at < cause.size();) {
        bool replaced = false;
        for (const auto& name : names) {
            if (cause.compare(at, strlen(name.name), name.name) == 0) {
                text += name.value;
                at += strlen(name.name);
                replaced = true;
                break;
            }
        }
        if (!replaced) text += cause[at++];
    }
    return text;
}

// What the lines give as detail: for a module, why it would not load; for
// a timestamp, why the server gave none.
std::string detail(const KnownAnswer& answer, const std::vector<std::string>& lines,
                   const std::vector<std::string>& reasons) {
    if (strcmp(answer.marker, "Unable to load module") == 0) {
        return line_before(lines, answer.marker);
    }
    if (strcmp(answer.marker, "timestamping failed") != 0) return "";
    for (const std::string& reason : reasons) {
        if (reason == "Connection refused" || reason.find("resolve") != std::string::npos) {
            return reason;
        }
    }
    return line_before(lines, answer.marker);
}

// line with every value the engineer gave taken out.
std::string without_given(std::string line, const OsslsigncodeSigning& signing) {
    for (const std::string* given :
         {&signing.key, &signing.module, &signing.certificate, &signing.timestamp_url}) {
        if (given->empty()) continue;
        for (size_t at = line.find(*given); at != std::string::npos; at = line.find(*given, at)) {
            line.erase(at, given->size());
        }
    }
    return line;
}

}  // namespace

std::string osslsigncode_sign_failure(const std::string& log, const OsslsigncodeSigning& signing) {
    const std::vector<std::string> lines = lines_of(log);
    std::vector<std::string> codes;
    std::vector<std::string> reasons;
    std::string last;
    for (const std::string& line : lines) {
        std::string code;
        std::string reason;
        if (openssl_error(line, &code, &reason)) {
            codes.push_back(code + " " + reason);
            reasons.push_back(reason);
        } else if (!says_nothing(line)) {
            last = line;
        }
    }
    // The markers are looked for in osslsigncode's words only: the log also
    // echoes the URI, paths and URL the engineer gave, whose text must not
    // pass for an answer.
    std::string words;
    for (const std::string& line : lines) words += without_given(line, signing) + "\n";
    for (const KnownAnswer& answer : KNOWN_ANSWERS) {
        if (words.find(answer.marker) == std::string::npos) continue;
        const std::string more = detail(answer, lines, reasons);
        return filled(answer.cause, signing) + (more.empty() ? "" : ": " + more);
    }
    std::string text = last.empty() ? "osslsigncode gave no reason" : last;
    for (size_t i = 0; i < codes.size(); ++i) text += (i == 0 ? " (OpenSSL " : "; ") + codes[i];
    return codes.empty() ? text : text + ")";
}

bool parse_osslsigncode_version(const std::string& text, OsslsigncodeVersion* version) {
    const std::string name = std::string(OSSLSIGNCODE) + " ";
    if (text.compare(0, name.size(), name) != 0) return false;
    size_t at = name.size();
    if (!read_part(text, &at, &version->major) || at >= text.size() || text[at] != '.') {
        return false;
    }
    ++at;
    return read_part(text, &at, &version->minor);
}

std::string osslsigncode_version_text(const OsslsigncodeVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor);
}

OsslsigncodeStatus find_osslsigncode(std::string* path, std::string* error) {
    if (!host_find_program(OSSLSIGNCODE, path)) return OsslsigncodeStatus::MISSING;
    std::string text;
    std::string why;
    if (!version_output(*path, &text, &why)) {
        *error = "cannot tell the version of " + *path + ": " + why;
        return OsslsigncodeStatus::UNUSABLE;
    }
    OsslsigncodeVersion version;
    if (!parse_osslsigncode_version(text, &version)) {
        *error = "cannot tell the version of " + *path + ": its --version says '" +
                 first_line(text) + "'";
        return OsslsigncodeStatus::UNUSABLE;
    }
    if (older(version, OSSLSIGNCODE_OLDEST)) {
        *error = *path + " is osslsigncode " + osslsigncode_version_text(version) +
                 ", older than " + osslsigncode_version_text(OSSLSIGNCODE_OLDEST) +
                 ", the oldest these tools support: install osslsigncode " +
                 osslsigncode_version_text(OSSLSIGNCODE_OLDEST) + " or newer";
        return OsslsigncodeStatus::UNUSABLE;
    }
    return OsslsigncodeStatus::FOUND;
}

std::string osslsigncode_verify_failure(const std::string& log) {
    static const char VERIFY_ERROR[] = "Verify error:";
    std::string verify_error;
    std::string failed;
    std::string last;
    for (const std::string& line : lines_of(log)) {
        if (line.rfind("Error:", 0) == 0) return line;
        const size_t verify = line.find(VERIFY_ERROR);
        if (verify_error.empty() && verify != std::string::npos) {
            verify_error = "Error:" + line.substr(verify + sizeof VERIFY_ERROR - 1);
        }
        if (failed.empty() && line.find("failed") != std::string::npos) failed = line;
        last = line;
    }
    if (!verify_error.empty()) return verify_error;
    return failed.empty() ? last : failed;
}
