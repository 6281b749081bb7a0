// The Win32 backend and the staging code on Windows (under Wine): the
// conversion guard against a cut surrogate pair, creation that fails on any
// existing name, tree removal with read-only entries, the staging directory
// in the real temporary directory, and a child process with its exit code.
// No symbolic links here: Wine 8 deletes a link's target on DeleteFileW and
// RemoveDirectoryW, so link handling is tested on the POSIX backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/platform/utf8_cases.h"
#include "util/staging.h"

namespace {

// Filler for output buffers: a unit that still holds this value after a call was not written by
// it.
constexpr char16_t POISON = 0xBEEF;

// A directory of its own under the temporary directory, removed afterwards
// with the code under test's own remove_tree.
class Scratch {
   public:
    // Failures here are recorded with EXPECT because googletest's ASSERT macros return from the
    // function, which a constructor does not allow. The test body therefore still runs after a
    // failed setup.
    Scratch() {
        char16_t temp[260];
        const uint32_t length = platform_temp_path(temp, 260);
        EXPECT_GT(length, 0u);
        // The name is joined straight on, so the temporary path has to end in a separator. The
        // process id keeps parallel runs apart and the counter keeps objects of one run apart: the
        // second Scratch of process 42 ends in "qm-platform-test-42-2".
        path_ = std::u16string(temp, length) + u"qm-platform-test-" +
                to_wide(std::to_string(platform_process_id()) + "-" + std::to_string(++count_));
        EXPECT_TRUE(platform_create_directory(path_.c_str()));
    }
    ~Scratch() { remove_tree(path_.c_str()); }
    // A copy would remove the same directory a second time, or while the other object still uses
    // it.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::u16string operator/(const std::u16string& name) const { return path_ + u"\\" + name; }
    const std::u16string& path() const { return path_; }

    // Widens unit by unit without decoding, so it is right for ASCII input only.
    static std::u16string to_wide(const std::string& ascii) {
        return std::u16string(ascii.begin(), ascii.end());
    }

   private:
    std::u16string path_;
    static inline int count_ = 0;
};

// Any failure to read the attributes counts as absence, whatever its cause.
bool exists(const std::u16string& path) {
    return platform_file_attributes(path.c_str()) != PLATFORM_INVALID_ATTRIBUTES;
}

// The ASSERT macros leave only this helper, not the calling test, which goes on after a failure
// recorded here.
void make_file(const std::u16string& path, const std::string& contents) {
    const PlatformHandle file = platform_create_file(path.c_str());
    ASSERT_NE(file, PLATFORM_INVALID_HANDLE);
    uint32_t written = 0;
    ASSERT_TRUE(platform_write_file(file, reinterpret_cast<const uint8_t*>(contents.data()),
                                    static_cast<uint32_t>(contents.size()), &written));
    ASSERT_EQ(written, contents.size());
    platform_close_handle(file);
}

TEST(Win32PlatformTest, Utf8ConversionIsStrict) {
    for (const Utf8Case& row : utf8_cases()) {
        SCOPED_TRACE(row.name);
        // The buffer is four units longer than the capacity passed on. With a capacity of 3 it has
        // 7 units, and indexes 3 to 6 must keep the filler.
        std::vector<char16_t> out(static_cast<size_t>(row.capacity) + 4, POISON);
        const int32_t units =
            platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                  static_cast<int32_t>(row.bytes.size()), out.data(), row.capacity);
        if (row.ok) {
            // This has to stop the test on a mismatch, since the next line uses the count as a
            // length to read from the buffer.
            ASSERT_EQ(units, static_cast<int32_t>(row.units.size()));
            EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(units)), row.units);
        } else {
            EXPECT_EQ(units, 0);
        }
        // Runs for accepted and rejected rows alike. What a rejected row leaves within the
        // capacity is not checked.
        for (size_t i = static_cast<size_t>(row.capacity); i < out.size(); ++i) {
            EXPECT_EQ(out[i], POISON) << "written past the capacity at " << i;
        }
    }
    for (uint8_t lead : utf8_impossible_leads()) {
        SCOPED_TRACE(testing::Message() << "lead byte 0x" << std::hex << int{lead});
        // Three continuation bytes follow, enough for the longest valid sequence, so a rejection
        // cannot be put down to input that ends too early.
        const uint8_t bytes[] = {lead, 0x80, 0x80, 0x80};
        char16_t out[8];
        EXPECT_EQ(platform_utf8_to_wide(bytes, sizeof bytes, out, 8), 0);
    }
}

