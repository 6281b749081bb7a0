// The staging directory and the tree removal on the real file system,
// through the POSIX backend: permissions, symbolic links, long paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/platform/posix_scratch.h"
#include "util/staging.h"

namespace {

using posix_scratch::present;
using posix_scratch::read_file;
using posix_scratch::ScratchDirectory;
using posix_scratch::TmpdirVariable;
using posix_scratch::Unprivileged;
using posix_scratch::wide;
using posix_scratch::write_file;

// The chmod after mkdir sets the exact mode, since mkdir alone would have its mode cut down by the
// umask. A failed ASSERT leaves only this helper: the test is marked as failed but goes on.
void make_directory(const std::string& path, mode_t mode = 0755) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The content names the file's own path, so a test can later tell that a file still holds what was
// put there. The mode comes last because a mode such as 0444 or 0000 could refuse the write.
void make_file(const std::string& path, mode_t mode = 0644) {
    write_file(path, "content of " + path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The target is stored as given and need not exist; a relative one is resolved from the directory
// that holds the link.
void make_link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

void remove_tree_at(const std::string& path) { remove_tree(wide(path).c_str()); }

// Unlinking needs write permission on the directory, not on the file. The locked directories can
// still be listed and entered, but lose no entry until their write bit is back. Root ignores these
// bits, so the modes count only for a process without its privileges.
TEST(StagingDiskTest, ReadOnlyFilesAndDirectoriesAreRemoved) {
    ScratchDirectory scratch;
    Unprivileged nobody(scratch.path());
    const std::string root = scratch / "root";
    make_directory(root);
    make_directory(root + "/sub");
    make_directory(root + "/sub/deeper");
    make_file(root + "/sub/deeper/c", 0444);
    make_directory(root + "/sub/empty", 0555);
    make_file(root + "/sub/b", 0000);
    make_file(root + "/a", 0444);
    // A removal that followed this link would leave the tree and start on the whole file system.
    make_link("/", root + "/sub/deeper/link");
    // Locked from the bottom up, the root last: nothing is writable.
    chmod((root + "/sub/deeper").c_str(), 0500);
    chmod((root + "/sub").c_str(), 0555);
    chmod(root.c_str(), 0555);

    remove_tree_at(root);
    EXPECT_FALSE(present(root));
    EXPECT_TRUE(present(scratch.path()));
}

// One way of placing a link in the tree. The function runs once the root, its "sub" and the filled
// outside directory exist; its lambdas capture nothing, so they convert to a plain function
// pointer.
struct LinkRow {
    const char* name;
    void (*make)(const std::string& root, const std::string& outside);
};

TEST(StagingDiskTest, LinksInsideTheTreeGoTheirTargetsStay) {
    const LinkRow rows[] = {
        {"link to a directory with contents",
         [](const std::string& root, const std::string& outside) {
             make_link(outside, root + "/link");
         }},
        {"link to an empty directory",
         [](const std::string& root, const std::string& outside) {
             make_link(outside + "/empty", root + "/link");
         }},
        {"link to a file",
         [](const std::string& root, const std::string& outside) {
             make_link(outside + "/sentinel", root + "/link");
         }},
        {"relative link climbing out",
         [](const std::string& root, const std::string&) {
             // Resolved from root/sub: the first ".." is root, the second the scratch directory,
             // so the link reaches the same outside directory as the absolute ones.
             make_link("../../outside", root + "/sub/link");
         }},
        {"dangling link",
         [](const std::string& root, const std::string& outside) {
             // A check that follows links would report this entry as missing, yet it must be
             // unlinked before the root can be removed as an empty directory.
             make_link(outside + "/nothing", root + "/link");
         }},
        {"link in a read-only directory",
         [](const std::string& root, const std::string& outside) {
             make_directory(root + "/locked");
             make_link(outside, root + "/locked/link");
             // Locked only after the link is in, because adding an entry needs write permission on
             // the directory too.
             chmod((root + "/locked").c_str(), 0555);
         }},
    };
    for (const LinkRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        Unprivileged nobody(scratch.path());
        const std::string outside = scratch / "outside";
        make_directory(outside);
        make_file(outside + "/sentinel", 0444);
        make_directory(outside + "/empty");
        make_directory(outside + "/sub");
        make_file(outside + "/sub/inner");
        const std::string root = scratch / "root";
        make_directory(root);
        make_directory(root + "/sub");
        make_file(root + "/file");
        row.make(root, outside);

        remove_tree_at(root);
        EXPECT_FALSE(present(root));
        EXPECT_EQ(read_file(outside + "/sentinel"), "content of " + outside + "/sentinel");
        // chmod follows symbolic links, so a removal that made an entry writable through its link
        // would show here as a changed mode, even with the file still in place.
        EXPECT_EQ(posix_scratch::mode_of(outside + "/sentinel"), 0444u);
        EXPECT_TRUE(present(outside + "/empty"));
        EXPECT_TRUE(present(outside + "/sub/inner"));
    }
}

// Here the path handed to the removal is itself the link, so the rule must hold for the starting
// point and not only for entries found on the way.
TEST(StagingDiskTest, PathThatIsALinkRemovesOnlyTheLink) {
    ScratchDirectory scratch;
    const std::string outside = scratch / "outside";
    make_directory(outside);
    make_file(outside + "/sentinel");
    make_directory(outside + "/sub");
    make_link(outside, scratch / "root");

    remove_tree_at(scratch / "root");
    EXPECT_FALSE(present(scratch / "root"));
    EXPECT_TRUE(present(outside + "/sentinel"));
    EXPECT_TRUE(present(outside + "/sub"));
}

struct LongPathRow {
    const char* name;
    size_t path_length;  // code units of the deepest file's full path
    size_t name_length;  // of each directory on the way
};

// The removal composes paths up to the prefix form's 32,767 units; what the
// POSIX backend hands the kernel is bounded by the kernel's 4,096 bytes.
TEST(StagingDiskTest, DeepTreesAreRemovedUpToTheKernelsPathLimit) {
    // The kernel's 4,096 bytes include the terminating null, which leaves 4,095 for the path.
    // One-letter directories take two units each with their slash, so the last row tests depth
    // where the others test long names.
    const LongPathRow rows[] = {
        {"1024 units", 1024, 150},
        {"4095 units, the longest the kernel takes", 4095, 150},
        {"2,000 levels of one-letter directories", 4095, 1},
    };
    for (const LongPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        const std::string root = scratch / "root";
        make_directory(root);
        make_file(root + "/short");
        std::string deep = root;
        // The left side is the room for a name after one more slash. Stopping at name_length + 60
        // leaves 60 to 210 units for the file name with 150-unit directories, within the usual
        // limit of 255, and keeps the unsigned subtraction from wrapping. From a root of 100 units
        // and a goal of 1024, five directories bring the path to 855, and the file name gets 168.
        while (row.path_length - deep.size() - 1 > row.name_length + 60) {
            deep += "/" + std::string(row.name_length, 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
        }
        const std::string file = deep + "/" + std::string(row.path_length - deep.size() - 1, 'f');
        ASSERT_EQ(file.size(), row.path_length);
        make_file(file);

        remove_tree_at(root);
        EXPECT_FALSE(present(root));
        EXPECT_TRUE(present(scratch.path()));
    }
}

// Only the exact names "." and ".." stand for the directory itself and its parent. A removal that
// skipped every name with a leading dot would leave these entries behind and the root not empty.
TEST(StagingDiskTest, NamesMadeOfOrStartingWithDotsAreRemoved) {
    ScratchDirectory scratch;
    const std::string root = scratch / "root";
    make_directory(root);
    for (const char* name : {"...", ".hidden", "..x", ". "}) make_file(root + "/" + name);
    make_directory(root + "/....");
    make_file(root + "/..../.inner");
    make_file(scratch / "beside");

    remove_tree_at(root);
    EXPECT_FALSE(present(root));
    EXPECT_TRUE(present(scratch / "beside"));
}

TEST(StagingDiskTest, MissingPathChangesNothing) {
    ScratchDirectory scratch;
    make_file(scratch / "beside", 0444);
    remove_tree_at(scratch / "absent");
    EXPECT_TRUE(present(scratch / "beside"));
    EXPECT_EQ(posix_scratch::mode_of(scratch / "beside"), 0444u);
}

// Sorted because directory_iterator gives no fixed order; it leaves out "." and "..". A directory
// that cannot be opened throws, which fails the test.
std::vector<std::string> entries_of(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StagingDiskTest, StagingDirectoryIsCreatedFreshUnderTmpdir) {
    ScratchDirectory scratch;
    // This file shares the staging prefix, so it shows that neither creation nor removal touches a
    // neighbour with a similar name.
    make_file(scratch / "Quillmarsh-setup-file");
    // The variable ends in a slash here, and temp_dir must still end in a single separator.
    TmpdirVariable tmpdir((scratch.path() + "/").c_str());

    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    // Copied at once, because the next call writes its own path to staging_dir.
    const std::u16string first(staging_dir);
    EXPECT_EQ(std::u16string(temp_dir), wide(scratch.path()) + u"\\");
    ASSERT_EQ(create_staging_directory(), STAGING_CREATED);
    const std::u16string second(staging_dir);
    EXPECT_NE(first, second);

    const std::u16string prefix = wide(scratch.path()) + u"\\Quillmarsh-setup-";
    std::vector<std::string> expected = {"Quillmarsh-setup-file"};
    for (const std::u16string& path : {first, second}) {
        ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0);
        const std::u16string digits = path.substr(prefix.size());
        ASSERT_FALSE(digits.empty());
        ASSERT_LE(digits.size(), 20u);
        for (char16_t unit : digits) EXPECT_TRUE(unit >= u'0' && unit <= u'9');
        const std::string name = "Quillmarsh-setup-" + std::string(digits.begin(), digits.end());
        // lstat does not follow links, so a link to a directory would not pass as a directory.
        struct stat own;
        ASSERT_EQ(lstat((scratch / name).c_str(), &own), 0);
        EXPECT_TRUE(S_ISDIR(own.st_mode));
        EXPECT_TRUE(entries_of(scratch / name).empty());
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(scratch.path()), expected);

    remove_tree(first.c_str());
    remove_tree(second.c_str());
    EXPECT_EQ(entries_of(scratch.path()), std::vector<std::string>{"Quillmarsh-setup-file"});
}

struct TemporaryDirectoryRow {
    const char* name;
    std::string directory;  // relative to the scratch directory; "#N": made N units long
    StagingResult result;
};

TEST(StagingDiskTest, OnlyAUsableTemporaryDirectoryGetsAStagingDirectory) {
    const TemporaryDirectoryRow rows[] = {
        {"missing", "absent", STAGING_CREATE_FAILED},
        {"read-only", "locked", STAGING_CREATE_FAILED},
        {"a file", "file", STAGING_CREATE_FAILED},
        {"195 units with the separator", "#195", STAGING_CREATED},
        {"196 units with the separator", "#196", STAGING_NO_TEMP_DIR},
    };
    for (const TemporaryDirectoryRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDirectory scratch;
        Unprivileged nobody(scratch.path());
        make_directory(scratch / "locked", 0555);
        make_file(scratch / "file");
        std::string directory = scratch / row.directory;
        if (row.directory[0] == '#') {
            // The backend adds the separator: the variable is one unit shorter.
            const size_t length = std::stoul(row.directory.substr(1)) - 1;
            // For "#195" length is 194: with a scratch path of 20 units, the name gets 173, and 20
            // + 1 + 173 = 194. The separator makes it 195, the longest accepted; "#196" goes one
            // over. The scratch path must be short enough to leave room for a name.
            directory = scratch / std::string(length - scratch.path().size() - 1, 'x');
            make_directory(directory);
        }
        TmpdirVariable tmpdir(directory.c_str());

        // Taken after the long directory is made, so the list must match in every row: a staging
        // directory goes one level further down, and a missing temporary directory must not be
        // created.
        const std::vector<std::string> before = entries_of(scratch.path());
        EXPECT_EQ(create_staging_directory(), row.result);
        EXPECT_EQ(entries_of(scratch.path()), before);
        EXPECT_TRUE(entries_of(scratch / "locked").empty());
        if (row.result == STAGING_CREATED) {
            EXPECT_EQ(entries_of(directory).size(), 1u);
            EXPECT_EQ(std::u16string(staging_dir),
                      wide(directory) + u"\\" + wide(entries_of(directory)[0]));
        }
    }
}

}  // namespace
