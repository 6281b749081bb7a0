// quillmarsh-pack: the command line over pack.h, pe_reader.h, stub.h and archive_report.h.
// Exit status: 0 success; 1 input refused, container rejected, archive not
// extracted, or a file that could not be read or written; 2 usage error.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "payload/payload_header.h"
#include "platform/platform.h"
#include "quillmarsh_version.h"
#include "tools/common/archive_report.h"
#include "tools/common/authenticode.h"
#include "tools/common/bootstrapper_digest.h"
#include "tools/common/command_line.h"
#include "tools/common/hex_text.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"
#include "tools/common/sbom.h"
#include "tools/common/setup_verify.h"
#include "tools/common/signature_report.h"
#include "tools/common/stub.h"
#include "tools/common/tool_exit.h"

namespace {

const char USAGE[] =
    "Usage:\n"
    "  quillmarsh-pack pack <file> -o <container> [--lc N] [--lp N] [--pb N]\n"
    "                  [--dict BYTES] [--preset 0-9[e]]\n"
    "  quillmarsh-pack decode <container> -o <file>\n"
    "  quillmarsh-pack extract <container | Quillmarsh-Setup.exe> <directory>\n"
    "  quillmarsh-pack inspect <container | Quillmarsh-Setup.exe>\n"
    "  quillmarsh-pack insert <container> -o <Quillmarsh-Setup.exe> [--stub <file>]\n"
    "  quillmarsh-pack verify <Quillmarsh-Setup.exe> --folder <dir> [--stub <file>]\n"
    "                         [--sbom <file.cdx.json>]\n"
    "  quillmarsh-pack sbom <Quillmarsh-Setup.exe> -o <file.cdx.json> [--stub <file>]\n"
    "  quillmarsh-pack --help | --version\n"
    "\n"
    "pack    Passes <file> through the x86 branch filter, compresses it as a raw\n"
    "        LZMA1 stream with an end marker and writes it behind the 17-byte\n"
    "        \"QMZ1\" header. The file holds 1 to 134217728 bytes.\n"
    "          --lc N          literal context bits, default 0\n"
    "          --lp N          literal position bits, default 0 (lc + lp <= 4)\n"
    "          --pb N          position bits, 0 to 4, default 0\n"
    "          --dict BYTES    dictionary size, 4096 to 134217728; default: the\n"
    "                          file's size within those bounds\n"
    "          --preset P      liblzma preset 0 to 9, \"e\" for extreme, default 9e;\n"
    "                          lc, lp, pb and the dictionary size override it\n"
    "decode  Checks a container and decodes it with the installer's own decoder,\n"
    "        x86 branch filter included.\n"
    "extract Decodes the payload and writes its archive's files and directories\n"
    "        under <directory> (created if missing) with the installer's own tar\n"
    "        reader, then prints how many files and directories it wrote. An\n"
    "        executable's payload is its resource RT_RCDATA 201. When extraction\n"
    "        fails, what was written before the failure stays.\n"
    "inspect Prints the container header and every file and directory entry of\n"
    "        the archive (header offset, type, size, sanitized path), then totals\n"
    "        and whether the installer's reader accepts the archive. For an\n"
    "        executable, then \"bootstrapper: sha256 <digest>\", the bootstrapper\n"
    "        it carries by a digest that a stub and every setup made from it\n"
    "        share (of the image less its payload, its signature and what these\n"
    "        change); a stub, which has no payload, prints only that line. Then\n"
    "        the Authenticode signature: \"not signed\", or the digest algorithm,\n"
    "        the signer, the certificate's validity, the timestamp (or a warning\n"
    "        that there is none), whether it signs exactly this image and\n"
    "        whether its mathematics (signer, message digest, timestamps, nested\n"
    "        signatures) verify, checked by the tool itself. The certificate\n"
    "        chain is left to the platform; where osslsigncode is installed, its\n"
    "        verdict on the chain is shown. Exit 1 when the signature does not\n"
    "        hold. Writes nothing.\n"
    "insert  Adds <container> to a copy of the stub as resource RT_RCDATA 201\n"
    "        and writes the setup. The stub is " QUILLMARSH_STUB_FILE_NAME
    " beside\n"
    "        this tool unless --stub names another. Refuses a stub that is not\n"
    "        a 64-bit Windows image, is cut short, is signed, already carries\n"
    "        resource 201 or has no room for the payload. Sign the setup\n"
    "        afterwards, not the stub.\n"
    "verify  Shows that a setup, signed or not, is exactly the stub plus the\n"
    "        folder, whatever encoder settings made it: its payload decodes to\n"
    "        the archive a release makes of the folder (file time read from the\n"
    "        payload), the payload added again to the stub (chosen as for\n"
    "        insert) gives the setup without its signature, and a signature\n"
    "        signs exactly this image. With --sbom, the bill of materials must\n"
    "        be the one this setup gives. Checks each of these on its own and\n"
    "        prints a line for each, what matched or what differs, and the\n"
    "        setup's bootstrapper digest (as inspect). A setup made from\n"
    "        another stub, such as an earlier release's, still shows whether its\n"
    "        payload is exactly the folder, and \"the stub differs\" names both\n"
    "        bootstrappers by that digest. When anything differs, a line \"not\n"
    "        verified:\" sums up, the first difference goes to the error stream\n"
    "        and the exit status is 1.\n"
    "sbom    Writes the setup's bill of materials, CycloneDX 1.6 JSON: the setup\n"
    "        (SHA-256, the version of its Quillmarsh.exe), the bootstrapper (the\n"
    "        stub: version, SHA-256, and its bootstrapper digest as the property\n"
    "        quillmarsh:bootstrapper-sha256), every file of the payload (path,\n"
    "        SHA-256, and for Windows images their product, company and file\n"
    "        version), the tool, and what depends on what. The stub, chosen as\n"
    "        for insert, must give the setup again with its payload added (a\n"
    "        signature aside): else \"the stub differs\", naming the setup's\n"
    "        bootstrapper and the stub's by their digests. The same setup gives\n"
    "        the same document as quillmarsh-release --sbom.\n"
    "\n"
    "pack, decode, insert and sbom write their output whole or not at all; an\n"
    "output that is a device or FIFO is written as it is, a link is followed,\n"
    "and -o - is standard output. Exit status: 0 on success, 1 when the input\n"
    "is refused, the container is rejected, the archive would not extract or a\n"
    "file cannot be read or written, 2 when the command line is wrong.\n";

// A setup is the stub, its payload and perhaps a signature: the payload's
// cap and a margin for the rest.
constexpr uint64_t SETUP_MAX_BYTES_MARGIN = 64 << 20;

// Reports a wrong command line and yields status 2, so a caller can report and return in one
// statement. The commands use it for faults that the words themselves show, before an input is
// opened.
int usage_error(const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: error: %s\nTry 'quillmarsh-pack --help'.\n", message.c_str());
    return EXIT_USAGE;
}

// Reports a refusal or a failed read or write and yields status 1. The message is an argument to
// %s and not the format itself, so a percent sign in a path prints as it is.
int fail(const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: error: %s\n", message.c_str());
    return EXIT_REFUSED;
}

// LZMA grows incompressible data by a few percent at most, so a real
// container stays far below twice the unpacked limit; the cap keeps a wrong
// file from filling memory. (The decoder would ignore bytes beyond its
// stream's end, but no encoder writes a quarter GiB of them.)
constexpr uint64_t CONTAINER_MAX_BYTES = PAYLOAD_HEADER_SIZE + 2 * PAYLOAD_MAX_UNPACKED;

// Reads a whole input of at most max_bytes. Returns EXIT_DONE, or the exit
// status after the one-line report.
int read_input(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes) {
    std::string error;
    // A failed read and an oversized file end alike, as status 1 with the reader's own reason.
    if (host_read_file(path, max_bytes, bytes, &error) == ReadStatus::READ_OK) return EXIT_DONE;
    return fail(error);
}

// The shape of pack and decode: one input path and "-o <path>", plus the
// options that the command itself interprets.
bool split_input_output(const std::vector<std::string>& words,
                        std::vector<std::string> value_options, CommandLine* line,
                        std::string* output, std::string* error) {
    // Added here so that callers list just the options of their own; value_options is taken by
    // value for this reason.
    value_options.push_back("-o");
    if (!split_command_line(words, value_options, line, error)) return false;
    if (line->positional.empty()) {
        *error = "no input file given";
        return false;
    }
    if (line->positional.size() > 1) {
        *error = "more than one input file: " + line->positional[0] + ", " + line->positional[1];
        return false;
    }
    // An empty output name counts as a missing one, so it is refused as a usage error before any
    // file is read.
    if (!option_value(*line, "-o", output) || output->empty()) {
        *error = "no output file given (-o <path>)";
        return false;
    }
    return true;
}

// Settles what the command line alone can show before it touches the input, so a bad option gives
// status 2 even when the file is missing. After that it reads the input, has make_container build
// the container in memory and writes it in one call.
int run_pack(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output;
    std::string error;
    // The names come from the shared table, so a name added there reaches the splitter without a
    // change here. The loop below then passes it to apply_pack_option, which has to know it too.
    const std::vector<std::string> value_options(std::begin(PACK_OPTION_NAMES),
                                                 std::end(PACK_OPTION_NAMES));
    if (!split_input_output(words, value_options, &line, &output, &error)) {
        return usage_error(error);
    }
    const std::string& input_path = line.positional[0];
    PackOptions options;
    for (const auto& [name, value] : line.options) {
        // The output option travels in the same list, but split_input_output has already taken its
        // value.
        if (name == "-o") continue;
        if (!apply_pack_option(name, value, &options, &error)) {
            return usage_error(error);
        }
    }
    // Runs after the last option is applied: a limit that spans two options, such as lc + lp <= 4
    // in the help text, cannot be judged while one of them is still to come.
    if (!check_pack_options(options, &error)) {
        return usage_error(error);
    }

    std::vector<uint8_t> input;
    // The cap is the unpacked limit, because the size of this input becomes the unpacked size of
    // the container.
    if (const int status = read_input(input_path, PAYLOAD_MAX_UNPACKED, &input);
        status != EXIT_DONE) {
        return status;
    }
    // Progress goes to the error stream because -o - sends the container itself to standard
    // output. Smaller inputs keep the default that PackOptions sets.
    if (input.size() >= PROGRESS_THRESHOLD) {
        options.progress = stderr;
    }
    std::vector<uint8_t> container;
    if (!make_container(input, options, &container, &error)) {
        return fail(host_shown_path(input_path) + ": " + error);
    }
    if (!host_write_output(output, container, OutputMode::DATA, &error)) {
        return fail(error);
    }
    return EXIT_DONE;
}

// The reverse of run_pack. It takes its input as a bare container and does not look for one inside
// an executable, as extract and inspect do through load_payload. The output is written after the
// whole container has decoded, so a damaged one produces no file.
int run_decode(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output_path;
    std::string error;
    if (!split_input_output(words, {}, &line, &output_path, &error)) {
        return usage_error(error);
    }
    const std::string& input_path = line.positional[0];

    std::vector<uint8_t> container;
    // With the 17-byte header and the 134217728 unpacked bytes of the help text, the cap is 17 + 2
    // * 134217728 = 268435473 bytes.
    if (const int status = read_input(input_path, CONTAINER_MAX_BYTES, &container);
        status != EXIT_DONE) {
        return status;
    }
    std::vector<uint8_t> output;
    if (!decode_container(container, &output, &error)) {
        return fail(host_shown_path(input_path) + ": " + error);
    }
    if (!host_write_output(output_path, output, OutputMode::DATA, &error)) {
        return fail(error);
    }
    return EXIT_DONE;
}

// The container an input holds: the whole file, or the payload resource of
// an executable.
struct PayloadSource {
    // Owns the bytes that offset and length refer to; both lose their meaning once this vector is
    // replaced, as run_extract does after decoding.
    std::vector<uint8_t> file;
    bool executable = false;
    size_t offset = 0;  // of the container in the file
    size_t length = 0;
};

// Reads the input and finds its container. An input that starts with "MZ"
// and has a PE signature is an executable; anything else is taken as a
// container and judged by its header. Returns EXIT_DONE or the exit status
// after the one-line report.
int load_payload(const std::string& path, PayloadSource* source) {
    // The bootstrapper's code and other resources are far below the margin.
    if (const int status =
            read_input(path, CONTAINER_MAX_BYTES + SETUP_MAX_BYTES_MARGIN, &source->file);
        status != EXIT_DONE) {
        return status;
    }
    std::string error;
    source->executable = is_pe_image(source->file);
    if (!source->executable) {
        // For a bare container the range is the entire file, so callers can use file.data() +
        // offset and length for both kinds of input.
        source->offset = 0;
        source->length = source->file.size();
        return EXIT_DONE;
    }
    if (!find_payload_resource(source->file, &source->offset, &source->length, &error)) {
        return fail(host_shown_path(path) + ": " + error);
    }
    return EXIT_DONE;
}

// Tells the old regular-file flag from the current one, so that inspect shows which of them the
// header carries; any other flag that is not a directory reads as "file". The longest result,
// "file-v7", fills the seven-character column of print_entries exactly.
std::string entry_type(uint8_t typeflag) {
    if (typeflag == TAR_TYPE_DIRECTORY) return "dir";
    return typeflag == TAR_TYPE_FILE_OLD ? "file-v7" : "file";
}

// The one line extract prints: the same walk again, writing nothing, counts
// what was written.
void print_extracted(const std::vector<uint8_t>& archive, const std::string& directory) {
    // Counting by a second walk is right only because run_extract calls this after extract_archive
    // has succeeded on the same bytes. After a failure the counts could include entries that did
    // not reach the disk.
    const EntryCounts counts = count_entries(list_archive(archive.data(), archive.size()));
    printf("extracted %s and %s into %s\n", counted(counts.files, "file", "files").c_str(),
           counted(counts.directories, "directory", "directories").c_str(),
           host_shown_path(directory).c_str());
}

// Works in the order words, target path, payload, disk. The path is converted to UTF-16 up front,
// so an unusable one is a usage error found before a possibly large input is read and decoded.
int run_extract(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!split_command_line(words, {}, &line, &error) ||
        !expect_positional(line, 2, "2 arguments", &error)) {
        return usage_error(error);
    }
    const std::string& input = line.positional[0];
    const std::string& directory = line.positional[1];
    // The reader joins paths with "\", which the POSIX layer turns into "/":
    // on Linux a backslash inside a directory name would be split the same
    // way, while on Windows it is the separator the user means.
    if (strchr(HOST_SEPARATORS, '\\') == nullptr && directory.find('\\') != std::string::npos) {
        return usage_error("the directory path must not contain a backslash: " + directory);
    }

