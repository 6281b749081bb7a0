// The peer tar archives of the shared test data through the whole tool: each
// tar row of MANIFEST.tsv, wrapped in a container, must get the row's verdict
// from `quillmarsh-pack extract` (exit 0 for ok, 1 for reject) and, for ok
// rows, leave the tree whose digest the row gives. `inspect` must agree: the
// same verdict, for ok rows a listing that is the extracted tree, for reject
// rows a reason that names the header the row names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"
#include "tests/tools/tool_runner.h"
#include "tools/quillmarsh-pack/pack.h"

namespace {

namespace fs = std::filesystem;
using tar_test::ScratchDir;
using tool_test::Outcome;
using tool_test::PACK;
using tool_test::run;

const fs::path TESTDATA = QUILLMARSH_TESTDATA_DIR;

struct ManifestRow {
    std::string file;
    std::string verdict;  // "ok" or "reject"
    std::string reason;
    std::string digest;  // ok rows: the tree digest
};

std::vector<ManifestRow> tar_rows() {
    std::ifstream in(TESTDATA / "MANIFEST.tsv");
    std::vector<ManifestRow> rows;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream columns(line);
        while (std::getline(columns, field, '\t')) fields.push_back(field);
        if (fields.size() < 6 || fields[0].rfind("tar/", 0) != 0) continue;
        if (fields[3] != "ok" && fields[3] != "reject") continue;
        rows.push_back({fields[0], fields[3], fields[4], fields[5]});
    }
    return rows;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The archive: the file itself, or what xz or bzip2 unpack from it.
bool archive_bytes(const ManifestRow& row, const fs::path& scratch, std::string* bytes) {
    const fs::path file = TESTDATA / row.file;
    if (!ends_with(row.file, ".xz") && !ends_with(row.file, ".bz2")) {
        *bytes = tar_test::read_file(file);
        return true;
    }
    const Outcome unpacked =
        run({ends_with(row.file, ".xz") ? "xz" : "bzip2", "-dc", file}, scratch);
    *bytes = unpacked.out;
    return unpacked.exit_code == 0;
}

// Where a reason points: "header at N", "pax header at N" or "end of archive".
std::string location(const std::string& reason) {
    static const std::regex LOCATION("^(pax header at [0-9]+|header at [0-9]+|end of archive)");
    std::smatch match;
    return std::regex_search(reason, match, LOCATION) ? match[1].str()
                                                      : "(none in: " + reason + ")";
}

TEST(PeerArchiveTest, ManifestVerdictsThroughExtractAndInspect) {
    const std::vector<ManifestRow> rows = tar_rows();
    ASSERT_GT(rows.size(), 100u) << "MANIFEST.tsv not found or changed shape under " << TESTDATA;
    ScratchDir scratch;
    const fs::path container = scratch.path() / "peer.qmz";
    const fs::path root = scratch.path() / "out";
    PackOptions options;
    options.dictionary_size = 1 << 20;
    options.preset = 1;

    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.file + " (" + row.verdict + ": " + row.reason + ")");
        std::string archive;
        ASSERT_TRUE(archive_bytes(row, scratch.path(), &archive));
        ASSERT_FALSE(archive.empty());
        std::vector<uint8_t> packed;
        std::string error;
        ASSERT_TRUE(make_container(std::vector<uint8_t>(archive.begin(), archive.end()), options,
                                   &packed, &error))
            << error;
        tar_test::write_file(container, std::string(packed.begin(), packed.end()));

        fs::remove_all(root);
        const Outcome extracted = run({PACK, "extract", container, root}, scratch.path());
        const Outcome inspected = run({PACK, "inspect", container}, scratch.path());
        const int expected_exit = row.verdict == "ok" ? 0 : 1;
        EXPECT_EQ(extracted.exit_code, expected_exit) << extracted.err;
        EXPECT_EQ(inspected.exit_code, expected_exit) << inspected.err;

        const std::vector<tool_test::InspectEntry> entries =
            tool_test::parse_inspect_entries(inspected.out, nullptr);
        if (row.verdict == "ok") {
            const tar_test::Tree tree = tar_test::snapshot_tree(root);
            EXPECT_EQ(tar_test::tree_digest(tree), row.digest) << tar_test::describe(tree);
            EXPECT_EQ(tool_test::listed_tree(entries), tool_test::sized_tree(root))
                << inspected.out;
        } else {
            const std::string marker = "archive rejected: ";
            const size_t at = inspected.err.find(marker);
            ASSERT_NE(at, std::string::npos) << inspected.err;
            EXPECT_EQ(location(inspected.err.substr(at + marker.size())), location(row.reason))
                << inspected.err;
            EXPECT_NE(extracted.err.find(marker), std::string::npos) << extracted.err;
        }
    }
    fs::remove_all(root);
}

}  // namespace
