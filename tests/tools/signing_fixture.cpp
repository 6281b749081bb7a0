#include "tests/tools/signing_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "payload/payload_header.h"
#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/host_files.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"

namespace signing_test {

namespace fs = std::filesystem;
using pe_test::put_le32;
using tool_test::read_file;

// The reverse order of the -subj arguments below, which give openssl O first and CN second; change
// both together.
const char SIGNER_SUBJECT[] = "CN=Quillmarsh Test, O=Test Maker";

namespace {

bool run_quietly(const std::vector<std::string>& argv, const std::string& dir) {
    return tool_test::run(argv, dir).exit_code == 0;
}

// The entry is two little-endian 32-bit values, offset then size. For the certificate directory
// the first is a plain file offset, not a virtual address, so certificate_table can index the file
// with it directly.
uint64_t directory_entry(const PeImage& pe) {
    return pe.directories + PE_CERTIFICATE_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
}

// Python starts and binds in well under a second on an idle machine; a
// loaded one gets far more.
constexpr int64_t AUTHORITY_START_SECONDS = 60;

// The first line the authority prints, its URL, read within the bound.
bool read_url(int fd, std::string* url) {
    std::string text;
    const int64_t deadline = static_cast<int64_t>(time(nullptr)) + AUTHORITY_START_SECONDS;
    while (text.find('\n') == std::string::npos && time(nullptr) <= deadline) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) < 0) return false;
        if (ready.revents == 0) continue;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return false;
        text.append(buffer, static_cast<size_t>(got));
    }
    if (text.find('\n') == std::string::npos) return false;
    *url = text.substr(0, text.find('\n'));
    return url->rfind("http://127.0.0.1:", 0) == 0;
}

}  // namespace

bool have_signing_tools(std::string* why) {
    std::string path;
    for (const char* tool : {"openssl", "osslsigncode"}) {
        if (!host_find_program(tool, &path)) {
            *why = std::string(tool) + " is not installed";
            return false;
        }
    }
    return true;
}

// The paths are filled in before any tool runs, so they are set even when this returns false. The
// timestamping pair is attempted only after the signing pair was made.
bool make_signer(const std::string& dir, int days, Signer* signer) {
    *signer =
        Signer{dir, dir + "/cert.pem", dir + "/key.pem", dir + "/tsa.pem", dir + "/tsa-key.pem"};
    const std::string validity = std::to_string(days);
    return run_quietly(
               {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", signer->key,
                "-out", signer->cert, "-days", validity, "-subj",
                "/O=Test Maker/CN=Quillmarsh Test", "-addext", "extendedKeyUsage=codeSigning"},
               dir) &&
           run_quietly(
               {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                signer->tsa_key, "-out", signer->tsa_cert, "-days", validity, "-subj",
                "/CN=Quillmarsh Test TSA", "-addext", "extendedKeyUsage=critical,timeStamping"},
               dir);
}