    // The reader's own limit on root, "\" and entry path together.
    constexpr int32_t ROOT_CAPACITY = static_cast<int32_t>(TAR_OUTPUT_PATH_CAPACITY);
    char16_t root[ROOT_CAPACITY];
    // Zero stands for every failure. A path of ROOT_CAPACITY bytes or more is not passed on at
    // all, which also keeps the casts to int32_t in range. UTF-8 never takes fewer bytes than
    // UTF-16 takes units, so a path that passes this test also fits the buffer.
    const int32_t units =
        directory.size() >= static_cast<size_t>(ROOT_CAPACITY)
            ? 0
            : platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(directory.data()),
                                    static_cast<int32_t>(directory.size()), root,
                                    ROOT_CAPACITY - 1);
    if (units == 0) {
        return usage_error("the directory path is not UTF-8 or is too long: " + directory);
    }
    // The capacity passed above is one less than the array holds, which leaves this place for the
    // NUL.
    root[units] = 0;

    PayloadSource source;
    const int loaded = load_payload(input, &source);
    if (loaded != EXIT_DONE) return loaded;
    std::vector<uint8_t> archive;
    // Takes a pointer and a length because in an executable the container is just a range within
    // the file.
    if (!decode_container(source.file.data() + source.offset, source.length, &archive, &error)) {
        return fail(host_shown_path(input) + ": " + error);
    }
    // Assigning an empty vector gives the storage back, where clear would keep the capacity.
    // source.offset and source.length must not be used after this.
    source.file = std::vector<uint8_t>();  // only the archive is needed from here on

    // Created only now, so that a refused input leaves nothing behind.
    if (!host_make_directories(directory, &error)) return fail(error);

    std::string reason;
    bool disk_failed = false;
    if (extract_archive(archive.data(), archive.size(), root, &reason, &disk_failed)) {
        print_extracted(archive, directory);
        return EXIT_DONE;
    }
    // Both kinds of failure give status 1, but the messages part here: when the disk failed, the
    // target directory is named and the archive is not blamed; otherwise the archive broke one of
    // the reader's rules.
    if (disk_failed) {
        return fail(host_shown_path(input) + ": " + reason + " under " +
                    host_shown_path(directory) + " (the archive itself is sound)");
    }
    return fail(host_shown_path(input) + ": archive rejected: " + reason);
}