TEST(Win32PlatformTest, CreateDirectoryFailsWithAlreadyExistsForAnyEntry) {
    Scratch scratch;
    ASSERT_TRUE(platform_create_directory((scratch / u"dir").c_str()));
    make_file(scratch / u"file", "x");
    for (const char16_t* name : {u"dir", u"file"}) {
        SCOPED_TRACE(name[0] == u'd' ? "a directory" : "a file");
        EXPECT_FALSE(platform_create_directory((scratch / name).c_str()));
        // The error code is read right after the failing call, before another platform call can
        // replace it.
        EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ALREADY_EXISTS);
    }
    // A missing parent also makes creation fail, but it must not be reported as a name already
    // taken.
    EXPECT_FALSE(platform_create_directory((scratch / u"missing\\dir").c_str()));
    EXPECT_NE(platform_last_error(), PLATFORM_ERROR_ALREADY_EXISTS);
}

TEST(Win32PlatformTest, CreateFileTruncatesAndRefusesADirectory) {
    Scratch scratch;
    make_file(scratch / u"file", "a longer older content");
    make_file(scratch / u"file", "new");
    PlatformFindData entry;
    const PlatformHandle find = platform_find_first((scratch / u"*").c_str(), &entry);
    ASSERT_NE(find, PLATFORM_INVALID_HANDLE);
    std::vector<std::u16string> names;
    // The first entry is already filled in by the opening call, so the body runs before the search
    // is advanced.
    do {
        names.emplace_back(entry.name);
    } while (platform_find_next(find, &entry));
    platform_find_close(find);
    // The order of enumeration is up to the file system, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"file"}));

    ASSERT_TRUE(platform_create_directory((scratch / u"dir").c_str()));
    EXPECT_EQ(platform_create_file((scratch / u"dir").c_str()), PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ACCESS_DENIED);
}

TEST(Win32PlatformTest, RemoveTreeTakesReadOnlyEntriesAndDotNames) {
    Scratch scratch;
    // The tree sits one level below the scratch directory, so that the test can tell whether
    // removal stops at the path it was given.
    const std::u16string root = scratch / u"root";
    ASSERT_TRUE(platform_create_directory(root.c_str()));
    ASSERT_TRUE(platform_create_directory((root + u"\\sub").c_str()));
    ASSERT_TRUE(platform_create_directory((root + u"\\sub\\deeper").c_str()));
    // The names ".hidden" and "..x" catch a walk that skips everything starting with a dot instead
    // of exactly "." and "..". A skipped file would keep its directory from being empty, and so
    // from being removed.
    for (const char16_t* name :
         {u"\\a", u"\\.hidden", u"\\..x", u"\\sub\\b", u"\\sub\\deeper\\c"}) {
        make_file(root + name, "x");
        ASSERT_TRUE(
            platform_set_file_attributes((root + name).c_str(), PLATFORM_ATTRIBUTE_READONLY));
    }
    // Directories get the attribute too, since Windows refuses to remove a read-only one. The
    // empty name stands for the root itself.
    for (const char16_t* name : {u"\\sub\\deeper", u"\\sub", u""}) {
        ASSERT_TRUE(
            platform_set_file_attributes((root + name).c_str(), PLATFORM_ATTRIBUTE_READONLY));
    }
    // Confirms that the attribute really took hold; without it the removal below would prove
    // nothing about read-only entries.
    EXPECT_NE(platform_file_attributes((root + u"\\a").c_str()) & PLATFORM_ATTRIBUTE_READONLY, 0u);

    remove_tree(root.c_str());
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(scratch.path()));
    // Removing a path that does not exist must leave its parent alone.
    remove_tree((scratch / u"absent").c_str());
    EXPECT_TRUE(exists(scratch.path()));
}

// The prefix form of a full path on a drive.
std::u16string prefixed(const std::u16string& full) { return u"\\\\?\\" + full; }

