// The extract and inspect commands of the real quillmarsh-pack binary: trees
// written from containers and executables (hand-built, and linked by the
// Windows build when it is there), refusals, and inspect's listing against
// what extract writes for archives made by GNU tar, bsdtar and Python's tarfile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/archive/tar_fixture.h"
#include "tests/tools/pe_builder.h"
#include "tests/tools/tool_runner.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"

namespace {

namespace fs = std::filesystem;
using tar_test::read_file;
using tar_test::run_command;
using tar_test::ScratchDir;
using tar_test::shell_quote;
using tar_test::snapshot_tree;
using tar_test::Tree;
using tar_test::write_file;
using tool_test::Outcome;
using tool_test::PACK;
using tool_test::run;

// The script of the Windows build that links the real executable around any
// container; the test uses it when that build exists.
const std::string LINK_SETUP = QUILLMARSH_LINK_SETUP;

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes on every
// run and platform. The noise hardly compresses, which keeps the packed stream long.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// A file of the given size whose bytes look like code: calls and jumps with
// near targets, which the x86 branch filter rewrites.
std::string code_like_bytes(size_t size) {
    std::mt19937 generator(5);
    std::string bytes;
    // Each turn adds five bytes: one opcode byte, 0xE8 being the x86 near call, and a four-byte
    // target below 4096. The sizes used here come out even (40000 is 8000 turns, 3000 is 600); for
    // a size that is not a multiple of five the resize below trims the last turn.
    while (bytes.size() < size) {
        bytes.push_back(generator() % 2 ? '\xE8' : '\x48');
        const uint32_t target = generator() % 4096;
        bytes.append(reinterpret_cast<const char*>(&target), 4);
    }
    bytes.resize(size);
    return bytes;
}

// The installer's files: short names only (so that every tar format can hold
// them), or with long paths and non-ASCII names as well. data.bin has
// data_size bytes of noise.
void make_source_tree(const fs::path& root, bool long_and_unicode, size_t data_size) {
    // The empty directory and the empty file are there because each makes an archive entry without
    // data, which a reader that works only on data blocks would lose.
    const fs::path app = root / "Quillmarsh";
    fs::create_directories(app / "empty-dir");
    fs::create_directories(app / "lib" / "plugins");
    write_file(app / "Quillmarsh.exe", code_like_bytes(40000));
    write_file(app / "readme.txt", "Quillmarsh installer\n");
    write_file(app / "empty.dat", "");
    // This is the text that must win: the Python archives carry an earlier dup.txt with other
    // contents in front of the tree.
    write_file(app / "dup.txt", "the last version\n");
    write_file(app / "lib" / "data.bin", random_bytes(data_size, 9));
    write_file(app / "lib" / "plugins" / "a.dll", code_like_bytes(3000));
    if (!long_and_unicode) return;
    // The path built from these parts is 11 + 3 * 72 + 124 = 351 bytes long in the archive, too
    // long for a ustar header, which has 100 bytes for the name and 155 for the prefix. The other
    // formats must carry it in an extension.
    const std::string segment(70, 'd');
    const fs::path deep = app / (segment + "1") / (segment + "2") / (segment + "3");
    fs::create_directories(deep);
    write_file(deep / (std::string(120, 'f') + ".txt"), "deep\n");
    // The literal is broken up because a hex escape in C++ takes in every hex digit that follows:
    // written in one piece, \xAF and the letter c after it would be read as a single escape.
    fs::create_directories(app /
                           "\xC3\x9Cn\xC3\xAF"
                           "c\xC3\xB6"
                           "d\xC3\xA9");
    write_file(app /
                   "\xC3\x9Cn\xC3\xAF"
                   "c\xC3\xB6"
                   "d\xC3\xA9" /
                   "na\xC3\xAFve-\xE6\x96\x87\xE5\xAD\x97.txt",
               "unicode\n");
    // The emoji takes four bytes in UTF-8 and a surrogate pair in UTF-16, a case the accented
    // names above do not reach.
    write_file(app / "emoji-\xF0\x9F\x98\x80.txt", "beyond the BMP\n");
}

// Packs the archive into a container with the tool's library: small window
// and fast preset, since only the pipeline is under test here.
std::string container_of(const std::string& archive) {
    PackOptions options;
    // This window is 1 MiB, so the archive of the first test, whose data.bin alone is 1 MiB and
    // 4321 bytes, does not fit in it whole.
    options.dictionary_size = 1 << 20;
    options.preset = 1;
    std::vector<uint8_t> container;
    std::string error;
    // A fatal ASSERT cannot be used in a function that returns a value, so a packing failure is
    // recorded here and the caller goes on with whatever the container holds.
    EXPECT_TRUE(make_container(std::vector<uint8_t>(archive.begin(), archive.end()), options,
                               &container, &error))
        << error;
    return std::string(container.begin(), container.end());
}

// The payload is the entry of type 10 (RT_RCDATA), id 201, language 0. The entries of other types
// around it make sure that the tool has to look it up by type and id and cannot take the first
// resource it meets.
std::vector<pe_test::Resource> executable_resources(const std::string& payload) {
    return {
        {3, u"", 1, 0x0409, std::string(200, 'i')},
        {14, u"", 101, 0x0409, std::string(20, 'g')},
        {10, u"", 201, 0, payload},
        {16, u"", 1, 0x0409, std::string(90, 'v')},
        {24, u"", 1, 0x0409, std::string(120, 'm')},
    };
}

std::string hand_built_executable(const std::string& payload) {
    const pe_test::PeImage image = pe_test::build_pe(executable_resources(payload));
    return std::string(image.bytes.begin(), image.bytes.end());
}

// Without an executable script at this path the tests run with fewer rows instead of failing, so
// they also work where there is no Windows build.
bool can_link_setup() { return access(LINK_SETUP.c_str(), X_OK) == 0; }

// Links the real Quillmarsh-Setup.exe around the container (or with no
// payload when container is empty) into output.
bool link_setup(const fs::path& container, const fs::path& output) {
    // An empty path is the sign for no payload, and callers pass "" for it. The script's output is
    // thrown away, so a failed link is seen only as a false return.
    const std::string source = container.empty() ? "--no-payload" : container.string();
    return run_command(shell_quote(LINK_SETUP) + " " + shell_quote(source) + " " +
                       shell_quote(output) + " >/dev/null 2>&1") == 0;
}

// GoogleTest makes a new fixture object for each test, so every test starts in a scratch directory
// of its own and no file name can clash with one from another test.
class ExtractInspectTest : public ::testing::Test {
   protected:
    fs::path path(const std::string& name) const { return scratch_.path() / name; }
    Outcome pack_tool(const std::vector<std::string>& words) {
        std::vector<std::string> argv = {PACK};
        argv.insert(argv.end(), words.begin(), words.end());
        // The tool runs with the scratch directory as its working directory, so a file it wrote to
        // a relative path would land there and show up in listing().
        return run(argv, scratch_.path());
    }
    // Names directly in the scratch directory.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch_.path())) {
            names.push_back(entry.path().filename());
        }
        // A directory iterator promises no order, so the names are sorted to make two listings
        // comparable with ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir scratch_;
};