// Prints the header fields from the raw bytes before check_payload_header judges them, so inspect
// still shows what a rejected container claims about itself.
void print_header_block(const std::string& input, const PayloadSource& source) {
    printf("input:        %s\n", host_shown_path(input).c_str());
    if (source.executable) {
        printf("source:       executable, resource RT_RCDATA %u at file offset %zu\n",
               PAYLOAD_RESOURCE_ID, source.offset);
    } else {
        printf("source:       container file\n");
    }
    const uint8_t* bytes = source.file.data() + source.offset;
    printf("container:    %zu bytes\n", source.length);
    // A container shorter than its header gets no field lines, since the reads below would go past
    // its end. run_inspect reports the reason afterwards.
    if (source.length < PAYLOAD_HEADER_SIZE) return;
    const uint8_t properties = bytes[PAYLOAD_PROPERTIES_OFFSET];
    uint8_t lc = 0;
    uint8_t lp = 0;
    uint8_t pb = 0;
    split_payload_properties(properties, &lc, &lp, &pb);
    // The byte is shown raw as well as split, so a value that is later refused can still be seen
    // as it is stored.
    printf("properties:   0x%s (lc %u, lp %u, pb %u)\n", hex_digits(properties, 2).c_str(), lc, lp,
           pb);
    printf("dictionary:   %u bytes\n", read_le32(bytes + PAYLOAD_DICTIONARY_OFFSET));
    printf("unpacked:     %llu bytes\n",
           static_cast<unsigned long long>(read_le64(bytes + PAYLOAD_UNPACKED_SIZE_OFFSET)));
    // Cannot wrap, because shorter containers returned above. With the 17-byte header, a container
    // of 1000 bytes shows a stream of 983.
    printf("stream:       %llu bytes\n",
           static_cast<unsigned long long>(source.length - PAYLOAD_HEADER_SIZE));
}

