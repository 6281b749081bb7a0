// Reading osslsigncode's version from what its --version prints, as each
// release prints it, and what is not a version.

#include "tools/common/osslsigncode.h"

#include <gtest/gtest.h>

namespace {

TEST(OsslsigncodeTest, ReadsTheVersionFromTheFirstLine) {
    const struct {
        const char* text;
        bool ok;
        uint32_t major;
        uint32_t minor;
    } rows[] = {
        {"osslsigncode 2.5, using:\n\tOpenSSL 3.0.7 1 Nov 2022\n", true, 2, 5},
        {"osslsigncode 2.9, using:\n", true, 2, 9},
        {"osslsigncode 2.10.1, using:", true, 2, 10},
        {"osslsigncode 1.7.1\n", true, 1, 7},
        {"osslsigncode 2.5", true, 2, 5},
        {"osslsigncode 2", false, 0, 0},
        {"osslsigncode 2.", false, 0, 0},
        {"osslsigncode .5", false, 0, 0},
        {"osslsigncode 2.x", false, 0, 0},
        {"osslsigncode  2.5", false, 0, 0},
        {"osslsigncode 12345.1", false, 0, 0},
        {"osslsigncode 2.12345", false, 0, 0},
        {"Osslsigncode 2.5", false, 0, 0},
        {"signcode 2.5", false, 0, 0},
        {"Usage: osslsigncode 2.5", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        OsslsigncodeVersion version;
        ASSERT_EQ(parse_osslsigncode_version(row.text, &version), row.ok);
        if (!row.ok) continue;
        EXPECT_EQ(version.major, row.major);
        EXPECT_EQ(version.minor, row.minor);
    }
    EXPECT_EQ(osslsigncode_version_text(OSSLSIGNCODE_OLDEST), "2.5");
}

}  // namespace
