// The peer tar archives of the test data (tests/data): each ok row must extract
// to the tree whose digest the MANIFEST gives, each reject row must fail and
// leave exactly the partial tree that its expected/<file>.json lists.
#include "tests/archive/tar_testdata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

TEST(TarTestdataTest, ManifestVerdictsAndTrees) {
    const std::vector<ManifestRow> rows = manifest_tar_rows();
    const std::map<std::string, ExpectedRow> expected = expected_rows("unused");
    ASSERT_FALSE(rows.empty());
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.file + " (" + row.verdict + ": " + row.reason + ")");
        const std::string archive = archive_bytes(row.file);
        ASSERT_FALSE(archive.empty());
        const auto want = expected.find(row.file);
        ASSERT_NE(want, expected.end()) << "no expected tree";

        ScratchDir root;
        EXPECT_EQ(extract(archive, root.path()), row.verdict == "ok");
        const Tree got = snapshot_tree(root.path());
        EXPECT_EQ(got, want->second.tree) << "got:\n"
                                          << describe(got) << "want:\n"
                                          << describe(want->second.tree);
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
