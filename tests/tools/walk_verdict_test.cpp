// The installer and the tool judge an archive alike: each malformed archive
// goes through the installer's extraction on the recording platform (its own
// calls, nothing on disk) and, packed, through `quillmarsh-pack inspect`.
// Both must accept or refuse it, inspect must give the reason and the offset
// at which the installer's walk stopped, and the entries inspect accepts must
// be exactly what the installer wrote before it stopped.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archive/tar_reader.h"
#include "tests/archive/tar_fixture.h"
#include "tests/platform/recording_platform.h"
#include "tests/tools/tool_runner.h"

namespace {

using namespace tar_test;
using tool_test::Outcome;
using tool_test::PACK;

// Runs a table of tar archives through both judges and compares in a chain: the installer's result
// against the row, then the tool's against the installer's. run_installer resets the recording
// platform, extracts into ROOT there, and copies out the walk's verdict and the tree that
// written_tree reads back. The test then writes the same bytes to a scratch file, packs and
// inspects it, and checks exit status, listing and messages. The recording platform is shared
// state, so the tree has to be read before the next reset.
const std::u16string ROOT = u"C:\\T\\S";

// Builds a header alone, with no data after it, so a row can claim a size that the archive does
// not hold. size_field carries what the number cannot express, such as the digit 9 or twelve 0xFF
// bytes, which in base-256 read as -1.
std::string header(const std::string& name, uint64_t size, char typeflag,
                   const std::string& size_field = "", bool correct_checksum = true) {
    HeaderFields fields;
    fields.name = name;
    fields.size = size;
    fields.typeflag = typeflag;
    fields.size_field = size_field;
    fields.correct_checksum = correct_checksum;
    return ustar_header(fields);
}

struct Row {
    const char* situation;
    std::string archive;
    TarVerdict verdict;
    uint64_t offset;          // where the walk stops, for a refused archive
    PathVerdict path_reason;  // for TAR_NAME_REFUSED
};

struct Installer {
    bool extracted;
    TarVerdict verdict;
    uint64_t offset;
    PathVerdict path_reason;
    tool_test::SizedTree written;
};

// The in-memory disk under ROOT in the form the tool's listing takes.
tool_test::SizedTree written_tree() {
    tool_test::SizedTree tree;
    for (std::string item : recording::listing(ROOT)) {
        const bool is_directory = item.back() == '\\';
        if (is_directory) item.pop_back();
        // Has to come before the slashes are turned, because the recording platform is asked with
        // backslashes: "dir\a.txt" is looked up under ROOT and only then becomes the key
        // "dir/a.txt".
        const std::optional<std::string> contents =
            recording::file_contents(ROOT + u"\\" + wide_path(item));
        for (char& c : item) {
            if (c == '\\') c = '/';
        }
        // An empty file still has contents and gives "0"; "other" is left for an item that has
        // none and is no directory.
        tree[item] = is_directory ? "dir" : contents ? std::to_string(contents->size()) : "other";
    }
    return tree;
}

// extract_tar is a fresh walk handed to extract_walk; the walk is kept here
// for its reason.
Installer run_installer(const std::string& archive) {
    Installer installer{};
    // Without the reset, files written for the previous row would show up in this row's tree.
    recording::reset();
    recording::add_directory(u"C:\\T");
    recording::add_directory(ROOT);
    TarWalk walk;
    // The walk starts from a bare pointer into archive, which therefore has to stay alive until
    // extract_walk returns.
    tar_walk_start(&walk, reinterpret_cast<const uint8_t*>(archive.data()), archive.size());
    installer.extracted = extract_walk(&walk, ROOT.c_str());
    installer.verdict = walk.verdict;
    installer.offset = walk.refusal_offset;
    installer.path_reason = walk.path_verdict;
    installer.written = written_tree();
    return installer;
}

TEST(WalkVerdictTest, InspectGivesTheInstallersVerdictAndReason) {
    // A 512-byte header and one byte of data padded to 512, so whatever follows starts at 1024.
    const std::string one = entry("a.txt", "a");
    const std::string end = end_of_archive();
    // After a long name or pax record, a bad name or a size past the end is charged to the entry
    // it applies to, hence 1024; a malformed record is charged to itself, hence 0, or 1024 when it
    // follows `one`. With no entry after the record the walk stops at the end blocks: 1024 + 1024
    // = 2048. The padding row holds 512 + 5 bytes where 1024 are needed. The record "9 path=a "
    // has the right length, but a blank where the newline belongs.
    const Row rows[] = {
        {"a header with a wrong checksum is read", header("a.txt", 0, '0', "", false) + end,
         TAR_ACCEPTED, 0, PATH_ACCEPTED},
        {"stray bytes after the last entry", one + std::string(100, 'z'), TAR_ACCEPTED, 0,
         PATH_ACCEPTED},
        {"a size field with the digit 9", one + header("b", 0, '0', "9") + end, TAR_BAD_SIZE_FIELD,
         1024, PATH_ACCEPTED},
        {"a negative base-256 size",
         header("a.txt", 0, '0', std::string("\xFF", 1) + std::string(11, '\xFF')) + end,
         TAR_BAD_SIZE_FIELD, 0, PATH_ACCEPTED},
        {"a size beyond the end of the archive", one + header("b", 5000, '0') + end,
         TAR_SIZE_PAST_END, 1024, PATH_ACCEPTED},
        {"the last entry's padding runs past the end", header("a.txt", 5, '0') + "12345",
         TAR_SIZE_PAST_END, 0, PATH_ACCEPTED},
        {"a symbolic link after a file", one + entry("b", "", '2') + end, TAR_UNSUPPORTED_TYPE,
         1024, PATH_ACCEPTED},
        {"a hard link", entry("b", "", '1') + end, TAR_UNSUPPORTED_TYPE, 0, PATH_ACCEPTED},
        {"a GNU long link name", entry("b", "target", 'K') + one + end, TAR_UNSUPPORTED_TYPE, 0,
         PATH_ACCEPTED},
        {"a name climbing out of the root", one + entry("a/../../b", "b") + end, TAR_NAME_REFUSED,
         1024, PATH_DOT_DOT},
        {"an absolute name", entry("/etc/passwd", "x") + end, TAR_NAME_REFUSED, 0, PATH_ABSOLUTE},
        {"a long name with a NUL inside", long_name_entry(std::string("a\0b", 3)) + one + end,
         TAR_NAME_REFUSED, 1024, PATH_NUL_BYTE},
        {"a device name", entry("dir/CON.txt", "x") + end, TAR_NAME_REFUSED, 0, PATH_DEVICE_NAME},
        {"a name that is not UTF-8", entry("a\xFF.txt", "x") + end, TAR_NAME_REFUSED, 0,
         PATH_BAD_UTF8},
        {"an empty name", header("", 0, '0') + end, TAR_NAME_REFUSED, 0, PATH_EMPTY},
        {"a GNU long name of NULs only", long_name_entry(std::string(3, '\0')) + one + end,
         TAR_EMPTY_LONG_NAME, 0, PATH_ACCEPTED},
        {"a GNU long name of 512 bytes", long_name_entry(std::string(512, 'l')) + one + end,
         TAR_LONG_NAME_TOO_LONG, 0, PATH_ACCEPTED},
        {"a pax record without its newline", one + pax_entry("9 path=a ") + one + end,
         TAR_BAD_PAX_RECORD, 1024, PATH_ACCEPTED},
        {"an empty pax path", pax_entry(pax_record("path", "")) + one + end, TAR_BAD_PAX_PATH, 0,
         PATH_ACCEPTED},
        {"a pax size with a letter", pax_entry(pax_record("size", "12a")) + one + end,
         TAR_BAD_PAX_SIZE, 0, PATH_ACCEPTED},
        {"a pax size of 2^64", pax_entry(pax_record("size", "18446744073709551616")) + one + end,
         TAR_BAD_PAX_SIZE, 0, PATH_ACCEPTED},
        {"a pax size beyond the end", pax_entry(pax_record("size", "5000")) + one + end,
         TAR_PAX_SIZE_PAST_END, 1024, PATH_ACCEPTED},
        {"a long name with no entry after it", one + long_name_entry("b.txt") + end,
         TAR_METADATA_PENDING, 2048, PATH_ACCEPTED},
        {"a pax path with no entry after it", one + pax_entry(pax_record("path", "b")) + end,
         TAR_METADATA_PENDING, 2048, PATH_ACCEPTED},
    };
    ScratchDir scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        const Installer installer = run_installer(row.archive);
        EXPECT_EQ(installer.extracted, row.verdict == TAR_ACCEPTED);
        EXPECT_EQ(installer.verdict, row.verdict) << tar_verdict_text(installer.verdict);
        if (row.verdict != TAR_ACCEPTED) EXPECT_EQ(installer.offset, row.offset);
        if (row.verdict == TAR_NAME_REFUSED) EXPECT_EQ(installer.path_reason, row.path_reason);

        write_file(scratch.path() / "in.tar", row.archive);
        const Outcome packed = tool_test::run(
            {PACK, "pack", scratch.path() / "in.tar", "-o", scratch.path() / "in.qmz"},
            scratch.path());
        // Packing has to succeed for malformed archives too, as inspect is to judge them. A
        // failure ends the test, since going on could inspect the package of an earlier row.
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        const Outcome inspected =
            tool_test::run({PACK, "inspect", scratch.path() / "in.qmz"}, scratch.path());
        EXPECT_EQ(inspected.exit_code, installer.extracted ? 0 : 1) << inspected.err;
        // For a refused archive this compares what came before the stop: in the symbolic link row
        // both trees are {"a.txt": "1"}. listed_tree adds the parent directories, which the
        // installer's tree holds as well.
        EXPECT_EQ(tool_test::listed_tree(tool_test::parse_inspect_entries(inspected.out, nullptr)),
                  installer.written)
            << inspected.out;
        if (installer.extracted) {
            EXPECT_NE(inspected.out.find("; accepted"), std::string::npos) << inspected.out;
            continue;
        }
        // The blank in front and the colon behind pin the whole number, so that 102 would not
        // match 1024.
        const std::string at = " at " + std::to_string(installer.offset) + ": ";
        const std::string because = at + tar_verdict_text(installer.verdict);
        EXPECT_NE(inspected.err.find("archive rejected: "), std::string::npos) << inspected.err;
        EXPECT_NE(inspected.err.find(because), std::string::npos) << inspected.err;
        if (installer.verdict == TAR_NAME_REFUSED) {
            EXPECT_NE(inspected.err.find(path_verdict_text(installer.path_reason)),
                      std::string::npos)
                << inspected.err;
        }
    }
}

}  // namespace
