// quillmarsh-pack: the command line over pack.h, pe_reader.h, stub.h and archive_report.h.
// Exit status: 0 success; 1 input refused, container rejected or archive not
// extracted; 2 usage or I/O error.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <iterator>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "payload/payload_header.h"
#include "platform/platform.h"
#include "tools/common/archive_report.h"
#include "tools/common/command_line.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"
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
    "  quillmarsh-pack --help\n"
    "\n"
    "pack    Passes <file> through the x86 branch filter, compresses it as a raw\n"
    "        LZMA1 stream with an end marker and writes it behind the 17-byte\n"
    "        \"QMZ1\" header. The file holds 1 to 134217728 bytes.\n"
    "          --lc N          literal context bits, default 0\n"
    "          --lp N          literal position bits, default 0 (lc + lp <= 4)\n"
    "          --pb N          position bits, 0 to 4, default 0\n"
    "          --dict BYTES    dictionary size, 4096 to 134217728; default: the\n"
    "                          file's size within those bounds\n"
    "          --preset P      liblzma preset 0 to 9, \"e\" for extreme, default 9e\n"
    "                          (6 is about twice as quick); lc, lp, pb and the\n"
    "                          dictionary size override it\n"
    "decode  Checks a container and decodes it with the installer's own decoder,\n"
    "        x86 branch filter included.\n"
    "extract Decodes the payload and writes its archive's files and directories\n"
    "        under <directory> (created if missing) with the installer's own tar\n"
    "        reader. An executable's payload is its resource RT_RCDATA 201. When\n"
    "        extraction fails, what was written before the failure stays.\n"
    "inspect Prints the container header and every file and directory entry of\n"
    "        the archive (header offset, type, size, sanitized path), then totals\n"
    "        and whether the installer's reader accepts the archive. Writes\n"
    "        nothing.\n"
    "insert  Adds <container> to a copy of the stub as resource RT_RCDATA 201\n"
    "        and writes the setup. The stub is " QUILLMARSH_STUB_FILE_NAME
    " beside\n"
    "        this tool unless --stub names another. Refuses a stub that is not\n"
    "        a 64-bit Windows image, is cut short, is signed, already carries\n"
    "        resource 201 or has no room for the payload. Sign the setup\n"
    "        afterwards, not the stub.\n"
    "\n"
    "pack, decode and insert write their output whole or not at all; an\n"
    "output that is a device or FIFO is written as it is, a link is followed,\n"
    "and -o - is standard output. Exit status: 0 on success, 1 when the input\n"
    "is refused, the container is rejected or the archive would not extract,\n"
    "2 on a usage or I/O error.\n";

int usage_error(const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: %s\n", message.c_str());
    fprintf(stderr, "Try 'quillmarsh-pack --help'.\n");
    return EXIT_USAGE;
}

int fail(int status, const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: %s\n", message.c_str());
    return status;
}

// LZMA grows incompressible data by a few percent at most, so a real
// container stays far below twice the unpacked limit; the cap keeps a wrong
// file from filling memory. (The decoder would ignore bytes beyond its
// stream's end, but no encoder writes a quarter GiB of them.)
constexpr uint64_t CONTAINER_MAX_BYTES = PAYLOAD_HEADER_SIZE + 2 * PAYLOAD_MAX_UNPACKED;

// Reads a whole input of at most max_bytes. Returns EXIT_DONE, or the exit
// status after the one-line report: an input that cannot be read is an I/O
// error, one that is too large is refused.
int read_input(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes) {
    std::string error;
    switch (host_read_file(path, max_bytes, bytes, &error)) {
        case ReadStatus::READ_OK:
            return EXIT_DONE;
        case ReadStatus::READ_FAILED:
            break;
        case ReadStatus::READ_TOO_LARGE:
            return fail(EXIT_REFUSED, error);
    }
    return fail(EXIT_USAGE, error);
}