TEST_F(ExtractInspectTest, ExtractWritesTheTreeFromContainersAndExecutables) {
    // data.bin over one 1 MiB write chunk.
    make_source_tree(path("src"), true, (1 << 20) + 4321);
    ASSERT_EQ(run_command("tar --format=gnu --sort=name -cf " + shell_quote(path("app.tar")) +
                          " -C " + shell_quote(path("src")) + " Quillmarsh"),
              0);
    const std::string container = container_of(read_file(path("app.tar")));
    write_file(path("app.qmz"), container);
    write_file(path("hand-built.exe"), hand_built_executable(container));
    // A snapshot maps each path to "dir" or to the SHA-256 of the file's contents, so one
    // comparison covers names, kinds and bytes.
    const Tree expected = snapshot_tree(path("src"));
    // GNU tar archived every file and directory of the tree, each once.
    const auto directories = std::count_if(expected.begin(), expected.end(),
                                           [](const auto& item) { return item.second == "dir"; });
    // Whatever is not marked "dir" is a file, so the two counts the tool prints come from the
    // source tree and not from the tool's own output.
    const auto files = static_cast<std::ptrdiff_t>(expected.size()) - directories;
    // The message expected below is written with plural words, which is right only for more than
    // one of each. The singular form is checked in the test of the printed header.
    ASSERT_GT(directories, 1);
    ASSERT_GT(files, 1);

    struct Row {
        const char* name;
        std::string input;
    };
    std::vector<Row> rows = {{"container", "app.qmz"}, {"hand-built executable", "hand-built.exe"}};
    if (can_link_setup()) {
        // The linked setup wraps the same app.qmz as the other rows, so a single expected tree
        // holds for all of them.
        ASSERT_TRUE(link_setup(path("app.qmz"), path("Quillmarsh-Setup.exe")));
        rows.push_back({"executable linked by link-setup.sh", "Quillmarsh-Setup.exe"});
    } else {
        std::cout << "note: " << LINK_SETUP << " not found; the linked executable is not tried\n";
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Three levels that do not exist yet.
        const fs::path root = path(std::string("out-") + row.input) / "a" / "b";
        const Outcome outcome = pack_tool({"extract", path(row.input), root});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out, "extracted " + std::to_string(files) + " files and " +
                                   std::to_string(directories) + " directories into " +
                                   root.string() + "\n");
        const Tree got = snapshot_tree(root);
        EXPECT_EQ(got, expected) << tar_test::describe(got);

        // Into the same, now full, directory again: files are replaced.
        EXPECT_EQ(pack_tool({"extract", path(row.input), root}).exit_code, 0);
        // Comparing the whole tree again also catches anything extra that the second run might
        // leave beside the files it replaces.
        EXPECT_EQ(snapshot_tree(root), expected);
    }
}

