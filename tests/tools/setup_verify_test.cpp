// The verification's steps, each on its own, on setups made here from a
// folder and hand-built stubs: a setup from another build of the stub (as an
// earlier release made it) still shows its payload exactly the folder and
// names both bootstrappers, and is verified with that stub; a difference in
// one step leaves the others to say what they found. The command's lines on
// the real release are tests/tools/signed_setup_test.cpp.

#include "tools/common/setup_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/posix_scratch.h"
#include "tests/tools/pe_builder.h"
#include "tools/common/bootstrapper_digest.h"
#include "tools/common/folder_scan.h"
#include "tools/common/pack.h"
#include "tools/common/pe_reader.h"
#include "tools/common/release_archive.h"
#include "tools/common/stub.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The first test's expected archive text spells this value in decimal, "file time 1700000000", so
// the constant and that string have to change together.
constexpr uint64_t FILE_TIME = 1700000000;

// A stub with resources and base relocations, as the writer needs; another
// build of it differs in a few bytes of code.
Bytes hand_built_stub(bool other_build) {
    // The image has one resource and asks for relocations. Every call builds it afresh from the
    // same arguments, so two calls with the same flag give setups and stubs that can be compared.
    pe_test::PeImage image = pe_test::build_pe({{16, u"", 1, 1033, std::string(90, 'v')}}, true);
    if (other_build) {
        // Only bytes 1 to 3 of the code are overwritten; byte 0, the headers and the length stay.
        // A difference the tests then see comes from code bytes alone, not from a moved section or
        // another file size.
        for (size_t i = 1; i < 4; ++i) image.bytes[image.at["text"] + i] = 0x90;  // nop
    }
    return image.bytes;
}

// A function that returns a value can't use ASSERT, so a failed digest is recorded by EXPECT and
// the string is still returned. The test goes on, with the error text already in its output.
std::string digest_of(const Bytes& image) {
    std::string digest;
    std::string error;
    EXPECT_TRUE(bootstrapper_digest(image, &digest, &error)) << error;
    return digest;
}

// Each test gets its own scratch folder. Setups and stubs stay in memory and go to verify_setup as
// bytes; only the folder is read from disk.
class SetupVerifyTest : public ::testing::Test {
   protected:
    // This makes two files and one directory, the counts that the first test expects in "(files 2,
    // directories 1, ...)". Adding a file here changes that text.
    void SetUp() override {
        folder_ = scratch_ / "folder";
        fs::create_directories(folder_ + "/sub");
        test_files::write_bytes(folder_ + "/Quillmarsh.exe", pe_test::minimal_program());
        posix_scratch::write_file(folder_ + "/sub/readme.txt", "read me\n");
    }

    // The setup the release makes of the folder with this stub.
    Bytes release(const Bytes& stub) {
        FolderScan scan;
        Bytes tar;
        Bytes container;
        Bytes setup;
        std::string error;
        PackOptions options;
        options.preset = 0;
        // The steps are chained with && so that the first failure stops the rest and error still
        // holds that step's message. After a failure the setup returned may be empty, and the test
        // runs on with it.
        EXPECT_TRUE(scan_installer_folder(folder_, &scan, &error) &&
                    build_archive(folder_, scan, FILE_TIME, &tar, &error) &&
                    make_container(tar, options, &container, &error) &&
                    make_setup(stub, container, &setup, &error))
            << error;
        return setup;
    }

    // One object carries the inputs in and the results out: verify_setup writes its steps into the
    // state it was given. The name is only a label for the texts; no file called "current.exe" or
    // "older.exe" is made.
    SetupVerification verified(const Bytes& setup, const Bytes& stub, const std::string& name) {
        SetupVerification state;
        state.setup = setup;
        state.stub = stub;
        state.stub_path = name;
        state.folder = folder_;
        verify_setup(&state);
        return state;
    }

    posix_scratch::ScratchDirectory scratch_;
    std::string folder_;
};

