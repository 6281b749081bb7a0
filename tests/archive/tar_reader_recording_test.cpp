// The tar reader against the recording platform: the exact file-system
// calls it makes (parents, drive designators, chunked writes), how it reacts
// to calls that fail, and the operations the peer test data lists.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "tests/archive/tar_fixture.h"
#include "tests/archive/tar_testdata.h"
#include "tests/platform/recording_platform.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

// Two levels below the drive, so the calls for an entry start with attempts on C:\T and C:\T\S
// before anything under the root.
const std::u16string ROOT = u"C:\\T\\S";

class TarReaderRecordingTest : public ::testing::Test {
   protected:
    // The root and its parent exist from the start, which is why creating them is recorded as
    // false. The table tests also call this by hand for every row, so that handle numbers and call
    // counts start again at 1.
    void SetUp() override {
        recording::reset();
        recording::add_directory(u"C:\\T");
        recording::add_directory(ROOT);
    }
};

bool run(const std::string& archive) {
    return extract_tar(reinterpret_cast<const uint8_t*>(archive.data()), archive.size(),
                       ROOT.c_str());
}

// Leaves out the name conversions, which have tests of their own below.
std::vector<std::string> file_system_calls() {
    return recording::calls_of({"create_directory", "create_file", "write_file", "close_handle"});
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "  " + line + "\n";
    return out;
}

TEST_F(TarReaderRecordingTest, CallsForFilesAndDirectories) {
    const std::string big(2621440, 'B');  // 2.5 MiB
    // The file comes before its directory on purpose: a is made as the parent of b.txt, so the
    // later entry for a/ gets false from create_directory and the extraction must still go on.
    const std::string archive = entry("a/b.txt", "hi") + directory("a/") + entry("big", big) +
                                entry("empty", "") + end_of_archive();
    ASSERT_TRUE(run(archive));
    // "C:" is never tried: a separator behind ':' is skipped.
    const std::vector<std::string> want = {
        R"(create_directory("C:\T") -> false)",
        R"(create_directory("C:\T\S") -> false)",
        R"(create_directory("C:\T\S\a") -> true)",
        R"(create_file("C:\T\S\a\b.txt") -> file#1)",
        R"(write_file(file#1, 2) -> true, 2 written)",
        R"(close_handle(file#1))",
        R"(create_directory("C:\T") -> false)",
        R"(create_directory("C:\T\S") -> false)",
        R"(create_directory("C:\T\S\a") -> false)",
        R"(create_directory("C:\T") -> false)",
        R"(create_directory("C:\T\S") -> false)",
        R"(create_file("C:\T\S\big") -> file#2)",
        R"(write_file(file#2, 1048576) -> true, 1048576 written)",
        R"(write_file(file#2, 1048576) -> true, 1048576 written)",
        R"(write_file(file#2, 524288) -> true, 524288 written)",
        R"(close_handle(file#2))",
        R"(create_directory("C:\T") -> false)",
        R"(create_directory("C:\T\S") -> false)",
        R"(create_file("C:\T\S\empty") -> file#3)",
        R"(close_handle(file#3))",
    };
    // The empty file is created and closed with no write in between; a write of 0 bytes would add
    // a line and fail the comparison.
    EXPECT_EQ(file_system_calls(), want) << join(file_system_calls());
    EXPECT_EQ(recording::file_contents(u"C:\\T\\S\\big"), big);
    EXPECT_EQ(recording::file_contents(u"C:\\T\\S\\empty"), "");
    EXPECT_EQ(recording::open_handles(), 0);
}

TEST_F(TarReaderRecordingTest, ChunksAreAtMostOneMebibyte) {
    const struct {
        const char* name;
        size_t size;
        std::vector<uint32_t> chunks;
    } rows[] = {
        {"one byte", 1, {1}},
        {"exactly 1 MiB", 1048576, {1048576}},
        {"1 MiB and a byte", 1048577, {1048576, 1}},
        {"2.5 MiB", 2621440, {1048576, 1048576, 524288}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without a new start the second row's file would be file#2 and the writes of the first
        // row would still be listed.
        SetUp();
        // There are no zero blocks behind the entry; data that ends on a block boundary is a
        // complete archive to the reader.
        ASSERT_TRUE(run(entry("f", std::string(row.size, 'c'))));
        std::vector<std::string> want;
        for (uint32_t chunk : row.chunks) {
            want.push_back("write_file(file#1, " + std::to_string(chunk) + ") -> true, " +
                           std::to_string(chunk) + " written");
        }
        EXPECT_EQ(recording::calls_of({"write_file"}), want);
    }
}

struct FailureRow {
    const char* name;
    std::string archive;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*inject)();
    bool ok;
    std::vector<std::string> tail;  // the last file-system calls
};

