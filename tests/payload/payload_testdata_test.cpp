// Every LZMA container and x86 branch-filter vector of the shared peer test
// data, against the verdict and digest its MANIFEST row gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "payload/x86_filter.h"
#include "tests/payload/payload_fixtures.h"

namespace {

using payload_fixtures::Bytes;

struct ManifestRow {
    std::string file;
    std::string verdict;
    std::string reason;
    std::string sha256;
};

const std::string TESTDATA = QUILLMARSH_TESTDATA_DIR;

// Rows under lzma/ and bcj/ that are inputs (verdict ok or reject).
std::vector<ManifestRow> payload_rows() {
    std::ifstream in(TESTDATA + "/MANIFEST.tsv");
    EXPECT_TRUE(in.good());
    std::vector<ManifestRow> rows;
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        fields.resize(7);
        const std::string& file = fields[0];
        const bool payload = file.rfind("lzma/", 0) == 0 || file.rfind("bcj/", 0) == 0;
        if (!payload || (fields[3] != "ok" && fields[3] != "reject")) continue;
        rows.push_back({file, fields[3], fields[4], fields[5]});
    }
    return rows;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(PayloadTestdataTest, ManifestHasThePayloadRows) {
    const std::vector<ManifestRow> rows = payload_rows();
    size_t containers = 0;
    size_t vectors = 0;
    for (const ManifestRow& row : rows) {
        if (ends_with(row.file, ".qmz")) ++containers;
        if (ends_with(row.file, ".bin")) ++vectors;
    }
    EXPECT_GE(containers, 30u);
    EXPECT_GE(vectors, 3u);
}

TEST(PayloadTestdataTest, ContainersDecodeAsTheManifestSays) {
    for (const ManifestRow& row : payload_rows()) {
        if (!ends_with(row.file, ".qmz")) continue;
        SCOPED_TRACE(row.file + ": " + row.reason);
        const Bytes container = payload_fixtures::read_file(TESTDATA + "/" + row.file);
        const payload_fixtures::Decoded decoded = payload_fixtures::run_decoder(container);
        EXPECT_EQ(decoded.ok, row.verdict == "ok");
        EXPECT_TRUE(decoded.tail_poisoned);
        if (row.verdict != "ok" || !decoded.ok) continue;
        EXPECT_EQ(payload_fixtures::sha256_hex(decoded.output), row.sha256);
        EXPECT_TRUE(decoded.output ==
                    payload_fixtures::read_file(TESTDATA + "/" + row.file + ".expected"));
    }
}

TEST(PayloadTestdataTest, BranchFilterVectorsGiveTheManifestDigest) {
    for (const ManifestRow& row : payload_rows()) {
        if (!ends_with(row.file, ".bin")) continue;
        SCOPED_TRACE(row.file + ": " + row.reason);
        ASSERT_EQ(row.verdict, "ok");
        Bytes data = payload_fixtures::read_file(TESTDATA + "/" + row.file);
        x86_branch_unfilter(data.data(), data.size());
        EXPECT_EQ(payload_fixtures::sha256_hex(data), row.sha256);
    }
}

// The decoded peer files named by the vectors' rows.
TEST(PayloadTestdataTest, BranchFilterVectorsGiveThePeerDecodedFiles) {
    const struct {
        const char* encoded;
        const char* decoded;
    } rows[] = {{"bcj/xz-x86/encoded.bin", "bcj/xz-x86/decoded.bin"},
                {"bcj/pybcj/bcj_1.bin", "bcj/pybcj/x86_1.bin"},
                {"bcj/pybcj/bcj_3.bin", "bcj/pybcj/x86_3.bin"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encoded);
        Bytes data = payload_fixtures::read_file(TESTDATA + "/" + row.encoded);
        x86_branch_unfilter(data.data(), data.size());
        EXPECT_TRUE(data == payload_fixtures::read_file(TESTDATA + "/" + row.decoded));
    }
}

}  // namespace
