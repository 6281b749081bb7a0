// The tar rows of the peer test data (tests/data/MANIFEST.tsv) and what the
// expected/<file>.json files say about each: the tree left on disk and the
// file-system calls in order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"
#include "tests/data/testdata.h"

namespace tar_test {

// verdict is "ok" or "reject"; digest is the tree digest of ok rows.
using ManifestRow = testdata::Row;

struct ExpectedRow {
    // The whole tree of an ok row; the part written before the failure of a
    // reject row.
    Tree tree;
    // The calls as the recording platform prints them, for extraction into
    // the given root: every directory attempt below the root, and file
    // creation with its writes and close.
    std::vector<std::string> calls;
};

std::vector<ManifestRow> manifest_tar_rows();
// Keyed by the MANIFEST's file column.
std::map<std::string, ExpectedRow> expected_rows(const std::string& root);
// The archive bytes, checked against the manifest; compressed files are
// unpacked by their tools first.
std::string archive_bytes(const std::string& file);

}  // namespace tar_test