// An extract that must fail, and what it must leave.
struct ExtractRefusalRow {
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the scratch directory
    // In the rows below 2 goes with a command line the tool does not take: a wrong number of
    // arguments, an unknown option, or a directory path with a backslash or invalid UTF-8. Input
    // or output that fails gives 1.
    int exit_code;
    std::string message_part;
    Tree left;  // the tree under @/out afterwards; "absent" when @/out must not exist
};

TEST_F(ExtractInspectTest, ExtractRefusesAndLeavesWhatTheReaderWrote) {
    // Appends the end-of-archive marker after the given pieces, so each archive here is complete
    // and only the entry under test can be the cause of a refusal.
    auto archive_of = [](std::initializer_list<std::string> pieces) {
        std::string archive;
        for (const std::string& piece : pieces) archive += piece;
        return archive + tar_test::end_of_archive();
    };
    using tar_test::entry;
    // Tar stores headers and data in blocks of 512 bytes. After a.txt with its one byte of data
    // the next header therefore stands at 1024, and after a directory, which has no data, at 512.
    // The messages expected below name these offsets, so adding an entry or growing one past a
    // block changes them.
    write_file(path("good.qmz"), container_of(archive_of({entry("Quillmarsh/a.txt", "a")})));
    // Type flag '2' is a symbolic link in tar. It comes after a good file so that the row can show
    // that the file stays on disk.
    write_file(
        path("link-after-file.qmz"),
        container_of(archive_of({entry("Quillmarsh/a.txt", "a"), entry("Quillmarsh/b", "", '2')})));
    write_file(path("climbs-out.qmz"),
               container_of(archive_of(
                   {entry("Quillmarsh/a.txt", "a"), entry("Quillmarsh/../../evil.txt", "x")})));
    // The same name comes first as a directory and then as a file, so the header is acceptable and
    // it is the writing that fails.
    write_file(path("file-on-directory.qmz"),
               container_of(archive_of({tar_test::directory("Quillmarsh/x"),
                                        entry("Quillmarsh/x", "file where a directory is")})));
    // Changing the fourth byte turns the magic QMZ1 into QMZ2 and leaves the rest of the container
    // as it was.
    std::string bad_magic = read_file(path("good.qmz"));
    bad_magic[3] = '2';
    write_file(path("bad-magic.qmz"), bad_magic);
    std::string cut = read_file(path("good.qmz"));
    // The header is kept whole and only the stream is halved, so the header checks pass and the
    // refusal has to come from decoding.
    cut.resize(PAYLOAD_HEADER_SIZE + (cut.size() - PAYLOAD_HEADER_SIZE) / 2);
    write_file(path("cut-stream.qmz"), cut);
    // This image does have an RT_RCDATA resource, but with id 200, so a lookup that went by type
    // alone would wrongly find a payload.
    write_file(path("no-payload.exe"), [] {
        const pe_test::PeImage image =
            pe_test::build_pe({{3, u"", 1, 0x0409, "icon"}, {10, u"", 200, 0, "other"}});
        return std::string(image.bytes.begin(), image.bytes.end());
    }());
    // Here resource 201 exists with no bytes in it, which has a message of its own, apart from the
    // one for a missing resource.
    write_file(path("empty-payload.exe"), hand_built_executable(""));
    const pe_test::PeImage full =
        pe_test::build_pe(executable_resources(read_file(path("good.qmz"))));
    // Cut 20 bytes into the resource section: its directory is not all there.
    write_file(path("broken.exe"),
               std::string(full.bytes.begin(),
                           full.bytes.begin() + static_cast<ptrdiff_t>(full.rsrc_offset + 20)));
    write_file(path("a-file"), "not a directory");
    fs::create_directory(path("a-directory"));

    // This is a marker and not a tree that extract could write. When a row holds it the loop
    // checks that @/out does not exist at all, which an empty tree could not tell from an empty
    // directory.
    const Tree absent = {{"absent", ""}};
    // The rows that end with a real tree show that a refusal midway undoes nothing: entries before
    // the bad header stay written, and the bad entry adds nothing. A vector is used since a row
    // may be added below.
    std::vector<ExtractRefusalRow> rows = {
        {"executable without resource 201",
         {"@/no-payload.exe", "@/out"},
         1,
         PAYLOAD_MISSING_MESSAGE,
         absent},
        {"executable with an empty resource 201",
         {"@/empty-payload.exe", "@/out"},
         1,
         PAYLOAD_EMPTY_MESSAGE,
         absent},
        {"executable cut inside its resources",
         {"@/broken.exe", "@/out"},
         1,
         "malformed executable",
         absent},
        {"container with a wrong magic",
         {"@/bad-magic.qmz", "@/out"},
         1,
         "not a valid container",
         absent},
        {"container whose stream is cut",
         {"@/cut-stream.qmz", "@/out"},
         1,
         "does not decode",
         absent},
        {"symbolic link after a file",
         {"@/link-after-file.qmz", "@/out"},
         1,
         "archive rejected: header at 1024: the entry is neither a file nor a directory (a link, "
         "device or FIFO) (type flag '2')",
         {{"Quillmarsh", "dir"}, {"Quillmarsh/a.txt", tar_test::sha256_hex("a")}}},
        {"name climbing out of the root",
         {"@/climbs-out.qmz", "@/out"},
         1,
         "header at 1024: the path sanitizer refuses the name \"Quillmarsh/../../evil.txt\": a "
         "component is '..'",
         {{"Quillmarsh", "dir"}, {"Quillmarsh/a.txt", tar_test::sha256_hex("a")}}},
        {"file entry where a directory stands",
         {"@/file-on-directory.qmz", "@/out"},
         1,
         "header at 512: a file could not be created or written under",
         {{"Quillmarsh", "dir"}, {"Quillmarsh/x", "dir"}}},
        {"missing input", {"@/absent.qmz", "@/out"}, 1, "absent.qmz", absent},
        {"input is a directory", {"@/a-directory", "@/out"}, 1, "a-directory", absent},
        {"directory path is a file", {"@/good.qmz", "@/a-file"}, 1, "a-file", absent},
        {"directory path with a backslash", {"@/good.qmz", "@/out\\x"}, 2, "backslash", absent},
        {"directory path not UTF-8", {"@/good.qmz", "@/out\xFF"}, 2, "not UTF-8", absent},
        {"no directory", {"@/good.qmz"}, 2, "expected 2 arguments", absent},
        {"three arguments", {"@/good.qmz", "@/out", "@/more"}, 2, "expected 2 arguments", absent},
        {"an option", {"@/good.qmz", "@/out", "-o"}, 2, "unknown option -o", absent},
    };
    if (can_link_setup()) {
        // The empty path makes the script link the setup without a payload, so the message for a
        // missing resource is also tried on a really linked executable.
        ASSERT_TRUE(link_setup("", path("linked-no-payload.exe")));
        rows.push_back({"linked executable without a payload",
                        {"@/linked-no-payload.exe", "@/out"},
                        1,
                        PAYLOAD_MISSING_MESSAGE,
                        absent});
    }
    for (const ExtractRefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        // What the row before left must go first, or the check that @/out is absent would fail for
        // the wrong reason.
        fs::remove_all(path("out"));
        std::vector<std::string> words = {"extract"};
        // The word is copied because it may be rewritten. Only a leading '@' is replaced, so
        // "@/out" becomes the scratch path followed by "/out", while "-o" goes through as it is.
        for (std::string word : row.arguments) {
            if (word[0] == '@') word = scratch_.path().string() + word.substr(1);
            words.push_back(word);
        }
        const Outcome outcome = pack_tool(words);
        EXPECT_EQ(outcome.exit_code, row.exit_code);
        EXPECT_NE(outcome.err.find(row.message_part), std::string::npos) << outcome.err;
        EXPECT_TRUE(tool_test::is_error_report(outcome));
        EXPECT_EQ(outcome.out, "");
        if (row.left == absent) {
            EXPECT_FALSE(fs::exists(path("out")));
        } else {
            EXPECT_EQ(snapshot_tree(path("out")), row.left);
        }
        // The row with the byte 0xFF in its directory path must be refused before that directory
        // is made.
        EXPECT_FALSE(fs::exists(path("out\xFF")));
        EXPECT_FALSE(fs::exists(scratch_.path().parent_path() / "evil.txt"));
        // One row gives this plain file as the target directory, and the refusal must not replace
        // or truncate it.
        EXPECT_EQ(read_file(path("a-file")), "not a directory");
    }
}

