/*
 * Makes throw-away code-signing certificates, signs PE images with them, and edits the signature
 * parts of such images in memory. A Signer must be filled by make_signer or make_issued_signer
 * first; certificate_date and sign_bytes then run tools on its paths, inside its directory. The
 * functions that take image bytes parse the headers again on each call, so no offset outlives a
 * change to the image. sign_bytes, certificate_table and with_table give an empty vector on
 * failure, and the offset functions give 0.
 */
#include "tests/tools/signing_fixture.h"

#include <time.h>

#include <filesystem>

#include "payload/payload_header.h"
#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/der_reader.h"
#include "tools/common/host_files.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"

namespace signing_test {

namespace fs = std::filesystem;
using pe_test::put_le32;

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

size_t signature_blob_last_byte(const std::vector<uint8_t>& signed_image) {
    const std::vector<uint8_t> table = certificate_table(signed_image);
    // Takes the table to be the last thing in the file: with 5000 bytes and a table of 1008, the
    // DER starts at 4000.
    const size_t entry = signed_image.size() - table.size() + 8;  // past WIN_CERTIFICATE's header
    DerCursor cursor = der_cursor(signed_image.data() + entry, signed_image.size() - entry);
    DerElement content_info;
    if (table.empty() || !der_next_any(&cursor, &content_info)) return 0;
    // The element's whole length counts its tag and length bytes, so any padding after it is left
    // out: 995 bytes from 4000 end at 4994.
    return entry + content_info.whole - 1;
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
