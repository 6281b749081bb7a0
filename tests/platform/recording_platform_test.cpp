// The recording backend itself: it must behave like the Windows calls it
// stands for, or the sequences checked against it prove nothing.
#include "tests/platform/recording_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using recording::calls;
using recording::script;

// Drives the scripted platform through its platform_ functions and checks both the answers and the
// traces they leave. A test sets up files or script entries first, because a call reads them when
// it runs, then makes the calls and compares results, the in-memory state and the record. The
// script, record, file system and last error are shared global state, so the fixture resets them
// around every test. Expected records list platform calls alone: inspection helpers such as
// file_contents() and open_handles() add no entry.
class RecordingPlatformTest : public ::testing::Test {
   protected:
    void SetUp() override { recording::reset(); }
    // The second reset releases blocks a test still holds and keeps its script from reaching tests
    // outside this fixture.
    void TearDown() override { recording::reset(); }
};

TEST_F(RecordingPlatformTest, FileSystemAnswersLikeWindows) {
    recording::add_directory(u"C:\\T");
    recording::add_file(u"C:\\T\\ro", "x", PLATFORM_ATTRIBUTE_READONLY);
    recording::add_directory(u"C:\\Target");
    recording::add_link(u"C:\\T\\link", u"C:\\Target");

    // A missing parent is an error of its own: one call creates one level and never fills in the
    // path above it.
    EXPECT_FALSE(platform_create_directory(u"C:\\Missing\\d"));
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(platform_create_directory(u"C:\\T\\ro"));
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(platform_create_directory(u"C:/T//d"));  // separators normalised
    EXPECT_FALSE(platform_delete_file(u"C:\\T\\ro"));
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ACCESS_DENIED);
    // The child makes d non-empty, which the refusal two lines down depends on.
    EXPECT_TRUE(platform_create_directory(u"C:\\T\\d\\e"));
    EXPECT_FALSE(platform_remove_directory(u"C:\\T\\d"));
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(platform_remove_directory(u"C:\\T\\ro"));
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_DIRECTORY);
    // A path through a link reaches the target; the link itself goes alone.
    EXPECT_TRUE(platform_create_directory(u"C:\\T\\link\\inner"));
    EXPECT_TRUE(recording::exists(u"C:\\Target\\inner"));
    EXPECT_EQ(platform_file_attributes(u"C:\\T\\link"),
              PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_REPARSE_POINT);
    // Setting attributes on a link changes its target, as on Windows.
    EXPECT_TRUE(platform_set_file_attributes(u"C:\\T\\link", PLATFORM_ATTRIBUTE_READONLY));
    // The bit is added to the target's directory attribute, while the link's own attributes, read
    // next, stay as they were.
    EXPECT_EQ(recording::attributes_of(u"C:\\Target"),
              PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_READONLY);
    EXPECT_EQ(platform_file_attributes(u"C:\\T\\link"),
              PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(platform_remove_directory(u"C:\\T\\link"));
    // The inner directory made through the link survives, so removing the link did not descend
    // into its target.
    EXPECT_EQ(recording::listing(u"C:\\Target"), std::vector<std::string>{"inner\\"});
    // The read-only file is still listed because both attempts to remove it, as a file and as a
    // directory, were refused.
    EXPECT_EQ(recording::listing(u"C:\\T"), (std::vector<std::string>{"d\\", "d\\e\\", "ro"}));
}

