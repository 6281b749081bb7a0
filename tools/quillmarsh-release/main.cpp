// quillmarsh-release-payload: from an installer folder to a verified payload
// container, the part of the release that happens before the link.
// Exit status: 0 success; 1 folder refused or verification failed; 2 usage
// or I/O error. On any failure the output file is not written.

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/common/folder_scan.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/release_archive.h"
#include "tools/common/tool_exit.h"

namespace {

// Archives smaller than this compress in a moment and show no progress.
constexpr uint64_t PROGRESS_THRESHOLD = 4 << 20;

const char USAGE[] =
    "Usage: quillmarsh-release-payload <installer-folder> -o <container>\n"
    "                                  [--dict BYTES] [--lc N] [--lp N] [--pb N] [--preset "
    "0-9[e]]\n"
    "\n"
    "Checks the folder (Quillmarsh.exe at its top; only plain files and\n"
    "directories; names Windows and the bootstrapper accept; no names that\n"
    "differ only in case; at most 134217728 bytes of archive), archives it\n"
    "under Quillmarsh/ as a deterministic tar (times from SOURCE_DATE_EPOCH,\n"
    "else 0), packs it (x86 filter, raw LZMA1, lc 3 lp 0 pb 2, 16 MiB dictionary\n"
    "unless set), decodes and extracts the container with the bootstrapper's own\n"
    "code to check it against the folder, and only then writes <container>.\n"
    "Exit status: 0 done, 1 refused or not verified, 2 usage or I/O error.\n"
    "\n"
    "quillmarsh-release-payload --pack-options prints the packing options it\n"
    "takes, one a line, for windows/release.\n";

struct Options {
    std::string folder;
    std::string output;
    PackOptions pack;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool parse_options(int argc, char** argv, Options* options, std::string* error) {
    bool have_folder = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool takes_value = word == "-o" || is_pack_option(word);
        if (takes_value && i + 1 >= argc) {
            *error = "option " + word + " needs a value";
            return false;
        }
        if (word == "-o") {
            options->output = argv[++i];
        } else if (is_pack_option(word)) {
            if (!apply_pack_option(word, argv[++i], &options->pack, error)) return false;
        } else if (word.size() > 1 && word[0] == '-') {
            *error = "unknown option " + word;
            return false;
        } else if (have_folder) {
            *error = "more than one folder given: " + options->folder + ", " + word;
            return false;
        } else {
            options->folder = word;
            have_folder = true;
        }
    }
    if (!have_folder) {
        *error = "no installer folder given";
        return false;
    }
    if (options->output.empty()) {
        *error = "no output file given (-o <container>)";
        return false;
    }
    return check_pack_options(options->pack, error);
}

// A container written into the folder would be packed by the next release.
bool output_outside_folder(const Options& options, std::string* error) {
    if (!host_path_is_within(options.output, options.folder)) return true;
    *error = options.output + ": the output lies inside the installer folder";
    return false;
}

int fail(int status, const std::string& message) {
    fprintf(stderr, "quillmarsh-release-payload: %s\n", message.c_str());
    return status;
}

void print_summary(const Options& options, const FolderScan& scan, uint64_t tar_bytes,
                   uint64_t container_bytes, double compress_seconds, double total_seconds) {
    printf("payload of %s\n", options.folder.c_str());
    printf("  entries    %llu files, %llu directories, %llu bytes in files\n",
           static_cast<unsigned long long>(scan.files),
           static_cast<unsigned long long>(scan.directories),
           static_cast<unsigned long long>(scan.file_bytes));
    printf("  archive    %llu bytes (tar)\n", static_cast<unsigned long long>(tar_bytes));
    printf("  container  %llu bytes, ratio %.4f (%.1f %% of the archive)\n",
           static_cast<unsigned long long>(container_bytes),
           static_cast<double>(container_bytes) / static_cast<double>(tar_bytes),
           100.0 * static_cast<double>(container_bytes) / static_cast<double>(tar_bytes));
    printf("  settings   lc %u lp %u pb %u, dictionary %u bytes, preset %u%s\n", options.pack.lc,
           options.pack.lp, options.pack.pb, options.pack.dictionary_size, options.pack.preset,
           options.pack.extreme ? "e" : "");
    printf("  verified   decoded = archive; extracted tree = folder\n");
    printf("  time       %.2f s (compression %.2f s)\n", total_seconds, compress_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        fputs(USAGE, stdout);
        return EXIT_DONE;
    }
    if (argc == 2 && std::string(argv[1]) == "--pack-options") {
        for (const char* name : PACK_OPTION_NAMES) puts(name);
        return EXIT_DONE;
    }
    Options options;
    std::string error;
    if (!parse_options(argc, argv, &options, &error)) {
        fprintf(stderr,
                "quillmarsh-release-payload: %s\nTry 'quillmarsh-release-payload --help'.\n",
                error.c_str());
        return EXIT_USAGE;
    }
    uint64_t mtime = 0;
    std::string epoch;
    const bool have_epoch = host_environment("SOURCE_DATE_EPOCH", &epoch);
    if (!archive_time(have_epoch ? epoch.c_str() : nullptr, &mtime, &error)) {
        return fail(EXIT_USAGE, error);
    }
    if (!output_outside_folder(options, &error)) return fail(EXIT_USAGE, error);

    FolderScan scan;
    if (!scan_installer_folder(options.folder, &scan, &error)) return fail(EXIT_REFUSED, error);
    for (const std::string& warning : scan.warnings) {
        fprintf(stderr, "quillmarsh-release-payload: warning: %s\n", warning.c_str());
    }

    std::vector<uint8_t> tar;
    if (!build_archive(options.folder, scan, mtime, &tar, &error)) return fail(EXIT_REFUSED, error);

    if (tar.size() >= PROGRESS_THRESHOLD) options.pack.progress = stderr;
    const Clock::time_point compress_start = Clock::now();
    std::vector<uint8_t> container;
    if (!make_container(tar, options.pack, &container, &error)) return fail(EXIT_REFUSED, error);
    const double compress_seconds = seconds_since(compress_start);

    if (!verify_container(container, tar, options.folder, &error)) return fail(EXIT_REFUSED, error);
    if (!host_write_output(options.output, container, OutputMode::DATA, &error)) {
        return fail(EXIT_USAGE, error);
    }
    print_summary(options, scan, tar.size(), container.size(), compress_seconds,
                  seconds_since(start));
    return EXIT_DONE;
}
