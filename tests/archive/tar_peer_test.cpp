// Archives written by real tools (GNU tar, bsdtar, Python's tarfile) in every
// format they offer that the reader's subset covers: the reader must leave
// exactly the tree that GNU tar extracts from the same archive, which is
// also the source tree the archive was made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/archive/tar_fixture.h"

namespace {

using namespace tar_test;
namespace fs = std::filesystem;

// Deterministic bytes that do not compress into a pattern a reader could
// get right by accident (every 512-byte block differs).
std::string noise(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    uint32_t state = seed;
    for (char& c : out) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Which names a format can carry.
enum class Names {
    FLAT,   // regular files at the top level only
    SHORT,  // at most 99 bytes per name (v7)
    SPLIT,  // up to 256 bytes split into a 155-byte prefix and a 100-byte name (ustar)
    ANY,    // long names through 'L' or pax records
};

struct SourceEntry {
    std::string path;
    bool is_directory;
    std::string contents;
    Names needs;
};

std::vector<SourceEntry> source_entries() {
    const std::string over155 = std::string(90, 'L') + "/" + std::string(90, 'M') + "/" +
                                "file-with-a-long-name-" + std::string(60, 'N');
    const std::string split182 =
        std::string(90, 'p') + "/" + std::string(70, 'q') + "/" + std::string(20, 'r');
    const std::string over100 = std::string(60, 'd') + "/" + std::string(60, 'e');
    return {
        {"plain.txt", false, "hello, world\n", Names::FLAT},
        {"empty", false, "", Names::FLAT},
        {"nested", true, "", Names::SHORT},
        {"nested/deeper", true, "", Names::SHORT},
        {"nested/deeper/deepest", true, "", Names::SHORT},
        {"nested/deeper/deepest/file.bin", false, noise(3000, 1), Names::SHORT},
        {"nested/empty-dir", true, "", Names::SHORT},
        {"big.bin", false, noise(2621440, 2), Names::FLAT},  // 2.5 MiB
        {"exactly-one-block", false, noise(512, 3), Names::FLAT},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         true, "", Names::SHORT},
        {"Gr\xC3\xBC\xC3\x9F"
         "e/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt",
         false, "nihongo", Names::SHORT},
        {"emoji-\xF0\x9F\x98\x80.txt", false, "smile", Names::FLAT},
        {std::string(60, 'd'), true, "", Names::SHORT},
        {over100, false, "over 100", Names::SPLIT},
        {std::string(90, 'p'), true, "", Names::SPLIT},
        {std::string(90, 'p') + "/" + std::string(70, 'q'), true, "", Names::SPLIT},
        {split182, false, "split at 182", Names::SPLIT},
        {std::string(90, 'L'), true, "", Names::ANY},
        {std::string(90, 'L') + "/" + std::string(90, 'M'), true, "", Names::ANY},
        {over155, false, "over 155", Names::ANY},
        {"long-" + std::string(110, 'x'), false, "one component over 100", Names::ANY},
    };
}

bool carries(Names format, Names needs) {
    return static_cast<int>(needs) <= static_cast<int>(format);
}

// Writes the source tree for a format and returns its top-level names,
// which the tools are given one by one (archiving "." would add a "./"
// entry that the reader refuses as an empty name).
std::vector<std::string> make_source(const std::vector<SourceEntry>& entries, const fs::path& root,
                                     Names format) {
    std::vector<std::string> top;
    for (const SourceEntry& e : entries) {
        if (!carries(format, e.needs)) continue;
        if (e.is_directory) {
            fs::create_directories(root / e.path);
        } else {
            fs::create_directories((root / e.path).parent_path());
            write_file(root / e.path, e.contents);
        }
        if (e.path.find('/') == std::string::npos) top.push_back(e.path);
    }
    return top;
}

struct ToolRow {
    const char* name;
    Names names;
    bool accepted;
    // Command with {archive} and {source} placeholders; the top-level
    // names are appended as arguments.
    std::string command;
};

const char PYTHON_WRITER[] =
    "import sys, tarfile, os\n"
    "fmt = getattr(tarfile, sys.argv[1])\n"
    "with tarfile.open(sys.argv[2], 'w', format=fmt, encoding='utf-8') as tf:\n"
    "    for name in sys.argv[4:]:\n"
    "        tf.add(os.path.join(sys.argv[3], name), arcname=name)\n";

std::string substitute(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
        at += value.size();
    }
    return text;
}

TEST(TarPeerTest, ToolArchivesExtractLikeGnuTar) {
    ScratchDir work;
    const fs::path python_writer = work.path() / "write_tar.py";
    write_file(python_writer, PYTHON_WRITER);
    const std::string python = "python3 " + shell_quote(python_writer.string());
    const std::string gnu = "LC_ALL=C.UTF-8 tar -c -f {archive} -C {source} --format=";
    const std::string bsd = "LC_ALL=C.UTF-8 bsdtar -c -f {archive} -C {source} --format=";

    const ToolRow rows[] = {
        {"GNU tar gnu", Names::ANY, true, gnu + "gnu"},
        {"GNU tar oldgnu", Names::ANY, true, gnu + "oldgnu"},
        {"GNU tar pax", Names::ANY, true, gnu + "pax"},
        {"GNU tar ustar", Names::SPLIT, true, gnu + "ustar"},
        {"GNU tar v7", Names::SHORT, true, gnu + "v7"},
        {"bsdtar pax", Names::ANY, true, bsd + "pax"},
        {"bsdtar gnutar", Names::ANY, true, bsd + "gnutar"},
        {"bsdtar ustar", Names::SPLIT, true, bsd + "ustar"},
        {"bsdtar v7, files only", Names::FLAT, true, bsd + "v7"},
        // bsdtar's v7 directories are NUL-typed "name/" entries: files to
        // the reader, so the first file inside one cannot be created.
        {"bsdtar v7 with directories", Names::SHORT, false, bsd + "v7"},
        {"tarfile PAX_FORMAT", Names::ANY, true, python + " PAX_FORMAT {archive} {source}"},
        {"tarfile GNU_FORMAT", Names::ANY, true, python + " GNU_FORMAT {archive} {source}"},
        {"tarfile USTAR_FORMAT", Names::SPLIT, true, python + " USTAR_FORMAT {archive} {source}"},
    };
    // Made once: its 2.5 MiB of noise cost more than a row's archiving.
    const std::vector<SourceEntry> entries = source_entries();
    for (const ToolRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir source;
        ScratchDir ours;
        ScratchDir theirs;
        const fs::path archive_path = work.path() / "archive.tar";
        fs::remove(archive_path);

        std::string command = substitute(row.command, "{archive}", shell_quote(archive_path));
        command = substitute(command, "{source}", shell_quote(source.path()));
        for (const std::string& name : make_source(entries, source.path(), row.names)) {
            command += " " + shell_quote(name);
        }
        ASSERT_EQ(run_command(command), 0) << command;
        ASSERT_EQ(run_command("tar -x -f " + shell_quote(archive_path) + " -C " +
                              shell_quote(theirs.path())),
                  0);

        const Tree want = snapshot_tree(source.path());
        ASSERT_EQ(snapshot_tree(theirs.path()), want) << "GNU tar disagrees with the source";
        const bool ok = extract(read_file(archive_path), ours.path());
        EXPECT_EQ(ok, row.accepted);
        if (!row.accepted) continue;
        const Tree got = snapshot_tree(ours.path());
        EXPECT_EQ(got, want) << "got:\n" << describe(got) << "want:\n" << describe(want);
    }
}

}  // namespace