// One line per file or directory entry: header offset, type, size (the pax size when one applies),
// then the sanitized path in quotes (it can hold neither '"' nor a control character) or
// "(refused)", then the chosen name bytes when they differ.
void print_entries(const ArchiveListing& listing) {
    // The widths 10, 7 and 12 and the indent must match the row format below, or the headings
    // leave their columns.
    printf("entries:      %10s  %-7s  %12s  %s\n", "offset", "type", "size", "path");
    for (const ListedEntry& entry : listing.entries) {
        const std::string path = entry.path_accepted ? "\"" + entry.path + "\"" : "(refused)";
        printf("              %10llu  %-7s  %12llu  %s",
               static_cast<unsigned long long>(entry.header_offset),
               entry_type(entry.typeflag).c_str(), static_cast<unsigned long long>(entry.size),
               path.c_str());
        // A refused entry shows its name because it has no path to show; an accepted one does so
        // when sanitizing changed it. The name comes from the archive as it is, so it goes through
        // escape_name before it reaches the terminal.
        if (!entry.path_accepted || entry.name != entry.path) {
            printf("  name \"%s\"", escape_name(entry.name).c_str());
        }
        printf("\n");
    }
}

// Sums up the entries that list_archive returned, whether or not it accepted the archive, so the
// totals of a rejected archive must be read together with the verdict at the end of the line.
void print_totals(const ArchiveListing& listing) {
    const EntryCounts counts = count_entries(listing);
    const std::string verdict = listing.accepted ? "accepted" : "rejected: " + listing.reason;
    printf("totals:       %s (%s, %s; %s of file data); %s\n",
           counted(listing.entries.size(), "entry", "entries").c_str(),
           counted(counts.directories, "directory", "directories").c_str(),
           counted(counts.files, "file", "files").c_str(),
           counted(counts.file_bytes, "byte", "bytes").c_str(), verdict.c_str());
}

