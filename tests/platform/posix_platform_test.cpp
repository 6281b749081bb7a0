// The POSIX backend against the semantics its callers (the host tools and the
// tests of the portable code) rely on: strict UTF-8 conversion, creation that
// fails on any existing name, attributes that never follow links, removal of
// links rather than targets, and the staging inputs.
#include <gtest/gtest.h>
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
using posix_scratch::TmpdirVariable;
using posix_scratch::Unprivileged;
using posix_scratch::wide;
using posix_scratch::write_file;

// Output buffers are filled with this before a call, so a unit that still holds it afterwards was
// not written.
constexpr char16_t POISON = 0xBEEF;

// ---- strict UTF-8 ---------------------------------------------------------

TEST(PosixPlatformTest, Utf8ConversionIsStrict) {
    // Every row goes through the same three checks: the returned count, the converted text, and
    // the units around it that have to stay untouched.
    for (const Utf8Case& row : utf8_cases()) {
        SCOPED_TRACE(row.name);
        // The four extra units form a guard zone behind the stated capacity. They also keep the
        // vector non-empty, so a row of capacity 0 still passes a real pointer.
        std::vector<char16_t> out(static_cast<size_t>(row.capacity) + 4, POISON);
        const int32_t units =
            platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                  static_cast<int32_t>(row.bytes.size()), out.data(), row.capacity);
        if (row.ok) {
            // This has to be an ASSERT: the next line builds a string from units, and a negative
            // count cast to size_t would read far beyond the vector.
            ASSERT_EQ(units, static_cast<int32_t>(row.units.size()));
            EXPECT_EQ(std::u16string(out.data(), static_cast<size_t>(units)), row.units);
            // A successful conversion adds no terminator. With capacity 8 and 3 converted units,
            // out[3] must still be poison; the caller has nothing but the count to go by.
            if (units < row.capacity) EXPECT_EQ(out[static_cast<size_t>(units)], POISON);
        } else {
            // Failure is reported as 0. What the buffer holds within its capacity is not checked
            // here, so a failed call may leave part of a conversion there.
            EXPECT_EQ(units, 0);
        }
        // This runs after success and failure alike: even a refused input must not spill past the
        // capacity.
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
        // Six input bytes give at most six units, so a result of 0 cannot come from lack of room.
        char16_t out[8];
        // The lead byte is tried alone, then with five continuation bytes behind it. The second
        // call shows that the byte itself is refused, not just a sequence that was cut short.
        EXPECT_EQ(platform_utf8_to_wide(bytes, 1, out, 8), 0);
        EXPECT_EQ(platform_utf8_to_wide(bytes, sizeof bytes, out, 8), 0);
    }
}

// Since 0 is the failure value, an empty input cannot be told from a failed one, and callers have
// to handle empty text themselves. The byte 'a' is valid, so the second call can fail only for
// want of room.
TEST(PosixPlatformTest, Utf8EmptyInputAndNoRoomAreFailures) {
    const uint8_t bytes[] = {'a'};
    char16_t out[2] = {POISON, POISON};
    EXPECT_EQ(platform_utf8_to_wide(bytes, 0, out, 2), 0);
    EXPECT_EQ(platform_utf8_to_wide(bytes, 1, out, 0), 0);
    EXPECT_EQ(out[0], POISON);
}

// ---- directories, files, attributes ------------------------------------------

struct ExistingRow {
    // Each row makes one kind of entry at path. The scratch directory is passed as well so that
    // the link rows have somewhere to put, or leave out, a target.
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
         // ASSERT_EQ returns from this lambda only and the test itself goes on. The lstat check
         // that follows make() is what catches an entry that was not created.
         ASSERT_EQ(symlink((scratch / "target").c_str(), path.c_str()), 0);
     }},
    {"a dangling link",
     [](const std::string& path, const ScratchDirectory& scratch) {
         // Nothing ever creates "nowhere". The name is taken by the link all the same, and a
         // backend that asked stat instead of lstat would see it as free.
         ASSERT_EQ(symlink((scratch / "nowhere").c_str(), path.c_str()), 0);
     }},
};