// How an archive of the source tree is made, by a peer of the reader.
struct ArchiveMaker {
    const char* name;
    bool long_and_unicode;  // whether the format can hold the long and non-ASCII names
    // The Python rows also use {py}, which becomes the quoted path of the script written to
    // make_tar.py.
    const char* command;    // {out}, {src}: quoted archive path and source root
};

// Python's tarfile in the given format; a first, shorter version of dup.txt
// goes in before the tree (so the later one must win), and the pax form
// carries ignored keywords.
const char PYTHON_TAR[] =
    "import sys, tarfile, io\n"
    "out, src, fmt = sys.argv[1], sys.argv[2], getattr(tarfile, sys.argv[3])\n"
    "with tarfile.open(out, 'w', format=fmt) as t:\n"
    "    early = b'an earlier version, replaced\\n'\n"
    "    info = tarfile.TarInfo('Quillmarsh/dup.txt'); info.size = len(early)\n"
    "    if fmt == tarfile.PAX_FORMAT: info.pax_headers = {'comment': 'ignored', 'mtime': '1.5'}\n"
    "    t.addfile(info, io.BytesIO(early))\n"
    "    t.add(src + '/Quillmarsh', 'Quillmarsh')\n";

std::string expand(std::string command, const fs::path& out, const fs::path& src,
                   const fs::path& script) {
    const std::pair<std::string, std::string> fields[] = {
        {"{out}", shell_quote(out)}, {"{src}", shell_quote(src)}, {"{py}", shell_quote(script)}};
    for (const auto& [key, value] : fields) {
        // The search starts over after each replacement, which handles commands that name a field
        // several times, as the link row does with {src}. A value must not contain its own field
        // name, or this loop would never end.
        for (size_t at = command.find(key); at != std::string::npos; at = command.find(key)) {
            command.replace(at, key.size(), value);
        }
    }
    return command;
}