// The shape of pack and decode: one input path and "-o <path>", plus the
// options that the command itself interprets.
bool split_input_output(const std::vector<std::string>& words,
                        std::vector<std::string> value_options, CommandLine* line,
                        std::string* output, std::string* error) {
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
    if (!option_value(*line, "-o", output) || output->empty()) {
        *error = "no output file given (-o <path>)";
        return false;
    }
    return true;
}

int run_pack(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output;
    std::string error;
    const std::vector<std::string> value_options(std::begin(PACK_OPTION_NAMES),
                                                 std::end(PACK_OPTION_NAMES));
    if (!split_input_output(words, value_options, &line, &output, &error)) {
        return usage_error(error);
    }
    const std::string& input_path = line.positional[0];
    PackOptions options;
    for (const auto& [name, value] : line.options) {
        if (name == "-o") continue;
        if (!apply_pack_option(name, value, &options, &error)) {
            return usage_error(error);
        }
    }
    if (!check_pack_options(options, &error)) {
        return usage_error(error);
    }

    std::vector<uint8_t> input;
    if (const int status = read_input(input_path, PAYLOAD_MAX_UNPACKED, &input);
        status != EXIT_DONE) {
        return status;
    }
    if (input.size() >= PROGRESS_THRESHOLD) {
        options.progress = stderr;
    }
    std::vector<uint8_t> container;
    if (!make_container(input, options, &container, &error)) {
        return fail(EXIT_REFUSED, input_path + ": " + error);
    }
    if (!host_write_output(output, container, OutputMode::DATA, &error)) {
        return fail(EXIT_USAGE, error);
    }
    return EXIT_DONE;
}

int run_decode(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output_path;
    std::string error;
    if (!split_input_output(words, {}, &line, &output_path, &error)) {
        return usage_error(error);
    }
    const std::string& input_path = line.positional[0];

    std::vector<uint8_t> container;
    if (const int status = read_input(input_path, CONTAINER_MAX_BYTES, &container);
        status != EXIT_DONE) {
        return status;
    }
    std::vector<uint8_t> output;
    if (!decode_container(container, &output, &error)) {
        return fail(EXIT_REFUSED, input_path + ": " + error);
    }
    if (!host_write_output(output_path, output, OutputMode::DATA, &error)) {
        return fail(EXIT_USAGE, error);
    }
    return EXIT_DONE;
}

// The container an input holds: the whole file, or the payload resource of
// an executable.
struct PayloadSource {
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
    if (const int status = read_input(path, CONTAINER_MAX_BYTES + (64 << 20), &source->file);
        status != EXIT_DONE) {
        return status;
    }
    std::string error;
    source->executable = is_pe_image(source->file);
    if (!source->executable) {
        source->offset = 0;
        source->length = source->file.size();
        return EXIT_DONE;
    }
    if (!find_payload_resource(source->file, &source->offset, &source->length, &error)) {
        return fail(EXIT_REFUSED, path + ": " + error);
    }
    return EXIT_DONE;
}

std::string entry_type(uint8_t typeflag) {
    if (typeflag == TAR_TYPE_DIRECTORY) return "dir";
    return typeflag == TAR_TYPE_FILE_OLD ? "file-v7" : "file";
}