// Pads the label and its colon to 13 characters and adds a space, so the text starts in the same
// column as the fixed lines of the other print functions. "cryptography", with 12 letters and the
// colon, just fits; a longer label would push its text to the right.
void print_labelled(const std::string& label, const std::string& text) {
    printf("%-13s %s\n", (label + ":").c_str(), text.c_str());
}

// The signature's lines, and osslsigncode's verdict on the chain, which our
// checks leave out. Returns why the signature fails, or empty when it does
// not.
std::string report_signature(const std::string& input, const PayloadSource& source) {
    SignatureInfo info;
    const SignatureVerdict verdict = check_signature(source.file, &info);
    for (const SignatureLine& line : signature_lines(verdict, info)) {
        print_labelled(line.label, line.text);
    }
    if (verdict == SignatureVerdict::SIGNATURE_NONE) return "";
    if (verdict != SignatureVerdict::SIGNATURE_OK) return signature_verdict_text(verdict);
    const std::string chain = osslsigncode_chain_text(input);
    if (!chain.empty()) print_labelled("osslsigncode", chain);
    return "";
}

// The bootstrapper an executable carries, by the digest that the stub and
// every setup made from it give; for an image that gives none, why, or
// nothing when quiet_without is set.
void print_bootstrapper(const std::vector<uint8_t>& image, bool quiet_without) {
    std::string digest;
    std::string why;
    if (bootstrapper_digest(image, &digest, &why)) {
        print_labelled("bootstrapper", bootstrapper_digest_text(digest));
    } else if (!quiet_without) {
        print_labelled("bootstrapper", "no digest: " + why);
    }
}

