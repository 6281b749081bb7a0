// The release's archive and its verification: SOURCE_DATE_EPOCH read into
// every time, the folder archived under Quillmarsh/ with fixed modes, and a
// container that does not give back the folder stopped.

#include "tools/common/release_archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_files.h"
#include "tests/tools/pe_builder.h"
#include "tools/common/pack.h"
#include "tools/common/tar_writer.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test_files::ScratchDir;
using test_files::write_bytes;
using test_files::write_file;

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every run. A different seed gives other contents of the same length.
Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

// The limit is eleven octal digits, what a 12-byte tar time field holds beside its terminator:
// 8^11 - 1 = 8589934591 passes and 8589934592 is refused. The huge row does not fit in 64 bits
// either, so it must not wrap round to a small time that looks valid.
TEST(ReleasePayload, SourceDateEpochSetsEveryTime) {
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
        // Starts at a value no row expects, so the unset and empty rows pass only if archive_time
        // really writes 0.
        uint64_t mtime = 12345;
        std::string error;
        EXPECT_EQ(archive_time(row.value, &mtime, &error), row.ok) << error;
        if (row.ok) EXPECT_EQ(mtime, row.mtime);
    }
}

class Verification : public ::testing::Test {
   protected:
    // Runs once from gtest and again for each row of StopsAtEveryDifference, so it has to be able
    // to build everything from nothing. The order is fixed: the scan lists the folder, the archive
    // is built from that scan, and the container is packed from the archive.
    void SetUp() override {
        folder_ = scratch_.path() / "folder";
        Bytes installer = pe_test::minimal_program();
        const Bytes body = random_bytes(70000, 1);
        installer.insert(installer.end(), body.begin(), body.end());
        write_bytes(folder_ / "Quillmarsh.exe", installer);
        write_bytes(folder_ / "lib" / "core.dll", random_bytes(50000, 2));
        // An empty file and an empty directory have no contents to compare, so only their entries
        // in the tree can show that they are missing or changed.
        write_file(folder_ / "lib" / "empty.txt", "");
        fs::create_directories(folder_ / "empty dir");
        std::string error;
        ASSERT_TRUE(scan_installer_folder(folder_.string(), &scan_, &error)) << error;
        ASSERT_TRUE(build_archive(folder_.string(), scan_, 0, &tar_, &error)) << error;
        PackOptions options;
        options.dictionary_size = 1 << 20;
        ASSERT_TRUE(make_container(tar_, options, &container_, &error)) << error;
    }
    // Hands over the folder's path and not scan_, so what is compared is the folder as it stands
    // at the time of the call.
    bool verify(const Bytes& container, const Bytes& tar, std::string* error) {
        return verify_container(container, tar, folder_.string(), error);
    }

    ScratchDir scratch_;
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
    // Each row spoils one of the three inputs and leaves the other two as they were packed. The
    // reason is searched for as a part of the error, so it pins the wording that matters and
    // leaves the rest open.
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
             // Seed 3 in place of 2 at the same 50000 bytes: the size still agrees, so only a
             // comparison of contents can find this.
             write_bytes(folder / "lib" / "core.dll", random_bytes(50000, 3));
         },
         "the archive's lib/core.dll differs from the folder's"},
        {"file added after packing",
         [](Bytes*, Bytes*, const fs::path& folder) { write_file(folder / "late.txt", "x"); },
         "the archive's tree differs from the folder at Quillmarsh/late.txt"},
        {"file removed after packing",
         [](Bytes*, Bytes*, const fs::path& folder) { fs::remove(folder / "lib" / "empty.txt"); },
         "the archive's tree differs from the folder at Quillmarsh/lib/empty.txt"},
        {"directory replaced by a file after packing",
         [](Bytes*, Bytes*, const fs::path& folder) {
             // The name stays and only the kind of entry changes, so comparing names alone would
             // miss it.
             fs::remove(folder / "empty dir");
             write_file(folder / "empty dir", "");
         },
         "the archive's tree differs from the folder at Quillmarsh/empty dir"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Builds the folder, archive and container afresh, because the row before changed the
        // folder and then had it removed.
        SetUp();
        Bytes container = container_;
        Bytes tar = tar_;
        row.spoil(&container, &tar, folder_);
        std::string error;
        EXPECT_FALSE(verify(container, tar, &error));
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        // SetUp overwrites its own files but deletes nothing. Without this, late.txt would still
        // be there for the next row and would be packed as part of its folder.
        fs::remove_all(folder_);
    }
}

TEST_F(Verification, TheArchiveNamesTheFolderUnderQuillmarshWithFixedModes) {
    const fs::path archive = scratch_.path() / "payload.tar";
    write_bytes(archive, tar_);
    const fs::path listing = scratch_.path() / "listing.txt";
    // The system's tar reads the archive, so the check does not depend on this project's own
    // reader. Numeric owners and UTC keep the listing independent of the machine's user names and
    // time zone.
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
        // Takes the rest of the line, so "Quillmarsh/empty dir/" keeps its inner space. The name
        // also keeps the space before it, which is why none is added between time and name below.
        std::getline(words, name);
        lines.push_back(mode + " " + owner + " " + date + " " + time + name);
    }
    // The order is checked too: a directory comes before its contents, and names sort by byte
    // value, so "Quillmarsh.exe" precedes "empty dir". The program and the DLL are executable, the
    // text file is not.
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
