#include "tools/common/osslsigncode.h"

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

}  // namespace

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
