// The folder checks of a release: what cannot be shipped is refused with a
// one-line reason naming the path, names that only look reserved pass, and
// the archive's size, the long-path warning and the entries' order come out
// exactly.

#include "tools/common/folder_scan.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/common/test_files.h"
#include "tests/tools/pe_builder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_files::ScratchDir;
using test_files::write_bytes;
using test_files::write_file;

std::string repeat(char c, size_t count) { return std::string(count, c); }

// A valid folder to start from: the installer and a data file.
void minimal_folder(const fs::path& root) {
    // The scan checks the installer's headers, so these must be the bytes of a real program. A
    // placeholder would have each row refused for the installer instead of for its own defect.
    write_bytes(root / "Quillmarsh.exe", pe_test::minimal_program());
    // The link and case-clash rows below build on data/readme.txt, so renaming it here breaks
    // them.
    write_file(root / "data" / "readme.txt", "hello");
}

// One defect to put into an otherwise valid folder. The reason is searched for as a substring, so
// a row may give just the part of the message that tells its refusal from the others.
struct RefusalRow {
    const char* label;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here, skip the row
    std::string reason;                         // what the one-line reason must contain
};

// The target resolves from the link's own directory, so "readme.txt" reaches data/readme.txt and
// the link is a working one. A failed create_symlink throws, which fails the test instead of
// skipping the row.
bool make_link(const fs::path& root) {
    fs::create_symlink("readme.txt", root / "data" / "alias.txt");
    return true;
}