int run_inspect(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!split_command_line(words, {}, &line, &error) ||
        !expect_positional(line, 1, "1 argument", &error)) {
        return usage_error(error);
    }
    const std::string& input = line.positional[0];

    PayloadSource source;
    const int loaded = load_payload(input, &source);
    if (loaded != EXIT_DONE) {
        // A stub carries no payload, but its bootstrapper all the same.
        if (source.executable) print_bootstrapper(source.file, true);
        return loaded;
    }
    print_header_block(input, source);
    const uint8_t* container = source.file.data() + source.offset;
    PayloadHeader header;
    const PayloadVerdict verdict = check_payload_header(container, source.length, &header);
    if (verdict != PAYLOAD_ACCEPTED) {
        printf("header:       rejected: %s\n", payload_verdict_text(verdict));
        return fail(host_shown_path(input) +
                    ": not a valid container: " + payload_verdict_text(verdict));
    }
    printf("probability:  %llu bytes\n", static_cast<unsigned long long>(header.probability_bytes));

    std::vector<uint8_t> archive;
    if (!decode_container(container, source.length, &archive, &error)) {
        printf("decoding:     failed: %s\n", error.c_str());
        return fail(host_shown_path(input) + ": " + error);
    }
    const ArchiveListing listing = list_archive(archive.data(), archive.size());
    print_entries(listing);
    print_totals(listing);
    if (source.executable) print_bootstrapper(source.file, false);
    const std::string signature_fault = source.executable ? report_signature(input, source) : "";
    if (!listing.accepted) {
        return fail(host_shown_path(input) + ": archive rejected: " + listing.reason);
    }
    if (!signature_fault.empty()) return fail(host_shown_path(input) + ": " + signature_fault);
    return EXIT_DONE;
}

// The stub that --stub names, else the one beside this tool. Returns
// EXIT_DONE or the exit status after the one-line report.
int read_stub(const CommandLine& line, std::string* path, std::vector<uint8_t>* stub) {
    std::string error;
    // When --stub is given, option_value fills path and the default is not looked up. Either way
    // path ends up naming the stub, which callers use in their own messages.
    if (!option_value(line, "--stub", path) && !default_stub_path(path, &error)) {
        return fail(error);
    }
    // The cap is 16 << 20 = 16777216 bytes, so a far larger file named by mistake is refused
    // instead of being used as a stub.
    return read_input(*path, STUB_MAX_BYTES, stub);
}

