#include "tests/tools/tool_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tool_test {

namespace fs = std::filesystem;

const std::string PACK = std::string(QUILLMARSH_BINARY_DIR) + "/quillmarsh-pack";

::testing::AssertionResult is_error_report(const Outcome& outcome) {
    const std::string prefix = "quillmarsh-pack: error: ";
    const std::string usage_line = "Try 'quillmarsh-pack --help'.\n";
    const bool usage = outcome.exit_code == 2;
    const size_t first_end = outcome.err.find('\n');
    const std::string rest =
        first_end == std::string::npos ? std::string() : outcome.err.substr(first_end + 1);
    if (outcome.err.rfind(prefix, 0) != 0 || first_end == std::string::npos ||
        rest != (usage ? usage_line : std::string())) {
        return ::testing::AssertionFailure() << "exit status " << outcome.exit_code << ", stderr:\n"
                                             << outcome.err;
    }
    return ::testing::AssertionSuccess();
}

namespace {

// This process's environment, with LeakSanitizer's scan at exit turned off
// for the tools it launches. The scan costs a sanitized tool about half of
// its start-up and exit, and the tests launch it many hundred times; what a
// short-lived tool still holds at exit the system takes back. The tools'
// library code runs under the leak check in the test programs themselves, and
// their programs in the release tests.
class ChildEnvironment {
   public:
    ChildEnvironment() {
        const char* options = getenv("ASAN_OPTIONS");
        asan_options_ = std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                        (options != nullptr && *options != '\0' ? ":" : "") + "detect_leaks=0";
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) entries_.push_back(*entry);
        }
        entries_.push_back(const_cast<char*>(asan_options_.c_str()));
        entries_.push_back(nullptr);
    }
    char* const* get() { return entries_.data(); }

   private:
    std::string asan_options_;
    std::vector<char*> entries_;
};

// The next field of line from *at on, after at least one blank and up to the
// next blank or the end; false when no blank or nothing follows.
bool next_field(const std::string& line, size_t* at, std::string* field) {
    const size_t start = line.find_first_not_of(' ', *at);
    if (start == *at || start == std::string::npos) return false;
    *at = std::min(line.find(' ', start), line.size());
    *field = line.substr(start, *at - start);
    return true;
}

bool decimal(const std::string& text, uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::stoull(text);
    return true;
}

// One entry line: blanks, the header offset, the type, the size, then the
// path in double quotes or "(refused)", each after blanks, and anything
// after that.
bool parse_entry(const std::string& line, InspectEntry* entry) {
    size_t at = 0;
    std::string offset, size;
    if (!next_field(line, &at, &offset) || !next_field(line, &at, &entry->type) ||
        !next_field(line, &at, &size) || !decimal(offset, &entry->header_offset) ||
        !decimal(size, &entry->size)) {
        return false;
    }
    if (entry->type != "file" && entry->type != "file-v7" && entry->type != "dir") return false;
    const size_t start = line.find_first_not_of(' ', at);
    if (start == at || start == std::string::npos) return false;
    entry->refused = line.compare(start, 9, "(refused)") == 0;
    if (entry->refused) return true;
    const size_t close = line.find('"', start + 1);
    if (line[start] != '"' || close == std::string::npos) return false;
    entry->path = line.substr(start + 1, close - start - 1);
    return true;
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const fs::path& scratch) {
    const fs::path out_path = scratch / "run.stdout";
    const fs::path err_path = scratch / "run.stderr";
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    // posix_spawn, not fork: this test process runs under ASan and has
    // touched a lot of memory by now, and fork copies its page tables for
    // every launch (most of the tools tests' system time) only for exec to
    // drop them. glibc's posix_spawn shares the memory until the exec and
    // reports a failed open or exec as its result.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t child = 0;
    ChildEnvironment environment;
    const int spawned =
        posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    int exit_code = 127;  // the open or the exec failed
    if (spawned == 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Outcome outcome{exit_code, read_file(out_path), read_file(err_path)};
    fs::remove(out_path);
    fs::remove(err_path);
    return outcome;
}

std::vector<InspectEntry> parse_inspect_entries(const std::string& out, std::string* totals) {
    std::vector<InspectEntry> entries;
    std::istringstream in(out);
    std::string line;
    bool in_entries = false;
    while (std::getline(in, line)) {
        if (line.rfind("entries:", 0) == 0) {
            in_entries = true;
        } else if (line.rfind("totals:", 0) == 0) {
            if (totals != nullptr) *totals = line;
            in_entries = false;
        } else if (in_entries) {
            InspectEntry entry{0, "", 0, false, ""};
            if (!parse_entry(line, &entry)) entry = {0, "unparsed: " + line, 0, true, ""};
            entries.push_back(entry);
        }
    }
    return entries;
}

SizedTree listed_tree(const std::vector<InspectEntry>& entries) {
    SizedTree tree;
    for (const InspectEntry& entry : entries) {
        if (entry.refused) continue;
        for (size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1)) {
            tree[entry.path.substr(0, slash)] = "dir";
        }
        tree[entry.path] = entry.type == "dir" ? "dir" : std::to_string(entry.size);
    }
    return tree;
}

SizedTree sized_tree(const fs::path& root) {
    SizedTree tree;
    if (!fs::exists(root)) return tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string path = item.path().lexically_relative(root).generic_string();
        std::string value = "other";
        if (!item.is_symlink() && item.is_directory()) value = "dir";
        if (!item.is_symlink() && item.is_regular_file()) value = std::to_string(item.file_size());
        tree[path] = value;
    }
    return tree;
}

}  // namespace tool_test
