// The host tools' Windows file layer under Wine: UTF-8 names with accents,
// CJK, emoji and spaces; paths past 260 units; outputs that replace a file
// in one step or go straight to a pipe or standard output; the command line
// in UTF-16; a child's arguments quoted so that it reads them back exactly.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/host_files.h"

namespace {

// Set by main: the test program's own path, for the child runs.
std::string self_path;

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::wstring wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(units));
    return out;
}

// The test's own way to a path: the "\\?\" form built here from the UTF-8,
// not through the layer under test.
std::wstring long_form(const std::string& path) {
    std::wstring out = L"\\\\?\\" + wide(path);
    for (wchar_t& unit : out) {
        if (unit == L'/') unit = L'\\';
    }
    return out;
}

std::vector<uint8_t> read_back(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_EQ(host_read_file(path, UINT64_MAX, &bytes, &error), ReadStatus::READ_OK) << error;
    return bytes;
}

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    std::string error;
    EXPECT_TRUE(host_list_directory(path, &names, &error)) << error;
    return names;
}

HostFileKind kind_of(const std::string& path) {
    HostFileInfo info{HostFileKind::OTHER, 0, 0};
    std::string error;
    EXPECT_TRUE(host_file_info(path, &info, &error)) << error;
    return info.kind;
}

// Every test works in a scratch directory of its own, made and removed
// through the layer; the removal is checked as well.
class HostFilesTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(
            host_make_scratch_directory(host_temp_directory(), "host files é ", &root, &error))
            << error;
    }
    void TearDown() override {
        host_remove_tree(root);
        EXPECT_EQ(GetFileAttributesW(long_form(root).c_str()), INVALID_FILE_ATTRIBUTES)
            << root << " is still there";
    }
    std::string root;
};

