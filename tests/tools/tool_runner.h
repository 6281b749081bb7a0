// Running the real quillmarsh-pack binary from a test and reading what its
// inspect command prints.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/test_files.h"

namespace tool_test {

extern const std::string PACK;  // path of the quillmarsh-pack binary in this build

using test_files::read_bytes;
using test_files::read_file;
using test_files::write_bytes;
using test_files::write_file;

struct Outcome {
    int exit_code;  // -1 when the child did not exit normally, 127 when it could not start
    std::string out;
    std::string err;
};

// Runs argv (argv[0] by path or from PATH) with stdout and stderr captured in
// files under scratch, which are removed afterwards.
Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& scratch);

// Whether stderr is quillmarsh-pack's report of a failure: one line
// "quillmarsh-pack: error: <reason>", followed by "Try 'quillmarsh-pack
// --help'." exactly when the exit status is 2 (a wrong command line).
::testing::AssertionResult is_error_report(const Outcome& outcome);

// One entry line of `inspect`.
struct InspectEntry {
    uint64_t header_offset;
    std::string type;  // "file", "file-v7" or "dir"
    uint64_t size;
    bool refused;
    std::string path;  // UTF-8, components joined by "/"
};

// The entry lines between the "entries:" and "totals:" lines; the totals
// line itself goes to *totals when given.
std::vector<InspectEntry> parse_inspect_entries(const std::string& out, std::string* totals);

// Path (components joined by "/") -> "dir", or a file's size in decimal.
using SizedTree = std::map<std::string, std::string>;

// What the listed entries leave on disk: every accepted path and each of its
// ancestors, a later entry replacing an earlier one of the same path.
SizedTree listed_tree(const std::vector<InspectEntry>& entries);

// The same form read from disk under root; anything that is neither a
// directory nor a regular file is "other".
SizedTree sized_tree(const std::filesystem::path& root);

}  // namespace tool_test