TEST_F(RecordingPlatformTest, TempPath2IsFoundOnlyWhereScriptedAndDescriptorsAreKept) {
    recording::add_directory(u"C:\\T");
    const PlatformHandle kernel32 = platform_module_handle(u"kernel32.dll");
    ASSERT_NE(kernel32, 0u);
    EXPECT_EQ(platform_module_handle(u"shell32.dll"), 0u);
    // Asked before temp_path2 is scripted, the lookup answers 0; the same lookup succeeds once the
    // field is set, so the order of these lines matters.
    EXPECT_EQ(platform_function_address(kernel32, "GetTempPath2W"), 0u);
    recording::script().temp_path2 = u"C:\\Windows\\SystemTemp\\";
    const PlatformFunction found = platform_function_address(kernel32, "GetTempPath2W");
    ASSERT_NE(found, 0u);
    char16_t buffer[32];
    // On success the count leaves out the terminator: the path has 22 units and needs 23 places.
    // With a capacity of 22 the call below therefore answers 23 instead of 22.
    EXPECT_EQ(platform_temp_path2(found, buffer, 32), 22u);
    EXPECT_EQ(recording::narrow(buffer), "C:\\Windows\\SystemTemp\\");
    EXPECT_EQ(platform_temp_path2(found, buffer, 22), 23u);  // the size it needs

    // Only as many bytes as the self-relative layout says are kept.
    const uint8_t descriptor[] = {1, 0,  0x04, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,
                                  0, 20, 0,    0,    0, 2, 0, 8, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    EXPECT_TRUE(platform_create_protected_directory(u"C:\\T\\p", descriptor));
    // The array has 30 bytes, and the two trailing 0xEE lie beyond the descriptor's end, so the
    // kept copy must equal the first 28.
    EXPECT_EQ(recording::security_descriptor_of(u"C:\\T\\p"),
              std::vector<uint8_t>(descriptor, descriptor + 28));
    EXPECT_EQ(recording::calls().back(),
              R"(create_directory("C:\T\p", security descriptor of 28 bytes) -> true)");
}

TEST_F(RecordingPlatformTest, FilesAreCreatedTruncatedAndWritten) {
    recording::add_directory(u"C:\\T");
    recording::add_file(u"C:\\T\\f", "old contents");
    // The key counts write_file calls from 1, so the first write is complete and the second stores
    // 3 of its 5 bytes.
    script().short_writes[2] = 3;

    const PlatformHandle file = platform_create_file(u"C:\\T\\f");
    ASSERT_NE(file, PLATFORM_INVALID_HANDLE);
    // A start value that no write here can report shows whether the call really filled in the
    // count.
    uint32_t written = 99;
    const uint8_t data[] = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_TRUE(platform_write_file(file, data, 2, &written));
    EXPECT_EQ(written, 2u);
    // A short write still returns true, so a caller notices it only by comparing the count with
    // the size it asked for.
    EXPECT_TRUE(platform_write_file(file, data, 5, &written));
    EXPECT_EQ(written, 3u);
    platform_close_handle(file);
    // Closing twice is deliberate: the record marks the second close, and the open handle count
    // must not drop below 0.
    platform_close_handle(file);
    // "ab" from the first write and "abc" from the short one. Without truncation on opening, the
    // tail of the old text would remain and give "ababcontents".
    EXPECT_EQ(recording::file_contents(u"C:\\T\\f"), "ababc");
    EXPECT_EQ(platform_create_file(u"C:\\T"), PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(platform_create_file(u"C:\\T\\no\\f"), PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(recording::open_handles(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           R"(create_file("C:\T\f") -> file#1)",
                           "write_file(file#1, 2) -> true, 2 written",
                           "write_file(file#1, 5) -> true, 3 written",
                           "close_handle(file#1)",
                           "close_handle(file#1) (not an open handle)",
                           R"(create_file("C:\T") -> INVALID_HANDLE_VALUE)",
                           R"(create_file("C:\T\no\f") -> INVALID_HANDLE_VALUE)",
                       }));
}

TEST_F(RecordingPlatformTest, ScriptedFailuresHitTheNamedCall) {
    // Only the second allocation fails; the calls around it behave normally.
    recording::fail_call("allocate_pages", 2, 8);
    void* first = platform_allocate_pages(100);
    void* second = platform_allocate_pages(100);
    void* third = platform_allocate_pages(100);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    // The third allocation succeeded in between, yet the error is still 8: success does not clear
    // the last error.
    EXPECT_EQ(platform_last_error(), 8u);
    ASSERT_NE(third, nullptr);
    // Index 99 is the last of the 100 bytes requested, so zero filling must reach the end of the
    // block.
    EXPECT_EQ(static_cast<uint8_t*>(third)[99], 0);
    platform_free_pages(third);
    platform_free_pages(third);
    // The block still live is the first one; the repeated free of the third must not be counted
    // against it.
    EXPECT_EQ(recording::live_page_blocks(), 1);
    EXPECT_EQ(recording::call_names(),
              (std::vector<std::string>{"allocate_pages", "allocate_pages", "allocate_pages",
                                        "last_error", "free_pages", "free_pages"}));
    // The third allocation is named pages#2 because the failed one used up no number. Index 5 is
    // the second free, the last of six calls.
    EXPECT_EQ(calls()[5], "free_pages(pages#2) (not a live page block)");
    recording::reset();  // releases what the code under test kept
    EXPECT_EQ(recording::live_page_blocks(), 0);
}

TEST_F(RecordingPlatformTest, ExitThrowsAndBoxIsRecorded) {
    platform_error_box(u"Corrupted installer payload.", u"Quillmarsh Setup");
    try {
        platform_exit_process(1);
        // Reached only if the exit call returns, which would let the code under test run on past
        // its end.
        FAIL() << "platform_exit_process returned";
    } catch (const recording::ProcessExit& exit) {
        EXPECT_EQ(exit.code, 1u);
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           R"(error_box("Corrupted installer payload.", "Quillmarsh Setup"))",
                           "exit_process(1)",
                       }));
}

