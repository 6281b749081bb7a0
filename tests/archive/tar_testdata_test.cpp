// The peer tar archives of the shared test data: each ok row must extract
// to the tree whose digest the MANIFEST gives, each reject row must fail and
// leave exactly the partial tree that its expected/<file>.json lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

const fs::path TESTDATA = QUILLMARSH_TESTDATA_DIR;

struct ManifestRow {
    std::string file;
    std::string verdict;
    std::string reason;
    std::string digest;
};

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

std::vector<ManifestRow> tar_rows() {
    std::ifstream in(TESTDATA / "MANIFEST.tsv");
    std::vector<ManifestRow> rows;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() < 6 || f[0].rfind("tar/", 0) != 0) continue;
        if (f[3] != "ok" && f[3] != "reject") continue;
        rows.push_back({f[0], f[3], f[4], f[5]});
    }
    return rows;
}

// Trees listed by the expected files: the whole tree of an ok row, the part
// written before the failure of a reject row. Read by Python's json module
// and handed over as "F <file>" and "P <path> <value>" lines.
const char EXPECTED_TREES[] =
    "import json, glob, os, sys\n"
    "for name in sorted(glob.glob(os.path.join(sys.argv[1], '*.json'))):\n"
    "    with open(name, encoding='utf-8') as f:\n"
    "        d = json.load(f)\n"
    "    tree = d['tree'] if d['verdict'] == 'ok' else d['partial_tree_before_failure']\n"
    "    sys.stdout.buffer.write(('F\\t' + d['file'] + '\\n').encode('utf-8'))\n"
    "    for path, value in sorted((tree or {}).items()):\n"
    "        sys.stdout.buffer.write(('P\\t' + path + '\\t' + value + '\\n').encode('utf-8'))\n";

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::map<std::string, Tree> expected_trees(const fs::path& script_dir) {
    const fs::path script = script_dir / "expected_trees.py";
    write_file(script, EXPECTED_TREES);
    const std::string text = command_output("python3 " + shell_quote(script) + " " +
                                            shell_quote(TESTDATA / "tar" / "expected"));
    std::map<std::string, Tree> trees;
    std::istringstream in(text);
    std::string line;
    Tree* current = nullptr;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split(line, '\t');
        if (f.size() == 2 && f[0] == "F") current = &trees[f[1]];
        if (f.size() == 3 && f[0] == "P" && current != nullptr) (*current)[f[1]] = f[2];
    }
    return trees;
}

// The archive bytes; compressed files are unpacked by their tools first.
std::string archive_bytes(const std::string& file) {
    const fs::path path = TESTDATA / file;
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".xz") == 0) {
        return command_output("xz -dc " + shell_quote(path));
    }
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".bz2") == 0) {
        return command_output("bzip2 -dc " + shell_quote(path));
    }
    return read_file(path);
}

TEST(TarTestdataTest, ManifestVerdictsAndTrees) {
    ScratchDir work;
    const std::vector<ManifestRow> rows = tar_rows();
    const std::map<std::string, Tree> trees = expected_trees(work.path());
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.file + " (" + row.verdict + ": " + row.reason + ")");
        const std::string archive = archive_bytes(row.file);
        ASSERT_FALSE(archive.empty());
        const auto expected = trees.find(row.file);
        ASSERT_NE(expected, trees.end()) << "no expected tree";

        ScratchDir root;
        EXPECT_EQ(extract(archive, root.path()), row.verdict == "ok");
        const Tree got = snapshot_tree(root.path());
        EXPECT_EQ(got, expected->second)
            << "got:\n" << describe(got) << "want:\n" << describe(expected->second);
        if (row.verdict == "ok") EXPECT_EQ(tree_digest(got), row.digest);
    }
}

// The digest as the test data defines it, on trees whose digests are known.
TEST(TarTestdataTest, TreeDigestMatchesPythonJson) {
    const struct {
        const char* name;
        Tree tree;
        const char* json;
    } rows[] = {
        {"empty tree", {}, "{}"},
        {"file and directory",
         {{"dir", "dir"}, {"small.txt", "abc"}},
         "{\"dir\":\"dir\",\"small.txt\":\"abc\"}"},
        {"non-ASCII, BMP and beyond, sorted by code point",
         {{"\xC3\xA9", "dir"}, {"\xF0\x9F\x98\x80", "dir"}, {"z", "dir"}, {"\xEF\xBC\xA1", "dir"}},
         "{\"z\":\"dir\",\"\\u00e9\":\"dir\",\"\\uff21\":\"dir\",\"\\ud83d\\ude00\":\"dir\"}"},
        {"delete character", {{"a\x7F", "dir"}}, "{\"a\\u007f\":\"dir\"}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tree_digest(row.tree), sha256_hex(row.json));
    }
}

}  // namespace
