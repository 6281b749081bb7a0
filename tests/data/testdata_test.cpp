// The manifest reader: the project's data folder is complete and unchanged,
// and a folder that is not fails loudly with the name of the file at fault.
#include "tests/data/testdata.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/common/test_files.h"

namespace {

namespace fs = std::filesystem;
using testdata::Manifest;
using testdata::TestdataError;

// Must equal the column list that Manifest::load compares with, or every fixture built on it would
// fail at the header.
const char HEADER[] = "file\torigin\tlicence\tverdict\treason\tdigest\tsha256\n";
// sha256 of "abc".
const char ABC_SHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A data folder for one test case, deleted with its contents when the object goes out of scope. A
// Manifest loaded from it keeps just the path, so the Folder must outlive any read.
class Folder {
   public:
    void write(const std::string& name, const std::string& text) const {
        test_files::write_file(directory_ / name, text);
    }
    const fs::path& path() const { return directory_.path(); }

   private:
    test_files::ScratchDir directory_;
};

// The message a throwing call gives, or "" when it does not throw.
template <typename Call>
std::string error_of(Call call) {
    // Other exception types pass through and fail the test, so an unexpected error is not mistaken
    // for the one wanted.
    try {
        call();
    } catch (const TestdataError& error) {
        return error.what();
    }
    return "";
}

// Compares manifest and folder in both directions: each row must have a matching file, and each
// data file must have a row.
TEST(TestdataTest, EveryListedFileIsPresentWithItsSha256) {
    const Manifest& manifest = testdata::project();
    // Without a lower bound, a manifest cut down to its header would let the loop below pass with
    // nothing checked.
    ASSERT_GT(manifest.rows().size(), 300u);
    std::set<std::string> listed;
    for (const testdata::Row& row : manifest.rows()) {
        EXPECT_NO_THROW(manifest.read(row.file));
        // insert reports false in second when the name is already in the set, which exposes
        // duplicate rows.
        EXPECT_TRUE(listed.insert(row.file).second) << "listed twice: " << row.file;
        if (row.verdict == "ok" || row.verdict == "reject") {
            EXPECT_FALSE(row.origin.empty()) << row.file;
            EXPECT_FALSE(row.licence.empty()) << row.file;
        }
    }
    // The other way round: every data file of the folder has its row.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(manifest.root())) {
        if (!entry.is_regular_file()) continue;
        // Gives the path relative to the root with '/' separators, the form the manifest uses.
        const std::string file = entry.path().lexically_relative(manifest.root()).generic_string();
        const std::string extension = entry.path().extension().string();
        // The exemption holds at the top level only: a .cpp or .h file in a subfolder counts as
        // data and needs a row.
        const bool reader_source = file.find('/') == std::string::npos &&
                                   (extension == ".cpp" || extension == ".h" ||
                                    file == "CMakeLists.txt" || file == "MANIFEST.tsv");
        if (!reader_source) EXPECT_EQ(listed.count(file), 1u) << "not in the manifest: " << file;
    }
}

TEST(TestdataTest, AFolderThatIsNotAsListedFailsNamingTheFile) {
    const struct {
        const char* situation;
        std::string manifest;      // "" leaves MANIFEST.tsv out
        std::string asked;         // the file a test asks for; "" only loads
        const char* message_part;  // what the error must say
    } rows[] = {
        {"no manifest at all", "", "", "MANIFEST.tsv"},
        {"columns of another layout", "file\tverdict\tsha256\n", "", "unexpected columns"},
        {"a row with a field missing",
         std::string(HEADER) + "a.bin\tx\tl\tok\tr\t" + ABC_SHA256 + "\n", "", ":2: malformed row"},
        {"a listed file that is not there",
         std::string(HEADER) + "gone.bin\tx\tl\tok\tr\t\t" + ABC_SHA256 + "\n", "gone.bin",
         "missing: "},
        {"a listed file whose bytes changed",
         std::string(HEADER) + "abd.bin\tx\tl\tok\tr\t\t" + ABC_SHA256 + "\n", "abd.bin",
         "abd.bin has sha256 a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9"},
        {"a file the manifest does not list", std::string(HEADER), "abc.bin",
         "not in the manifest: abc.bin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.situation);
        Folder folder;
        // Both files exist in every case. So abc.bin can be asked for while unlisted, and abd.bin
        // is present but does not match the sha256 of "abc" that its row gives.
        folder.write("abc.bin", "abc");
        folder.write("abd.bin", "abd");
        if (!row.manifest.empty()) folder.write("MANIFEST.tsv", row.manifest);
        // Loading and reading share one call, so the error is caught whichever of them throws.
        const std::string error = error_of([&] {
            const Manifest manifest = Manifest::load(folder.path());
            if (!row.asked.empty()) manifest.read(row.asked);
        });
        // Also fails when nothing was thrown, since the message is then empty and contains no
        // expected part.
        EXPECT_NE(error.find(row.message_part), std::string::npos) << error;
        if (!row.asked.empty()) EXPECT_NE(error.find(row.asked), std::string::npos) << error;
    }
}

// The counterpart of the failing cases: with a correct row, read, checked_path and inputs_under
// all deliver, even though the digest is empty.
TEST(TestdataTest, AListedUnchangedFileIsHandedOut) {
    Folder folder;
    folder.write("abc.bin", "abc");
    folder.write("MANIFEST.tsv",
                 std::string(HEADER) + "abc.bin\tx\tl\tok\tr\t\t" + ABC_SHA256 + "\n");
    const Manifest manifest = Manifest::load(folder.path());
    EXPECT_EQ(manifest.read("abc.bin"), "abc");
    EXPECT_EQ(manifest.checked_path("abc.bin"), folder.path() / "abc.bin");
    // Stops here on a wrong count, because the next line indexes element 0.
    ASSERT_EQ(manifest.inputs_under("abc").size(), 1u);
    EXPECT_EQ(manifest.inputs_under("abc")[0].verdict, "ok");
    EXPECT_TRUE(manifest.inputs_under("tar/").empty());
}

}  // namespace
