// The POSIX backend against the semantics its callers rely on: strict UTF-8
// conversion, creation that fails on any existing name, attributes that never
// follow links, removal of links rather than targets, the child process with
// the Windows argument rules, and the staging inputs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/posix_scratch.h"
#include "tests/platform/utf8_cases.h"

namespace {

using posix_scratch::mode_of;
using posix_scratch::present;
using posix_scratch::read_file;
using posix_scratch::ScratchDirectory;
using posix_scratch::Unprivileged;
using posix_scratch::wide;
using posix_scratch::write_file;

constexpr char16_t POISON = 0xBEEF;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_DIRECTORY = 267;

// ---- strict UTF-8 ---------------------------------------------------------

TEST(PosixPlatformTest, Utf8ConversionIsStrict) {
    for (const Utf8Case& row : utf8_cases()) {
        SCOPED_TRACE(row.name);
        std::vector<char16_t> out(static_cast<size_t>(row.capacity) + 4, POISON);
        const int32_t units =
            platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                  static_cast<int32_t>(row.bytes.size()), out.data(), row.capacity);
        if (row.ok) {
            ASSERT_EQ(units, static_cast<int32_t>(row.units.size()));
            EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(units)), row.units);
            if (units < row.capacity) EXPECT_EQ(out[static_cast<size_t>(units)], POISON);
        } else {
            EXPECT_EQ(units, 0);
        }
        for (size_t i = static_cast<size_t>(row.capacity); i < out.size(); ++i) {
            EXPECT_EQ(out[i], POISON) << "written past the capacity at " << i;
        }
    }
}

TEST(PosixPlatformTest, Utf8LeadBytesThatNeverOccurAreRefused) {
    for (uint8_t lead : utf8_impossible_leads()) {
        SCOPED_TRACE(testing::Message() << "lead byte 0x" << std::hex << int{lead});
        // Followed by enough continuation bytes for any length.
        const uint8_t bytes[] = {lead, 0x80, 0x80, 0x80, 0x80, 0x80};
        char16_t out[8];
        EXPECT_EQ(platform_utf8_to_wide(bytes, 1, out, 8), 0);
        EXPECT_EQ(platform_utf8_to_wide(bytes, sizeof bytes, out, 8), 0);
    }
}

TEST(PosixPlatformTest, Utf8EmptyInputAndNoRoomAreFailures) {
    const uint8_t bytes[] = {'a'};
    char16_t out[2] = {POISON, POISON};
    EXPECT_EQ(platform_utf8_to_wide(bytes, 0, out, 2), 0);
    EXPECT_EQ(platform_utf8_to_wide(bytes, 1, out, 0), 0);
    EXPECT_EQ(out[0], POISON);
}

// ---- directories, files, attributes ------------------------------------------

struct ExistingRow {
    const char* name;
    void (*make)(const std::string& path, const ScratchDirectory& scratch);
};

const ExistingRow existing_rows[] = {
    {"a directory",
     [](const std::string& path, const ScratchDirectory&) { mkdir(path.c_str(), 0755); }},
    {"a file", [](const std::string& path, const ScratchDirectory&) { write_file(path, "x"); }},
    {"a link to a directory",
     [](const std::string& path, const ScratchDirectory& scratch) {
         mkdir((scratch / "target").c_str(), 0755);
         ASSERT_EQ(symlink((scratch / "target").c_str(), path.c_str()), 0);
     }},
    {"a dangling link",
     [](const std::string& path, const ScratchDirectory& scratch) {
         ASSERT_EQ(symlink((scratch / "nowhere").c_str(), path.c_str()), 0);
     }},
};

TEST(PosixPlatformTest, CreateDirectoryFailsWithAlreadyExistsForAnyEntry) {
    for (const ExistingRow& row : existing_rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        const std::string path = scratch / "name";
        row.make(path, scratch);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        EXPECT_FALSE(platform_create_directory(wide(path).c_str()));
        EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ALREADY_EXISTS);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_FALSE(present(scratch / "nowhere"));  // a dangling link's target is not made
    }
}

