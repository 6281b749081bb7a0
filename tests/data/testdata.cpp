/*
 * Loads a tab-separated manifest into rows and hands out the listed files after checking them.
 * Manifest::load checks the layout alone; a file's contents are hashed each time read or
 * checked_path is called, so a change after loading is still noticed. Failures found here are
 * thrown as TestdataError with the path or file name in the message.
 */
#include "tests/data/testdata.h"

#include <openssl/evp.h>

#include <fstream>

#include "tests/common/test_files.h"

namespace testdata {

namespace fs = std::filesystem;

namespace {

// The order must match the members of Row, because load fills a Row by position.
const char* const COLUMNS[] = {"file",   "origin", "licence", "verdict",
                               "reason", "digest", "sha256"};
constexpr size_t COLUMN_COUNT = sizeof COLUMNS / sizeof COLUMNS[0];

// Keeps empty fields: n tabs give n + 1 fields, so a, two tabs and b give "a", "" and "b". An
// empty line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// Gives 64 lowercase digits for the 32 digest bytes, high half first. read compares them as text,
// so the manifest must use lowercase as well.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 15];
    }
    return out;
}

// An empty prefix matches every text; a text shorter than the prefix does not match.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Manifest Manifest::load(const fs::path& root) {
    const fs::path path = root / "MANIFEST.tsv";
    // Binary mode keeps a carriage return in the line, so a header ending in CR LF is refused as
    // unexpected columns.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TestdataError("test data manifest missing: " + path.string());
    Manifest manifest;
    manifest.root_ = root;
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> names = split_tabs(line);
    if (names != std::vector<std::string>(COLUMNS, COLUMNS + COLUMN_COUNT)) {
        throw TestdataError(path.string() + ": unexpected columns: " + line);
    }
    for (size_t number = 2; std::getline(in, line); ++number) {
        if (line.empty()) continue;
        const std::vector<std::string> f = split_tabs(line);
        // The other fields may be empty, as digest is for rows that have none.
        if (f.size() != COLUMN_COUNT || f[0].empty() || f[6].size() != 64) {
            throw TestdataError(path.string() + ":" + std::to_string(number) +
                                ": malformed row: " + line);
        }
        manifest.rows_.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return manifest;
}

std::vector<Row> Manifest::rows_under(const std::string& prefix) const {
    std::vector<Row> out;
    for (const Row& row : rows_) {
        if (starts_with(row.file, prefix)) out.push_back(row);
    }
    return out;
}

std::vector<Row> Manifest::inputs_under(const std::string& prefix) const {
    std::vector<Row> out;
    for (const Row& row : rows_under(prefix)) {
        if (row.verdict == "ok" || row.verdict == "reject") out.push_back(row);
    }
    return out;
}

std::string Manifest::read(const std::string& file) const {
    const Row* listed = nullptr;
    for (const Row& row : rows_) {
        // If a file is listed twice, the last row wins.
        if (row.file == file) listed = &row;
    }
    const fs::path path = root_ / file;
    if (listed == nullptr) throw TestdataError("test data file not in the manifest: " + file);
    // read_file returns empty for a file it cannot open, which would then be reported as changed.
    // Trying to open it first gives the right message.
    if (!std::ifstream(path, std::ios::binary)) {
        throw TestdataError("test data file missing: " + path.string());
    }
    std::string bytes = test_files::read_file(path);
    const std::string actual = sha256_hex(bytes);
    if (actual != listed->sha256) {
        throw TestdataError("test data file changed: " + path.string() + " has sha256 " + actual +
                            ", the manifest lists " + listed->sha256);
    }
    return bytes;
}

fs::path Manifest::checked_path(const std::string& file) const {
    // Called for its exceptions; the contents are dropped.
    read(file);
    return root_ / file;
}

const Manifest& project() {
    // Loaded on the first call. If load throws, the static stays uninitialized and the next call
    // tries again.
    static const Manifest manifest = Manifest::load(QUILLMARSH_TESTDATA_DIR);
    return manifest;
}

}  // namespace testdata