TEST_F(SetupVerifyTest, ASetupFromAnotherBuildOfTheStubShowsItsPayloadAndBothBootstrappers) {
    const Bytes older = hand_built_stub(true);
    const Bytes current = hand_built_stub(false);
    const Bytes setup = release(older);
    // With equal digests, the differences expected below could not arise, so the test stops here
    // instead of failing further down with a misleading message.
    ASSERT_NE(digest_of(older), digest_of(current));

    const SetupVerification today = verified(setup, current, "current.exe");
    // The payload and the folder match even though the stub passed in is the wrong one: both steps
    // depend on the setup and the folder, not on the stub.
    EXPECT_EQ(today.payload.verdict, StepVerdict::STEP_MATCHED) << today.payload.text;
    EXPECT_EQ(today.folder_match.verdict, StepVerdict::STEP_MATCHED) << today.folder_match.text;
    EXPECT_EQ(today.folder_match.text, "the release's archive of " + folder_ +
                                           " (files 2, directories 1, file time 1700000000)");
    EXPECT_EQ(today.stub_match.verdict, StepVerdict::STEP_DIFFERS);
    EXPECT_EQ(today.stub_comparison, StubComparison::STUB_OTHER);
    // The order of the two digests matters: first the one found in the setup, then the one of the
    // stub given. Swapped, the message would blame the wrong build.
    EXPECT_EQ(today.stub_match.text,
              "the stub differs (stub current.exe): the setup's "
              "bootstrapper is sha256 " +
                  digest_of(older) + ", the stub's is sha256 " + digest_of(current));
    EXPECT_EQ(today.setup_bootstrapper.sha256, digest_of(older));
    EXPECT_EQ(today.stub_bootstrapper.sha256, digest_of(current));
    // Nothing here signs the setup. A setup without a signature counts as matched in this step, so
    // that unsigned setups can pass all_matched.
    EXPECT_EQ(today.signature.verdict, StepVerdict::STEP_MATCHED);
    EXPECT_FALSE(all_matched(today));
    // Addresses are compared, not texts, which proves which step was returned. It works because
    // first_unmatched gives a reference into the state passed to it, so today must be a named
    // object that is still alive.
    EXPECT_EQ(&first_unmatched(today), &today.stub_match);

    // The setup's bytes are the same as above and only the stub is exchanged, so the changed
    // verdict can come from nothing but the stub.
    const SetupVerification then = verified(setup, older, "older.exe");
    EXPECT_TRUE(all_matched(then)) << first_unmatched(then).text;
    EXPECT_EQ(then.stub_comparison, StubComparison::STUB_SAME);
    EXPECT_EQ(then.stub_match.text, "older.exe with the payload inserted (signature removed)");
    EXPECT_EQ(then.setup_bootstrapper.sha256, then.stub_bootstrapper.sha256);
}

// A change after the release, and what each step then says.
struct Change {
    // Rows are initialised by position, so the four verdicts must be written in the order payload,
    // folder, stub, signature.
    const char* name;
    // The folder is edited on disk, the setup and the stub in memory through the pointers. A row
    // leaves unnamed the parameters it doesn't use.
    std::function<void(const std::string& folder, Bytes* setup, Bytes* stub)> make;
    StepVerdict payload, folder, stub, signature;
    // Null means that no step should differ, and the loop derives the expected all_matched from
    // it. Otherwise it is compared as a prefix, so the variable end of a message may be left out.
    const char* first;  // how the first difference starts
};