int run_extract(const std::vector<std::string>& words) {
    CommandLine line;
    std::string error;
    if (!split_command_line(words, {}, &line, &error) ||
        !expect_positional(line, 2, "2 arguments", &error)) {
        return usage_error(error);
    }
    const std::string& input = line.positional[0];
    const std::string& directory = line.positional[1];
    // The reader joins paths with "\", which the POSIX layer turns into "/";
    // a backslash inside a directory name would be split the same way.
    if (directory.find('\\') != std::string::npos) {
        return usage_error("the directory path must not contain a backslash: " + directory);
    }

    // The reader's own limit on root, "\" and entry path together.
    constexpr int32_t ROOT_CAPACITY = static_cast<int32_t>(TAR_OUTPUT_PATH_CAPACITY);
    char16_t root[ROOT_CAPACITY];
    const int32_t units =
        directory.size() >= static_cast<size_t>(ROOT_CAPACITY)
            ? 0
            : platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(directory.data()),
                                    static_cast<int32_t>(directory.size()), root,
                                    ROOT_CAPACITY - 1);
    if (units == 0) {
        return usage_error("the directory path is not UTF-8 or is too long: " + directory);
    }
    root[units] = 0;

    PayloadSource source;
    const int loaded = load_payload(input, &source);
    if (loaded != EXIT_DONE) return loaded;
    std::vector<uint8_t> archive;
    if (!decode_container(source.file.data() + source.offset, source.length, &archive, &error)) {
        return fail(EXIT_REFUSED, input + ": " + error);
    }
    source.file = std::vector<uint8_t>();  // only the archive is needed from here on

    // Created only now, so that a refused input leaves nothing behind.
    if (!host_make_directories(directory, &error)) return fail(EXIT_USAGE, error);

    std::string reason;
    bool disk_failed = false;
    if (extract_archive(archive.data(), archive.size(), root, &reason, &disk_failed)) {
        return EXIT_DONE;
    }
    if (disk_failed) {
        return fail(EXIT_REFUSED, input + ": " + reason + " under " + directory +
                                      " (the archive itself is sound)");
    }
    return fail(EXIT_REFUSED, input + ": archive rejected: " + reason);
}

void print_header_block(const std::string& input, const PayloadSource& source) {
    printf("input:        %s\n", input.c_str());
    if (source.executable) {
        printf("source:       executable, resource RT_RCDATA %u at file offset %zu\n",
               PAYLOAD_RESOURCE_ID, source.offset);
    } else {
        printf("source:       container file\n");
    }
    const uint8_t* bytes = source.file.data() + source.offset;
    printf("container:    %zu bytes\n", source.length);
    if (source.length < PAYLOAD_HEADER_SIZE) return;
    const uint8_t properties = bytes[PAYLOAD_PROPERTIES_OFFSET];
    uint8_t lc = 0;
    uint8_t lp = 0;
    uint8_t pb = 0;
    split_payload_properties(properties, &lc, &lp, &pb);
    printf("properties:   0x%02X (lc %u, lp %u, pb %u)\n", properties, lc, lp, pb);
    printf("dictionary:   %u bytes\n", read_le32(bytes + PAYLOAD_DICTIONARY_OFFSET));
    printf("unpacked:     %llu bytes\n",
           static_cast<unsigned long long>(read_le64(bytes + PAYLOAD_UNPACKED_SIZE_OFFSET)));
    printf("stream:       %llu bytes\n",
           static_cast<unsigned long long>(source.length - PAYLOAD_HEADER_SIZE));
}

// One line per file or directory entry: header offset, type, size (the pax size when one applies),
// then the sanitized path in quotes (it can hold neither '"' nor a control character) or
// "(refused)", then the chosen name bytes when they differ.
void print_entries(const ArchiveListing& listing) {
    printf("entries:      %10s  %-7s  %12s  %s\n", "offset", "type", "size", "path");
    for (const ListedEntry& entry : listing.entries) {
        const std::string path = entry.path_accepted ? "\"" + entry.path + "\"" : "(refused)";
        printf("              %10llu  %-7s  %12llu  %s",
               static_cast<unsigned long long>(entry.header_offset),
               entry_type(entry.typeflag).c_str(), static_cast<unsigned long long>(entry.size),
               path.c_str());
        if (!entry.path_accepted || entry.name != entry.path) {
            printf("  name \"%s\"", escape_name(entry.name).c_str());
        }
        printf("\n");
    }
}

std::string counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