// Whether text is "<n> <one>" or "<n> <many>".
bool is_count(const std::string& text, const std::string& one, const std::string& many) {
    // For "12 files" the blank is at 2 and the first character that is no digit is also at 2, so
    // all before it is the number. A blank at 0 would mean that there is no number.
    const size_t blank = text.find(' ');
    return blank != 0 && blank != std::string::npos &&
           text.find_first_not_of("0123456789") == blank &&
           (text.compare(blank + 1, std::string::npos, one) == 0 ||
            text.compare(blank + 1, std::string::npos, many) == 0);
}

// The two counts of inspect's totals line, "(<n> directories, <m> files;"
// (singular for one), as written there; false when the line has no such part.
bool totals_counts(const std::string& totals, std::string* directories, std::string* files) {
    // From "2 entries (1 directory, 1 file; 12 bytes of file data)" this takes the text between
    // the parenthesis and the first semicolon after it, and splits it at the comma into "1
    // directory" and "1 file".
    const size_t open = totals.find('(');
    const size_t end = totals.find(';', open);
    if (open == std::string::npos || end == std::string::npos) return false;
    const std::string inside = totals.substr(open + 1, end - open - 1);
    const size_t comma = inside.find(", ");
    if (comma == std::string::npos) return false;
    *directories = inside.substr(0, comma);
    *files = inside.substr(comma + 2);
    // The outputs are already set by now, so a caller may use them only when this returns true.
    return is_count(*directories, "directory", "directories") && is_count(*files, "file", "files");
}

