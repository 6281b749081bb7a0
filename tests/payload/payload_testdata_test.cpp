// Every LZMA container and x86 branch-filter vector of the peer test data, against the verdict and
// digest its MANIFEST row gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/x86_filter.h"
#include "tests/data/testdata.h"
#include "tests/payload/payload_fixtures.h"

namespace {

using payload_fixtures::Bytes;
using testdata::Row;

// Rows under lzma/ and bcj/ that are inputs (verdict ok or reject).
std::vector<Row> payload_rows() {
    // Both directories go into one list; the tests pick their rows by file suffix, .qmz for
    // containers and .bin for filter vectors.
    std::vector<Row> rows = testdata::project().inputs_under("lzma/");
    for (const Row& row : testdata::project().inputs_under("bcj/")) rows.push_back(row);
    return rows;
}

// A listed file, checked against its sha256.
Bytes data_file(const std::string& file) {
    const std::string bytes = testdata::project().read(file);
    return Bytes(bytes.begin(), bytes.end());
}

bool ends_with(const std::string& text, const std::string& suffix) {
    // The size test comes first, as the subtraction would wrap for a text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The two tests after this loop over the rows and would pass with none at all; these minimum
// counts catch an empty or shrunken list.
TEST(PayloadTestdataTest, ManifestHasThePayloadRows) {
    const std::vector<Row> rows = payload_rows();
    size_t containers = 0;
    size_t vectors = 0;
    for (const Row& row : rows) {
        if (ends_with(row.file, ".qmz")) ++containers;
        if (ends_with(row.file, ".bin")) ++vectors;
    }
    EXPECT_GE(containers, 30u);
    EXPECT_GE(vectors, 3u);
}

TEST(PayloadTestdataTest, ContainersDecodeAsTheManifestSays) {
    for (const Row& row : payload_rows()) {
        if (!ends_with(row.file, ".qmz")) continue;
        SCOPED_TRACE(row.file + ": " + row.reason);
        const Bytes container = data_file(row.file);
        const payload_fixtures::Decoded decoded = payload_fixtures::run_decoder(container);
        EXPECT_EQ(decoded.ok, row.verdict == "ok");
        // Checked for rejected containers too: even a failed decode must not write past the
        // declared size.
        EXPECT_TRUE(decoded.tail_poisoned);
        // A wrong verdict has already been reported above, and a failed decode has no output worth
        // comparing.
        if (row.verdict != "ok" || !decoded.ok) continue;
        EXPECT_EQ(payload_fixtures::sha256_hex(decoded.output), row.digest);
        EXPECT_TRUE(decoded.output == data_file(row.file + ".expected"));
    }
}

TEST(PayloadTestdataTest, BranchFilterVectorsGiveTheManifestDigest) {
    for (const Row& row : payload_rows()) {
        if (!ends_with(row.file, ".bin")) continue;
        SCOPED_TRACE(row.file + ": " + row.reason);
        // The filter has no way to reject data, so a row with another verdict is a mistake in the
        // manifest and ends the test.
        ASSERT_EQ(row.verdict, "ok");
        Bytes data = data_file(row.file);
        // Works in place and keeps the length, so data now holds the decoded bytes.
        x86_branch_unfilter(data.data(), data.size());
        EXPECT_EQ(payload_fixtures::sha256_hex(data), row.digest);
    }
}

// The decoded peer files named by the vectors' rows.
TEST(PayloadTestdataTest, BranchFilterVectorsGiveThePeerDecodedFiles) {
    // Compares whole files instead of digests, for three fixed pairs that do not depend on the
    // manifest's verdict or digest columns.
    const struct {
        const char* encoded;
        const char* decoded;
    } rows[] = {{"bcj/xz-x86/encoded.bin", "bcj/xz-x86/decoded.bin"},
                {"bcj/pybcj/bcj_1.bin", "bcj/pybcj/x86_1.bin"},
                {"bcj/pybcj/bcj_3.bin", "bcj/pybcj/x86_3.bin"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encoded);
        Bytes data = data_file(row.encoded);
        x86_branch_unfilter(data.data(), data.size());
        EXPECT_TRUE(data == data_file(row.decoded));
    }
}

}  // namespace
