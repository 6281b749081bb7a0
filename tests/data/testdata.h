// The peer test data kept beside this file, read through its MANIFEST.tsv.
// Every file handed out is first checked against the sha256 its row gives,
// so a test never runs on a file that is missing, truncated or replaced; any
// such file throws TestdataError naming it, which fails the test that asked.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace testdata {

class TestdataError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

struct Row {
    std::string file;     // path under the data folder, '/'-separated
    std::string origin;   // where the file comes from
    std::string licence;  // as the origin states it
    std::string verdict;  // "ok", "reject", or "n/a" for files that are not inputs
    std::string reason;   // the rule that decides the verdict
    std::string digest;   // ok rows: sha256 of what the input must produce
    std::string sha256;   // sha256 of the file itself
};

class Manifest {
   public:
    // Reads <root>/MANIFEST.tsv; throws TestdataError when it is missing, has
    // other columns than the reader knows, or a row lacks a field.
    static Manifest load(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    const std::vector<Row>& rows() const { return rows_; }
    // The input rows (verdict ok or reject) whose file starts with prefix.
    std::vector<Row> inputs_under(const std::string& prefix) const;
    // The rows whose file starts with prefix, whatever their verdict.
    std::vector<Row> rows_under(const std::string& prefix) const;

    // The path of a listed file after checking that it is there with the
    // listed sha256; throws TestdataError naming the file otherwise, and for
    // a file the manifest does not list.
    std::filesystem::path checked_path(const std::string& file) const;
    // The checked contents of a listed file.
    std::string read(const std::string& file) const;

   private:
    std::filesystem::path root_;
    std::vector<Row> rows_;
};

// The project's own data folder (tests/data of the source tree), loaded once.
const Manifest& project();

}  // namespace testdata