// Names that a plain path changes (trailing dots and spaces go) and paths
// past 260 units, made through the prefix form as any program may make
// them: remove_tree, given the plain path, takes them all. No device names
// here (nul.txt, con, aux): under Wine as root a plain path would reach the
// host's devices; the end-to-end test makes those in a namespace of its own.
TEST(Win32PlatformTest, RemoveTreeTakesNamesAndDepthsAPlainPathCannotReach) {
    Scratch scratch;
    const std::u16string root = prefixed(scratch / u"root");
    ASSERT_TRUE(platform_create_directory(root.c_str()));
    // Through a plain path the first two would both become "trail", and the others "dots" and "a".
    for (const char16_t* name : {u"trail.", u"trail ", u"dots..", u"a . ."}) {
        make_file(root + u"\\" + name, "x");
        ASSERT_TRUE(platform_set_file_attributes((root + u"\\" + name).c_str(),
                                                 PLATFORM_ATTRIBUTE_READONLY));
    }
    // Here the altered name is a directory's, so the walk has to keep it exact while going down to
    // the file inside.
    ASSERT_TRUE(platform_create_directory((root + u"\\dir.").c_str()));
    make_file(root + u"\\dir.\\inner ", "x");
    // Five names of 100 units: the file's path passes 500 units.
    std::u16string deep = root;
    // The letters run from a to e, and each step adds 101 units with its separator: 505 on top of
    // the root.
    for (char16_t letter = u'a'; letter < u'f'; ++letter) {
        deep += u"\\" + std::u16string(100, letter);
        ASSERT_TRUE(platform_create_directory(deep.c_str()));
    }
    make_file(deep + u"\\deepest", "x");
    // 100 levels of one-letter names: the walk's level stack grows three times.
    std::u16string chain = root + u"\\chain";
    ASSERT_TRUE(platform_create_directory(chain.c_str()));
    for (int level = 0; level < 100; ++level) {
        chain += u"\\c";
        ASSERT_TRUE(platform_create_directory(chain.c_str())) << level;
    }
    make_file(chain + u"\\end.", "x");
    // These checks make sure the hard cases exist under their exact names before the removal is
    // judged.
    ASSERT_TRUE(exists(deep + u"\\deepest"));
    ASSERT_TRUE(exists(root + u"\\trail."));
    ASSERT_GT(deep.size(), 500u);

    // The plain form goes in, while the check afterwards uses the prefix form.
    remove_tree((scratch / u"root").c_str());
    EXPECT_FALSE(exists(root));
    EXPECT_TRUE(exists(scratch.path()));
}

TEST(Win32PlatformTest, RemoveTreeTakesAPrefixFormPathAsItIs) {
    // "x." and "x" are two directories; the prefix form names the first one
    // alone, where its full path would be the second one's.
    Scratch scratch;
    for (const char16_t* name : {u"x.", u"x"}) {
        ASSERT_TRUE(platform_create_directory(prefixed(scratch / name).c_str()));
        make_file(prefixed(scratch / name) + u"\\f", "x");
    }
    remove_tree(prefixed(scratch / u"x.").c_str());
    EXPECT_FALSE(exists(prefixed(scratch / u"x.")));
    // The sibling's file must survive: had "x." been shortened to "x", this is the tree that would
    // be gone.
    EXPECT_TRUE(exists(scratch / u"x\\f"));
}

struct FullPathRow {
    const char* name;
    std::u16string path;      // behind the scratch directory's path
    std::u16string expected;  // behind the scratch directory's path
};

// None of the paths below the scratch directory are created, so the results cannot depend on what
// exists on disk.
TEST(Win32PlatformTest, FullPathIsWorkedOutFromTheText) {
    Scratch scratch;
    const FullPathRow rows[] = {
        {"forward slashes", u"/a/b", u"\\a\\b"},
        {"'.', '..' and doubled separators", u"\\a\\.\\x\\..\\\\b", u"\\a\\b"},
        {"trailing dots and spaces of the last name", u"\\a\\b. .", u"\\a\\b"},
        {"'..' above the scratch directory", u"\\..\\q", u""},
    };
    const std::u16string base = scratch.path();
    for (const FullPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string given = base + row.path;
        std::u16string expected = base + row.expected;
        // An empty expectation marks the row that climbs out of the scratch directory: with a base
        // of C:\t\s, the path C:\t\s\..\q must give C:\t\q.
        if (row.expected.empty()) expected = base.substr(0, base.rfind(u'\\')) + u"\\q";
        char16_t buffer[600];
        for (char16_t& unit : buffer) unit = POISON;
        // The return value has two meanings. When the buffer is too small it is the size needed
        // with the terminator, and when the result fits it is the length without it. For a 10-unit
        // result the three calls give 11, 11 and 10.
        EXPECT_EQ(platform_full_path(given.c_str(), nullptr, 0), expected.size() + 1);
        // The capacity is one unit short, with room for the text but not for its terminator; the
        // buffer must stay untouched.
        EXPECT_EQ(platform_full_path(given.c_str(), buffer, static_cast<uint32_t>(expected.size())),
                  expected.size() + 1);
        EXPECT_EQ(buffer[0], POISON);
        ASSERT_EQ(platform_full_path(given.c_str(), buffer, 600), expected.size());
        EXPECT_EQ(std::u16string(buffer), expected);
    }
}

