// The release step's own pieces: the tar writer (read back by the
// bootstrapper's reader and by GNU tar and bsdtar), the folder checks, and
// the verification that must stop a release whose container does not give
// back the folder.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "payload/payload_header.h"
#include "tools/common/folder_scan.h"
#include "tools/common/pack.h"
#include "tools/common/release_archive.h"
#include "tools/common/tar_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh directory, removed with everything in it at the end of the test.
class Scratch {
   public:
    // mkdtemp replaces the six X's inside the string it is given, so the pattern is a writable
    // std::string and afterwards holds the name of the directory just made. On failure the path is
    // left empty.
    Scratch() {
        std::string pattern = fs::temp_directory_path() / "release-test-XXXXXX";
        path_ = mkdtemp(pattern.data()) ? pattern : "";
    }
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // because an exception leaving a destructor would end the whole test run. Symbolic links in
    // the tree are removed as links; their targets are not followed.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

// Creates missing parent directories first, so callers can name a nested path directly. An
// existing file is truncated and rewritten, which lets tests change a file in place.
void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened comes back as an empty vector, the same as an empty file.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every run
// and platform. Different seeds with one size give files that differ in content only, which the
// verification tests rely on.
Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Every entry below root: relative path ('/'-separated) -> "dir" or the
// file's bytes as a string.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        // The link test has to come first: is_directory() follows links, so a link to a directory
        // would otherwise be recorded as "dir". The iterator does not descend into linked
        // directories by default.
        if (entry.is_symlink()) {
            tree[relative] = "link";
        } else if (entry.is_directory()) {
            tree[relative] = "dir";
        } else {
            const Bytes bytes = read_file(entry.path());
            tree[relative] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

// extract_tar takes a UTF-16 root with backslashes, so the separators are swapped here. Each byte
// is widened to one unit without decoding UTF-8, so the temporary directory's path has to be
// ASCII.
std::u16string reader_root(const fs::path& path) {
    std::u16string root;
    for (const char c : path.string()) root.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    return root;
}

// Runs a command (no shell) with stdin and output closed; its exit status.
int run_quietly(const std::vector<std::string>& argv) {
    // execvp wants a null-terminated array of mutable pointers. These point into the strings of
    // argv, which outlive the call, and nothing writes through them.
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The child's three standard streams all go to /dev/null, so a tool that reads stdin sees
        // end of file at once and its messages stay out of the test log.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails, for instance because the command is not installed; 127
        // is the shell's status for that. _exit skips the exit handlers and buffered output the
        // child inherited from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and is reported as -1, which no normal exit
    // can produce.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string repeat(char c, size_t count) { return std::string(count, c); }

// --- tar writer ---------------------------------------------------------------

struct NameRow {
    const char* label;
    std::string name;  // archive name; a directory's ends in '/'
    TarNameForm form;
};

// Names around the ustar limits: the name field holds 100 bytes, the prefix
// 155, joined by a '/' that is not stored; the reader takes 511 from pax.
std::vector<NameRow> name_rows() {
    // Lengths add up by hand: "Q/" + 60 + "/" + 38 is 101 bytes, split into a prefix of 62 and a
    // name of 38. With 154 p's the split after them needs a 156-byte prefix, and the only other
    // slash, after "Q", leaves 165 bytes for the 100-byte name field, so neither works and pax is
    // needed although the total is just 167.
    const std::string d60 = repeat('d', 60);
    return {
        {"short file", "Q/a.txt", TarNameForm::USTAR_NAME},
        {"short directory", "Q/dir/", TarNameForm::USTAR_NAME},
        {"exactly 100 bytes, no NUL", "Q/" + repeat('n', 98), TarNameForm::USTAR_NAME},
        {"101 bytes, split at a slash", "Q/" + d60 + "/" + repeat('f', 38),
         TarNameForm::USTAR_PREFIX},
        {"directory of 101 bytes", "Q/" + d60 + "/" + repeat('g', 37) + "/",
         TarNameForm::USTAR_PREFIX},
        {"prefix of exactly 155 bytes", "Q/" + repeat('p', 153) + "/" + repeat('f', 100),
         TarNameForm::USTAR_PREFIX},
        {"prefix of 156 bytes needs pax", "Q/" + repeat('p', 154) + "/" + repeat('f', 10),
         TarNameForm::PAX_PATH},
        {"last component of 101 bytes needs pax", "Q/x/" + repeat('f', 101), TarNameForm::PAX_PATH},
        {"many short components over 255 bytes",
         "Q/" +
             [&] {
                 // Thirty times 10 bytes plus "Q/" and "end.bin" makes 309 bytes. Every component
                 // is short, but prefix, slash and name together reach 256 at most, so no choice
                 // of slash helps.
                 std::string s;
                 for (int i = 0; i < 30; ++i) s += "abcdefghi/";
                 return s + "end.bin";
             }(),
         TarNameForm::PAX_PATH},
        {"non-ASCII, fits", "Q/\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x98\x83.txt",
         TarNameForm::USTAR_NAME},
        {"non-ASCII, long",
         "Q/" +
             [] {
                 std::string s;
                 // The limits count bytes, not characters: 60 characters here are 180 bytes in a
                 // single component, too long for the name field and without a slash inside to
                 // split at.
                 for (int i = 0; i < 60; ++i) s += "\xE2\x98\x83";  // 180 bytes of snowmen
                 return s;
             }(),
         TarNameForm::PAX_PATH},
        // 511 ASCII bytes would be 511 UTF-16 units, one more than the
        // sanitizer takes; one two-byte letter brings it to 510.
        {"511 bytes, the reader's limit",
         "Q/" + repeat('a', 200) + "/" + repeat('b', 200) + "/" + repeat('c', 105) + "\xC3\xA9",
         TarNameForm::PAX_PATH},
    };
}

TEST(TarWriter, ChoosesTheUstarFormWhereTheNameFits) {
    for (const NameRow& row : name_rows()) {
        SCOPED_TRACE(row.label);
        // Starts above the 155-byte limit, so a USTAR_PREFIX answer that leaves the length unset
        // fails the check below.
        uint64_t prefix_length = 999;
        EXPECT_EQ(tar_name_form(row.name, &prefix_length), row.form);
        if (row.form == TarNameForm::USTAR_PREFIX) {
            EXPECT_LE(prefix_length, 155u);
            EXPECT_EQ(row.name[prefix_length], '/');
            // The extra 1 is the slash between the two parts, which is stored in neither field:
            // for the 101-byte file, 101 - 62 - 1 = 38 bytes remain for the name.
            EXPECT_LE(row.name.size() - prefix_length - 1, 100u);
        }
    }
}

// One archive of every row, each file holding its own name; read back by our
// reader, GNU tar and bsdtar, which must all give the same tree. GNU tar and
// bsdtar check the header checksums and the ustar magic as they go.
TEST(TarWriter, EveryNameReadsBackTheSameInOurReaderAndInPeers) {
    Scratch scratch;
    Bytes tar;
    std::map<std::string, std::string> expected;
    std::string error;
    for (const NameRow& row : name_rows()) {
        const bool directory = row.name.back() == '/';
        // The trailing slash is cut so that the loop below finds true parents only and not the
        // directory itself, and so that the key matches snapshot(), whose paths carry no slash at
        // the end.
        const std::string name = directory ? row.name.substr(0, row.name.size() - 1) : row.name;
        // Parents first, as the release writes them; GNU tar wants them.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const std::string parent = name.substr(0, slash);
            // emplace reports false for a parent already in the map, so a directory shared by
            // several rows, such as "Q", is written to the archive once. For "Q/x/fff" the loop
            // yields "Q" and then "Q/x".
            if (expected.emplace(parent, "dir").second) {
                ASSERT_TRUE(
                    append_tar_entry({parent + "/", true, 0755, nullptr, 0}, 0, &tar, &error))
                    << error;
            }
        }
        // With its own name as content, a file extracted under the wrong name or with another
        // entry's data shows up in the comparison. File names here begin with "Q/", so no content
        // can be mistaken for the "dir" marker. Directory rows pass these bytes too, and are still
        // expected to come out as plain directories.
        const Bytes data(name.begin(), name.end());
        expected[name] = directory ? "dir" : name;
        ASSERT_TRUE(append_tar_entry({row.name, directory, 0644, data.data(), data.size()}, 0, &tar,
                                     &error))
            << row.label << ": " << error;
    }
    // Must follow the last entry: it writes the closing blocks, and a tar reader stops there, so
    // anything appended later would not be extracted.
    finish_tar(&tar);
    ASSERT_EQ(tar.size() % 512, 0u);

    // Each reader gets its own output directory, so that a file missing from one reader's result
    // cannot be covered by another's.
    const fs::path ours = scratch.path() / "ours";
    fs::create_directories(ours);
    ASSERT_TRUE(extract_tar(tar.data(), tar.size(), reader_root(ours).c_str()));
    EXPECT_EQ(snapshot(ours), expected);

    const fs::path archive = scratch.path() / "written.tar";
    write_file(archive, tar);
    for (const std::vector<std::string>& peer : {std::vector<std::string>{"tar", "-x", "-f"},
                                                 std::vector<std::string>{"bsdtar", "-x", "-f"}}) {
        SCOPED_TRACE(peer[0]);
        const fs::path out = scratch.path() / ("peer-" + peer[0]);
        // tar changes into the -C directory before extracting and does not create it, so it has to
        // exist beforehand.
        fs::create_directories(out);
        std::vector<std::string> command = peer;
        command.push_back(archive.string());
        command.push_back("-C");
        command.push_back(out.string());
        // Both tools must be on the PATH: a missing one makes run_quietly return 127, which fails
        // the test here rather than skipping that peer.
        ASSERT_EQ(run_quietly(command), 0);
        EXPECT_EQ(snapshot(out), expected);
    }
}

TEST(TarWriter, HeadersCarryNothingOfTheBuildMachine) {
    // This name needs a pax record (156 bytes before its last slash), so the archive holds both
    // kinds of header, and each is checked for traces of the machine.
    const std::string long_name = "Q/" + repeat('p', 154) + "/" + repeat('f', 10);
    const Bytes data = {1, 2, 3};
    Bytes tar;
    std::string error;
    ASSERT_TRUE(append_tar_entry({long_name, false, 0755, data.data(), data.size()}, 1700000000,
                                 &tar, &error));
    // The 3 data bytes are padded to a full block and the pax record fits in one, so the four
    // parts take 512 bytes each and the entry's own header starts at 1024.
    ASSERT_EQ(tar.size(), 4u * 512);  // pax header, its record, the header, the data
    for (const size_t header : {size_t{0}, size_t{1024}}) {
        SCOPED_TRACE(header == 0 ? "pax header" : "entry header");
        const uint8_t* block = tar.data() + header;
        // Offsets 108 and 116 are the ustar owner and group ids, expected as zero whoever runs the
        // build. The strings are compared with an explicit length of 8 because the closing NUL
        // belongs to the field and would otherwise end the literal early.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 108), 8),
                  std::string("0000000\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 116), 8),
                  std::string("0000000\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 136), 12),
                  std::string("14524770400\0", 12));  // 1700000000 in octal
        // The magic "ustar" with its NUL is followed by the version "00". The literal is in two
        // pieces because an octal escape takes up to three digits: written together, \000 would be
        // one NUL and the version would be lost.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 257), 8), std::string("ustar\0"
                                                                                          "00",
                                                                                          8));
        // These 64 bytes are the user name and group name fields, 32 bytes each.
        EXPECT_TRUE(std::all_of(block + 265, block + 329, [](uint8_t b) { return b == 0; }))
            << "user or group name written";
        uint32_t sum = 0;
        // The ustar checksum is the sum of all 512 header bytes as unsigned values, with its own
        // 8-byte field counted as spaces, because the sum cannot include itself. The field then
        // holds it in octal digits.
        for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
        EXPECT_EQ(strtoul(reinterpret_cast<const char*>(block + 148), nullptr, 8), sum);
    }
    // Type 'x' marks an extended header that applies to the entry after it; '0' marks a regular
    // file.
    EXPECT_EQ(tar[156], 'x');
    EXPECT_EQ(tar[1024 + 156], '0');
    // Three digits, a space, "path=", the name and a newline.
    const size_t record_length = 3 + 1 + 5 + long_name.size() + 1;
    // A pax record begins with its own total length in decimal, counting those digits too. Here
    // the name has 167 bytes, so 3 + 1 + 5 + 167 + 1 = 177, which indeed has three digits. A name
    // short enough to bring the total under 100 would need the 3 changed.
    const std::string record(reinterpret_cast<const char*>(tar.data() + 512), record_length);
    EXPECT_EQ(record, std::to_string(record_length) + " path=" + long_name + "\n");
}

TEST(TarWriter, RefusesWhatTheReaderCannotTake) {
    // The limits are each passed by one: 512 bytes against the reader's 511, and one second past
    // the largest time. The name with a NUL is built with an explicit length of 3, since otherwise
    // the string would end after "a".
    const struct {
        const char* label;
        std::string name;
        uint64_t mtime;
    } rows[] = {
        {"empty name", "", 0},
        {"512-byte name", repeat('a', 512), 0},
        {"NUL inside the name", std::string("a\0b", 3), 0},
        {"time beyond 11 octal digits", "a", TAR_MAX_MTIME + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The buffer starts with one marker byte, so the comparison below shows that a refused
        // entry neither appends to nor clears what the caller had already collected.
        Bytes tar = {7};
        std::string error;
        EXPECT_FALSE(
            append_tar_entry({row.name, false, 0644, nullptr, 0}, row.mtime, &tar, &error));
        EXPECT_EQ(tar, Bytes{7}) << "something was appended";
        EXPECT_FALSE(error.empty());
    }
}

// --- folder checks ---------------------------------------------------------------

// The smallest file the folder check takes for a Windows program: "MZ", the
// offset of "PE\0\0" at 0x3C, and a COFF header whose flags say executable
// image (0x0002), and DLL (0x2000) as well when asked.
Bytes minimal_program(bool dll = false) {
    // 64 bytes of DOS header, 4 of signature and 20 of COFF header, 88 in all. The zero fill
    // supplies what is not set below, including the two NULs after "PE" and the upper bytes of the
    // little-endian offset at 0x3C.
    Bytes image(0x40 + 4 + 20, 0);
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x40;
    image[0x40] = 'P';
    image[0x41] = 'E';
    image[0x44] = 0x64;  // machine 0x8664, x64
    image[0x45] = 0x86;
    // The flags are the last two bytes of the COFF header, low byte first: 0x22 is 0x0002 plus
    // 0x0020, and 0x20 in the next byte stands for 0x2000.
    image[0x40 + 4 + 18] = 0x22;  // executable, large-address aware
    image[0x40 + 4 + 19] = dll ? 0x20 : 0x00;
    return image;
}

// A valid folder to start from: the installer and a data file.
void minimal_folder(const fs::path& root) {
    write_file(root / "Quillmarsh.exe", minimal_program());
    write_text(root / "data" / "readme.txt", "hello");
}

struct RefusalRow {
    const char* label;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here, skip the row
    std::string reason;                         // what the one-line reason must contain
};

bool make_link(const fs::path& root) {
    // The target is resolved from the link's own directory, so this points at data/readme.txt, a
    // valid file. The row therefore shows that a link is refused even when it leads inside the
    // folder.
    fs::create_symlink("readme.txt", root / "data" / "alias.txt");
    return true;
}

// Each row adds one problem to the folder from minimal_folder. The reasons are matched as
// substrings, so a row may give only the part of the message it cares about.
std::vector<RefusalRow> refusal_rows() {
    return {
        {"symbolic link to a file", make_link, "data/alias.txt: symbolic link"},
        {"dangling symbolic link",
         [](const fs::path& root) {
             // Nothing exists at the target, so the scan can report this entry only by looking at
             // the link itself.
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
             // Both names now have a link count of 2. The row expects copy.txt to be reported,
             // which sorts before data/readme.txt.
             fs::create_hard_link(root / "data" / "readme.txt", root / "copy.txt");
             return true;
         },
         "copy.txt: hard link (2 names"},
        {"FIFO",
         [](const fs::path& root) { return mkfifo((root / "data" / "pipe").c_str(), 0644) == 0; },
         "data/pipe: FIFO"},
        {"socket",
         [](const fs::path& root) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = (root / "sock").string();
             // The path and its NUL must fit in sun_path, a small fixed array. With a long
             // temporary directory they do not, and the row is skipped.
             if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
             memcpy(address.sun_path, path.c_str(), path.size() + 1);
             const bool bound =
                 bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             // Closing the descriptor does not remove the name that bind created, so the socket is
             // still in the folder when the scan runs.
             close(fd);
             return bound;
         },
         "sock: socket"},
        {"device node",
         [](const fs::path& root) {
             // Creating a device node takes a privilege ordinary users lack, so this row is
             // usually skipped outside a root environment. Major 1, minor 3 is the null device on
             // Linux.
             return mknod((root / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
         },
         "null: device node"},
        {"case clash of files",
         [](const fs::path& root) {
             // Needs a file system that tells letter case apart; otherwise this would overwrite
             // readme.txt. 'R' sorts before 'r', so the message names the later readme.txt and
             // refers back to README.txt.
             write_text(root / "data" / "README.txt", "x");
             return true;
         },
         "data/readme.txt: differs from data/README.txt only in letter case"},
        {"case clash of a directory and a file",
         [](const fs::path& root) {
             write_text(root / "DATA", "x");
             return true;
         },
         "differs from DATA only in letter case"},
        {"case clash beyond ASCII",
         [](const fs::path& root) {
             // The two names differ only in the case of their first letter, C3 89 against C3 A9,
             // so a comparison that folds ASCII letters alone would let them through.
             write_text(root / "data" / "\xC3\x89t\xC3\xA9.txt", "x");  // Été.txt
             write_text(root / "data" / "\xC3\xA9t\xC3\xA9.txt", "x");  // été.txt
             return true;
         },
         "only in letter case"},
        {"colon",
         [](const fs::path& root) {
             write_text(root / "a:b", "");
             return true;
         },
         "a:b: a component holds a control character or one of \" * : < > ? |"},
        {"asterisk",
         [](const fs::path& root) {
             write_text(root / "data" / "a*b", "");
             return true;
         },
         "data/a*b: a component holds a control character"},
        {"trailing dot",
         [](const fs::path& root) {
             // Windows strips dots and spaces from the end of a name, so such a file would not
             // keep the name it has in the archive.
             write_text(root / "notes.", "");
             return true;
         },
         "notes.: a component ends in a dot or a space"},
        {"trailing space in a directory",
         [](const fs::path& root) {
             write_text(root / "dir " / "f", "");
             return true;
         },
         "dir : a component ends in a dot or a space"},
        {"reserved device name",
         [](const fs::path& root) {
             write_text(root / "con.txt", "");
             return true;
         },
         "con.txt: a component names a device"},
        {"reserved device name as a directory",
         [](const fs::path& root) {
             write_text(root / "lib" / "AUX" / "x", "");
             return true;
         },
         "lib/AUX: a component names a device"},
        {"control character",
         [](const fs::path& root) {
             // The expected reason shows the newline as \x0a. Printed raw it would break the
             // message in two, which the test's one-line check forbids.
             write_text(root / "a\nb", "");
             return true;
         },
         "a\\x0ab: a component holds a control character"},
        {"backslash",
         [](const fs::path& root) {
             write_text(root / "a\\b", "");
             return true;
         },
         "a\\b: the name holds a backslash"},
        {"invalid UTF-8",
         [](const fs::path& root) {
             // The byte FF occurs nowhere in valid UTF-8. Unlike a control character, it appears
             // unescaped in the reason.
             write_text(root / "bad\xFF", "");
             return true;
         },
         "bad\xFF: the name is not valid UTF-8"},
        {"COM with superscript one",
         [](const fs::path& root) {
             write_text(root / "COM\xC2\xB9", "");
             return true;
         },
         "COM\xC2\xB9: a component names a device"},
        {"lpt with superscript three and an extension",
         [](const fs::path& root) {
             write_text(root / "data" / "lpt\xC2\xB3.log", "");
             return true;
         },
         "data/lpt\xC2\xB3.log: a component names a device"},
        {"CONIN$",
         [](const fs::path& root) {
             write_text(root / "CONIN$", "");
             return true;
         },
         "CONIN$: a component names a device"},
        {"conout$ as a directory with an extension",
         [](const fs::path& root) {
             write_text(root / "conout$.d" / "f", "");
             return true;
         },
         "conout$.d: a component names a device"},
        {"space before the dot of a device name",
         [](const fs::path& root) {
             write_text(root / "NUL .txt", "");
             return true;
         },
         "NUL .txt: a component names a device"},
        {"lower-case device name with spaces before the dot, as a directory",
         [](const fs::path& root) {
             write_text(root / "data" / "con  .log" / "f", "");
             return true;
         },
         "data/con  .log: a component names a device"},
        {"device name with spaces at the end",
         [](const fs::path& root) {
             // This name is wrong in two ways, as a device name and for its trailing spaces; the
             // row fixes that the trailing-space reason is the one given.
             write_text(root / "AUX  ", "");
             return true;
         },
         "AUX  : a component ends in a dot or a space"},
        {"short-name form beside the installer",
         [](const fs::path& root) {
             // This is the short name Windows would normally generate for Quillmarsh.exe: the
             // first six letters, ~1 and the extension. A file really called that could collide
             // with the installer.
             write_text(root / "QUILLM~1.EXE", "MZ");
             return true;
         },
         "QUILLM~1.EXE: 'QUILLM~1.EXE' has the form of a Windows short (8.3) name"},
        {"short-name form in lower case, no extension",
         [](const fs::path& root) {
             write_text(root / "data" / "a~1", "");
             return true;
         },
         "data/a~1: 'a~1' has the form of a Windows short (8.3) name"},
        {"short-name form as a directory",
         [](const fs::path& root) {
             write_text(root / "DATA~12" / "f", "");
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
             fs::remove(root / "Quillmarsh.exe");
             fs::create_directory(root / "Quillmarsh.exe");
             return true;
         },
         "Quillmarsh.exe is a directory"},
        {"installer is a Git LFS pointer",
         [](const fs::path& root) {
             // A checkout made without Git LFS leaves this small text file in place of the real
             // binary, so the name is right and only the content gives it away.
             write_text(
                 root / "Quillmarsh.exe",
                 "version https://git-lfs.github.com/spec/v1\n"
                 "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
                 "size 12345\n");
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it does not start with \"MZ\""},
        {"installer is an empty placeholder",
         [](const fs::path& root) {
             write_text(root / "Quillmarsh.exe", "");
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it does not start with \"MZ\""},
        {"installer has a DOS header and nothing behind it",
         [](const fs::path& root) {
             // The four bytes at 0x3C are zero, so the header offset leads back to the start of
             // the file, where "MZ" stands instead of the PE signature.
             write_text(root / "Quillmarsh.exe", "MZ" + std::string(200, '\0'));
             return true;
         },
         "Quillmarsh.exe is not a Windows program: its \"MZ\" header leads to no PE header"},
        {"installer is a DLL",
         [](const fs::path& root) {
             write_file(root / "Quillmarsh.exe", minimal_program(true));
             return true;
         },
         "Quillmarsh.exe is not a Windows program: it is a DLL, not a program"},
        {"archive larger than a payload holds",
         [](const fs::path& root) {
             // Sparse: takes no disk space, and the check never reads it.
             write_text(root / "big.bin", "");
             // The file alone is as large as the whole limit, so the headers around it are enough
             // to push the archive over.
             return truncate((root / "big.bin").c_str(), PAYLOAD_MAX_UNPACKED) == 0;
         },
         "a payload holds at most 134217728"},
        {"archive name of 512 bytes",
         [](const fs::path& root) {
             // "Quillmarsh/" has 11 bytes, and 200 + 1 + 200 + 1 + 99 makes 501, so the archive
             // name is 512 bytes, one over the limit, while no component exceeds what the file
             // system allows.
             write_text(root / repeat('a', 200) / repeat('b', 200) / repeat('c', 99), "");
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

TEST(FolderCheck, RefusesWhatCannotBeShippedAndNamesThePath) {
    for (const RefusalRow& row : refusal_rows()) {
        SCOPED_TRACE(row.label);
        // A new directory for every row, so one row's problem cannot be what makes the next one
        // fail.
        Scratch scratch;
        minimal_folder(scratch.path());
        if (!row.make(scratch.path())) {
            GTEST_LOG_(INFO) << "skipped, cannot be made here: " << row.label;
            continue;
        }
        FolderScan scan;
        std::string error;
        EXPECT_FALSE(scan_installer_folder(scratch.path().string(), &scan, &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << "reason: " << error;
        // The reason must stay on one line even when the refused name itself contains a newline.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "not one line: " << error;
    }
}

// Names close to the refused ones that Windows and the bootstrapper both take.
TEST(FolderCheck, AcceptsNamesThatOnlyLookReserved) {
    // Each name misses a rule narrowly: a number outside 1 to 9, a letter after the device name,
    // or a tilde part that is too long or not all digits. A hex escape takes in every hex digit
    // after it, which is why c and d are written \x63 and \x64 in one name and "del" is a separate
    // literal after \x7F.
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
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Scratch scratch;
        minimal_folder(scratch.path());
        write_text(scratch.path() / "data" / name, "x");
        FolderScan scan;
        std::string error;
        EXPECT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
    }
}

// Names that Windows could hand to another file as its short name: a base of
// 1 to 8 characters ending in '~' and digits, then an optional extension of 1
// to 3 characters.
TEST(FolderCheck, RecognisesTheShapeOfShortNames) {
    // The limit of 8 includes the tilde and digits: ABCDEF~1 has exactly 8 characters and passes,
    // ABCDEFG~1 has 9 and does not. A second dot, a dot with nothing behind it and an empty base,
    // as in ".~1", also fail the shape.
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
    Scratch scratch;
    // The installer stands alone here, without the data directory of minimal_folder, because every
    // further entry would add blocks to the overhead counted below. Its 88 bytes occupy one padded
    // block.
    write_file(scratch.path() / "Quillmarsh.exe", minimal_program());
    // Headers of Quillmarsh/, Quillmarsh/Quillmarsh.exe with its data block,
    // and Quillmarsh/big.bin, then the two end blocks.
    const uint64_t overhead = 512 + 512 + 512 + 512 + 1024;
    for (const uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
        SCOPED_TRACE(extra == 0 ? "at the limit" : "one byte over");
        const fs::path big = scratch.path() / "big.bin";
        write_text(big, "");
        // The overhead is 3072 bytes, and what remains of the limit is a multiple of 512, so at
        // the limit big.bin needs no padding. One byte more costs a whole block and puts the
        // archive 512 bytes over. truncate extends the file as a hole, so the test writes no data
        // of that size.
        ASSERT_EQ(
            truncate(big.c_str(), static_cast<off_t>(PAYLOAD_MAX_UNPACKED - overhead + extra)), 0);
        FolderScan scan;
        std::string error;
        EXPECT_EQ(scan_installer_folder(scratch.path().string(), &scan, &error), extra == 0)
            << error;
        if (extra == 0) EXPECT_EQ(scan.tar_bytes, PAYLOAD_MAX_UNPACKED);
    }
}

// The warning threshold: 98 units of typical payload directory before the
// relative path, and MAX_PATH's 260 units including the NUL.
TEST(FolderCheck, WarnsAboutPathsNearTheWindowsLimit) {
    // 98 + 161 + 1 for the NUL is 260, which still fits; 162 is the first length to be warned
    // about. The surrogate row reaches it with 5 + 155 + 2, as a character outside the basic plane
    // takes two UTF-16 units.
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
                 // With "deep/" this is 86 units but 248 bytes, so a check that counted bytes
                 // would warn here by mistake.
                 for (int i = 0; i < 81; ++i) s += "\xE2\x98\x83";
                 return s;
             }(),
         false},
        {"a pair of surrogates counts twice", "deep/" + repeat('x', 155) + "\xF0\x9F\x93\xA6",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Scratch scratch;
        minimal_folder(scratch.path());
        write_text(scratch.path() / row.relative, "x");
        FolderScan scan;
        std::string error;
        // A long path only produces a warning; the scan itself still succeeds.
        ASSERT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
        EXPECT_EQ(scan.warnings.size(), row.warned ? 1u : 0u);
        if (row.warned) EXPECT_NE(scan.warnings[0].find(row.relative), std::string::npos);
    }
}

TEST(FolderCheck, ListsEntriesInByteOrderOfTheirArchiveNames) {
    Scratch scratch;
    minimal_folder(scratch.path());
    // This and the next line settle whether the slash takes part in the order: a space (0x20)
    // sorts before '/' (0x2F), so "a b" comes before "a/". Upper case sorts before lower case, and
    // the non-ASCII name, starting with byte C3, comes last.
    write_text(scratch.path() / "a b", "");
    write_text(scratch.path() / "a" / "x", "");
    write_text(scratch.path() / "Z", "");
    write_text(scratch.path() / "\xC3\xA4", "");
    FolderScan scan;
    std::string error;
    ASSERT_TRUE(scan_installer_folder(scratch.path().string(), &scan, &error)) << error;
    std::vector<std::string> names;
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
    // The files are the installer, Z, "a b", a/x, data/readme.txt and the non-ASCII name; the
    // directories are a and data. The top directory Quillmarsh/ is neither listed nor counted,
    // although the archive has a header for it.
    EXPECT_EQ(scan.files, 6u);
    EXPECT_EQ(scan.directories, 2u);
}

// --- archive and verification ---------------------------------------------------

TEST(ReleasePayload, SourceDateEpochSetsEveryTime) {
    // The largest accepted value, 8589934591, is 8 to the power 11 minus 1, the most that 11 octal
    // digits of a tar time field can hold. Unset and empty both mean time 0.
    const struct {
        const char* label;
        const char* value;  // null: unset
        bool ok;
        uint64_t mtime;
    } rows[] = {
        {"unset", nullptr, true, 0},
        {"empty", "", true, 0},
        {"a time", "1700000000", true, 1700000000},
        {"largest", "8589934591", true, TAR_MAX_MTIME},
        {"too large", "8589934592", false, 0},
        {"huge", "99999999999999999999999", false, 0},
        {"negative", "-1", false, 0},
        {"not a number", "yesterday", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Starts at a value no row expects, so the rows that expect 0 show that the function
        // stored it.
        uint64_t mtime = 12345;
        std::string error;
        EXPECT_EQ(archive_time(row.value, &mtime, &error), row.ok) << error;
        if (row.ok) EXPECT_EQ(mtime, row.mtime);
    }
}

// Runs the release steps in order, folder to scan to archive to container, and keeps each result,
// so that a test can alter a single stage and check that verification notices.
class Verification : public ::testing::Test {
   protected:
    void SetUp() override {
        folder_ = scratch_.path() / "folder";
        Bytes installer = minimal_program();
        // The random body follows the 88 header bytes, so the file still counts as a program for
        // the folder check while giving the packer data that hardly compresses.
        const Bytes body = random_bytes(70000, 1);
        installer.insert(installer.end(), body.begin(), body.end());
        write_file(folder_ / "Quillmarsh.exe", installer);
        write_file(folder_ / "lib" / "core.dll", random_bytes(50000, 2));
        write_text(folder_ / "lib" / "empty.txt", "");
        // An empty directory has no file that would imply it, so it survives only if the archive
        // carries an entry for it.
        fs::create_directories(folder_ / "empty dir");
        std::string error;
        ASSERT_TRUE(scan_installer_folder(folder_.string(), &scan_, &error)) << error;
        ASSERT_TRUE(build_archive(folder_.string(), scan_, 0, &tar_, &error)) << error;
        PackOptions options;
        // 1 MiB, well above the roughly 124 KB of this archive.
        options.dictionary_size = 1 << 20;
        ASSERT_TRUE(make_container(tar_, options, &container_, &error)) << error;
    }
    // Compares against the folder as it is on disk at the time of the call, so edits made after
    // SetUp are seen.
    bool verify(const Bytes& container, const Bytes& tar, std::string* error) {
        return verify_container(container, tar, folder_.string(), error);
    }

    Scratch scratch_;
    fs::path folder_;
    FolderScan scan_;
    Bytes tar_;
    Bytes container_;
};

TEST_F(Verification, PassesForTheFolderItWasMadeFrom) {
    std::string error;
    EXPECT_TRUE(verify(container_, tar_, &error)) << error;
}

TEST_F(Verification, StopsAtEveryDifference) {
    // Each row alters one of the three inputs and leaves the others matching. Byte 700 of the
    // archive lies in the second header block, that of Quillmarsh.exe; the container still unpacks
    // to the unaltered archive, so the first difference is exactly there.
    const struct {
        const char* label;
        std::function<void(Bytes* container, Bytes* tar, const fs::path& folder)> spoil;
        std::string reason;
    } rows[] = {
        {"damaged stream",
         [](Bytes* container, Bytes*, const fs::path&) {
             (*container)[container->size() / 2] ^= 0x40;
         },
         "verification: the"},
        {"archive differs from what was packed",
         [](Bytes*, Bytes* tar, const fs::path&) { (*tar)[700] ^= 1; },
         "differs from the archive at byte 700"},
        {"file changed after packing",
         [](Bytes*, Bytes*, const fs::path& folder) {
             // Same size as before but another seed, so the tree and the lengths agree and only a
             // comparison of contents can find the change.
             write_file(folder / "lib" / "core.dll", random_bytes(50000, 3));
         },
         "the archive's lib/core.dll differs from the folder's"},
        {"file added after packing",
         [](Bytes*, Bytes*, const fs::path& folder) { write_text(folder / "late.txt", "x"); },
         "the archive's tree differs from the folder at Quillmarsh/late.txt"},
        {"file removed after packing",
         [](Bytes*, Bytes*, const fs::path& folder) { fs::remove(folder / "lib" / "empty.txt"); },
         "the archive's tree differs from the folder at Quillmarsh/lib/empty.txt"},
        {"directory replaced by a file after packing",
         [](Bytes*, Bytes*, const fs::path& folder) {
             // The name stays the same and only its kind changes, so comparing names alone would
             // not be enough.
             fs::remove(folder / "empty dir");
             write_text(folder / "empty dir", "");
         },
         "the archive's tree differs from the folder at Quillmarsh/empty dir"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Called again for every row, because a spoiled folder must not carry over. It rebuilds
        // the folder, scan, archive and container together.
        SetUp();
        Bytes container = container_;
        Bytes tar = tar_;
        row.spoil(&container, &tar, folder_);
        std::string error;
        EXPECT_FALSE(verify(container, tar, &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        // Rewriting the files would not be enough to reset the folder: late.txt would remain and
        // enter the next row's scan, and a file called "empty dir" would stand where SetUp creates
        // a directory.
        fs::remove_all(folder_);
    }
}

TEST_F(Verification, TheArchiveNamesTheFolderUnderQuillmarshWithFixedModes) {
    const fs::path archive = scratch_.path() / "payload.tar";
    write_file(archive, tar_);
    const fs::path listing = scratch_.path() / "listing.txt";
    // The redirection needs a shell, so the paths are put in single quotes. --numeric-owner prints
    // stored ids instead of names looked up on this machine, and --utc keeps the times independent
    // of the local time zone.
    ASSERT_EQ(std::system(("tar -tvf '" + archive.string() + "' --numeric-owner --utc > '" +
                           listing.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(listing);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Drop the size column: "<mode> <owner>/<group> <size> <date> <time> <name>".
        std::istringstream words(line);
        std::string mode, owner, size, date, time, name;
        words >> mode >> owner >> size >> date >> time;
        // Takes the rest of the line rather than one word, so "empty dir/" stays whole. It keeps
        // the space in front of the name, which is why time and name are joined below without a
        // separator.
        std::getline(words, name);
        lines.push_back(mode + " " + owner + " " + date + " " + time + name);
    }
    // core.dll is random bytes, written without an execute bit, yet is listed as rwxr-xr-x: the
    // modes do not come from the file's permissions on disk. Time 0, passed to build_archive in
    // SetUp, appears as 1970-01-01, and the order is the byte order of the names, after the top
    // directory.
    const std::vector<std::string> expected = {
        "drwxr-xr-x 0/0 1970-01-01 00:00 Quillmarsh/",
        "-rwxr-xr-x 0/0 1970-01-01 00:00 Quillmarsh/Quillmarsh.exe",
        "drwxr-xr-x 0/0 1970-01-01 00:00 Quillmarsh/empty dir/",
        "drwxr-xr-x 0/0 1970-01-01 00:00 Quillmarsh/lib/",
        "-rwxr-xr-x 0/0 1970-01-01 00:00 Quillmarsh/lib/core.dll",
        "-rw-r--r-- 0/0 1970-01-01 00:00 Quillmarsh/lib/empty.txt",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