// Reads the stub and the container, then leaves it to make_setup to join them and read the payload
// back. The output is written after that has succeeded, so a refused stub leaves no setup behind.
int run_insert(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output;
    std::string error;
    if (!split_input_output(words, {"--stub"}, &line, &output, &error)) return usage_error(error);
    const std::string& container_path = line.positional[0];
    std::string stub_path;
    std::vector<uint8_t> stub;
    if (const int status = read_stub(line, &stub_path, &stub); status != EXIT_DONE) return status;

    std::vector<uint8_t> container;
    if (const int status = read_input(container_path, CONTAINER_MAX_BYTES, &container);
        status != EXIT_DONE) {
        return status;
    }
    std::vector<uint8_t> setup;
    if (!make_setup(stub, container, &setup, &error)) {
        // The message carries the stub's path, which matters most when the default was taken and
        // the user did not name one.
        return fail(host_shown_path(stub_path) + ": " + error);
    }
    // A setup is written as PROGRAM, while containers, decoded files and bills of materials are
    // written as DATA.
    if (!host_write_output(output, setup, OutputMode::PROGRAM, &error)) {
        return fail(error);
    }
    // Damaged containers have their uses (tests of the installer's own
    // refusals), so a bad header is only pointed out.
    PayloadHeader header;
    const PayloadVerdict verdict =
        check_payload_header(container.data(), container.size(), &header);
    // Comes after the write and leaves the status at 0. The warning goes to the error stream, so
    // it cannot mix with a setup sent to standard output.
    if (verdict != PAYLOAD_ACCEPTED) {
        fprintf(stderr,
                "quillmarsh-pack: warning: %s: not a valid container (%s); added as it is\n",
                host_shown_path(container_path).c_str(), payload_verdict_text(verdict));
    }
    return EXIT_DONE;
}

int run_sbom(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output;
    std::string error;
    if (!split_input_output(words, {"--stub"}, &line, &output, &error)) return usage_error(error);
    const std::string& setup_path = line.positional[0];
    std::string stub_path;
    std::vector<uint8_t> stub;
    if (const int status = read_stub(line, &stub_path, &stub); status != EXIT_DONE) return status;
    std::vector<uint8_t> setup;
    if (const int status =
            read_input(setup_path, CONTAINER_MAX_BYTES + SETUP_MAX_BYTES_MARGIN, &setup);
        status != EXIT_DONE) {
        return status;
    }
    std::string document;
    switch (write_sbom(setup, stub, &document, &error)) {
        case SbomVerdict::SBOM_MADE:
            break;
        case SbomVerdict::SBOM_SETUP_REFUSED:
            return fail(host_shown_path(setup_path) + ": " + error);
        case SbomVerdict::SBOM_STUB_DIFFERS:
            return fail(host_shown_path(setup_path) + ": " + STUB_DIFFERS + " (stub " +
                        host_shown_path(stub_path) + "): " + error);
    }
    if (!host_write_output(output, std::vector<uint8_t>(document.begin(), document.end()),
                           OutputMode::DATA, &error)) {
        return fail(error);
    }
    return EXIT_DONE;
}

// A bill of materials is some hundred bytes a file; far more than any
// payload's list needs.
constexpr uint64_t SBOM_MAX_BYTES = 64 << 20;

// The document must be, byte for byte, the one this setup and stub give;
// *result says whether it is, its text naming the document. Returns
// EXIT_DONE, or the exit status after the report that it cannot be read.
int verify_sbom(const SetupVerification& state, const std::string& path, StepResult* result) {
    std::vector<uint8_t> document;
    if (const int status = read_input(path, SBOM_MAX_BYTES, &document); status != EXIT_DONE) {
        return status;
    }
    std::string why;
    if (!sbom_matches(state.setup, state.stub, std::string(document.begin(), document.end()),
                      &why)) {
        *result = {StepVerdict::STEP_DIFFERS, host_shown_path(path) + ": " + why};
    } else {
        *result = {StepVerdict::STEP_MATCHED, host_shown_path(path) + " describes this setup"};
    }
    return EXIT_DONE;
}

void print_step(const char* label, const StepResult& step) { print_labelled(label, step.text); }

// The parts of a setup in a few words each, for the line that says why it
// is not verified; the signature and the bill of materials only when they
// fail.
std::string verdict_parts(const SetupVerification& state, const StepResult& sbom) {
    std::string parts;
    if (state.folder_match.verdict == StepVerdict::STEP_MATCHED) {
        parts = "the payload is exactly the folder";
    } else if (state.payload.verdict == StepVerdict::STEP_MATCHED) {
        parts = "the payload is not the folder";
    } else {
        parts = "the payload cannot be read";
    }
    switch (state.stub_match.verdict) {
        case StepVerdict::STEP_MATCHED:
            parts += ", the stub made it";
            break;
        case StepVerdict::STEP_DIFFERS:
            parts += ", " + std::string(STUB_DIFFERS);
            break;
        case StepVerdict::STEP_NOT_RUN:
            parts += ", the stub is not checked";
            break;
    }
    if (state.signature.verdict != StepVerdict::STEP_MATCHED) {
        parts += ", the signature does not hold";
    }
    if (sbom.verdict == StepVerdict::STEP_DIFFERS) {
        parts += ", the bill of materials describes another setup";
    }
    return parts;
}