TEST_F(RecordingPlatformTest, PathQueriesCutAndSizeLikeWindows) {
    script().module_path = u"C:\\abcdef";
    script().temp_path = u"C:\\T\\";
    char16_t buffer[16];
    EXPECT_EQ(platform_module_path(buffer, 16), 9u);
    // The answer is 9 here as well as for the uncut path above, so a caller must compare it with
    // the capacity to detect a cut. Eight units and a terminator are stored.
    EXPECT_EQ(platform_module_path(buffer, 9), 9u);  // cut: no room for the terminator
    EXPECT_EQ(std::u16string(buffer), u"C:\\abcde");
    // A path of 5 units needs 6 places: too small a buffer yields 6, the terminator included,
    // while a fitting one yields 5 without it.
    EXPECT_EQ(platform_temp_path(buffer, 5), 6u);  // too small: the size needed
    EXPECT_EQ(platform_temp_path(buffer, 6), 5u);
    EXPECT_EQ(std::u16string(buffer), u"C:\\T\\");
}

TEST_F(RecordingPlatformTest, ConversionIsStrictAndRecordedByteForByte) {
    const uint8_t good[] = {'a', 0xC3, 0xA9};
    const uint8_t overlong[] = {0xC0, 0xAF};
    char16_t out[4];
    EXPECT_EQ(platform_utf8_to_wide(good, 3, out, 4), 2);
    // C0 AF is an overlong spelling of "/", which a strict decoder refuses; 0 reports the failure.
    EXPECT_EQ(platform_utf8_to_wide(overlong, 2, out, 4), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           R"(utf8_to_wide("a\xC3\xA9", 3, 4) -> 2)",
                           R"(utf8_to_wide("\xC0\xAF", 2, 4) -> 0)",
                       }));
}

TEST_F(RecordingPlatformTest, ChildNeedsAProgramAndADirectory) {
    recording::add_directory(u"C:\\P");
    recording::add_file(u"C:\\P\\setup.exe");
    script().child_exit_code = 0xC0000005;
    // Held in a mutable string because the command line is passed as a writable buffer.
    std::u16string line = u"\"C:\\P\\setup.exe\" --setup";
    PlatformProcess child = {0, 0};
    EXPECT_FALSE(platform_create_process(u"C:\\P\\absent.exe", line.data(), u"C:\\P", &child));
    // The program exists this time, so the missing working directory alone causes the refusal.
    EXPECT_FALSE(platform_create_process(u"C:\\P\\setup.exe", line.data(), u"C:\\Q", &child));
    ASSERT_TRUE(platform_create_process(u"C:\\P\\setup.exe", line.data(), u"C:\\P", &child));
    platform_wait_process(child.process);
    // Starts at a value other than the scripted one, so a call that leaves it untouched is caught.
    uint32_t code = 1;
    EXPECT_TRUE(platform_process_exit_code(child.process, &code));
    EXPECT_EQ(code, 0xC0000005u);
    // A launch hands out two handles, and both must be closed before the open count returns to 0.
    platform_close_handle(child.thread);
    platform_close_handle(child.process);
    EXPECT_EQ(recording::open_handles(), 0);
    // The two refused launches occupy records 0 and 1 but take no handle numbers, so the first
    // success is process#1 and thread#1.
    EXPECT_EQ(
        calls()[2],
        R"(create_process("C:\P\setup.exe", ""C:\P\setup.exe" --setup", "C:\P") -> true, process#1, thread#1)");
}

}  // namespace