void print_totals(const ArchiveListing& listing) {
    uint64_t directories = 0;
    uint64_t files = 0;
    uint64_t file_bytes = 0;
    for (const ListedEntry& entry : listing.entries) {
        if (entry.typeflag == TAR_TYPE_DIRECTORY) {
            ++directories;
        } else {
            ++files;
            file_bytes += entry.size;
        }
    }
    const std::string verdict = listing.accepted ? "accepted" : "rejected: " + listing.reason;
    printf("totals:       %s (%s, %s; %s of file data); %s\n",
           counted(listing.entries.size(), "entry", "entries").c_str(),
           counted(directories, "directory", "directories").c_str(),
           counted(files, "file", "files").c_str(), counted(file_bytes, "byte", "bytes").c_str(),
           verdict.c_str());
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
    if (loaded != EXIT_DONE) return loaded;
    print_header_block(input, source);
    const uint8_t* container = source.file.data() + source.offset;
    PayloadHeader header;
    const PayloadVerdict verdict = check_payload_header(container, source.length, &header);
    if (verdict != PAYLOAD_ACCEPTED) {
        printf("header:       rejected: %s\n", payload_verdict_text(verdict));
        return fail(EXIT_REFUSED,
                    input + ": not a valid container: " + payload_verdict_text(verdict));
    }
    printf("probability:  %llu bytes\n", static_cast<unsigned long long>(header.probability_bytes));

    std::vector<uint8_t> archive;
    if (!decode_container(container, source.length, &archive, &error)) {
        printf("decoding:     failed: %s\n", error.c_str());
        return fail(EXIT_REFUSED, input + ": " + error);
    }
    const ArchiveListing listing = list_archive(archive.data(), archive.size());
    print_entries(listing);
    print_totals(listing);
    if (!listing.accepted) {
        return fail(EXIT_REFUSED, input + ": archive rejected: " + listing.reason);
    }
    return EXIT_DONE;
}

int run_insert(const std::vector<std::string>& words) {
    CommandLine line;
    std::string output;
    std::string error;
    if (!split_input_output(words, {"--stub"}, &line, &output, &error)) return usage_error(error);
    const std::string& container_path = line.positional[0];
    std::string stub_path;
    if (!option_value(line, "--stub", &stub_path) && !default_stub_path(&stub_path, &error)) {
        return fail(EXIT_USAGE, error);
    }

    std::vector<uint8_t> container;
    if (const int status = read_input(container_path, CONTAINER_MAX_BYTES, &container);
        status != EXIT_DONE) {
        return status;
    }
    std::vector<uint8_t> stub;
    if (const int status = read_input(stub_path, STUB_MAX_BYTES, &stub); status != EXIT_DONE) {
        return status;
    }
    std::vector<uint8_t> setup;
    if (!make_setup(stub, container, &setup, &error)) {
        return fail(EXIT_REFUSED, stub_path + ": " + error);
    }
    if (!host_write_output(output, setup, OutputMode::PROGRAM, &error)) {
        return fail(EXIT_USAGE, error);
    }
    // Damaged containers have their uses (tests of the installer's own
    // refusals), so a bad header is only pointed out.
    PayloadHeader header;
    const PayloadVerdict verdict =
        check_payload_header(container.data(), container.size(), &header);
    if (verdict != PAYLOAD_ACCEPTED) {
        fprintf(stderr,
                "quillmarsh-pack: warning: %s: not a valid container (%s); added as it is\n",
                container_path.c_str(), payload_verdict_text(verdict));
    }
    return EXIT_DONE;
}

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words);  // the words after the command's name
};

const Command COMMANDS[] = {
    {"pack", run_pack},       {"decode", run_decode}, {"extract", run_extract},
    {"inspect", run_inspect}, {"insert", run_insert},
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = host_start(argc, argv);
    if (arguments.size() < 2) {
        return usage_error("no command given");
    }
    const std::string& command = arguments[1];
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    for (const Command& entry : COMMANDS) {
        if (command == entry.name) {
            return entry.run(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
        }
    }
    return usage_error("unknown command '" + command + "'");
}