TEST(PosixPlatformTest, CreateDirectoryMakesANewOneOrReportsAnotherError) {
    ScratchDirectory scratch;
    EXPECT_TRUE(platform_create_directory(wide(scratch / "new").c_str()));
    struct stat own;
    ASSERT_EQ(lstat((scratch / "new").c_str(), &own), 0);
    EXPECT_TRUE(S_ISDIR(own.st_mode));

    EXPECT_FALSE(platform_create_directory(wide(scratch / "missing/new").c_str()));
    const uint32_t error = platform_last_error();
    EXPECT_NE(error, PLATFORM_ERROR_ALREADY_EXISTS);
    EXPECT_NE(error, 0u);
}

TEST(PosixPlatformTest, CreateFileTruncatesAndWritesEverything) {
    ScratchDirectory scratch;
    const std::string path = scratch / "file";
    write_file(path, "an older and longer content");

    const PlatformHandle file = platform_create_file(wide(path).c_str());
    ASSERT_NE(file, PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(read_file(path), "");
    std::vector<uint8_t> data(3 * 1024 * 1024 + 7);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint32_t written = 12345;
    EXPECT_TRUE(platform_write_file(file, data.data(), 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(
        platform_write_file(file, data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_EQ(written, data.size());
    platform_close_handle(file);
    EXPECT_EQ(read_file(path), std::string(data.begin(), data.end()));
    EXPECT_EQ(mode_of(path) & 0200, 0200u);
}

TEST(PosixPlatformTest, CreateFileFailsOnADirectory) {
    ScratchDirectory scratch;
    mkdir((scratch / "dir").c_str(), 0755);
    EXPECT_EQ(platform_create_file(wide(scratch / "dir").c_str()), PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(platform_last_error(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform_create_file(wide(scratch / "missing/file").c_str()),
              PLATFORM_INVALID_HANDLE);
}

struct AttributeRow {
    const char* name;
    void (*make)(const std::string& path, const ScratchDirectory& scratch);
    uint32_t attributes;
};

const AttributeRow attribute_rows[] = {
    {"directory", [](const std::string& p, const ScratchDirectory&) { mkdir(p.c_str(), 0755); },
     PLATFORM_ATTRIBUTE_DIRECTORY},
    {"file", [](const std::string& p, const ScratchDirectory&) { write_file(p, "x"); },
     PLATFORM_ATTRIBUTE_NORMAL},
    {"read-only file",
     [](const std::string& p, const ScratchDirectory&) {
         write_file(p, "x");
         chmod(p.c_str(), 0444);
     },
     PLATFORM_ATTRIBUTE_READONLY},
    {"read-only directory",
     [](const std::string& p, const ScratchDirectory&) { mkdir(p.c_str(), 0555); },
     PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_READONLY},
    {"link to a directory",
     [](const std::string& p, const ScratchDirectory& s) {
         mkdir((s / "dir-target").c_str(), 0755);
         ASSERT_EQ(symlink((s / "dir-target").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_REPARSE_POINT},
    {"link to a read-only file",
     [](const std::string& p, const ScratchDirectory& s) {
         write_file(s / "file-target", "x");
         chmod((s / "file-target").c_str(), 0444);
         ASSERT_EQ(symlink((s / "file-target").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_REPARSE_POINT},
    {"dangling link",
     [](const std::string& p, const ScratchDirectory& s) {
         ASSERT_EQ(symlink((s / "nowhere").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_REPARSE_POINT},
};

TEST(PosixPlatformTest, AttributesDescribeTheEntryItself) {
    for (const AttributeRow& row : attribute_rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        mkdir((scratch / "d").c_str(), 0755);
        row.make(scratch / "d/entry", scratch);
        EXPECT_EQ(platform_file_attributes(wide(scratch / "d/entry").c_str()), row.attributes);

        // The enumeration reports the same attributes.
        PlatformFindData entry;
        const PlatformHandle find = platform_find_first(wide(scratch / "d/*").c_str(), &entry);
        ASSERT_NE(find, PLATFORM_INVALID_HANDLE);
        std::vector<std::pair<std::u16string, uint32_t>> seen;
        do {
            seen.emplace_back(entry.name, entry.attributes);
        } while (platform_find_next(find, &entry));
        platform_find_close(find);
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::pair<std::u16string, uint32_t>>{
                            {u".", PLATFORM_ATTRIBUTE_DIRECTORY},
                            {u"..", PLATFORM_ATTRIBUTE_DIRECTORY},
                            {u"entry", row.attributes},
                        }));
    }
    ScratchDirectory scratch;
    EXPECT_EQ(platform_file_attributes(wide(scratch / "absent").c_str()),
              PLATFORM_INVALID_ATTRIBUTES);
}

TEST(PosixPlatformTest, EnumerationSkipsNamesTheContractCannotCarry) {
    ScratchDirectory scratch;
    const std::string long_name(255, 'n');
    for (const std::string& name :
         {std::string("plain"), std::string("..."), std::string("\xC3\xA9t\xC3\xA9"), long_name,
          std::string("bad\xFF"), std::string("back\\slash")}) {
        write_file(scratch / name, "x");
    }
    PlatformFindData entry;
    for (char16_t& unit : entry.name) unit = POISON;
    const PlatformHandle find = platform_find_first(wide(scratch / "*").c_str(), &entry);
    ASSERT_NE(find, PLATFORM_INVALID_HANDLE);
    std::vector<std::u16string> names;
    do {
        names.emplace_back(entry.name);
    } while (platform_find_next(find, &entry));
    EXPECT_EQ(platform_last_error(), 18u);  // ERROR_NO_MORE_FILES
    platform_find_close(find);
    std::sort(names.begin(), names.end());
    std::vector<std::u16string> expected = {u".",     u"..",           u"...", wide(long_name),
                                            u"plain", u"\u00E9t\u00E9"};
    std::sort(expected.begin(), expected.end());
    // A name with "\" would read back as two components; one that is not
    // UTF-8 has no exact UTF-16 form. Neither is reported.
    EXPECT_EQ(names, expected);
}

TEST(PosixPlatformTest, EnumerationOfAMissingDirectoryFails) {
    ScratchDirectory scratch;
    PlatformFindData entry;
    EXPECT_EQ(platform_find_first(wide(scratch / "absent/*").c_str(), &entry),
              PLATFORM_INVALID_HANDLE);
    write_file(scratch / "file", "x");
    EXPECT_EQ(platform_find_first(wide(scratch / "file/*").c_str(), &entry),
              PLATFORM_INVALID_HANDLE);
}

struct ModeRow {
    const char* name;
    bool directory;
    mode_t before;
    uint32_t attributes;
    mode_t after;
};

TEST(PosixPlatformTest, SetAttributesMakesEntriesDeletableOrReadOnly) {
    const ModeRow rows[] = {
        {"read-only file to normal", false, 0444, PLATFORM_ATTRIBUTE_NORMAL, 0644},
        {"owner-less file to normal", false, 0040, PLATFORM_ATTRIBUTE_NORMAL, 0640},
        {"read-only directory to normal", true, 0555, PLATFORM_ATTRIBUTE_NORMAL, 0755},
        {"locked directory to normal", true, 0000, PLATFORM_ATTRIBUTE_NORMAL, 0700},
        {"file to read-only", false, 0664, PLATFORM_ATTRIBUTE_READONLY, 0444},
    };
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        const std::string path = scratch / "entry";
        if (row.directory) {
            mkdir(path.c_str(), 0700);
        } else {
            write_file(path, "x");
        }
        chmod(path.c_str(), row.before);
        EXPECT_TRUE(platform_set_file_attributes(wide(path).c_str(), row.attributes));
        EXPECT_EQ(mode_of(path), row.after);
    }
}

TEST(PosixPlatformTest, SetAttributesNeverReachesThroughALink) {
    ScratchDirectory scratch;
    write_file(scratch / "target", "x");
    chmod((scratch / "target").c_str(), 0444);
    mkdir((scratch / "dir-target").c_str(), 0500);
    ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "link").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "dir-target").c_str(), (scratch / "dir-link").c_str()), 0);

    EXPECT_TRUE(
        platform_set_file_attributes(wide(scratch / "link").c_str(), PLATFORM_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(platform_set_file_attributes(wide(scratch / "dir-link").c_str(),
                                             PLATFORM_ATTRIBUTE_NORMAL));
    EXPECT_EQ(mode_of(scratch / "target"), 0444u);
    EXPECT_EQ(mode_of(scratch / "dir-target"), 0500u);
}

TEST(PosixPlatformTest, RemovingALinkLeavesItsTarget) {
    ScratchDirectory scratch;
    mkdir((scratch / "dir").c_str(), 0755);
    write_file(scratch / "dir/sentinel", "keep");
    write_file(scratch / "file", "keep");
    ASSERT_EQ(symlink((scratch / "dir").c_str(), (scratch / "dir-link").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "file").c_str(), (scratch / "file-link").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "empty").c_str(), (scratch / "empty-link").c_str()), 0);
    mkdir((scratch / "empty").c_str(), 0755);

    EXPECT_TRUE(platform_remove_directory(wide(scratch / "dir-link").c_str()));
    EXPECT_TRUE(platform_remove_directory(wide(scratch / "empty-link").c_str()));
    EXPECT_TRUE(platform_delete_file(wide(scratch / "file-link").c_str()));
    EXPECT_FALSE(present(scratch / "dir-link"));
    EXPECT_FALSE(present(scratch / "empty-link"));
    EXPECT_FALSE(present(scratch / "file-link"));
    EXPECT_EQ(read_file(scratch / "dir/sentinel"), "keep");
    EXPECT_EQ(read_file(scratch / "file"), "keep");
    EXPECT_TRUE(present(scratch / "empty"));
}

struct RemovalRow {
    const char* name;
    bool directory_call;  // remove_directory, else delete_file
    std::string target;   // relative to the scratch directory
    uint32_t error;
};

TEST(PosixPlatformTest, RemovalRefusesTheWrongKindOfEntry) {
    const RemovalRow rows[] = {
        {"remove_directory of a file", true, "file", ERROR_DIRECTORY},
        {"remove_directory of a non-empty directory", true, "full", ERROR_DIR_NOT_EMPTY},
        {"delete_file of a directory", false, "full", ERROR_ACCESS_DENIED},
        {"delete_file of nothing", false, "absent", ERROR_FILE_NOT_FOUND},
    };
    for (const RemovalRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        write_file(scratch / "file", "x");
        mkdir((scratch / "full").c_str(), 0755);
        write_file(scratch / "full/inner", "x");
        const std::u16string path = wide(scratch / row.target);
        EXPECT_FALSE(row.directory_call ? platform_remove_directory(path.c_str())
                                        : platform_delete_file(path.c_str()));
        EXPECT_EQ(platform_last_error(), row.error);
        EXPECT_TRUE(present(scratch / "file"));
        EXPECT_TRUE(present(scratch / "full/inner"));
    }
}

TEST(PosixPlatformTest, EntriesOfAReadOnlyDirectoryCanBeRemoved) {
    // Windows lets a read-only directory's entries go; so does the backend.
    ScratchDirectory scratch;
    {
        Unprivileged nobody(scratch.path());
        const std::string locked = scratch / "locked";
        mkdir(locked.c_str(), 0755);
        write_file(locked + "/file", "x");
        mkdir((locked + "/sub").c_str(), 0755);
        ASSERT_EQ(symlink("/", (locked + "/link").c_str()), 0);
        chmod(locked.c_str(), 0555);

        EXPECT_TRUE(platform_delete_file(wide(locked + "/file").c_str()));
        chmod(locked.c_str(), 0555);
        EXPECT_TRUE(platform_remove_directory(wide(locked + "/sub").c_str()));
        chmod(locked.c_str(), 0555);
        EXPECT_TRUE(platform_remove_directory(wide(locked + "/link").c_str()));
        EXPECT_FALSE(present(locked + "/file"));
        EXPECT_FALSE(present(locked + "/sub"));
        EXPECT_FALSE(present(locked + "/link"));
    }
}

// ---- staging inputs, own path, command line ---------------------------------

class TemporaryEnvironment {
   public:
    explicit TemporaryEnvironment(const char* value) {
        const char* old = getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", value, 1);
        }
    }
    ~TemporaryEnvironment() {
        if (had_) {
            setenv("TMPDIR", old_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

   private:
    bool had_;
    std::string old_;
};

struct TempPathRow {
    const char* name;
    const char* tmpdir;  // null: unset
    std::u16string path;
};

TEST(PosixPlatformTest, TempPathEndsInOneBackslash) {
    const TempPathRow rows[] = {
        {"unset", nullptr, u"\\tmp\\"},
        {"empty", "", u"\\tmp\\"},
        {"no trailing slash", "/var/x", u"\\var\\x\\"},
        {"trailing slash", "/var/x/", u"\\var\\x\\"},
        {"non-ASCII", "/t\xC3\xA9mp", u"\\t\u00E9mp\\"},
    };
    for (const TempPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryEnvironment environment(row.tmpdir);
        char16_t buffer[260];
        for (char16_t& unit : buffer) unit = POISON;
        const uint32_t length = platform_temp_path(buffer, 260);
        ASSERT_EQ(length, row.path.size());
        EXPECT_EQ(std::u16string(buffer), row.path);
    }
}

TEST(PosixPlatformTest, TempPathAnswersTheNeededSizeWhenTheBufferIsShort) {
    TemporaryEnvironment environment("/abc");  // "\abc\": 5 units
    char16_t buffer[8];
    for (char16_t& unit : buffer) unit = POISON;
    EXPECT_EQ(platform_temp_path(buffer, 5), 6u);
    EXPECT_EQ(buffer[0], POISON);
    EXPECT_EQ(platform_temp_path(buffer, 6), 5u);
    EXPECT_EQ(std::u16string(buffer), u"\\abc\\");
    EXPECT_EQ(buffer[6], POISON);
}

TEST(PosixPlatformTest, TempPathFromTextThatIsNotUtf8Fails) {
    TemporaryEnvironment environment("/t\xFF");
    char16_t buffer[16];
    EXPECT_EQ(platform_temp_path(buffer, 16), 0u);
}

TEST(PosixPlatformTest, ModulePathIsCutToTheCapacity) {
    char16_t full[1024];
    const uint32_t length = platform_module_path(full, 1024);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 1024u);
    const std::u16string path(full);
    EXPECT_EQ(path.size(), length);
    const std::u16string tail = u"\\posix_platform_test";
    ASSERT_GE(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);

    char16_t cut[8];
    for (char16_t& unit : cut) unit = POISON;
    EXPECT_EQ(platform_module_path(cut, 5), 5u);
    EXPECT_EQ(std::u16string(cut), path.substr(0, 4));
    EXPECT_EQ(cut[5], POISON);
    // Exactly as long as the capacity: no room for the terminator.
    EXPECT_EQ(platform_module_path(full, length), length);
    EXPECT_EQ(std::u16string(full), path.substr(0, length - 1));
}

// Run only as a child of CommandLineIsRebuiltFromTheArguments: writes what
// the backend makes of its own command line to the file the parent names.
TEST(PosixPlatformTest, DISABLED_ReportCommandLineChild) {
    const char* report = getenv("QUILLMARSH_COMMAND_LINE_REPORT");
    ASSERT_NE(report, nullptr);
    std::u16string line = platform_command_line();
    std::string bytes;
    for (char16_t unit : line) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    write_file(report, bytes);
}

TEST(PosixPlatformTest, CommandLineIsRebuiltFromTheArguments) {
    ScratchDirectory scratch;
    const std::string report = scratch / "report";
    const std::vector<std::string> arguments = {
        "my setup",  // program name with a blank: quoted, never escaped
        "--gtest_filter=PosixPlatformTest.DISABLED_ReportCommandLineChild",
        "--gtest_also_run_disabled_tests",
        "plain",
        "two words",
        "tab\there",
        "say \"hi\"",
        "",
        "trailing\\",
        "blank and trailing\\",
        "back\\\"quote",
        "\xC3\xA9",
        "bad\xFF",
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("QUILLMARSH_COMMAND_LINE_REPORT", report.c_str(), 1);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string bytes = read_file(report);
    std::u16string line;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        line += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                      (static_cast<uint8_t>(bytes[i + 1]) << 8));
    }
    EXPECT_EQ(line,
              u"\"my setup\" --gtest_filter=PosixPlatformTest.DISABLED_ReportCommandLineChild "
              u"--gtest_also_run_disabled_tests plain "
              u"\"two words\" \"tab\there\" \"say \\\"hi\\\"\" \"\" trailing\\ "
              u"\"blank and trailing\\\\\" \"back\\\\\\\"quote\" \u00E9 bad\uFFFD");
}

// ---- child processes ----------------------------------------------------------

// A child that writes each argument as "[argument]" on a line of args.txt in
// its current directory and ends with the given code.
void write_argument_printer(const std::string& path, const std::string& ending) {
    write_file(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n" +
                         ending + "\n");
    chmod(path.c_str(), 0755);
}

struct SplitRow {
    const char* name;
    std::u16string arguments;  // behind the program name
    std::string printed;
};

TEST(PosixPlatformTest, ChildGetsTheArgumentsOfTheWindowsRules) {
    const SplitRow rows[] = {
        {"no arguments", u"", ""},
        {"plain words", u" a b c", "[a]\n[b]\n[c]\n"},
        {"runs of blanks and tabs", u" \t a  \t b \t", "[a]\n[b]\n"},
        {"quoted blank", u" \"a b\" c", "[a b]\n[c]\n"},
        {"backslashes are literal", uR"( a\b\\c)", "[a\\b\\\\c]\n"},
        {"backslashes at the end", uR"( a\\)", "[a\\\\]\n"},
        {"escaped quote", uR"( a\"b)", "[a\"b]\n"},
        {"2n backslashes and a quote", uR"( "a\\" b)", "[a\\]\n[b]\n"},
        {"2n+1 backslashes and a quote", uR"( "a\\\"b")", "[a\\\"b]\n"},
        {"empty argument", uR"( "" x)", "[]\n[x]\n"},
        {"doubled quote inside quotes", uR"( "a""b")", "[a\"b]\n"},
        {"quotes toggle inside a word", uR"( a"b c"d)", "[ab cd]\n"},
        {"unclosed quote", uR"( "a b)", "[a b]\n"},
        {"non-ASCII", u" \u00E9\U0001F600", "[\xC3\xA9\xF0\x9F\x98\x80]\n"},
    };
    for (const SplitRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        mkdir((scratch / "work dir").c_str(), 0755);
        write_argument_printer(scratch / "printer", "exit 7");
        // The program name, quoted with a blank and a backslash, is skipped
        // by its own rule.
        std::u16string line = u"\"C:\\x y\\printer\"" + row.arguments;

        PlatformProcess child = {0, 0};
        ASSERT_TRUE(platform_create_process(wide(scratch / "printer").c_str(), line.data(),
                                            wide(scratch / "work dir").c_str(), &child));
        platform_wait_process(child.process);
        uint32_t code = 1;
        EXPECT_TRUE(platform_process_exit_code(child.process, &code));
        EXPECT_EQ(code, 7u);
        platform_close_handle(child.thread);
        platform_close_handle(child.process);
        EXPECT_EQ(read_file(scratch / "work dir/args.txt"), row.printed);
    }
}

struct ExitRow {
    const char* name;
    std::string ending;
    uint32_t code;
};

TEST(PosixPlatformTest, ExitCodeOfTheChild) {
    const ExitRow rows[] = {
        {"zero", "exit 0", 0},
        {"255", "exit 255", 255},
        {"killed by SIGKILL", "kill -KILL $$", 128 + SIGKILL},
        {"killed by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
    };
    for (const ExitRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        write_argument_printer(scratch / "child", row.ending);
        std::u16string line = u"child";
        PlatformProcess child = {0, 0};
        ASSERT_TRUE(platform_create_process(wide(scratch / "child").c_str(), line.data(),
                                            wide(scratch.path()).c_str(), &child));
        platform_wait_process(child.process);
        uint32_t code = 0xDEADBEEF;
        EXPECT_TRUE(platform_process_exit_code(child.process, &code));
        EXPECT_EQ(code, row.code);
        platform_close_handle(child.thread);
        platform_close_handle(child.process);
    }
}

struct LaunchFailureRow {
    const char* name;
    std::string application;  // relative to the scratch directory
    std::string directory;
    uint32_t error;
};

TEST(PosixPlatformTest, ChildThatCannotStartIsAFailure) {
    const LaunchFailureRow rows[] = {
        {"no such program", "absent", ".", ERROR_FILE_NOT_FOUND},
        {"no such current directory", "child", "absent", ERROR_DIRECTORY},
        {"not executable", "plain", ".", ERROR_ACCESS_DENIED},
    };
    for (const LaunchFailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        write_argument_printer(scratch / "child", "exit 0");
        write_file(scratch / "plain", "#!/bin/sh\n");
        Unprivileged nobody(scratch.path());  // root may run a file without x bits
        std::u16string line = u"child";
        PlatformProcess child = {0, 0};
        EXPECT_FALSE(platform_create_process(wide(scratch / row.application).c_str(), line.data(),
                                             wide(scratch / row.directory).c_str(), &child));
        EXPECT_EQ(platform_last_error(), row.error);
        EXPECT_EQ(child.process, 0u);
        EXPECT_FALSE(present(scratch / "args.txt"));
    }
}

// ---- memory, resource, report, exit ---------------------------------------------

TEST(PosixPlatformTest, PagesAreZeroFilledAndWritable) {
    for (uint64_t bytes :
         {uint64_t{1}, uint64_t{4096}, uint64_t{3 * 4096 + 5}, uint64_t{1} << 24}) {
        SCOPED_TRACE(bytes);
        uint8_t* block = static_cast<uint8_t*>(platform_allocate_pages(bytes));
        ASSERT_NE(block, nullptr);
        for (uint64_t i = 0; i < bytes; i += 997) EXPECT_EQ(block[i], 0) << i;
        EXPECT_EQ(block[bytes - 1], 0);
        for (uint64_t i = 0; i < bytes; ++i) block[i] = 0xAB;
        platform_free_pages(block);
    }
    EXPECT_EQ(platform_allocate_pages(0), nullptr);
    EXPECT_EQ(platform_allocate_pages(UINT64_MAX), nullptr);
}

TEST(PosixPlatformTest, HeapBlocksAreZeroFilledWhenAsked) {
    uint8_t* block = static_cast<uint8_t*>(platform_heap_allocate(4096, true));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) EXPECT_EQ(block[i], 0) << i;
    platform_heap_free(block);
    void* empty = platform_heap_allocate(0, false);
    EXPECT_NE(empty, nullptr);
    platform_heap_free(empty);
}

TEST(PosixPlatformTest, PayloadResourceIsTheFileBesideTheExecutable) {
    char16_t module[1024];
    ASSERT_GT(platform_module_path(module, 1024), 0u);
    std::string payload;
    for (const char16_t* unit = module; *unit != 0; ++unit) {
        payload += *unit == u'\\' ? '/' : static_cast<char>(*unit);  // the build path is ASCII
    }
    payload += ".payload";
    unlink(payload.c_str());
    EXPECT_EQ(platform_find_resource(201), 0u);

    const std::string bytes = std::string("QMZ1") + std::string(1, '\0') + "payload bytes";
    write_file(payload, bytes);
    EXPECT_EQ(platform_find_resource(200), 0u);
    const PlatformHandle found = platform_find_resource(201);
    ASSERT_NE(found, 0u);
    const PlatformHandle loaded = platform_load_resource(found);
    ASSERT_NE(loaded, 0u);
    EXPECT_EQ(platform_resource_size(found), bytes.size());
    const uint8_t* data = platform_lock_resource(loaded);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), bytes.size()), bytes);
    unlink(payload.c_str());
    // Still mapped after the file is gone: readable for the whole run.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), bytes.size()), bytes);
}

TEST(PosixPlatformTest, ErrorBoxWritesTitleAndTextToStandardError) {
    testing::internal::CaptureStderr();
    platform_error_box(u"Could not create temporary staging directory.", u"Quillmarsh Setup");
    platform_error_box(u"caf\u00E9 \U0001F600 \xD800", u"T");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quillmarsh Setup: Could not create temporary staging directory.\n"
              "T: caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\n");
}

TEST(PosixPlatformDeathTest, ExitEndsTheProcessWithTheCode) {
    EXPECT_EXIT(platform_exit_process(3), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(platform_exit_process(0), testing::ExitedWithCode(0), "");
}

}  // namespace