TEST_F(ExtractInspectTest, InspectListsWhatExtractWrites) {
    // In the link row zz-link sorts behind every other name, so the whole tree is read before the
    // rejection. The exit status of tar is saved across the rm, which has to run in any case
    // because later rows archive the same source tree. The ustar rows take the short tree, since
    // that format cannot hold the long path.
    const ArchiveMaker makers[] = {
        {"GNU tar, gnu format", true, "tar --format=gnu --sort=name -cf {out} -C {src} Quillmarsh"},
        {"GNU tar, posix format", true,
         "tar --format=posix --sort=name -cf {out} -C {src} Quillmarsh"},
        {"GNU tar, ustar format", false,
         "tar --format=ustar --sort=name -cf {out} -C {src} Quillmarsh"},
        {"GNU tar with a symbolic link (rejected)", false,
         "ln -s readme.txt {src}/Quillmarsh/zz-link && tar --format=gnu --sort=name -cf {out} -C "
         "{src} Quillmarsh; status=$?; rm {src}/Quillmarsh/zz-link; exit $status"},
        {"bsdtar, pax format", true, "bsdtar --format=pax -cf {out} -C {src} Quillmarsh"},
        {"Python tarfile, GNU format", true, "python3 {py} {out} {src} GNU_FORMAT"},
        {"Python tarfile, pax format", true, "python3 {py} {out} {src} PAX_FORMAT"},
        {"Python tarfile, ustar format", false, "python3 {py} {out} {src} USTAR_FORMAT"},
    };
    make_source_tree(path("short"), false, 5000);
    make_source_tree(path("full"), true, 5000);
    write_file(path("make_tar.py"), PYTHON_TAR);
    // Taken once the sources and the script exist, so the comparison after the loop shows that
    // every row cleaned up after itself.
    const std::vector<std::string> scratch_before = listing();

    for (const ArchiveMaker& maker : makers) {
        SCOPED_TRACE(maker.name);
        const fs::path src = path(maker.long_and_unicode ? "full" : "short");
        const std::string command =
            expand(maker.command, path("peer.tar"), src, path("make_tar.py"));
        // An archive program that is missing or fails counts as a test failure, but the loop goes
        // on so that the other makers are still tried.
        if (run_command(command + " 2>/dev/null") != 0) {
            ADD_FAILURE() << "could not make the archive: " << command;
            continue;
        }
        write_file(path("peer.qmz"), container_of(read_file(path("peer.tar"))));
        fs::remove(path("peer.tar"));
        // The expected outcome is read from the row's name, so the word "rejected" there is part
        // of the test and must stay when a row is renamed.
        const bool rejected = std::string(maker.name).find("rejected") != std::string::npos;

        // Taken after the container is written and before inspect runs, so any difference
        // afterwards is inspect's doing.
        const std::vector<std::string> before = listing();
        const Outcome inspected = pack_tool({"inspect", path("peer.qmz")});
        EXPECT_EQ(listing(), before) << "inspect wrote into the scratch directory";
        fs::remove_all(path("out"));
        const Outcome extracted = pack_tool({"extract", path("peer.qmz"), path("out")});
        EXPECT_EQ(inspected.exit_code, rejected ? 1 : 0) << inspected.err;
        // Both commands must come to the same decision about an archive, whether they accept or
        // reject it.
        EXPECT_EQ(extracted.exit_code, inspected.exit_code) << extracted.err;

        std::string totals;
        const std::vector<tool_test::InspectEntry> entries =
            tool_test::parse_inspect_entries(inspected.out, &totals);
        // Stops here on an empty listing, since that could match an empty output tree below and
        // prove nothing.
        ASSERT_FALSE(entries.empty()) << inspected.out;
        // A reverse search limited to position 0 can match only at the start, so this asks that no
        // type begins with "unparsed".
        for (const auto& entry : entries)
            EXPECT_EQ(entry.type.rfind("unparsed", 0), std::string::npos) << entry.type;
        // This holds for the rejected archive too: what inspect lists before the bad header is
        // what extract wrote before it stopped. In the Python archives dup.txt comes twice, and
        // the two sides agree only if the later entry's size counts.
        EXPECT_EQ(tool_test::listed_tree(entries), tool_test::sized_tree(path("out")))
            << inspected.out;
        if (rejected) {
            EXPECT_NE(totals.find("rejected: header at"), std::string::npos) << totals;
            EXPECT_NE(totals.find("neither a file nor a directory"), std::string::npos) << totals;
        } else {
            EXPECT_NE(totals.find("; accepted"), std::string::npos) << totals;
            // The comparison above is about paths and sizes; this one adds the contents, and so
            // shows that the later dup.txt replaced the earlier one.
            EXPECT_EQ(snapshot_tree(path("out")), snapshot_tree(src));
            // One count: extract names the directories and files that
            // inspect totals for the same archive.
            std::string directories, files;
            ASSERT_TRUE(totals_counts(totals, &directories, &files)) << totals;
            // The totals line gives directories first and extract gives files first, so the two
            // parts change places here. They are used as text, so singular and plural must agree
            // as well.
            EXPECT_EQ(extracted.out, "extracted " + files + " and " + directories + " into " +
                                         path("out").string() + "\n");
        }
        fs::remove(path("peer.qmz"));
        fs::remove_all(path("out"));
    }
    EXPECT_EQ(listing(), scratch_before);
}