TEST_F(TarReaderRecordingTest, FailingCalls) {
    // One byte over 1 MiB gives a write of 1048576 and a write of 1, so a failure can be placed on
    // either.
    const std::string two_chunks = entry("f", std::string(1048577, 'w'));
    // Follows the entry under test. In the refused rows no call for it may appear, since the tail
    // must be the very end of the recording; in the accepted row its calls prove that the reader
    // went on.
    const std::string next = entry("next", "n");
    const FailureRow rows[] = {
        {"file cannot be created",
         entry("f", "x") + next,
         [] { recording::fail_call("create_file", 1, PLATFORM_ERROR_ACCESS_DENIED); },
         false,
         {R"(create_file("C:\T\S\f") -> INVALID_HANDLE_VALUE)"}},
        {"second chunk fails",
         two_chunks + next,
         [] { recording::fail_call("write_file", 2, PLATFORM_ERROR_DISK_FULL); },
         false,
         {"write_file(file#1, 1048576) -> true, 1048576 written",
          "write_file(file#1, 1) -> false, 0 written", "close_handle(file#1)"}},
        {"first chunk comes up short",
         two_chunks + next,
         [] { recording::script().short_writes[1] = 1000; },
         false,
         {"write_file(file#1, 1048576) -> true, 1000 written", "close_handle(file#1)"}},
        {"small write comes up short",
         entry("f", "abc") + next,
         [] { recording::script().short_writes[1] = 2; },
         false,
         {"write_file(file#1, 3) -> true, 2 written", "close_handle(file#1)"}},
        {"directory creation failures are ignored",
         directory("d/") + next,
         [] {
             // Calls 1 to 3 are C:\T, C:\T\S and C:\T\S\d. The entry behind makes calls 4 and 5,
             // which return false just because those directories exist.
             for (int i = 1; i <= 3; ++i) {
                 recording::fail_call("create_directory", i, PLATFORM_ERROR_ACCESS_DENIED);
             }
         },
         true,
         {R"(create_directory("C:\T\S\d") -> false)", R"(create_directory("C:\T") -> false)",
          R"(create_directory("C:\T\S") -> false)", R"(create_file("C:\T\S\next") -> file#1)",
          "write_file(file#1, 1) -> true, 1 written", "close_handle(file#1)"}},
        {"a parent that cannot be made shows at the file",
         entry("d/f", "x") + next,
         [] {
             // The same three attempts fail here, but now a file needs d. The reader does not stop
             // at the directory; the missing parent makes create_file fail, and that ends the run.
             for (int i = 1; i <= 3; ++i) {
                 recording::fail_call("create_directory", i, PLATFORM_ERROR_ACCESS_DENIED);
             }
         },
         false,
         {R"(create_directory("C:\T\S\d") -> false)",
          R"(create_file("C:\T\S\d\f") -> INVALID_HANDLE_VALUE)"}},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // Has to come after SetUp, so that the failures are set on a platform that was just reset
        // and the counts refer to this row's calls.
        row.inject();
        EXPECT_EQ(run(row.archive), row.ok);
        const std::vector<std::string> calls = file_system_calls();
        // Must stop the test when there are too few calls, because the iterator below would
        // otherwise point before the start of the list.
        ASSERT_GE(calls.size(), row.tail.size());
        const std::vector<std::string> tail(calls.end() - row.tail.size(), calls.end());
        EXPECT_EQ(tail, row.tail) << join(calls);
        // Holds for the failed and short writes too: the file is closed before the reader gives
        // up.
        EXPECT_EQ(recording::open_handles(), 0);
    }
}

// The name reaches the conversion with its byte count (not terminated) and
// the 511-unit capacity of the conversion buffer.
TEST_F(TarReaderRecordingTest, ConversionGetsTheNameBytesAndCapacity) {
    // Three names are stored but two are converted: the header name "s" is replaced by the long
    // name before any conversion. The first name has 7 bytes and 5 units, as each of its two
    // accented letters takes two bytes and one unit.
    ASSERT_TRUE(run(entry("d/\xC3\xA9t\xC3\xA9", "x") + long_name_entry("long") + entry("s", "y")));
    const std::vector<std::string> want = {
        R"(utf8_to_wide("d/\xC3\xA9t\xC3\xA9", 7, 511) -> 5)",
        R"(utf8_to_wide("long", 4, 511) -> 4)",
    };
    EXPECT_EQ(recording::calls_of({"utf8_to_wide"}), want);
}

TEST_F(TarReaderRecordingTest, ConversionFailureRefusesTheName) {
    recording::fail_call("utf8_to_wide", 1, PLATFORM_ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_FALSE(run(entry("plain", "x")));
    // Not even the attempts on the root's ancestors are made, so the name is converted before any
    // directory is touched.
    EXPECT_EQ(file_system_calls(), std::vector<std::string>{});
}

// The peer test data lists, for every tar row, each directory attempt
// below the root and each file with its write chunks, in order.
TEST_F(TarReaderRecordingTest, ManifestRowsMakeTheListedCalls) {
    const std::vector<ManifestRow> rows = manifest_tar_rows();
    const std::map<std::string, ExpectedRow> expected = expected_rows(recording::narrow(ROOT));
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(rows.empty());
    // Ends in a backslash so that the call for the root itself, where a quote follows the S, does
    // not match.
    const std::string below_root = "create_directory(\"" + recording::narrow(ROOT) + "\\";
    for (const ManifestRow& row : rows) {
        SCOPED_TRACE(row.file + " (" + row.verdict + ": " + row.reason + ")");
        const auto want = expected.find(row.file);
        ASSERT_NE(want, expected.end());
        SetUp();
        EXPECT_EQ(run(archive_bytes(row.file)), row.verdict == "ok");
        // Attempts on the root and its ancestors are not listed.
        std::vector<std::string> got;
        for (const std::string& call : file_system_calls()) {
            // rfind with position 0 tests for a prefix. Directory calls outside the root are
            // dropped; the file, write and close calls are kept whatever their path.
            if (call.rfind("create_directory(", 0) == 0 && call.rfind(below_root, 0) != 0) continue;
            got.push_back(call);
        }
        EXPECT_EQ(got, want->second.calls) << "got:\n" << join(got);
        EXPECT_EQ(recording::open_handles(), 0);
    }
}

}  // namespace
