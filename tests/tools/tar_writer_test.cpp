// The release's tar writer: names in each of their forms read back by the
// bootstrapper's reader and by GNU tar and bsdtar, headers free of the build
// machine, and refusals of what the reader cannot take.

#include "tools/common/tar_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "tests/common/test_files.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_files::read_file;
using test_files::ScratchDir;
using test_files::write_bytes;

std::string repeat(char c, size_t count) { return std::string(count, c); }

// Every entry below root: relative path ('/'-separated) -> "dir" or the
// file's bytes as a string.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink()) {
            tree[relative] = "link";
        } else if (entry.is_directory()) {
            tree[relative] = "dir";
        } else {
            tree[relative] = read_file(entry.path());
        }
    }
    return tree;
}

std::u16string reader_root(const fs::path& path) {
    std::u16string root;
    for (const char c : path.string()) root.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    return root;
}

struct NameRow {
    const char* label;
    std::string name;  // archive name; a directory's ends in '/'
    TarNameForm form;
};

// Names around the ustar limits: the name field holds 100 bytes, the prefix
// 155, joined by a '/' that is not stored; the reader takes 511 from pax.
std::vector<NameRow> name_rows() {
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
        uint64_t prefix_length = 999;
        EXPECT_EQ(tar_name_form(row.name, &prefix_length), row.form);
        if (row.form == TarNameForm::USTAR_PREFIX) {
            EXPECT_LE(prefix_length, 155u);
            EXPECT_EQ(row.name[prefix_length], '/');
            EXPECT_LE(row.name.size() - prefix_length - 1, 100u);
        }
    }
}

// One archive of every row, each file holding its own name; read back by our
// reader, GNU tar and bsdtar, which must all give the same tree. GNU tar and
// bsdtar check the header checksums and the ustar magic as they go.
TEST(TarWriter, EveryNameReadsBackTheSameInOurReaderAndInPeers) {
    ScratchDir scratch;
    Bytes tar;
    std::map<std::string, std::string> expected;
    std::string error;
    for (const NameRow& row : name_rows()) {
        const bool directory = row.name.back() == '/';
        const std::string name = directory ? row.name.substr(0, row.name.size() - 1) : row.name;
        // Parents first, as the release writes them; GNU tar wants them.
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const std::string parent = name.substr(0, slash);
            if (expected.emplace(parent, "dir").second) {
                ASSERT_TRUE(
                    append_tar_entry({parent + "/", true, 0755, nullptr, 0}, 0, &tar, &error))
                    << error;
            }
        }
        const Bytes data(name.begin(), name.end());
        expected[name] = directory ? "dir" : name;
        ASSERT_TRUE(append_tar_entry({row.name, directory, 0644, data.data(), data.size()}, 0, &tar,
                                     &error))
            << row.label << ": " << error;
    }
    finish_tar(&tar);
    ASSERT_EQ(tar.size() % 512, 0u);

    const fs::path ours = scratch.path() / "ours";
    fs::create_directories(ours);
    ASSERT_TRUE(extract_tar(tar.data(), tar.size(), reader_root(ours).c_str()));
    EXPECT_EQ(snapshot(ours), expected);

    const fs::path archive = scratch.path() / "written.tar";
    write_bytes(archive, tar);
    for (const std::vector<std::string>& peer : {std::vector<std::string>{"tar", "-x", "-f"},
                                                 std::vector<std::string>{"bsdtar", "-x", "-f"}}) {
        SCOPED_TRACE(peer[0]);
        const fs::path out = scratch.path() / ("peer-" + peer[0]);
        fs::create_directories(out);
        std::vector<std::string> command = peer;
        command.push_back(archive.string());
        command.push_back("-C");
        command.push_back(out.string());
        const tool_test::Outcome outcome = tool_test::run(command, scratch.path());
        ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_EQ(snapshot(out), expected);
    }
}

TEST(TarWriter, HeadersCarryNothingOfTheBuildMachine) {
    const std::string long_name = "Q/" + repeat('p', 154) + "/" + repeat('f', 10);
    const Bytes data = {1, 2, 3};
    Bytes tar;
    std::string error;
    ASSERT_TRUE(append_tar_entry({long_name, false, 0755, data.data(), data.size()}, 1700000000,
                                 &tar, &error));
    ASSERT_EQ(tar.size(), 4u * 512);  // pax header, its record, the header, the data
    for (const size_t header : {size_t{0}, size_t{1024}}) {
        SCOPED_TRACE(header == 0 ? "pax header" : "entry header");
        const uint8_t* block = tar.data() + header;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 108), 8),
                  std::string("0000000\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 116), 8),
                  std::string("0000000\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 136), 12),
                  std::string("14524770400\0", 12));  // 1700000000 in octal
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 257), 8), std::string("ustar\0"
                                                                                          "00",
                                                                                          8));
        EXPECT_TRUE(std::all_of(block + 265, block + 329, [](uint8_t b) { return b == 0; }))
            << "user or group name written";
        uint32_t sum = 0;
        for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
        EXPECT_EQ(strtoul(reinterpret_cast<const char*>(block + 148), nullptr, 8), sum);
    }
    EXPECT_EQ(tar[156], 'x');
    EXPECT_EQ(tar[1024 + 156], '0');
    // Three digits, a space, "path=", the name and a newline.
    const size_t record_length = 3 + 1 + 5 + long_name.size() + 1;
    const std::string record(reinterpret_cast<const char*>(tar.data() + 512), record_length);
    EXPECT_EQ(record, std::to_string(record_length) + " path=" + long_name + "\n");
}

TEST(TarWriter, RefusesWhatTheReaderCannotTake) {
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
        Bytes tar = {7};
        std::string error;
        EXPECT_FALSE(
            append_tar_entry({row.name, false, 0644, nullptr, 0}, row.mtime, &tar, &error));
        EXPECT_EQ(tar, Bytes{7}) << "something was appended";
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