TEST_F(SetupVerifyTest, EachStepSaysWhatItFoundWhateverTheOthersFound) {
    using V = StepVerdict;
    const Change changes[] = {
        {"nothing", [](const std::string&, Bytes*, Bytes*) {}, V::STEP_MATCHED, V::STEP_MATCHED,
         V::STEP_MATCHED, V::STEP_MATCHED, nullptr},
        {"a file of the folder changed",
         [](const std::string& folder, Bytes*, Bytes*) {
             posix_scratch::write_file(folder + "/sub/readme.txt", "read me!\n");
         },
         V::STEP_MATCHED, V::STEP_DIFFERS, V::STEP_MATCHED, V::STEP_MATCHED,
         "Quillmarsh/sub/readme.txt: differs from the folder's"},
        {"the folder changed and another stub",
         [](const std::string& folder, Bytes*, Bytes* stub) {
             // Two steps differ in this row, yet the expected first text is the folder's: the
             // folder's difference is reported ahead of the stub's.
             posix_scratch::write_file(folder + "/added.txt", "new");
             *stub = hand_built_stub(true);
         },
         V::STEP_MATCHED, V::STEP_DIFFERS, V::STEP_DIFFERS, V::STEP_MATCHED,
         "Quillmarsh/added.txt: in the folder, not in the setup"},
        {"the payload cut short",
         [](const std::string&, Bytes* setup, Bytes*) {
             size_t offset = 0;
             size_t size = 0;
             std::string error;
             // ASSERT returns only from this lambda, not from the test, so after a failure the
             // loop carries on with the setup unchanged.
             ASSERT_TRUE(find_payload_resource(*setup, &offset, &size, &error)) << error;
             // The payload keeps its length and its first 30 bytes, and the rest becomes zero: of
             // 1000 bytes, 970 are cleared. The resource is still found at its full size, so it is
             // the decoding that fails.
             for (size_t i = offset + 30; i < offset + size; ++i) (*setup)[i] = 0;
         },
         V::STEP_DIFFERS, V::STEP_NOT_RUN, V::STEP_DIFFERS, V::STEP_MATCHED,
         "the payload does not decode: "},
        {"no payload at all",
         [](const std::string&, Bytes* setup, Bytes*) { *setup = hand_built_stub(false); },
         V::STEP_DIFFERS, V::STEP_NOT_RUN, V::STEP_NOT_RUN, V::STEP_MATCHED, "Installer payload"},
        {"a certificate table past the end",
         [](const std::string&, Bytes* setup, Bytes*) {
             // Entry 4 of the PE data directories, the certificate table: 64 bytes to the PE
             // header, 4 of signature, 20 of file header, 112 of the PE32+ optional header, then
             // four entries of 8 bytes, which gives 232.
             const size_t directory = 0x40 + 4 + 20 + 112 + 4 * 8;
             // The table is said to begin 8 bytes after the file's end: for 1000 bytes, at 1008
             // with size 16. The file itself is not lengthened.
             pe_test::put_le32(setup, directory, static_cast<uint32_t>(setup->size() + 8));
             pe_test::put_le32(setup, directory + 4, 16);
         },
         V::STEP_MATCHED, V::STEP_MATCHED, V::STEP_DIFFERS, V::STEP_DIFFERS,
         "the certificate table is malformed: "},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // The rows share one folder, so the edits of the row before are undone first. Removing a
        // file that isn't there is no error for fs::remove.
        posix_scratch::write_file(folder_ + "/sub/readme.txt", "read me\n");
        fs::remove(folder_ + "/added.txt");
        Bytes stub = hand_built_stub(false);
        Bytes setup = release(stub);
        // The change has to come after the release and before the verification; made earlier, it
        // would go into the setup and no step would differ.
        change.make(folder_, &setup, &stub);
        const SetupVerification state = verified(setup, stub, "stub.exe");
        EXPECT_EQ(state.payload.verdict, change.payload) << state.payload.text;
        EXPECT_EQ(state.folder_match.verdict, change.folder) << state.folder_match.text;
        EXPECT_EQ(state.stub_match.verdict, change.stub) << state.stub_match.text;
        EXPECT_EQ(state.signature.verdict, change.signature) << state.signature.text;
        for (const StepResult* step :
             {&state.payload, &state.folder_match, &state.stub_match, &state.signature}) {
            EXPECT_FALSE(step->text.empty());
            if (step->verdict == V::STEP_NOT_RUN) {
                // rfind with position 0 looks at the start only, so this asks whether the text
                // begins with the prefix.
                EXPECT_EQ(step->text.rfind("not checked: ", 0), 0u) << step->text;
            }
        }
        EXPECT_EQ(all_matched(state), change.first == nullptr);
        if (change.first != nullptr) {
            const std::string& first = first_unmatched(state).text;
            EXPECT_EQ(first.rfind(change.first, 0), 0u) << first;
        }
        // The stub's own result, apart from its text.
        const bool compared = change.stub == V::STEP_MATCHED || change.stub == V::STEP_DIFFERS;
        // The comparison result needs both a stub step that ran and a sound signature. In the last
        // row the stub verdict is STEP_DIFFERS, but the malformed table leaves the result at
        // STUB_NOT_COMPARED.
        EXPECT_EQ(state.stub_comparison != StubComparison::STUB_NOT_COMPARED,
                  compared && change.signature == V::STEP_MATCHED);
    }
}

TEST_F(SetupVerifyTest, TheSameBootstrapperWithItsPayloadAddedOtherwiseIsNamedSo) {
    const Bytes stub = hand_built_stub(false);
    Bytes setup = release(stub);
    // Another writer: the same image, but the checksum left as it was.
    setup[0x40 + 4 + 20 + 64] ^= 0x01;
    // The byte flipped above is at 64 + 4 + 20 + 64 = 152, the lowest byte of the optional
    // header's CheckSum. The bootstrapper digest doesn't cover that field, so the message can say
    // that the bootstrapper is the stub's while the bytes as a whole differ.
    const SetupVerification state = verified(setup, stub, "stub.exe");
    EXPECT_EQ(state.stub_match.verdict, StepVerdict::STEP_DIFFERS);
    EXPECT_EQ(state.stub_match.text,
              "the stub differs (stub stub.exe): the setup's bootstrapper is the stub's (sha256 " +
                  digest_of(stub) +
                  "), but its payload was added otherwise than this tool adds it");
}

}  // namespace