TEST(Win32PlatformTest, StagingDirectoryIsCreatedInTheTemporaryDirectory) {
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    // Copied at once, because the next call puts its own path in the same variable.
    const std::u16string first(staging_dir);
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::u16string second(staging_dir);
    EXPECT_NE(first, second);
    const std::u16string prefix = std::u16string(temp_dir) + u"Quillmarsh-setup-";
    for (const std::u16string& path : {first, second}) {
        EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0);
        EXPECT_EQ(platform_file_attributes(path.c_str()) & PLATFORM_ATTRIBUTE_DIRECTORY,
                  PLATFORM_ATTRIBUTE_DIRECTORY);
        remove_tree(path.c_str());
        EXPECT_FALSE(exists(path));
    }
    EXPECT_EQ(std::u16string(temp_dir).back(), u'\\');
}

TEST(Win32PlatformTest, ChildRunsInItsDirectoryAndReportsItsExitCode) {
    Scratch scratch;
    char16_t system_directory[] = u"C:\\windows\\system32\\cmd.exe";
    // The file name is relative, so finding where.txt in the scratch directory shows where the
    // child ran. The exit code does not fit in 16 bits: cut to that width, 70000 would arrive as
    // 4464.
    std::u16string line = u"cmd.exe /c cd > where.txt & exit 70000";
    PlatformProcess child = {0, 0};
    ASSERT_TRUE(
        platform_create_process(system_directory, line.data(), scratch.path().c_str(), &child));
    // The exit code is final only once the child has ended. Waiting also matters for cleanup, as
    // Windows does not remove a directory that a running process has as its current one.
    platform_wait_process(child.process);
    uint32_t code = 1;
    EXPECT_TRUE(platform_process_exit_code(child.process, &code));
    EXPECT_EQ(code, 70000u);
    // The caller owns both handles and has to close each one.
    platform_close_handle(child.thread);
    platform_close_handle(child.process);
    EXPECT_TRUE(exists(scratch / u"where.txt"));

    std::u16string missing = u"absent.exe";
    EXPECT_FALSE(platform_create_process((scratch / u"absent.exe").c_str(), missing.data(),
                                         scratch.path().c_str(), &child));
}

TEST(Win32PlatformTest, ModulePathAndCommandLineNameThisProgram) {
    char16_t path[260];
    const uint32_t length = platform_module_path(path, 260);
    ASSERT_GT(length, 0u);
    const std::u16string tail = u"win32_platform_test.exe";
    const std::u16string module(path, length);
    ASSERT_GE(module.size(), tail.size());
    EXPECT_EQ(module.substr(module.size() - tail.size()), tail);
    char16_t cut[8];
    // A buffer that is too small gives back its own capacity, so a result equal to the capacity
    // means the path was cut.
    EXPECT_EQ(platform_module_path(cut, 8), 8u);
    EXPECT_NE(std::u16string(platform_command_line()).find(u"win32_platform_test"),
              std::u16string::npos);
}

TEST(Win32PlatformTest, MemoryIsZeroFilled) {
    // The size is 12293 bytes, five past three whole pages, so the check also reaches into a page
    // that is only partly asked for.
    uint8_t* pages = static_cast<uint8_t*>(platform_allocate_pages(3 * 4096 + 5));
    ASSERT_NE(pages, nullptr);
    for (int i = 0; i < 3 * 4096 + 5; ++i) ASSERT_EQ(pages[i], 0) << i;
    platform_free_pages(pages);
    // Heap blocks can be reused memory, so zeroed contents have to be requested through the second
    // argument.
    uint8_t* block = static_cast<uint8_t*>(platform_heap_allocate(2048, true));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(block[i], 0) << i;
    platform_heap_free(block);
}

}  // namespace