// Self-signs a root, makes a key and request for the leaf, then has the root issue the leaf. The
// timestamping paths stay empty, so this signer offers none.
bool make_issued_signer(const std::string& dir, Signer* signer) {
    *signer = Signer{dir, dir + "/leaf.pem", dir + "/leaf-key.pem", "", ""};
    const std::string root = dir + "/root.pem";
    const std::string root_key = dir + "/root-key.pem";
    const std::string request = dir + "/leaf.csr";
    const std::string extensions = dir + "/leaf.cnf";
    // openssl x509 takes the extensions of the new certificate from this file, so the code-signing
    // usage has to be written before that step.
    posix_scratch::write_file(extensions, "extendedKeyUsage=codeSigning\n");
    return run_quietly(
               {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_key,
                "-out", root, "-days", "30", "-subj", "/CN=Quillmarsh Test Root", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
               dir) &&
           run_quietly({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", signer->key,
                        "-out", request, "-subj", "/O=Test Maker/CN=Quillmarsh Test"},
                       dir) &&
           run_quietly(
               {"openssl", "x509", "-req", "-in", request, "-CA", root, "-CAkey", root_key,
                "-CAcreateserial", "-out", signer->cert, "-days", "30", "-extfile", extensions},
               dir);
}

std::string certificate_date(const Signer& signer, const char* which) {
    const tool_test::Outcome outcome = tool_test::run(
        {"openssl", "x509", "-in", signer.cert, "-noout", which, "-dateopt", "iso_8601"},
        signer.dir);
    // "notBefore=2026-12-14 21:34:12Z"
    const std::string text = outcome.out.substr(outcome.out.find('=') + 1);
    // The 19 characters are "2026-12-14 21:34:12"; the 'Z' and the newline after them are dropped.
    return text.substr(0, 19) + " UTC";
}

std::string utc_text(int64_t seconds_since_1970) {
    const time_t when = static_cast<time_t>(seconds_since_1970);
    char text[32];
    struct tm parts;
    // UTC, so the text does not depend on the machine's time zone: 0 gives "1970-01-01 00:00:00
    // UTC".
    gmtime_r(&when, &parts);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Both file names are fixed, so calls sharing a signer directory overwrite each other's files and
// must not overlap.
std::vector<uint8_t> sign_bytes(const Signer& signer, const std::vector<uint8_t>& image,
                                const std::vector<std::string>& options) {
    const std::string in = signer.dir + "/unsigned.exe";
    const std::string out = signer.dir + "/signed.exe";
    tool_test::write_bytes(in, image);
    // Removes an earlier call's result, so that the bytes read back come from this run.
    fs::remove(out);
    std::vector<std::string> argv = {"osslsigncode", "sign", "-certs",
                                     signer.cert,    "-key", signer.key};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-in", in, "-out", out});
    if (!run_quietly(argv, signer.dir)) return {};
    return tool_test::read_bytes(out);
}

TimestampAuthority::~TimestampAuthority() {
    if (input >= 0) close(input);
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

bool start_timestamp_authority(const Signer& signer, const std::string& dir,
                               TimestampAuthority* authority, std::string* why) {
    fs::create_directories(dir);
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        *why = "no pipe for the time-stamping authority";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const std::string log = dir + "/authority.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string script = QUILLMARSH_TIMESTAMP_AUTHORITY;
    std::vector<std::string> words = {"python3", script,         "--cert", signer.tsa_cert,
                                      "--key",   signer.tsa_key, "--dir",  dir};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    authority->dir = dir;
    const int spawned =
        posix_spawnp(&authority->pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    authority->input = to_child[1];
    const bool listening = spawned == 0 && read_url(from_child[0], &authority->url);
    close(from_child[0]);
    if (spawned != 0) authority->pid = -1;
    if (!listening) *why = "the time-stamping authority did not start: " + read_file(log);
    return listening;
}

std::vector<int64_t> stamped_times(const TimestampAuthority& authority) {
    std::istringstream lines(read_file(authority.dir + "/issued"));
    std::vector<int64_t> times;
    for (int64_t seconds = 0; lines >> seconds;) times.push_back(seconds);
    return times;
}

std::vector<uint8_t> certificate_table(const std::vector<uint8_t>& signed_image) {
    PeImage pe;
    std::string error;
    if (!read_pe_image(signed_image.data(), signed_image.size(), &pe, &error)) return {};
    const uint64_t at = directory_entry(pe);
    const uint64_t offset = read_le32(signed_image.data() + at);
    const uint64_t size = read_le32(signed_image.data() + at + 4);
    // Size 0 means the image is unsigned; the span check must come before the iterators below are
    // formed.
    if (size == 0 || !span_fits(offset, size, signed_image.size())) return {};
    return std::vector<uint8_t>(signed_image.begin() + static_cast<ptrdiff_t>(offset),
                                signed_image.begin() + static_cast<ptrdiff_t>(offset + size));
}

std::vector<uint8_t> with_table(const std::vector<uint8_t>& image,
                                const std::vector<uint8_t>& table, size_t extra_zeros) {
    std::vector<uint8_t> out = image;
    // Rounds up to a multiple of 8: 1001 bytes become 1008, while 1000 stay 1000. An extra_zeros
    // that is no multiple of 8 leaves the table unaligned.
    out.resize((out.size() + 7) / 8 * 8 + extra_zeros, 0);
    PeImage pe;
    std::string error;
    if (!read_pe_image(out.data(), out.size(), &pe, &error)) return {};
    const uint64_t entry = directory_entry(pe);
    // Must precede the insert below: the size is still the offset at which the table will start.
    put_le32(&out, entry, static_cast<uint32_t>(out.size()));
    put_le32(&out, entry + 4, static_cast<uint32_t>(table.size()));
    out.insert(out.end(), table.begin(), table.end());
    // Last, because the checksum covers the directory entry and the table too.
    fix_checksum(&out);
    return out;
}

size_t text_offset(const std::vector<uint8_t>& image) {
    PeImage pe;
    std::string error;
    if (!read_pe_image(image.data(), image.size(), &pe, &error)) return 0;
    // Goes by the execute flag in section table order, not by section name.
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const uint8_t* header = image.data() + pe.section_table + i * PE_SECTION_HEADER_SIZE;
        if (read_le32(header + PE_SECTION_CHARACTERISTICS) & PE_SECTION_EXECUTE) {
            return read_le32(header + PE_SECTION_RAW_OFFSET);
        }
    }
    return 0;
}

size_t checksum_field(const std::vector<uint8_t>& image) {
    PeImage pe;
    std::string error;
    if (!read_pe_image(image.data(), image.size(), &pe, &error)) return 0;
    return pe_checksum_offset(pe.optional);
}

void fix_checksum(std::vector<uint8_t>* image) {
    // The image must be one that read_pe_image accepts, since the offset found here is written to.
    const size_t at = checksum_field(*image);
    put_le32(image, at, pe_checksum(*image, at));
}

}  // namespace signing_test