TEST(PosixPlatformTest, CreateDirectoryFailsWithAlreadyExistsForAnyEntry) {
    for (const ExistingRow& row : existing_rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        const std::string path = scratch / "name";
        row.make(path, scratch);
        // The entry is examined with lstat, so for the link rows it is the link's own inode and
        // mode that are compared, not those of a target.
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        EXPECT_FALSE(platform_create_directory(wide(path).c_str()));
        EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ALREADY_EXISTS);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        // An equal mode and inode together show that the entry was neither given other permissions
        // nor removed and made again.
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

    // The parent "missing" does not exist. The test asks for a nonzero code that differs from
    // "already exists", so a caller can tell a taken name from a place where nothing can be made;
    // the exact code is left open.
    EXPECT_FALSE(platform_create_directory(wide(scratch / "missing/new").c_str()));
    const uint32_t error = platform_last_error();
    EXPECT_NE(error, PLATFORM_ERROR_ALREADY_EXISTS);
    EXPECT_NE(error, 0u);
}

TEST(PosixPlatformTest, CreateFileTruncatesAndWritesEverything) {
    ScratchDirectory scratch;
    const std::string path = scratch / "file";
    // The old content makes truncation visible: without it, a backend that opened the file and
    // overwrote from the start would pass the empty check below.
    write_file(path, "an older and longer content");

    const PlatformHandle file = platform_create_file(wide(path).c_str());
    ASSERT_NE(file, PLATFORM_INVALID_HANDLE);
    // Read while the handle is still open and before any write, so the truncation must come from
    // the opening itself.
    EXPECT_EQ(read_file(path), "");
    // 3 MiB and 7 bytes is an odd size, so a backend that writes in even-sized pieces has to get a
    // short last piece right too.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 7);
    // Because 7 is odd, i * 7 runs through all 256 byte values before it repeats, which shows
    // pieces that were dropped or shifted by less than 256 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // A value no write here produces: the empty write has to store 0 over it, not just leave the
    // variable alone.
    uint32_t written = 12345;
    EXPECT_TRUE(platform_write_file(file, data.data(), 0, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(
        platform_write_file(file, data.data(), static_cast<uint32_t>(data.size()), &written));
    EXPECT_EQ(written, data.size());
    platform_close_handle(file);
    EXPECT_EQ(read_file(path), std::string(data.begin(), data.end()));
    // The owner's write bit must be set, or the file could not be opened for writing again by an
    // ordinary user.
    EXPECT_EQ(mode_of(path) & 0200, 0200u);
}

TEST(PosixPlatformTest, CreateFileFailsOnADirectory) {
    ScratchDirectory scratch;
    mkdir((scratch / "dir").c_str(), 0755);
    // An existing directory gives the exact code for "access denied". For the missing parent
    // below, just the invalid handle is checked.
    EXPECT_EQ(platform_create_file(wide(scratch / "dir").c_str()), PLATFORM_INVALID_HANDLE);
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform_create_file(wide(scratch / "missing/file").c_str()),
              PLATFORM_INVALID_HANDLE);
}

// The attributes field is compared for equality, so a bit too many fails a row just as a missing
// one does.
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
         // The content has to be written before the mode changes, because a file of mode 0444
         // refuses to be opened for writing unless the tests run as root.
         write_file(p, "x");
         chmod(p.c_str(), 0444);
     },
     PLATFORM_ATTRIBUTE_READONLY},
    {"read-only directory",
     [](const std::string& p, const ScratchDirectory&) { mkdir(p.c_str(), 0555); },
     PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_READONLY},
    {"link to a directory",
     [](const std::string& p, const ScratchDirectory& s) {
         // A link whose target is a directory is expected to carry the directory bit next to the
         // reparse-point bit, so the kind of the target does show in the link's attributes.
         mkdir((s / "dir-target").c_str(), 0755);
         ASSERT_EQ(symlink((s / "dir-target").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_DIRECTORY | PLATFORM_ATTRIBUTE_REPARSE_POINT},
    {"link to a read-only file",
     [](const std::string& p, const ScratchDirectory& s) {
         write_file(s / "file-target", "x");
         // The target is read-only but the expected value has no READONLY bit: permissions are not
         // carried over from target to link.
         chmod((s / "file-target").c_str(), 0444);
         ASSERT_EQ(symlink((s / "file-target").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_REPARSE_POINT},
    {"dangling link",
     [](const std::string& p, const ScratchDirectory& s) {
         // With no target to look at, the link is reported as a bare reparse point, not as an
         // invalid path.
         ASSERT_EQ(symlink((s / "nowhere").c_str(), p.c_str()), 0);
     },
     PLATFORM_ATTRIBUTE_REPARSE_POINT},
};

TEST(PosixPlatformTest, AttributesDescribeTheEntryItself) {
    for (const AttributeRow& row : attribute_rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        // The entry gets a directory to itself. The link rows put their targets in the scratch
        // directory, where they would otherwise turn up in the enumeration.
        mkdir((scratch / "d").c_str(), 0755);
        row.make(scratch / "d/entry", scratch);
        EXPECT_EQ(platform_file_attributes(wide(scratch / "d/entry").c_str()), row.attributes);

        // The enumeration reports the same attributes.
        PlatformFindData entry;
        const PlatformHandle find = platform_find_first(wide(scratch / "d/*").c_str(), &entry);
        ASSERT_NE(find, PLATFORM_INVALID_HANDLE);
        std::vector<std::pair<std::u16string, uint32_t>> seen;
        // platform_find_first has already delivered an entry, so the loop body must run once
        // before the first platform_find_next.
        do {
            seen.emplace_back(entry.name, entry.attributes);
        } while (platform_find_next(find, &entry));
        platform_find_close(find);
        // The file system returns names in no promised order, so they are sorted before they are
        // compared.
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
    // 255 bytes is the longest name common Linux file systems take. It needs 256 units in
    // entry.name, terminator included.
    const std::string long_name(255, 'n');
    // "..." is an ordinary name that a careless filter for "." and ".." would drop, and the bytes
    // C3 A9 are the UTF-8 form of U+00E9. The last two names are the ones that must not be
    // reported.
    for (const std::string& name :
         {std::string("plain"), std::string("..."), std::string("\xC3\xA9t\xC3\xA9"), long_name,
          std::string("bad\xFF"), std::string("back\\slash")}) {
        write_file(scratch / name, "x");
    }
    PlatformFindData entry;
    // The name is read up to its terminator, so with poison behind it a missing terminator would
    // show as a wrong name.
    for (char16_t& unit : entry.name) unit = POISON;
    const PlatformHandle find = platform_find_first(wide(scratch / "*").c_str(), &entry);
    ASSERT_NE(find, PLATFORM_INVALID_HANDLE);
    std::vector<std::u16string> names;
    do {
        names.emplace_back(entry.name);
    } while (platform_find_next(find, &entry));
    // The end of an enumeration has an error code of its own, which lets a caller tell a finished
    // listing from one that broke off.
    EXPECT_EQ(platform_last_error(), 18u);  // PLATFORM_ERROR_NO_MORE_FILES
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
    // A path that exists but is a file must fail as well; it must not come back as an empty
    // enumeration.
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

// NORMAL adds owner bits and keeps the rest: 0444 becomes 0644 and 0040 becomes 0640, while a
// directory also gets search permission, so 0000 becomes 0700. READONLY takes away every write
// bit: 0664 becomes 0444.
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
        // The mode is set by chmod because the umask does not apply to it, as it does to the modes
        // given when an entry is created.
        chmod(path.c_str(), row.before);
        EXPECT_TRUE(platform_set_file_attributes(wide(path).c_str(), row.attributes));
        // mode_of answers 0 for a missing entry, and no row expects 0, so an entry that vanished
        // would fail here too.
        EXPECT_EQ(mode_of(path), row.after);
    }
}

TEST(PosixPlatformTest, SetAttributesNeverReachesThroughALink) {
    ScratchDirectory scratch;
    write_file(scratch / "target", "x");
    // Both targets get modes that NORMAL would change, to 0644 and 0700, so a call that followed
    // the link would show in the checks at the end.
    chmod((scratch / "target").c_str(), 0444);
    mkdir((scratch / "dir-target").c_str(), 0500);
    ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "link").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "dir-target").c_str(), (scratch / "dir-link").c_str()), 0);

    // The call on a link reports success although nothing changes, so a caller that clears
    // attributes before deleting does not stop at links.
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
    // A link can be made before its target exists. The target is an empty directory on purpose: a
    // removal that followed the link would succeed on it, whereas the non-empty "dir" would
    // refuse.
    ASSERT_EQ(symlink((scratch / "empty").c_str(), (scratch / "empty-link").c_str()), 0);
    mkdir((scratch / "empty").c_str(), 0755);

    // rmdir refuses a symbolic link, so the backend has to recognize links and take away the link
    // itself.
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

// One call on one entry: the flag picks the function, and the error is the exact code it has to
// leave behind.
struct RemovalRow {
    const char* name;
    bool directory_call;  // remove_directory, else delete_file
    std::string target;   // relative to the scratch directory
    uint32_t error;
};

TEST(PosixPlatformTest, RemovalRefusesTheWrongKindOfEntry) {
    const RemovalRow rows[] = {
        {"remove_directory of a file", true, "file", PLATFORM_ERROR_DIRECTORY},
        {"remove_directory of a non-empty directory", true, "full", PLATFORM_ERROR_DIR_NOT_EMPTY},
        {"delete_file of a directory", false, "full", PLATFORM_ERROR_ACCESS_DENIED},
        {"delete_file of nothing", false, "absent", PLATFORM_ERROR_FILE_NOT_FOUND},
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
        // A refusal must have no side effect, so the file and the content of the full directory
        // are looked up after each row.
        EXPECT_TRUE(present(scratch / "file"));
        EXPECT_TRUE(present(scratch / "full/inner"));
    }
}

TEST(PosixPlatformTest, EntriesOfAReadOnlyDirectoryCanBeRemoved) {
    // Windows lets a read-only directory's entries go; so does the backend.
    ScratchDirectory scratch;
    {
        // The guard comes before any entry is made, so the entries belong to the same unprivileged
        // user who then removes them. The inner block ends its effect before the scratch directory
        // is cleaned up.
        Unprivileged nobody(scratch.path());
        const std::string locked = scratch / "locked";
        mkdir(locked.c_str(), 0755);
        write_file(locked + "/file", "x");
        mkdir((locked + "/sub").c_str(), 0755);
        // The link points at "/", which cannot be removed, so the call further down can succeed
        // only by acting on the link.
        ASSERT_EQ(symlink("/", (locked + "/link").c_str()), 0);
        chmod(locked.c_str(), 0555);

        EXPECT_TRUE(platform_delete_file(wide(locked + "/file").c_str()));
        // A removal may leave the directory writable, so the mode is set again to let the next
        // call start from a read-only parent too.
        chmod(locked.c_str(), 0555);
        EXPECT_TRUE(platform_remove_directory(wide(locked + "/sub").c_str()));
        chmod(locked.c_str(), 0555);
        EXPECT_TRUE(platform_remove_directory(wide(locked + "/link").c_str()));
        EXPECT_FALSE(present(locked + "/file"));
        EXPECT_FALSE(present(locked + "/sub"));
        EXPECT_FALSE(present(locked + "/link"));
    }
}

// ---- full paths ---------------------------------------------------------------

// Room for any path the kernel takes (PATH_MAX).
constexpr uint32_t FULL_PATH_CAPACITY = 4096;

struct FullPathRow {
    const char* name;
    std::string path;      // relative to the scratch directory unless it starts with "/"
    std::string expected;  // relative to the scratch directory
};

// A link in the directory part is followed, as mkdir and unlink follow it
// (so "link/.." is the link target's parent, not the scratch directory); a
// link in the last place stays itself.
TEST(PosixPlatformTest, FullPathNamesWhatTheKernelReaches) {
    ScratchDirectory scratch;
    ASSERT_EQ(mkdir((scratch / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(symlink((scratch / "a/b").c_str(), (scratch / "link").c_str()), 0);
    const FullPathRow rows[] = {
        {"plain", "a/x", "a/x"},
        {"'.' and '..' and doubled separators", "a/./b/..//b/x", "a/b/x"},
        {"trailing separator", "a/b/", "a/b"},
        {"ends in '..'", "a/b/..", "a"},
        {"a link on the way is followed", "link/x", "a/b/x"},
        {"'..' after a link leaves its target", "link/../x", "a/x"},
        {"a link in the last place stays", "link", "link"},
    };
    // The temporary directory can itself be reached through a link, and the answers are resolved
    // paths, so the expected ones have to start from the canonical form.
    const std::string base = std::filesystem::canonical(scratch.path()).string();
    for (const FullPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::u16string expected = wide(base + "/" + row.expected);
        // Each path is tried plainly and with the "\\?\" prefix. Both must give the same answer,
        // without the prefix.
        for (const std::u16string& given :
             {wide(scratch / row.path), u"\\\\?\\" + wide(scratch / row.path)}) {
            char16_t buffer[FULL_PATH_CAPACITY];
            for (char16_t& unit : buffer) unit = POISON;
            // Asking with no buffer returns the size needed, terminator included: 21 for a path of
            // 20 units.
            EXPECT_EQ(platform_full_path(given.c_str(), nullptr, 0), expected.size() + 1);
            const uint32_t length =
                platform_full_path(given.c_str(), buffer, static_cast<uint32_t>(expected.size()));
            EXPECT_EQ(length, expected.size() + 1);
            EXPECT_EQ(buffer[0], POISON);
            // With exactly enough room the result changes meaning: it is the length without the
            // terminator, 20 for a capacity of 21.
            EXPECT_EQ(platform_full_path(given.c_str(), buffer,
                                         static_cast<uint32_t>(expected.size() + 1)),
                      expected.size());
            EXPECT_EQ(std::u16string(buffer), expected);
            EXPECT_EQ(buffer[expected.size() + 1], POISON);
        }
    }
}

TEST(PosixPlatformTest, FullPathIsRelativeToTheCurrentDirectory) {
    ScratchDirectory scratch;
    ASSERT_EQ(mkdir((scratch / "a").c_str(), 0755), 0);
    // With a null buffer and size 0, getcwd allocates the result itself, hence the free() below.
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    ASSERT_EQ(chdir((scratch / "a").c_str()), 0);
    char16_t buffer[FULL_PATH_CAPACITY];
    // From "a", the path goes up to the scratch directory and down into "a" again. The file "x"
    // does not exist, and the last name need not.
    const uint32_t length = platform_full_path(u"..\\a\\x", buffer, FULL_PATH_CAPACITY);
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked; later tests must not start in a directory that is about to be deleted.
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    const std::u16string expected =
        wide(std::filesystem::canonical(scratch.path()).string() + "/a/x");
    EXPECT_EQ(std::u16string(buffer, length), expected);
}

TEST(PosixPlatformTest, FullPathOfAMissingDirectoryFails) {
    ScratchDirectory scratch;
    char16_t buffer[64];
    EXPECT_EQ(platform_full_path(wide(scratch / "absent/x").c_str(), buffer, 64), 0u);
    EXPECT_EQ(platform_last_error(), PLATFORM_ERROR_FILE_NOT_FOUND);
}

// ---- staging inputs ---------------------------------------------------------

struct TempPathRow {
    const char* name;
    const char* tmpdir;  // null: unset
    std::u16string path;
};

// An empty TMPDIR counts as unset and gives "\tmp\". Otherwise a separator is added only where
// there is none, so "/var/x" and "/var/x/" give the same path.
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
        // The guard needs a name: an unnamed temporary would restore TMPDIR at the end of this
        // statement, before the call.
        TmpdirVariable tmpdir(row.tmpdir);
        char16_t buffer[260];
        for (char16_t& unit : buffer) unit = POISON;
        const uint32_t length = platform_temp_path(buffer, 260);
        ASSERT_EQ(length, row.path.size());
        // The string is read up to its terminator, so with poison in the buffer this also proves
        // that one was written.
        EXPECT_EQ(std::u16string(buffer), row.path);
    }
}

TEST(PosixPlatformTest, TempPathAnswersTheNeededSizeWhenTheBufferIsShort) {
    TmpdirVariable tmpdir("/abc");  // "\abc\": 5 units
    char16_t buffer[8];
    for (char16_t& unit : buffer) unit = POISON;
    // Five units hold the text but not its terminator, so the answer is 6, the capacity to come
    // back with. With 6 the answer is 5, the length alone.
    EXPECT_EQ(platform_temp_path(buffer, 5), 6u);
    EXPECT_EQ(buffer[0], POISON);
    EXPECT_EQ(platform_temp_path(buffer, 6), 5u);
    EXPECT_EQ(std::u16string(buffer), u"\\abc\\");
    // The terminator is at index 5; nothing may be written behind it.
    EXPECT_EQ(buffer[6], POISON);
}

TEST(PosixPlatformTest, TempPathFromTextThatIsNotUtf8Fails) {
    // The byte FF occurs nowhere in valid UTF-8. The path has no UTF-16 form, and 0 reports that,
    // not a path with replaced characters.
    TmpdirVariable tmpdir("/t\xFF");
    char16_t buffer[16];
    EXPECT_EQ(platform_temp_path(buffer, 16), 0u);
}

// ---- memory ---------------------------------------------------------------------

TEST(PosixPlatformTest, HeapBlocksAreZeroFilledWhenAsked) {
    uint8_t* block = static_cast<uint8_t*>(platform_heap_allocate(4096, true));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) EXPECT_EQ(block[i], 0) << i;
    platform_heap_free(block);
    // A request for no bytes must still give a block that can be freed, so that null keeps the
    // single meaning of failure.
    void* empty = platform_heap_allocate(0, false);
    EXPECT_NE(empty, nullptr);
    platform_heap_free(empty);
}

}  // namespace