// Every step is reported, each on its line of standard output; when one did
// not match, the first difference goes last, to the error stream.
int run_verify(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!split_command_line(words, {"--folder", "--stub", "--sbom"}, &line, &error) ||
        !expect_positional(line, 1, "1 argument", &error)) {
        return usage_error(error);
    }
    SetupVerification state;
    const std::string& input = line.positional[0];
    if (!option_value(line, "--folder", &state.folder) || state.folder.empty()) {
        return usage_error("no installer folder given (--folder <dir>)");
    }
    if (const int status = read_stub(line, &state.stub_path, &state.stub); status != EXIT_DONE) {
        return status;
    }
    if (const int status =
            read_input(input, CONTAINER_MAX_BYTES + SETUP_MAX_BYTES_MARGIN, &state.setup);
        status != EXIT_DONE) {
        return status;
    }
    printf("setup:        %s (%zu bytes)\n", host_shown_path(input).c_str(), state.setup.size());
    verify_setup(&state);
    print_step("payload", state.payload);
    print_step("archive", state.folder_match);
    print_step("stub", state.stub_match);
    if (state.setup_bootstrapper.known) {
        print_labelled("bootstrapper", bootstrapper_digest_text(state.setup_bootstrapper.sha256));
    }
    print_step("signature", state.signature);
    std::string sbom_path;
    StepResult sbom{StepVerdict::STEP_MATCHED, ""};
    if (option_value(line, "--sbom", &sbom_path)) {
        // The document is made of the decoded payload and the stub.
        if (state.payload.verdict != StepVerdict::STEP_MATCHED ||
            state.stub_match.verdict != StepVerdict::STEP_MATCHED) {
            sbom = {StepVerdict::STEP_NOT_RUN,
                    "not checked: it is made from the payload and the stub, which do not both "
                    "match"};
        } else if (const int status = verify_sbom(state, sbom_path, &sbom); status != EXIT_DONE) {
            return status;
        }
        print_step("sbom", sbom);
    }
    const bool steps_matched = all_matched(state);
    if (!steps_matched || sbom.verdict != StepVerdict::STEP_MATCHED) {
        print_labelled("not verified", verdict_parts(state, sbom));
        fflush(stdout);
        return fail(steps_matched ? sbom.text
                                  : host_shown_path(input) + ": " + first_unmatched(state).text);
    }
    printf("verified:     the setup is exactly the stub and the folder\n");
    return EXIT_DONE;
}

// Pairs the word typed on the command line with the function that takes over; what run returns
// becomes the exit status of the process.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words);  // the words after the command's name
};

// A new command needs an entry here and its text in USAGE. main compares whole words, so
// abbreviations are not recognised.
const Command COMMANDS[] = {
    {"pack", run_pack},       {"decode", run_decode}, {"extract", run_extract},
    {"inspect", run_inspect}, {"insert", run_insert}, {"verify", run_verify},
    {"sbom", run_sbom},
};

}  // namespace

// Works on the words that host_start returns and not on argv itself. It answers the help and
// version words directly and passes other commands to the matching entry of COMMANDS.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments = host_start(argc, argv);
    // Guards the access to arguments[1] below; the first word is the program's own name.
    if (arguments.size() < 2) {
        return usage_error("no command given");
    }
    const std::string& command = arguments[1];
    // Help that was asked for goes to standard output with status 0, unlike the hint of
    // usage_error, which goes to the error stream with status 2.
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    if (command == "--version") {
        printf("quillmarsh-pack %s\n", QUILLMARSH_VERSION_TEXT);
        return EXIT_DONE;
    }
    for (const Command& entry : COMMANDS) {
        if (command == entry.name) {
            // Drops the program's name and the command: for "quillmarsh-pack decode a -o b" the
            // function receives "a", "-o" and "b". With no further words the range is empty, and
            // the command itself reports what it lacks.
            return entry.run(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
        }
    }
    return usage_error("unknown command '" + command + "'");
}