// A folder whose full path passes 260 units: names with é, 日本語, an emoji
// and spaces, made, written, read, listed and examined through the layer.
TEST_F(HostFilesTest, LongNonAsciiPathsWorkEndToEnd) {
    std::string deep = root;
    for (int level = 0; level < 20; ++level) {
        deep += "/level " + std::to_string(level) + " é 日本語 🙂";
    }
    ASSERT_GT(long_form(deep).size(), 400u);
    std::string error;
    ASSERT_TRUE(host_make_directories(deep, &error)) << error;
    ASSERT_TRUE(host_make_directories(deep, &error)) << "a second time: " << error;

    const std::string file = deep + "/fichier é 日本語 🙂.bin";
    std::vector<uint8_t> content(70000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(host_write_output(file, content, OutputMode::DATA, &error)) << error;

    // Seen by the system under the exact name written.
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(long_form(file).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, content.size());

    EXPECT_EQ(read_back(file), content);
    HostFileInfo info;
    ASSERT_TRUE(host_file_info(file, &info, &error)) << error;
    EXPECT_EQ(info.kind, HostFileKind::REGULAR);
    EXPECT_EQ(info.size, content.size());
    EXPECT_EQ(info.link_count, 1u);
    EXPECT_EQ(kind_of(deep), HostFileKind::DIRECTORY);
    EXPECT_EQ(kind_of(deep + "/missing"), HostFileKind::MISSING);
    EXPECT_EQ(kind_of(deep + "/missing/below"), HostFileKind::MISSING);
    EXPECT_EQ(listing(deep), std::vector<std::string>{"fichier é 日本語 🙂.bin"});
}

TEST_F(HostFilesTest, ListingIsSortedByUtf8BytesAndSkipsDots) {
    // No two differ in letter case only: Windows would keep one of them.
    const std::vector<std::string> names = {"b", "C", "é", "日本語", "🙂", "a b", "z.txt"};
    std::string error;
    for (const std::string& name : names) {
        ASSERT_TRUE(host_write_output(root + "/" + name, bytes_of(name), OutputMode::DATA, &error))
            << name << ": " << error;
    }
    ASSERT_TRUE(host_make_directories(root + "/dir", &error)) << error;
    const std::vector<std::string> want = {"C", "a b", "b", "dir", "z.txt", "é", "日本語", "🙂"};
    EXPECT_EQ(listing(root), want);
}

// What stands at the output path before, and what must stand there after.
struct ReplaceRow {
    const char* name;
    bool existed;
    bool held_open;  // open elsewhere without delete sharing: not replaceable
    bool succeeds;
};

TEST_F(HostFilesTest, OutputReplacesAFileWholeOrNotAtAll) {
    const ReplaceRow rows[] = {
        {"new file", false, false, true},
        {"existing file", true, false, true},
        {"file held open without delete sharing", true, true, false},
    };
    const std::vector<uint8_t> before = bytes_of("old content, longer than the new one\n");
    const std::vector<uint8_t> after = bytes_of("new\n");
    for (const ReplaceRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = root + "/" + row.name;
        const std::string target = folder + "/out é.exe";
        std::string error;
        ASSERT_TRUE(host_make_directories(folder, &error)) << error;
        if (row.existed) {
            ASSERT_TRUE(host_write_output(target, before, OutputMode::DATA, &error)) << error;
        }
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (row.held_open) {
            holder =
                CreateFileW(long_form(target).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        const bool written = host_write_output(target, after, OutputMode::PROGRAM, &error);
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        EXPECT_EQ(written, row.succeeds) << error;
        if (!row.succeeds) {
            EXPECT_NE(error.find("out é.exe"), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        }
        EXPECT_EQ(read_back(target), row.succeeds ? after : before);
        // No temporary file stays behind, whatever happened.
        EXPECT_EQ(listing(folder), std::vector<std::string>{"out é.exe"});
    }
}

TEST_F(HostFilesTest, OutputRefusesADirectoryAndAMissingFolder) {
    std::string error;
    ASSERT_TRUE(host_make_directories(root + "/dir/inner", &error)) << error;
    EXPECT_FALSE(host_write_output(root + "/dir", bytes_of("x"), OutputMode::DATA, &error));
    EXPECT_NE(error.find("directory"), std::string::npos) << error;
    EXPECT_EQ(listing(root + "/dir"), std::vector<std::string>{"inner"});

    EXPECT_FALSE(host_write_output(root + "/no such folder/out.exe", bytes_of("x"),
                                   OutputMode::DATA, &error));
    EXPECT_EQ(kind_of(root + "/no such folder"), HostFileKind::MISSING);
}

// The tools join paths with '/' onto what the system or the user gave with
// '\'; every message names such a path with '\' alone.
TEST_F(HostFilesTest, MessagesNameJoinedPathsWithBackslashesOnly) {
    ASSERT_EQ(root.find('/'), std::string::npos) << root;
    std::string error;
    ASSERT_TRUE(host_make_directories(root + "/dir", &error)) << error;
    ASSERT_TRUE(host_write_output(root + "/file é", bytes_of("x"), OutputMode::DATA, &error));
    std::vector<uint8_t> bytes;
    const struct {
        const char* name;
        std::function<bool(std::string*)> fails;
        std::string named;  // the path the message must name
    } rows[] = {
        {"read of a missing file",
         [&](std::string* e) {
             return host_read_file(root + "/dir/absent é.bin", UINT64_MAX, &bytes, e) !=
                    ReadStatus::READ_OK;
         },
         root + "\\dir\\absent é.bin"},
        {"read of a directory",
         [&](std::string* e) {
             return host_read_file(root + "/dir", UINT64_MAX, &bytes, e) != ReadStatus::READ_OK;
         },
         root + "\\dir"},
        {"output onto a directory",
         [&](std::string* e) {
             return !host_write_output(root + "/dir", bytes_of("x"), OutputMode::DATA, e);
         },
         root + "\\dir"},
        {"directories made through a file",
         [&](std::string* e) { return !host_make_directories(root + "/file é/below", e); },
         root + "\\file é"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string message;
        EXPECT_TRUE(row.fails(&message));
        EXPECT_NE(message.find(row.named), std::string::npos) << message;
        EXPECT_EQ(message.find('/'), std::string::npos) << message;
    }
    EXPECT_EQ(host_shown_path("C:/a\\b/c"), "C:\\a\\b\\c");
}

TEST_F(HostFilesTest, MakeDirectoriesRefusesAFileInTheWay) {
    std::string error;
    ASSERT_TRUE(host_write_output(root + "/file", bytes_of("x"), OutputMode::DATA, &error));
    EXPECT_FALSE(host_make_directories(root + "/file", &error));
    EXPECT_FALSE(host_make_directories(root + "/file/below", &error));
    EXPECT_EQ(read_back(root + "/file"), bytes_of("x"));
}

// A pipe is written as it stands: opened and filled, never replaced.
TEST_F(HostFilesTest, OutputToANamedPipeGoesStraightThrough) {
    const std::string name =
        "\\\\.\\pipe\\quillmarsh-host-files-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(kind_of(name), HostFileKind::FIFO);
    std::vector<uint8_t> received;
    std::thread reader([&] {
        ConnectNamedPipe(pipe, nullptr);
        uint8_t chunk[4096];
        DWORD got = 0;
        while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    std::vector<uint8_t> content(300000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 251);
    std::string error;
    const bool written = host_write_output(name, content, OutputMode::DATA, &error);
    reader.join();
    CloseHandle(pipe);
    EXPECT_TRUE(written) << error;
    EXPECT_EQ(received, content);
}

// "nul" is the null device wherever it stands in a path; under Wine it is
// the host's /dev/null, so this runs only where run_with_private_null.sh has
// put a scratch device node there (in a mount namespace of its own), and
// that script checks afterwards that the node is still a device.
TEST(HostNullDevice, IsWrittenDirectly) {
    std::string value;
    if (!host_environment("QUILLMARSH_PRIVATE_NULL", &value)) {
        GTEST_SKIP() << "the null device is the host's own here";
    }
    std::string error;
    for (const char* path : {"nul", "NUL", "C:/nul"}) {
        EXPECT_EQ(kind_of(path), HostFileKind::DEVICE) << path;
        EXPECT_TRUE(
            host_write_output(path, bytes_of("into the device\n"), OutputMode::DATA, &error))
            << path << ": " << error;
    }
}

// Wine shows a Linux symbolic link to a directory as a directory that is a
// reparse point, as Windows shows a junction or a directory link: the kind
// is LINK, and removing a tree never goes through it. run_with_links.sh
// makes the links (Windows programs cannot under Wine) and checks afterwards
// that the file they point at is still there. Wine cannot remove such a
// link itself (Windows removes it with RemoveDirectoryW), so the tree that
// holds one stays; the file beside the link goes.
TEST(HostLinks, DirectoryLinkIsALinkAndNotFollowedByRemoval) {
    std::string fixture;
    if (!host_environment("QUILLMARSH_LINK_FIXTURE", &fixture)) {
        GTEST_SKIP() << "no links made for this run";
    }
    EXPECT_EQ(kind_of(fixture + "/dir-link"), HostFileKind::LINK);
    EXPECT_EQ(kind_of(fixture + "/target"), HostFileKind::DIRECTORY);
    EXPECT_EQ(listing(fixture), (std::vector<std::string>{"dir-link", "target", "tree"}));
    // Reached through the link, the directory itself lists as usual.
    EXPECT_EQ(listing(fixture + "/dir-link"), std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(kind_of(fixture + "/tree/inner/link-to-target"), HostFileKind::LINK);
    host_remove_tree(fixture + "/tree");
    EXPECT_EQ(kind_of(fixture + "/tree/inner/beside.txt"), HostFileKind::MISSING);
    EXPECT_EQ(kind_of(fixture + "/target/inside.txt"), HostFileKind::REGULAR);
}

// "-" is standard output, in binary: "\n" and "\r\n" pass unchanged.
TEST_F(HostFilesTest, DashWritesStandardOutputUnchanged) {
    const std::string capture = root + "/stdout.bin";
    const HANDLE file = CreateFileW(long_form(capture).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    fflush(stdout);
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    const std::vector<uint8_t> content = {'a', '\n', 'b', '\r', '\n', 0, 0xFF, 0x1A, 'c'};
    std::string error;
    const bool written = host_write_output("-", content, OutputMode::DATA, &error);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(file);
    EXPECT_TRUE(written) << error;
    EXPECT_EQ(read_back(capture), content);
}

// A tree with a read-only file and deep non-ASCII names goes completely.
TEST_F(HostFilesTest, RemoveTreeTakesEverything) {
    const std::string tree = root + "/tree 日本語";
    std::string deep = tree;
    for (int level = 0; level < 14; ++level) deep += "/niveau é 🙂 " + std::to_string(level);
    std::string error;
    ASSERT_TRUE(host_make_directories(deep, &error)) << error;
    ASSERT_TRUE(host_make_directories(tree + "/empty", &error)) << error;
    ASSERT_TRUE(host_write_output(deep + "/f", bytes_of("x"), OutputMode::DATA, &error));
    ASSERT_TRUE(host_write_output(tree + "/ro", bytes_of("x"), OutputMode::DATA, &error));
    SetFileAttributesW(long_form(tree + "/ro").c_str(), FILE_ATTRIBUTE_READONLY);
    host_remove_tree(tree);
    EXPECT_EQ(kind_of(tree), HostFileKind::MISSING);
    EXPECT_TRUE(listing(root).empty());
}

struct WithinRow {
    const char* name;
    std::string path;  // relative to the test's root
    std::string folder;
    bool within;
};

TEST_F(HostFilesTest, PathIsWithinComparesAsTheFileSystemDoes) {
    std::string error;
    ASSERT_TRUE(host_make_directories(root + "/Dossier é/sub", &error)) << error;
    ASSERT_TRUE(host_make_directories(root + "/Dossier é-2", &error)) << error;
    const WithinRow rows[] = {
        {"the folder itself", "Dossier é", "Dossier é", true},
        {"an existing child", "Dossier é/sub", "Dossier é", true},
        {"a missing file below", "Dossier é/sub/new.exe", "Dossier é", true},
        {"other letter case", "DOSSIER É/sub/new.exe", "dossier é", true},
        {"backslashes", "Dossier é\\sub", "Dossier é", true},
        {"dot-dot leaves it", "Dossier é/sub/../../out.exe", "Dossier é", false},
        {"a sibling sharing the prefix", "Dossier é-2/out.exe", "Dossier é", false},
        {"the parent", "", "Dossier é", false},
    };
    for (const WithinRow& row : rows) {
        EXPECT_EQ(host_path_is_within(root + "/" + row.path, root + "/" + row.folder), row.within)
            << row.name;
    }
}

TEST(HostFoldCase, MapsEachCharacterAsNtfsCompares) {
    const struct {
        const char* name;
        std::string in;
        std::string want;
    } rows[] = {
        {"ASCII", "Quillmarsh.exe", "QUILLMARSH.EXE"},
        {"accented Latin", "é à ÿ", "É À Ÿ"},
        {"Greek and Cyrillic", "σ ж", "Σ Ж"},
        {"sharp s keeps its length", "straße", "STRAßE"},
        {"CJK has no case", "日本語", "日本語"},
        {"emoji outside the basic plane", "🙂 a", "🙂 A"},
    };
    for (const auto& row : rows) EXPECT_EQ(host_fold_case(row.in), row.want) << row.name;
}

TEST(HostEnvironment, ReadsUtf16ValuesAsUtf8) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLMARSH_TEST_VALUE", L"é 日本語 🙂"));
    std::string value;
    EXPECT_TRUE(host_environment("QUILLMARSH_TEST_VALUE", &value));
    EXPECT_EQ(value, "é 日本語 🙂");
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLMARSH_TEST_VALUE", nullptr));
    EXPECT_FALSE(host_environment("QUILLMARSH_TEST_VALUE", &value));
}

TEST(HostProgramPath, IsThisTestProgram) {
    std::string path;
    std::string error;
    ASSERT_TRUE(host_program_path(&path, &error)) << error;
    EXPECT_EQ(kind_of(path), HostFileKind::REGULAR);
    EXPECT_EQ(host_fold_case(path.substr(path.size() - 9)), "_TEST.EXE") << path;
}

// The child's own view of its command line, through host_start, comes back
// in the log word for word: quoting on the way out and UTF-16 on the way in.
TEST_F(HostFilesTest, ChildGetsEveryArgumentExactly) {
    const std::vector<std::string> arguments = {
        "plain",
        "with space",
        "é 日本語 🙂",
        "",
        "quote\"inside",
        "trailing backslash\\",
        "back\\\\slashes\\\"quote",
        "C:\\Program Files\\x\\",
        "tab\there",
    };
    std::vector<std::string> argv = {self_path, "--print-words"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string log = root + "/words é.log";
    ProgramEnd end;
    std::string error;
    ASSERT_TRUE(host_run_program(argv, log, 0, &end, &error)) << error;
    EXPECT_EQ(end.exit_status, 7);
    EXPECT_FALSE(end.timed_out);
    std::string expected;
    for (const std::string& argument : arguments) expected += "[" + argument + "]\n";
    const std::vector<uint8_t> got = read_back(log);
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
}

// At the limit the child goes, and so does the grandchild it started,
// which is in the same job: its process handle is signalled.
TEST_F(HostFilesTest, TheTimeLimitStopsTheProgramAndWhatItStarted) {
    const std::string pid_file = root + "/grandchild é.pid";
    ProgramEnd end;
    std::string error;
    // Long enough for a loaded Wine to start both before the limit.
    ASSERT_TRUE(host_run_program({self_path, "--sleep-with-child", pid_file}, root + "/sleep.log",
                                 10, &end, &error))
        << error;
    EXPECT_TRUE(end.timed_out);
    const std::vector<uint8_t> pid_text = read_back(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the child did not start its own child in time";
    const DWORD pid = static_cast<DWORD>(std::stoul(std::string(pid_text.begin(), pid_text.end())));
    const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (grandchild != nullptr) {
        EXPECT_EQ(WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0)
            << "the grandchild " << pid << " still runs";
        CloseHandle(grandchild);
    }
}

TEST(HostFindProgram, FindsThroughPathAndPathext) {
    std::string found;
    EXPECT_TRUE(host_find_program("cmd", &found));
    EXPECT_EQ(host_fold_case(found.substr(found.size() - 8)), "\\CMD.EXE") << found;
    EXPECT_FALSE(host_find_program("no-such-program-5f3a", &found));
}

}  // namespace

int main(int argc, char** argv) {
    // The child of ChildGetsEveryArgumentExactly: prints the words after
    // its own flag, one a line in brackets, and exits with a code of its own.
    if (argc >= 2 && strcmp(argv[1], "--print-words") == 0) {
        const std::vector<std::string> words = host_start(argc, argv);
        for (size_t i = 2; i < words.size(); ++i) printf("[%s]\n", words[i].c_str());
        fflush(stdout);
        return 7;
    }
    // The child of TheTimeLimitStopsTheProgramAndWhatItStarted: starts a
    // sleeping copy of itself, names its process id in the file, sleeps.
    if (argc >= 3 && strcmp(argv[1], "--sleep-with-child") == 0) {
        std::wstring command = L"\"" + wide(host_start(argc, argv)[0]) + L"\" --sleep";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process)) {
            return 2;
        }
        const std::string pid = std::to_string(process.dwProcessId);
        std::string error;
        if (!host_write_output(host_start(argc, argv)[2], bytes_of(pid), OutputMode::DATA,
                               &error)) {
            return 3;
        }
        Sleep(60000);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--sleep") == 0) {
        Sleep(60000);
        return 0;
    }
    const std::vector<std::string> words = host_start(argc, argv);
    self_path = words[0];
    std::string error;
    if (!host_program_path(&self_path, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
