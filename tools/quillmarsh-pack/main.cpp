// quillmarsh-pack: the command line over pack.h.
// Exit status: 0 success; 1 input refused or container rejected; 2 usage or I/O error.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "payload/payload_header.h"
#include "tools/quillmarsh-pack/file_io.h"
#include "tools/quillmarsh-pack/pack.h"

namespace {

constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// Inputs smaller than this compress in a moment and show no progress.
constexpr uint64_t PROGRESS_THRESHOLD = 4 << 20;

const char USAGE[] =
    "Usage:\n"
    "  quillmarsh-pack pack <file> -o <container> [--lc N] [--lp N] [--pb N]\n"
    "                  [--dict BYTES] [--preset 0-9[e]]\n"
    "  quillmarsh-pack decode <container> -o <file>\n"
    "  quillmarsh-pack --help\n"
    "\n"
    "pack    Passes <file> through the x86 branch filter, compresses it as a raw\n"
    "        LZMA1 stream with an end marker and writes it behind the 17-byte\n"
    "        \"QMZ1\" header. The file holds 1 to 134217728 bytes.\n"
    "          --lc N          literal context bits, default 3\n"
    "          --lp N          literal position bits, default 0 (lc + lp <= 4)\n"
    "          --pb N          position bits, 0 to 4, default 2\n"
    "          --dict BYTES    dictionary size, 4096 to 134217728, default 16777216\n"
    "          --preset P      liblzma preset 0 to 9, \"e\" for extreme, default 6;\n"
    "                          lc, lp, pb and the dictionary size override it\n"
    "decode  Checks a container and decodes it with the installer's own decoder,\n"
    "        x86 branch filter included.\n"
    "\n"
    "Output is written whole or not at all. Exit status: 0 on success, 1 when the\n"
    "input is refused or the container is rejected, 2 on a usage or I/O error.\n";

int usage_error(const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: %s\n", message.c_str());
    fprintf(stderr, "Try 'quillmarsh-pack --help'.\n");
    return EXIT_USAGE;
}

int fail(int status, const std::string& message) {
    fprintf(stderr, "quillmarsh-pack: %s\n", message.c_str());
    return status;
}

// Decimal digits only, no sign, at most max.
bool parse_number(const char* text, uint64_t max, uint32_t* value) {
    if (*text == '\0') {
        return false;
    }
    uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(*p - '0');
        if (result > max) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

// "0" to "9", optionally followed by "e".
bool parse_preset(const char* text, PackOptions* options) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    if (text[1] != '\0' && !(text[1] == 'e' && text[2] == '\0')) {
        return false;
    }
    options->preset = static_cast<uint32_t>(text[0] - '0');
    options->extreme = text[1] == 'e';
    return true;
}

// The shape every subcommand shares: one input path, "-o <path>", and
// options that the subcommand itself interprets.
struct CommandLine {
    std::string input;
    std::string output;
    std::vector<std::pair<std::string, std::string>> options;  // name, value
};

// value_options lists the options that take a value, apart from -o.
bool split_command_line(int argc, char** argv, const std::vector<std::string>& value_options,
                        CommandLine* line, std::string* error) {
    bool have_input = false;
    bool have_output = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        const bool takes_value =
            word == "-o" ||
            std::find(value_options.begin(), value_options.end(), word) != value_options.end();
        if (takes_value) {
            if (i + 1 >= argc) {
                *error = "option " + word + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (word == "-o") {
                line->output = value;
                have_output = true;
            } else {
                line->options.emplace_back(word, value);
            }
        } else if (word.size() > 1 && word[0] == '-') {
            *error = "unknown option " + word;
            return false;
        } else if (have_input) {
            *error = "more than one input file: " + line->input + ", " + word;
            return false;
        } else {
            line->input = word;
            have_input = true;
        }
    }
    if (!have_input) {
        *error = "no input file given";
        return false;
    }
    if (!have_output || line->output.empty()) {
        *error = "no output file given (-o <path>)";
        return false;
    }
    return true;
}

bool apply_pack_option(const std::string& name, const std::string& value, PackOptions* options,
                       std::string* error) {
    bool ok = false;
    if (name == "--lc") {
        ok = parse_number(value.c_str(), 255, &options->lc);
    }
    if (name == "--lp") {
        ok = parse_number(value.c_str(), 255, &options->lp);
    }
    if (name == "--pb") {
        ok = parse_number(value.c_str(), 255, &options->pb);
    }
    if (name == "--dict") {
        ok = parse_number(value.c_str(), UINT32_MAX, &options->dictionary_size);
    }
    if (name == "--preset") {
        ok = parse_preset(value.c_str(), options);
    }
    if (!ok) {
        *error = "bad value for " + name + ": '" + value + "'";
    }
    return ok;
}

int run_pack(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!split_command_line(argc, argv, {"--lc", "--lp", "--pb", "--dict", "--preset"}, &line,
                            &error)) {
        return usage_error(error);
    }
    PackOptions options;
    for (const auto& [name, value] : line.options) {
        if (!apply_pack_option(name, value, &options, &error)) {
            return usage_error(error);
        }
    }
    if (!check_pack_options(options, &error)) {
        return usage_error(error);
    }

    std::vector<uint8_t> input;
    switch (read_whole_file(line.input, PAYLOAD_MAX_UNPACKED, &input, &error)) {
        case ReadStatus::READ_OK:
            break;
        case ReadStatus::READ_FAILED:
            return fail(EXIT_USAGE, error);
        case ReadStatus::READ_TOO_LARGE:
            return fail(EXIT_REFUSED, error);
    }
    if (input.size() >= PROGRESS_THRESHOLD) {
        options.progress = stderr;
    }
    std::vector<uint8_t> container;
    if (!make_container(input, options, &container, &error)) {
        return fail(EXIT_REFUSED, line.input + ": " + error);
    }
    if (!write_file_atomically(line.output, container, &error)) {
        return fail(EXIT_USAGE, error);
    }
    return EXIT_DONE;
}

int run_decode(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!split_command_line(argc, argv, {}, &line, &error)) {
        return usage_error(error);
    }

    std::vector<uint8_t> container;
    // LZMA grows incompressible data by a few percent at most, so a real
    // container stays far below twice the unpacked limit; the cap keeps a
    // wrong file from filling memory. (The decoder would ignore bytes beyond
    // its stream's end, but no encoder writes a quarter GiB of them.)
    const uint64_t cap = PAYLOAD_HEADER_SIZE + 2 * PAYLOAD_MAX_UNPACKED;
    switch (read_whole_file(line.input, cap, &container, &error)) {
        case ReadStatus::READ_OK:
            break;
        case ReadStatus::READ_FAILED:
            return fail(EXIT_USAGE, error);
        case ReadStatus::READ_TOO_LARGE:
            return fail(EXIT_REFUSED, error);
    }
    std::vector<uint8_t> output;
    if (!decode_container(container, &output, &error)) {
        return fail(EXIT_REFUSED, line.input + ": " + error);
    }
    if (!write_file_atomically(line.output, output, &error)) {
        return fail(EXIT_USAGE, error);
    }
    return EXIT_DONE;
}

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);  // given the words after the command's name
};

const Command COMMANDS[] = {
    {"pack", run_pack},
    {"decode", run_decode},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage_error("no command given");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    for (const Command& entry : COMMANDS) {
        if (command == entry.name) {
            return entry.run(argc - 2, argv + 2);
        }
    }
    return usage_error("unknown command '" + command + "'");
}