// The rows only carry functions. Nothing touches the disk until the test body calls make on that
// test's own folder.
std::vector<RefusalRow> refusal_rows() {
    return {
        {"symbolic link to a file", make_link, "data/alias.txt: symbolic link"},
        {"dangling symbolic link",
         [](const fs::path& root) {
             // With no target to look at, the refusal has to come from examining the link itself
             // rather than what it points to.
             fs::create_symlink("nowhere", root / "dangling");
             return true;
         },
         "dangling: symbolic link"},
        {"symbolic link to a directory",
         [](const fs::path& root) {
             fs::create_directory_symlink("data", root / "linked");
             return true;
         },
         "linked: symbolic link"},
        {"hard link",
         [](const fs::path& root) {
             // Both names now have a link count of 2. The reason is expected to name copy.txt,
             // which comes before data/readme.txt in byte order.
             fs::create_hard_link(root / "data" / "readme.txt", root / "copy.txt");
             return true;
         },
         "copy.txt: hard link (2 names"},
        {"FIFO",
         [](const fs::path& root) { return mkfifo((root / "data" / "pipe").c_str(), 0644) == 0; },
         "data/pipe: FIFO"},
        {"socket",
         [](const fs::path& root) {
             // Binding a Unix socket to a path is what creates the socket file, so the row needs a
             // real descriptor and not just a name.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (root / "sock").string();
             // The path needs room for its terminating NUL, hence >= rather than >. With Linux's
             // 108-byte sun_path, 107 characters are the most that fit, so a long scratch
             // directory skips the row.
             if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
             memcpy(address.sun_path, path.c_str(), path.size() + 1);
             const bool bound =
                 bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             // Closing the descriptor does not remove the bound name, so the socket file is still
             // there for the scan.
             close(fd);
             return bound;
         },
         "sock: socket"},
        {"device node",
         [](const fs::path& root) {
             // Making a device node normally takes root's rights. For an ordinary user mknod
             // fails, and the false returned skips the row.
             return mknod((root / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         },
         "null: device node"},
        {"case clash of files",
         [](const fs::path& root) {
             // This needs a case-sensitive file system, where both names can exist together. 'R'
             // (0x52) sorts before 'r' (0x72), which fits readme.txt being the one reported as
             // differing from README.txt.
             write_file(root / "data" / "README.txt", "x");
             return true;
         },
         "data/readme.txt: differs from data/README.txt only in letter case"},
        {"case clash of a directory and a file",
         [](const fs::path& root) {
             // The clash is between a file and the directory data, so names have to be compared
             // across kinds, not just file with file.
             write_file(root / "DATA", "x");
             return true;
         },
         "differs from DATA only in letter case"},
        {"case clash beyond ASCII",
         [](const fs::path& root) {
             // The two names differ only in their first letter, C3 89 against C3 A9. Folding just
             // A to Z would let the pair through.
             write_file(root / "data" / "\xC3\x89t\xC3\xA9.txt", "x");  // Été.txt
             write_file(root / "data" / "\xC3\xA9t\xC3\xA9.txt", "x");  // été.txt
             return true;
         },
         "only in letter case"},
        {"colon",
         [](const fs::path& root) {
             write_file(root / "a:b", "");
             return true;
         },
         "a:b: a component holds a control character or one of \" * : < > ? |"},
        {"asterisk",
         [](const fs::path& root) {
             write_file(root / "data" / "a*b", "");
             return true;
         },
         "data/a*b: a component holds a control character"},
        {"trailing dot",
         [](const fs::path& root) {
             // Windows drops a trailing dot when it opens a path, so "notes." would end up as
             // "notes" there.
             write_file(root / "notes.", "");
             return true;
         },
         "notes.: a component ends in a dot or a space"},
        {"trailing space in a directory",
         [](const fs::path& root) {
             // The rule holds for directories too, and the reason names "dir " itself rather than
             // the file in it.
             write_file(root / "dir " / "f", "");
             return true;
         },
         "dir : a component ends in a dot or a space"},
        {"reserved device name",
         [](const fs::path& root) {
             // Windows reserves the device names in either letter case and also with an extension,
             // so con.txt is as unusable as CON.
             write_file(root / "con.txt", "");
             return true;
         },
         "con.txt: a component names a device"},
        {"reserved device name as a directory",
         [](const fs::path& root) {
             write_file(root / "lib" / "AUX" / "x", "");
             return true;
         },
         "lib/AUX: a component names a device"},
        {"control character",
         [](const fs::path& root) {
             // A raw newline in the message would break the one-line rule that the test checks, so
             // the name has to come out as \x0a.
             write_file(root / "a\nb", "");
             return true;
         },
         "a\\x0ab: a component holds a control character"},
        {"backslash",
         [](const fs::path& root) {
             write_file(root / "a\\b", "");
             return true;
         },
         // Shown escaped, as every byte of a name the tools print.
         "a\\\\b: the name holds a backslash"},
        {"invalid UTF-8",
         [](const fs::path& root) {
             // The byte FF occurs nowhere in valid UTF-8, so the name cannot be turned into a
             // Windows name.
             write_file(root / "bad\xFF", "");
             return true;
         },
         "bad\\xff: the name is not valid UTF-8"},
        {"COM with superscript one",
         [](const fs::path& root) {
             // C2 B9 is the superscript one, which Windows accepts as the digit of a port name.
             // Checking only for ASCII digits would miss it.
             write_file(root / "COM\xC2\xB9", "");
             return true;
         },
         "COM\xC2\xB9: a component names a device"},
        {"lpt with superscript three and an extension",
         [](const fs::path& root) {
             write_file(root / "data" / "lpt\xC2\xB3.log", "");
             return true;
         },
         "data/lpt\xC2\xB3.log: a component names a device"},
        {"CONIN$",
         [](const fs::path& root) {
             write_file(root / "CONIN$", "");
             return true;
         },
         "CONIN$: a component names a device"},
        {"conout$ as a directory with an extension",
         [](const fs::path& root) {
             write_file(root / "conout$.d" / "f", "");
             return true;
         },
         "conout$.d: a component names a device"},
        {"space before the dot of a device name",
         [](const fs::path& root) {
             // The part before the dot is "NUL " and must lose its space before it is compared.
             // The trailing-space rule does not catch this name, since the whole component ends in
             // 't'.
             write_file(root / "NUL .txt", "");
             return true;
         },
         "NUL .txt: a component names a device"},
        {"lower-case device name with spaces before the dot, as a directory",
         [](const fs::path& root) {
             write_file(root / "data" / "con  .log" / "f", "");
             return true;
         },
         "data/con  .log: a component names a device"},
        {"device name with spaces at the end",
         [](const fs::path& root) {
             // This name breaks two rules, a device name and a trailing space. The row fixes which
             // one is reported: the ending.
             write_file(root / "AUX  ", "");
             return true;
         },
         "AUX  : a component ends in a dot or a space"},
        {"short-name form beside the installer",
         [](const fs::path& root) {
             // Windows could give Quillmarsh.exe this very short name: six letters of the base,
             // then ~1. A second file of that name could then be taken for the installer.
             write_file(root / "QUILLM~1.EXE", "MZ");
             return true;
         },
         "QUILLM~1.EXE: 'QUILLM~1.EXE' has the form of a Windows short (8.3) name"},
        {"short-name form in lower case, no extension",
         [](const fs::path& root) {
             write_file(root / "data" / "a~1", "");
             return true;
         },
         "data/a~1: 'a~1' has the form of a Windows short (8.3) name"},
        {"short-name form as a directory",
         [](const fs::path& root) {
             write_file(root / "DATA~12" / "f", "");
             return true;
         },
         "DATA~12: 'DATA~12' has the form of a Windows short (8.3) name"},
        {"no Quillmarsh.exe",
         [](const fs::path& root) {
             fs::remove(root / "Quillmarsh.exe");
             return true;
         },
         "no Quillmarsh.exe at the top of the folder"},
        {"Quillmarsh.exe only in a sub-directory",
         [](const fs::path& root) {
             fs::rename(root / "Quillmarsh.exe", root / "data" / "Quillmarsh.exe");
             return true;
         },
         "no Quillmarsh.exe at the top"},
        {"installer name in the wrong case",
         [](const fs::path& root) {
             fs::rename(root / "Quillmarsh.exe", root / "quillmarsh.exe");
             return true;
         },
         "(found quillmarsh.exe; the name must be written exactly so)"},
        {"Quillmarsh.exe is a directory",
         [](const fs::path& root) {
             // The file has to go first, since a directory cannot be created under a name in use.
             fs::remove(root / "Quillmarsh.exe");
             fs::create_directory(root / "Quillmarsh.exe");
             return true;
         },
         "Quillmarsh.exe is a directory"},
        {"installer is a Git LFS pointer",
         [](const fs::path& root) {
             // Git leaves such a text file in the work tree when the LFS content was not fetched.
             // It begins with "ve" instead of "MZ".
             write_file(
                 root / "Quillmarsh.exe",
                 "version https://git-lfs.github.com/spec/v1\n"
                 "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
                 "size 12345\n");
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it does not start with \"MZ\""},
        {"installer is an empty placeholder",
         [](const fs::path& root) {
             // An empty file has no first two bytes to compare, and must give the same reason as
             // wrong ones.
             write_file(root / "Quillmarsh.exe", "");
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it does not start with \"MZ\""},
        {"installer has a DOS header and nothing behind it",
         [](const fs::path& root) {
             // The zero bytes include the DOS header's offset of the PE header, which then points
             // back at "MZ" and finds no PE signature. They are built with a count because a
             // literal would end at its first NUL.
             write_file(root / "Quillmarsh.exe", "MZ" + std::string(200, '\0'));
             return true;
         },
         "Quillmarsh.exe is not a Windows program: its \"MZ\" header leads to no PE header"},
        {"installer is a DLL",
         [](const fs::path& root) {
             write_bytes(root / "Quillmarsh.exe", pe_test::minimal_program(true));
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it is a DLL, not a program"},
        {"archive larger than a payload holds",
         [](const fs::path& root) {
             // Sparse: takes no disk space, and the check never reads it.
             write_file(root / "big.bin", "");
             // The file alone is exactly as large as the limit, so the archive's headers and end
             // blocks are what push it over.
             return truncate((root / "big.bin").c_str(), PAYLOAD_MAX_UNPACKED) == 0;
         },
         "a payload holds at most 134217728"},
        {"archive name of 512 bytes",
         [](const fs::path& root) {
             // "Quillmarsh/" is 11 bytes, and 11 + 200 + 1 + 200 + 1 + 99 = 512. Each component
             // stays under the 255 bytes that Linux file systems commonly allow, so the path can
             // be created.
             write_file(root / repeat('a', 200) / repeat('b', 200) / repeat('c', 99), "");
             return true;
         },
         "is 512 bytes; the bootstrapper takes at most 511"},
        {"directory name of 510 units with its trailing slash",
         [](const fs::path& root) {
             // 11 + 250 + 1 + 248 = 510 bytes, 511 with the '/' a directory's
             // name ends in: within the reader's byte limit, one unit over
             // the sanitizer's.
             fs::create_directories(root / repeat('a', 250) / repeat('b', 248));
             return true;
         },
         "longer than 510 UTF-16 units (the archive name Quillmarsh/... is 511 UTF-16 units)"},
    };
}

// The row's label where GoogleTest names the parameter.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.label; }

// The fixture holds no state. It only ties the tests to RefusalRow as their parameter.
class FolderRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(FolderRefusal, RefusesWhatCannotBeShippedAndNamesThePath) {
    const RefusalRow& row = GetParam();
    ScratchDir scratch;
    minimal_folder(scratch.path());
    // The row changes the valid folder, so make must run after minimal_folder. GTEST_SKIP returns
    // from the test, so no scan is made of a folder that lacks its defect.
    if (!row.make(scratch.path())) GTEST_SKIP() << "cannot be made here: " << row.label;
    FolderScan scan;
    std::string error;
    EXPECT_FALSE(scan_installer_folder(scratch.path().string(), &scan, &error));
    // EXPECT rather than ASSERT, so that a wrong verdict still gets its message checked and
    // printed.
    EXPECT_NE(error.find(row.reason), std::string::npos) << "reason: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "not one line: " << error;
}

INSTANTIATE_TEST_SUITE_P(FolderCheck, FolderRefusal, ::testing::ValuesIn(refusal_rows()),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) {
                             // GoogleTest names may hold only letters, digits and underscores,
                             // while the labels have spaces, '$' and dots. The converted names
                             // must also stay distinct, or registration fails.
                             return test_files::test_name(info.param.label);
                         });

// Names close to the refused ones that Windows and the bootstrapper both take.
TEST(FolderCheck, AcceptsNamesThatOnlyLookReserved) {
    // Each name is close to a refused one: COM10 has a digit too many, "COM 1" a space inside,
    // A~1B.TXT a letter after the digits. In the literals, \x63, \x64 and the split before "del"
    // are needed because a hex escape swallows following hex digits: "\x7Fdel" would read as
    // \x7Fde and an l.
    const std::vector<std::string> names = {
        "COM0",
        "COM10",
        "LPT0",
        "CONSOLE",
        "CONIN",
        "CONOUT",
        ".con",
        "com\xC2\xB9x",
        "COM\xC2\xB4",      // acute accent, not a superscript digit
        "COM\xE2\x81\xB4",  // superscript four
        "CONIN$x",
        "NUL x.txt",
        "COM 1",
        "a~b.txt",
        "~",
        "a~.txt",
        "A~1B.TXT",
        "ABCDEFG~12.TXT",
        "ABCDEFGHI~1.txt",
        "a~1.abcd",
        "a~1.tar.gz",
        "a..b",
        ".hidden",
        " leading space",
        "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x98\x83",
        "emoji \xF0\x9F\x93\xA6",
        "\x7F"
        "del",
    };
    // A fresh folder for each name keeps the names from affecting one another, so a failure
    // belongs to the traced name alone.
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        minimal_folder(scratch.path());
        write_file(scratch.path() / "data" / name, "x");
        FolderScan scan;
        std::string error;
        EXPECT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
    }
}

// Names that Windows could hand to another file as its short name: a base of
// 1 to 8 characters ending in '~' and digits, then an optional extension of 1
// to 3 characters.
TEST(FolderCheck, RecognisesTheShapeOfShortNames) {
    // The limits count characters, not bytes: six é and ~1 make 8 characters, seven make 9.
    // Nothing is needed before the tilde, but a dot must be followed by an extension, and only
    // ASCII digits count. ".~1" fails because its base is empty and the tilde falls in the
    // extension.
    const struct {
        std::string name;
        bool short_form;
    } rows[] = {
        {"QUILLM~1.EXE", true},
        {"quillm~1.exe", true},
        {"a~1", true},
        {"~1", true},
        {"A~1.T", true},
        {"ABCD~123.TXT", true},
        {"ABCDEF~1.ABC", true},
        {"A~012345", true},
        {"A~0123456", false},  // 9 characters: over the base's 8
        {"DATA~12", true},
        // Six two-byte letters: 8 characters in 14 bytes.
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9~1", true},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9~1", false},
        {"A~1.\xC3\xA9\xC3\xA9\xC3\xA9", true},
        {"ABCDEFG~1.ABC", false},
        {"ABCDEFG~12.TXT", false},
        {"ABCDEFGHI~1.txt", false},
        {"ABCDEF~1.ABCD", false},
        {"a~1.tar.gz", false},
        {"a~1.", false},
        {"a~b.txt", false},
        {"a~1b", false},
        {"A~1B.TXT", false},
        {"~", false},
        {"a~", false},
        {"a~.txt", false},
        {"a1", false},
        {".~1", false},
        {"a~\xD9\xA1", false},  // an Arabic-Indic digit one
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_short_name_form(row.name), row.short_form);
    }
}

TEST(FolderCheck, CountsTheArchiveExactlyAtTheLimit) {
    ScratchDir scratch;
    // minimal_folder is not used here, as its data directory and readme.txt would add blocks to
    // the sum below. The sum also relies on the program fitting in a single 512-byte block.
    write_bytes(scratch.path() / "Quillmarsh.exe", pe_test::minimal_program());
    // Headers of Quillmarsh/, Quillmarsh/Quillmarsh.exe with its data block,
    // and Quillmarsh/big.bin, then the two end blocks.
    const uint64_t overhead = 512 + 512 + 512 + 512 + 1024;
    // The overhead is 3072 bytes, so at the limit big.bin is 134217728 - 3072 = 134214656 bytes, a
    // multiple of 512 that needs no padding. One byte more takes a whole further block, which
    // makes the archive 512 bytes too large.
    for (const uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(extra == 0 ? "at the limit" : "one byte over");
        const fs::path big = scratch.path() / "big.bin";
        write_file(big, "");
        ASSERT_EQ(
            truncate(big.c_str(), static_cast<off_t>(PAYLOAD_MAX_UNPACKED - overhead + extra)), 0);
        FolderScan scan;
        std::string error;
        EXPECT_EQ(scan_installer_folder(scratch.path().string(), &scan, &error), extra == 0)
            << error;
        // The size is compared only for the accepted folder, where the total must equal the limit
        // and not merely stay below it.
        if (extra == 0) EXPECT_EQ(scan.tar_bytes, PAYLOAD_MAX_UNPACKED);
    }
}

// The warning threshold: 98 units of typical payload directory before the
// relative path, and MAX_PATH's 260 units including the NUL.
TEST(FolderCheck, WarnsAboutPathsNearTheWindowsLimit) {
    // 98 + 161 + 1 for the NUL is 260, which still fits; 162 units make 261 and warn. The snowmen
    // path is 5 + 81 = 86 units but 248 bytes, so counting bytes would warn wrongly. The last path
    // is 5 + 155 + 2 = 162 units; counting its emoji once would give 161 and no warning.
    const struct {
        const char* label;
        std::string relative;
        bool warned;
    } rows[] = {
        {"161 units", "deep/" + repeat('x', 156), false},
        {"162 units", "deep/" + repeat('x', 157), true},
        {"81 snowmen count as 81 units, not 243 bytes",
         "deep/" +
             [] {
                 std::string s;
                 for (int i = 0; i < 81; ++i) s += "\xE2\x98\x83";
                 return s;
             }(),
         false},
        {"a pair of surrogates counts twice", "deep/" + repeat('x', 155) + "\xF0\x9F\x93\xA6",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ScratchDir scratch;
        minimal_folder(scratch.path());
        write_file(scratch.path() / row.relative, "x");
        FolderScan scan;
        std::string error;
        // A long path is only warned about, so the scan must still succeed.
        ASSERT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
        // Exactly one warning is expected: the parent directory "deep" and the short paths beside
        // it add none.
        EXPECT_EQ(scan.warnings.size(), row.warned ? 1u : 0u);
        if (row.warned) EXPECT_NE(scan.warnings[0].find(row.relative), std::string::npos);
    }
}

TEST(FolderCheck, ListsEntriesInByteOrderOfTheirArchiveNames) {
    ScratchDir scratch;
    minimal_folder(scratch.path());
    // "a b" and the directory a test the slash in a directory's name. Space (0x20) sorts before
    // '/' (0x2F), so "a b" comes before "a/"; compared without the slash, "a" would come first.
    write_file(scratch.path() / "a b", "");
    write_file(scratch.path() / "a" / "x", "");
    write_file(scratch.path() / "Z", "");
    // The name starts with byte C3, which must sort after the ASCII names. Comparing bytes as
    // signed values would put it first.
    write_file(scratch.path() / "\xC3\xA4", "");
    FolderScan scan;
    std::string error;
    ASSERT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
    std::vector<std::string> names;
    // archive_name gives the form that is sorted, with the Quillmarsh/ prefix and a directory's
    // trailing slash.
    for (const FolderEntry& entry : scan.entries) names.push_back(archive_name(entry));
    const std::vector<std::string> expected = {
        "Quillmarsh/Quillmarsh.exe",
        "Quillmarsh/Z",
        "Quillmarsh/a b",
        "Quillmarsh/a/",
        "Quillmarsh/a/x",
        "Quillmarsh/data/",
        "Quillmarsh/data/readme.txt",
        "Quillmarsh/\xC3\xA4",
    };
    EXPECT_EQ(names, expected);
    EXPECT_EQ(scan.files, 6u);
    // Only a and data count. The top Quillmarsh/ directory has a header in the archive but is
    // neither listed among the entries nor counted here.
    EXPECT_EQ(scan.directories, 2u);
}

}  // namespace