TEST_F(ExtractInspectTest, InspectPrintsTheHeaderOfContainersAndExecutables) {
    // The file's data is the 12 bytes "MZ installer", padded to one 512-byte block. Together with
    // its header that makes 1024, the offset expected for the directory entry below.
    const std::string archive = tar_test::entry("Quillmarsh/Quillmarsh.exe", "MZ installer") +
                                tar_test::directory("Quillmarsh/empty") +
                                tar_test::end_of_archive();
    PackOptions options;
    // These three are packed into one properties byte as (pb * 5 + lp) * 9 + lc, here (5 + 3) * 9
    // + 1 = 73, the 0x49 expected below. Their lc + lp is 4, the highest sum the container format
    // takes.
    options.lc = 1;
    options.lp = 3;
    options.pb = 1;
    options.dictionary_size = 65536;
    std::vector<uint8_t> packed;
    std::string error;
    ASSERT_TRUE(make_container(std::vector<uint8_t>(archive.begin(), archive.end()), options,
                               &packed, &error));
    const std::string container(packed.begin(), packed.end());
    write_file(path("c.qmz"), container);
    const pe_test::PeImage image = pe_test::build_pe(executable_resources(container));
    write_file(path("c.exe"), std::string(image.bytes.begin(), image.bytes.end()));

    // Both inputs hold the same container, so these lines must be the same for each, and only the
    // source line differs. The stream's size is the container's without its header.
    const std::string common = "container:    " + std::to_string(container.size()) + " bytes\n" +
                               "properties:   0x49 (lc 1, lp 3, pb 1)\n"
                               "dictionary:   65536 bytes\n"
                               "unpacked:     " +
                               std::to_string(archive.size()) + " bytes\n" + "stream:       " +
                               std::to_string(container.size() - PAYLOAD_HEADER_SIZE) + " bytes\n" +
                               "probability:  28270 bytes\n";
    // The builder records where it placed each resource under type/id/language, so the offset that
    // inspect must print comes from the image itself and not from a fixed number.
    const struct {
        const char* name;
        std::string input;
        std::string source_line;
    } rows[] = {
        {"container", "c.qmz", "source:       container file\n"},
        {"executable", "c.exe",
         "source:       executable, resource RT_RCDATA 201 at file offset " +
             std::to_string(image.at.at("bytes 10/201/0")) + "\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = pack_tool({"inspect", path(row.input)});
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        const std::string header_block =
            "input:        " + path(row.input).string() + "\n" + row.source_line + common;
        // Only the start of the output is compared, because the entry listing follows the header
        // block. The match is exact, down to the spaces that align the values.
        EXPECT_EQ(outcome.out.substr(0, header_block.size()), header_block) << outcome.out;
        std::string totals;
        const auto entries = tool_test::parse_inspect_entries(outcome.out, &totals);
        // A fatal check, since the lines after it index both entries.
        ASSERT_EQ(entries.size(), 2u) << outcome.out;
        EXPECT_EQ(entries[0].header_offset, 0u);
        EXPECT_EQ(entries[0].type, "file");
        EXPECT_EQ(entries[0].size, 12u);
        EXPECT_EQ(entries[0].path, "Quillmarsh/Quillmarsh.exe");
        EXPECT_EQ(entries[1].header_offset, 1024u);
        EXPECT_EQ(entries[1].type, "dir");
        EXPECT_EQ(entries[1].path, "Quillmarsh/empty");
        EXPECT_EQ(totals,
                  "totals:       2 entries (1 directory, 1 file; 12 bytes of file data); accepted");
        // The same counts, in the singular, from extract.
        const Outcome extracted = pack_tool({"extract", path(row.input), path("out")});
        EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
        EXPECT_EQ(extracted.out,
                  "extracted 1 file and 1 directory into " + path("out").string() + "\n");
        // Each row extracts into the same path, so it is emptied to let the next one start without
        // old files.
        fs::remove_all(path("out"));
    }
}

// Containers and archives inspect must reject, with the reason it gives.
struct InspectRefusalRow {
    const char* name;
    std::string file;  // written to @/in
    int exit_code;
    std::string message_part;
    bool written = true;  // false: no file at @/in at all
};

TEST_F(ExtractInspectTest, InspectNamesWhyItRejects) {
    // A valid container to damage: each patched or shortened copy of it differs from it in one
    // respect, so the reason given must be for that change.
    const std::string good =
        container_of(tar_test::entry("a.txt", "a") + tar_test::end_of_archive());
    // Overwrites bytes in place without changing the length, so the header fields keep their
    // offsets: the magic at 0, the properties byte at 4, the dictionary size at 5 and the unpacked
    // size at 9.
    auto patched = [&](size_t at, const std::string& bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    using tar_test::entry;
    using tar_test::pax_entry;
    using tar_test::pax_record;
    // 0xE1 is 225, one above the limit, and 0x0D is 13 = 1 * 9 + 4, so lp 1 and lc 4. FF 0F 00 00
    // is 4095 in little-endian order; the explicit length 4 keeps the zero bytes, which would
    // otherwise end the string. "9 path=a " does have nine characters, but the last is a blank
    // where the newline belongs. The pending long name fills 1024 to 2047, after a.txt, so the
    // archive's end is reported at 2048.
    const InspectRefusalRow rows[] = {
        {"21 bytes", good.substr(0, 21), 1, "not a valid container: shorter than the 22 bytes"},
        {"magic in lower case", patched(0, "qmz1"), 1,
         "not a valid container: the magic is not \"QMZ1\""},
        {"properties 225", patched(4, "\xE1"), 1, "the properties byte is above 224"},
        {"lc 4 and lp 1", patched(4, "\x0D"), 1, "the properties byte gives lc + lp above 4"},
        {"dictionary 4095", patched(5, std::string("\xFF\x0F\x00\x00", 4)), 1,
         "the dictionary size is outside 4096 to 134217728"},
        {"unpacked size 0", patched(9, std::string(8, '\0')), 1,
         "the unpacked size is outside 1 to 134217728"},
        // Half the stream: cutting only its end would drop nothing but the end
        // marker, which the decoder never reads.
        {"stream cut in half",
         good.substr(0, PAYLOAD_HEADER_SIZE + (good.size() - PAYLOAD_HEADER_SIZE) / 2), 1,
         "does not decode"},
        {"pax size past the end",
         container_of(pax_entry(pax_record("size", "5000")) + entry("a.txt", "a") +
                      tar_test::end_of_archive()),
         1,
         "archive rejected: header at 1024: the entry's data, by its pax size, runs past the end"},
        {"pax record without newline",
         container_of(pax_entry("9 path=a ") + entry("a.txt", "a") + tar_test::end_of_archive()), 1,
         "archive rejected: pax header at 0: the pax record's length, space or newline is "
         "malformed"},
        {"long name pending at the end",
         container_of(entry("a.txt", "a") + tar_test::long_name_entry("b.txt") +
                      tar_test::end_of_archive()),
         1,
         "archive rejected: end of archive at 2048: a long name, pax path or pax size has no entry "
         "after it"},
        {"name with a drive letter", container_of(entry("C:x", "a") + tar_test::end_of_archive()),
         1, "header at 0: the path sanitizer refuses the name \"C:x\": a component holds"},
        {"name not UTF-8", container_of(entry("a\xFF.txt", "a") + tar_test::end_of_archive()), 1,
         "refuses the name \"a\\xff.txt\": the name is not valid UTF-8"},
        {"no file at all", "", 1, "/in", false},
    };
    for (const InspectRefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this the last row, which writes nothing, would read the file left by the row
        // before it.
        fs::remove(path("in"));
        if (row.written) write_file(path("in"), row.file);
        const Outcome outcome = pack_tool({"inspect", path("in")});
        EXPECT_EQ(outcome.exit_code, row.exit_code);
        // Only a part of the message is compared, so a row can pin the reason and the offset
        // without fixing the path of the input that is printed with it.
        EXPECT_NE(outcome.err.find(row.message_part), std::string::npos) << outcome.err;
        EXPECT_TRUE(tool_test::is_error_report(outcome));
    }
}

}  // namespace
