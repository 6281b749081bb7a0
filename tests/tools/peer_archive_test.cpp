// The peer tar archives of the test data (tests/data) through the whole tool: each
// tar row of MANIFEST.tsv, wrapped in a container, must get the row's verdict
// from `quillmarsh-pack extract` (exit 0 for ok, 1 for reject) and, for ok
// rows, leave the tree whose digest the row gives. `inspect` must agree: the
// same verdict, for ok rows a listing that is the extracted tree, for reject
// rows a reason that names the header the row names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"
#include "tests/archive/tar_testdata.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/pack.h"

namespace {

namespace fs = std::filesystem;
using tar_test::ScratchDir;
using tool_test::Outcome;
using tool_test::PACK;
using tool_test::run;

// Where a reason points: "header at N", "pax header at N" or "end of archive",
// at its start.
std::string location(const std::string& reason) {
    for (const std::string kind : {"pax header at ", "header at "}) {
        if (reason.compare(0, kind.size(), kind) != 0) continue;
        const size_t end =
            std::min(reason.find_first_not_of("0123456789", kind.size()), reason.size());
        if (end > kind.size()) return reason.substr(0, end);
    }
    if (reason.rfind("end of archive", 0) == 0) return "end of archive";
    return "(none in: " + reason + ")";
}

TEST(PeerArchiveTest, ManifestVerdictsThroughExtractAndInspect) {
    const std::vector<tar_test::ManifestRow> rows = tar_test::manifest_tar_rows();
    ASSERT_GT(rows.size(), 100u) << "fewer tar rows than the manifest had when this was written";
    ScratchDir scratch;
    const fs::path container = scratch.path() / "peer.qmz";
    const fs::path root = scratch.path() / "out";
    PackOptions options;
    options.dictionary_size = 1 << 20;
    options.preset = 1;

    for (const tar_test::ManifestRow& row : rows) {
        SCOPED_TRACE(row.file + " (" + row.verdict + ": " + row.reason + ")");
        const std::string archive = tar_test::archive_bytes(row.file);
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
