// The whole bootstrap sequence on the recording platform: every way the run
// can fail and the run that succeeds, quiet and not, checked as the ordered
// list of what matters (messages, releases, tree removals, process calls,
// exit).
#include "bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bootstrap/texts.h"
#include "payload/payload_header.h"
#include "tests/archive/tar_fixture.h"
#include "tests/payload/payload_fixtures.h"
#include "tests/platform/recording_platform.h"
#include "util/staging.h"

namespace {

using payload_fixtures::Bytes;
using recording::narrow;

// The directory the runs create below C:\T, in two forms: UTF-16 to ask the recording platform
// about it, narrow to match it in the recorded calls. The two must name the same path, or the
// events below go unrecognized.
const std::u16string STAGING = u"C:\\T\\Quillmarsh-setup-0";
const std::string STAGING_NARROW = "C:\\T\\Quillmarsh-setup-0";

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A payload whose archive holds the given entries, packed by liblzma.
Bytes payload_of(const std::string& archive) {
    payload_fixtures::LzmaParams params;
    params.dictionary_size = 1u << 16;
    return payload_fixtures::container_of(to_bytes(archive), params);
}

// The good payload: the installer in its sub-directory and one more file. The held-tree rows count
// on there being exactly two files to delete.
std::string installer_archive() {
    return tar_test::directory("Quillmarsh/") +
           tar_test::entry("Quillmarsh/Quillmarsh.exe", "MZ installer") +
           tar_test::entry("Quillmarsh/data/readme.txt", "hello") + tar_test::end_of_archive();
}

// Reads the eight bytes at offsets 9 to 16, lowest byte first: 00 14 followed by zeros is 0x1400,
// or 5120. The container must hold at least 17 bytes, as nothing is checked here.
uint64_t unpacked_size_of(const Bytes& container) {
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= uint64_t{container[9 + i]} << (8 * i);
    return size;
}

// The record reduced to the events the sequence's order is about.
std::vector<std::string> events(uint64_t unpacked_size) {
    std::map<std::string, std::string> blocks;  // label -> what it holds
    std::vector<std::string> out;
    bool extracting = false;
    for (const std::string& call : recording::calls()) {
        // The result is what follows the last arrow; a call recorded without one has an empty
        // result and matches none of the tests on results below.
        const auto arrow = call.rfind(" -> ");
        const std::string result = arrow == std::string::npos ? "" : call.substr(arrow + 4);
        if (call.rfind("allocate_pages(", 0) == 0 && result.rfind("pages#", 0) == 0) {
            // The number starts after the 15 characters of "allocate_pages(". Only its size tells
            // the output buffer from the probabilities, so unpacked_size must be that of the
            // payload in use. A refused allocation has no "pages#" label and is never entered, so
            // it can produce no free event.
            const uint64_t size = std::stoull(call.substr(15));
            blocks[result] = size == unpacked_size ? "output" : "probabilities";
        } else if (call.rfind("heap_allocate(", 0) == 0 &&
                   call.find("HEAP_ZERO_MEMORY") != std::string::npos &&
                   result.rfind("heap#", 0) == 0) {
            // Of the heap blocks only zeroed ones are tracked, and they count as the command-line
            // buffer. A new zeroed allocation in the sequence would show up under this name too.
            blocks[result] = "command line";
        } else if (call.rfind("free_pages(", 0) == 0 || call.rfind("heap_free(", 0) == 0) {
            // The label is the text between the parentheses: "heap_free(heap#1)" gives "heap#1".
            // Blocks not entered above are freed without an event.
            const std::string label =
                call.substr(call.find('(') + 1, call.find(')') - call.find('(') - 1);
            if (blocks.count(label)) out.push_back("free " + blocks[label]);
        } else if (call.rfind("error_box(", 0) == 0) {
            // Cuts the 10 characters of "error_box(" and the closing parenthesis, which leaves the
            // quoted text and title just as message() builds them.
            out.push_back("message " + call.substr(10, call.size() - 11));
        } else if (call.rfind("find_first(\"\\\\?\\" + STAGING_NARROW + "\\*\")", 0) == 0) {
            // Each removal of the tree opens its top level once.
            out.push_back("remove_tree");
        } else if (call.rfind("sleep(", 0) == 0) {
            out.push_back("pause");
        } else if (call.rfind("temp_path(", 0) == 0) {
            out.push_back("temp_path");
        } else if (call.rfind("create_directory(\"" + STAGING_NARROW + "\", security descriptor",
                              0) == 0 &&
                   result == "true") {
            // Only a successful creation counts, so the row with a refused staging directory goes
            // from "temp_path" straight to "free output".
            out.push_back("create staging");
        } else if (call.rfind("create_file(\"" + STAGING_NARROW + "\\", 0) == 0 && !extracting) {
            // The first file written marks the extraction.
            extracting = true;
            out.push_back("extract");
        } else if (call.rfind("wait_process(", 0) == 0) {
            out.push_back("wait");
        } else if (call.rfind("process_exit_code(", 0) == 0) {
            out.push_back("read exit code");
        } else if (call.rfind("create_process(", 0) == 0) {
            // A successful start records more than the word true, as in "true, process#1,
            // thread#1", so only the beginning of the result is compared.
            out.push_back(std::string("create_process ") +
                          (result.rfind("true", 0) == 0 ? "ok" : "failed"));
        } else if (call.rfind("close_handle(thread", 0) == 0) {
            out.push_back("close thread");
        } else if (call.rfind("close_handle(process", 0) == 0) {
            out.push_back("close process");
        } else if (call.rfind("exit_process(", 0) == 0) {
            // "exit_process(3010)" has 18 characters; dropping the 13 in front and the last one
            // leaves "3010".
            out.push_back("exit " + call.substr(13, call.size() - 14));
        }
    }
    return out;
}

std::string message(const char16_t* text) {
    return "message \"" + narrow(text) + "\", \"" + narrow(ERROR_BOX_TITLE) + "\"";
}

struct SequenceRow {
    const char* name;
    std::function<void()> arrange;  // scripts the failure on top of a good run
    std::vector<std::string> loud;  // events in non-quiet mode
    // Whether the run gets as far as a staging directory on disk. If not, it must neither write a
    // file nor remove a directory.
    bool creates_tree;
};

class BootstrapTest : public ::testing::Test {
   protected:
    // Besides gtest, the table-driven tests call this at the start of each row. The recording
    // platform is shared state, so the reset comes first and clears the calls and scripted
    // failures of the row before; the directories, setup file and payload are then put back.
    void SetUp() override {
        recording::reset();
        recording::add_directory(u"C:\\T");
        recording::add_directory(u"C:\\Setup");
        recording::add_file(u"C:\\Setup\\Quillmarsh Setup.exe", "MZ setup");
        container_ = payload_of(installer_archive());
        recording::script().resources[PAYLOAD_RESOURCE_ID] = container_;
    }

    void use_archive(const std::string& archive) {
        // container_ changes together with the resource, because the tests read the unpacked size
        // from container_ to tell the buffers apart in events().
        container_ = payload_of(archive);
        recording::script().resources[PAYLOAD_RESOURCE_ID] = container_;
    }

    // Runs the entry point, which ends in exit_process; its exit code.
    uint32_t run(const std::u16string& arguments) {
        // The program path is quoted because it contains a space. The space after it stays even
        // when the arguments are empty, and the installer must then still get no argument suffix.
        recording::script().command_line = u"\"C:\\Setup\\Quillmarsh Setup.exe\" " + arguments;
        // On the recording platform exit_process throws ProcessExit, which carries the code out of
        // bootstrap_main. Coming back without it is recorded as a failure, and 0xDEAD is a code
        // that no row expects.
        try {
            bootstrap_main();
        } catch (const recording::ProcessExit& exit) {
            return exit.code;
        }
        ADD_FAILURE() << "bootstrap_main returned";
        return 0xDEAD;
    }

    Bytes container_;
};

// Drops the messages: what quiet mode must give for the same row.
std::vector<std::string> without_messages(const std::vector<std::string>& loud) {
    // Quiet mode may leave out messages and nothing else: releases, removals and the exit must
    // keep their order, so one expected list serves both modes.
    std::vector<std::string> quiet;
    for (const std::string& e : loud) {
        if (e.rfind("message ", 0) != 0) quiet.push_back(e);
    }
    return quiet;
}

TEST_F(BootstrapTest, EveryFailureReleasesRemovesReportsAndExitsInOrder) {
    const std::string decompress = message(MESSAGE_DECODE_FAILED);
    // The output buffer is the first page allocation and the probabilities the second, so refusing
    // one must still free the other. The damaged stream changes byte 17, just past the size field,
    // so the header still passes and decoding fails. The place of the message is checked as well:
    // a refused command-line buffer removes the tree before reporting, a refused start reports
    // while the tree and the buffer still exist.
    const SequenceRow rows[] = {
        {"module path failed",
         [] { recording::script().module_path_result = 0; },
         {message(MESSAGE_NO_MODULE_PATH), "exit 1"},
         false},
        {"module path cut",
         [] { recording::script().module_path_result = 260; },
         {message(MESSAGE_NO_MODULE_PATH), "exit 1"},
         false},
        {"no resource",
         [] { recording::script().resources.clear(); },
         {message(MESSAGE_PAYLOAD_MISSING), "exit 1"},
         false},
        {"not loaded",
         [] { recording::fail_call("load_resource", 1, 1); },
         {message(MESSAGE_PAYLOAD_NOT_LOADED), "exit 1"},
         false},
        {"not locked",
         [] { recording::fail_call("lock_resource", 1, 1); },
         {message(MESSAGE_PAYLOAD_NOT_LOADED), "exit 1"},
         false},
        {"size 0 is judged before the header",
         [] { recording::script().resource_size = 0; },
         {message(MESSAGE_PAYLOAD_NOT_LOADED), "exit 1"},
         false},
        {"corrupted header",
         [] { recording::script().resources[PAYLOAD_RESOURCE_ID][0] = 'q'; },
         {message(MESSAGE_PAYLOAD_CORRUPTED), "exit 1"},
         false},
        {"output buffer refused",
         [] { recording::fail_call("allocate_pages", 1, 8); },
         {"free probabilities", message(MESSAGE_DECODE_OUT_OF_MEMORY), "exit 1"},
         false},
        {"probability buffer refused",
         [] { recording::fail_call("allocate_pages", 2, 8); },
         {"free output", message(MESSAGE_DECODE_OUT_OF_MEMORY), "exit 1"},
         false},
        {"both refused",
         [] {
             // A list of outcomes, one for each call in turn, so both allocations fail with error
             // 8. Neither buffer exists, and no free event may appear.
             recording::script().outcomes["allocate_pages"] = {8, 8};
         },
         {message(MESSAGE_DECODE_OUT_OF_MEMORY), "exit 1"},
         false},
        {"damaged stream",
         [] { recording::script().resources[PAYLOAD_RESOURCE_ID][17] = 1; },
         {"free probabilities", "free output", decompress, "exit 1"},
         false},
        {"no temporary directory",
         [] { recording::script().temp_path_result = 0; },
         {"free probabilities", "temp_path", "free output", message(MESSAGE_NO_TEMP_DIR), "exit 1"},
         false},
        {"staging directory refused",
         [] { recording::fail_call("create_directory", 1, 5); },
         {"free probabilities", "temp_path", "free output", message(MESSAGE_STAGING_FAILED),
          "exit 1"},
         false},
        {"command-line buffer refused",
         [] { recording::fail_call("heap_allocate", 1, 8); },
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "remove_tree", message(MESSAGE_LAUNCH_OUT_OF_MEMORY), "exit 1"},
         true},
        {"installer refused to start",
         [] { recording::fail_call("create_process", 1, 193); },
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", message(MESSAGE_LAUNCH_FAILED), "free command line",
          "remove_tree", "exit 1"},
         true},
    };
    for (const bool quiet : {false, true}) {
        for (const SequenceRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (quiet ? " (quiet)" : ""));
            SetUp();
            row.arrange();
            // The row without a resource has cleared the map, and indexing it would insert an
            // empty payload, too short to read a size from. The fixture's own container is used in
            // that case.
            const uint64_t unpacked =
                unpacked_size_of(recording::script().resources.count(PAYLOAD_RESOURCE_ID)
                                     ? recording::script().resources[PAYLOAD_RESOURCE_ID]
                                     : container_);
            // "--lang de" is not a quiet switch, so the messages are shown; with "/S" the same
            // failure must still end in exit code 1.
            EXPECT_EQ(run(quiet ? u"/S" : u"--lang de"), 1u);
            EXPECT_EQ(events(unpacked), quiet ? without_messages(row.loud) : row.loud);
            EXPECT_EQ(recording::exists(STAGING), false);
            EXPECT_EQ(recording::live_page_blocks(), 0);
            EXPECT_EQ(recording::live_heap_blocks(), 0);
            EXPECT_EQ(recording::open_handles(), 0);
            // remove_tree ends with the staging directory's own removal.
            const int removals = static_cast<int>(recording::calls_of({"remove_directory"}).size());
            if (row.creates_tree) {
                EXPECT_EQ(recording::calls_of({"remove_directory"}).back(),
                          "remove_directory(\"\\\\?\\" + STAGING_NARROW + "\") -> true");
            } else {
                EXPECT_EQ(removals, 0);
                EXPECT_EQ(recording::call_count("create_file"), 0);
            }
        }
    }
}

struct ArchiveFailureRow {
    const char* name;
    std::string archive;
    std::vector<std::string> loud;
};

TEST_F(BootstrapTest, ExtractionAndLaunchFailuresRemoveTheTreeAtTheirPoint) {
    const std::string launch_failed = message(MESSAGE_LAUNCH_FAILED);
    // The first archive fails in the middle of extraction, after ok.txt is on disk. The other two
    // extract completely and fail only at the start of the process, so their lists hold a failed
    // create_process and a command line to free.
    const ArchiveFailureRow rows[] = {
        {"refused name after a written file",
         tar_test::entry("Quillmarsh/ok.txt", "x") + tar_test::entry("../evil.txt", "x") +
             tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "remove_tree", message(MESSAGE_EXTRACT_FAILED), "exit 1"}},
        {"installer in neither place",
         tar_test::entry("Quillmarsh/other.exe", "x") + tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", launch_failed, "free command line", "remove_tree", "exit 1"}},
        {"directory named like the installer",
         tar_test::directory("Quillmarsh/Quillmarsh.exe/") +
             tar_test::entry("Quillmarsh.exe", "x") + tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", launch_failed, "free command line", "remove_tree", "exit 1"}},
    };
    for (const bool quiet : {false, true}) {
        for (const ArchiveFailureRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (quiet ? " (quiet)" : ""));
            SetUp();
            use_archive(row.archive);
            // The other spelling of the quiet switch; the test above uses "/S".
            EXPECT_EQ(run(quiet ? u"-quiet" : u""), 1u);
            EXPECT_EQ(events(unpacked_size_of(container_)),
                      quiet ? without_messages(row.loud) : row.loud);
            EXPECT_FALSE(recording::exists(STAGING));
            // This is where "../evil.txt" would land if it were joined to the staging directory
            // without being refused.
            EXPECT_FALSE(recording::exists(u"C:\\T\\evil.txt"));
            EXPECT_EQ(recording::live_page_blocks(), 0);
            EXPECT_EQ(recording::live_heap_blocks(), 0);
            EXPECT_EQ(recording::open_handles(), 0);
            EXPECT_EQ(recording::calls_of({"remove_directory"}).back(),
                      "remove_directory(\"\\\\?\\" + STAGING_NARROW + "\") -> true");
        }
    }
}

// Something named like the installer in the sub-directory decides the choice of paths, even when
// it is a directory. The launch is then tried and fails there, and the file of the same name at
// the top is not used instead.
TEST_F(BootstrapTest, DirectoryOfTheInstallerNameKeepsTheSubdirectoryPaths) {
    use_archive(tar_test::directory("Quillmarsh/Quillmarsh.exe/") +
                tar_test::entry("Quillmarsh.exe", "x") + tar_test::end_of_archive());
    run(u"/S");
    const auto launches = recording::calls_of({"create_process"});
    ASSERT_EQ(launches.size(), 1u);
    // Compares only the beginning of the recorded call, up to the closing quote of the program
    // path; the command line and working directory after it do not matter here.
    EXPECT_EQ(launches[0].rfind("create_process(\"" + STAGING_NARROW +
                                    narrow(INSTALLER_SUBDIRECTORY) + narrow(INSTALLER_NAME) + "\"",
                                0),
              0u);
}

struct SuccessRow {
    const char* name;
    std::string archive;
    std::u16string arguments;
    uint32_t installer_exit;
    // The directory the installer is started in, which is also the one named on its command line.
    std::string payload_dir;
    // What follows the quoted payload directory: the arguments with one space before them, or
    // nothing at all when there are none.
    std::string argument_suffix;
};

TEST_F(BootstrapTest, InstallerRunsWithTheProtocolAndItsExitCodePassesThrough) {
    const std::string sub = STAGING_NARROW + narrow(INSTALLER_SUBDIRECTORY);
    const std::string top_archive =
        tar_test::entry("Quillmarsh.exe", "MZ") + tar_test::end_of_archive();
    // The arguments must pass through unparsed, with double spaces, quotes, backslashes and the
    // space at the end; switches that also mean quiet to the bootstrap reach the installer too.
    // 0xC0000005 is the Windows code for an access violation and does not fit a signed 32-bit
    // number; the expected event is "exit 3221225477".
    const SuccessRow rows[] = {
        {"sub-directory, no arguments", installer_archive(), u"", 0, sub, ""},
        {"arguments verbatim", installer_archive(), u"/S  \"a b\" c:\\x\\ ", 3010, sub,
         " /S  \"a b\" c:\\x\\ "},
        {"crash code", installer_archive(), u"-s", 0xC0000005u, sub, " -s"},
        {"installer at the top", top_archive, u"--x", 1, STAGING_NARROW, " --x"},
    };
    for (const SuccessRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        use_archive(row.archive);
        recording::script().child_exit_code = row.installer_exit;
        EXPECT_EQ(run(row.arguments), row.installer_exit);

        const std::string installer = row.payload_dir + narrow(INSTALLER_NAME);
        // The installer gets its own path, the setup options, the path of the setup program, the
        // payload option and the payload directory, in this order and with the paths quoted. The
        // user's arguments come last.
        const std::string command_line = "\"" + installer + "\"" + narrow(SETUP_OPTIONS) +
                                         "\"C:\\Setup\\Quillmarsh Setup.exe\"" +
                                         narrow(PAYLOAD_OPTION) + "\"" + row.payload_dir + "\"" +
                                         row.argument_suffix;
        const auto launches = recording::calls_of({"create_process"});
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0], "create_process(\"" + installer + "\", \"" + command_line +
                                   "\", \"" + row.payload_dir + "\") -> true, process#1, thread#1");
        // The decoded archive is freed before the installer starts, so it is not held while the
        // installer runs. The tree must outlast the wait, since the installer runs from it, and
        // the exit code is read while the process handle is still open.
        EXPECT_EQ(
            events(unpacked_size_of(container_)),
            (std::vector<std::string>{
                "free probabilities", "temp_path", "create staging", "extract", "free output",
                "create_process ok", "wait", "read exit code", "close thread", "close process",
                "free command line", "remove_tree", "exit " + std::to_string(row.installer_exit)}));
        // Exiting is the very last call, after the handles, the command line and the tree are
        // gone.
        EXPECT_EQ(recording::call_names().back(), "exit_process");
        EXPECT_FALSE(recording::exists(STAGING));
        EXPECT_EQ(recording::live_page_blocks(), 0);
        EXPECT_EQ(recording::live_heap_blocks(), 0);
        EXPECT_EQ(recording::open_handles(), 0);
        EXPECT_EQ(recording::call_count("error_box"), 0);
    }
}

struct ResourceRow {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> calls;  // resource operations in call order
};

TEST_F(BootstrapTest, ResourceIsFoundLoadedSizedAndLockedInOrder) {
    // LoadResource and SizeofResource are both asked before either answer
    // is looked at; the lock comes next and the size is judged last.
    const std::vector<std::string> all = {"find_resource", "load_resource", "resource_size",
                                          "lock_resource"};
    const ResourceRow rows[] = {
        {"no resource", [] { recording::script().resources.clear(); }, {"find_resource"}},
        {"not loaded",
         [] { recording::fail_call("load_resource", 1, 1); },
         {"find_resource", "load_resource", "resource_size"}},
        {"not locked", [] { recording::fail_call("lock_resource", 1, 1); }, all},
        {"size 0", [] { recording::script().resource_size = 0; }, all},
        {"good payload", [] {}, all},
    };
    for (const ResourceRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.arrange();
        // Quiet, so that a failure goes from the lock to exit_process with no error box in
        // between, which the check of the next call below relies on.
        run(u"/S");
        std::vector<std::string> names;
        for (const std::string& name : recording::call_names()) {
            if (name.find("resource") != std::string::npos) names.push_back(name);
        }
        EXPECT_EQ(names, row.calls);
        // Only rows with the full list reach the lock; the others stop earlier and have no such
        // call to look for.
        if (row.calls.size() == all.size()) {
            // Nothing else happens between the lookup and the header check.
            const auto calls = recording::call_names();
            const auto lock = std::find(calls.begin(), calls.end(), "lock_resource");
            ASSERT_NE(lock, calls.end());
            // After the lock comes the exit when the payload is rejected, or the first buffer when
            // it is good. The test for the end stands first so that no element past the last is
            // read.
            EXPECT_TRUE(lock + 1 == calls.end() || *(lock + 1) == "exit_process" ||
                        *(lock + 1) == "allocate_pages")
                << *(lock + 1);
        }
    }
}

TEST_F(BootstrapTest, UnreadableExitCodeGivesOne) {
    // The installer itself reports success, so the 1 can come only from the failed query.
    recording::script().child_exit_code = 0;
    recording::fail_call("process_exit_code", 1, 6);
    EXPECT_EQ(run(u""), 1u);
}

TEST_F(BootstrapTest, ModulePathOf259UnitsIsAccepted) {
    // 3 units for "C:\", 252 letters and 4 for ".exe" make 259, which with the terminator is 260.
    // One more is the result that the "module path cut" row above must refuse, so the two tests
    // hold both sides of the limit.
    recording::script().module_path = u"C:\\" + std::u16string(252, u'a') + u".exe";
    ASSERT_EQ(recording::script().module_path.size(), 259u);
    EXPECT_EQ(run(u""), 0u);
    EXPECT_EQ(recording::call_count("create_process"), 1);
}

struct FirstCallRow {
    const char* name;
    std::function<void()> arrange;
    std::u16string arguments;
};

// The restriction acts on libraries loaded after it, so it has to be the first call of every run,
// including one that fails at its first step. It must also be made just once.
TEST_F(BootstrapTest, DllSearchIsRestrictedBeforeAnythingElse) {
    const FirstCallRow rows[] = {
        {"installer runs", [] {}, u""},
        {"own path fails at once", [] { recording::script().module_path_result = 0; }, u""},
        {"no payload, quiet", [] { recording::script().resources.clear(); }, u"/S"},
    };
    for (const FirstCallRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.arrange();
        run(row.arguments);
        ASSERT_FALSE(recording::calls().empty());
        EXPECT_EQ(recording::calls().front(), "restrict_dll_search()");
        EXPECT_EQ(recording::call_count("restrict_dll_search"), 1);
    }
}

struct LimitRow {
    const char* name;
    size_t units;  // of the composed command line, without the terminator
    bool quiet;
};

// 32,767 units with the terminator is the most that Windows starts a
// process with.
TEST_F(BootstrapTest, CommandLineOverTheSystemLimitIsTooLong) {
    const std::string installer =
        STAGING_NARROW + narrow(INSTALLER_SUBDIRECTORY) + narrow(INSTALLER_NAME);
    const std::string payload = STAGING_NARROW + narrow(INSTALLER_SUBDIRECTORY);
    // Everything in front of the user's arguments, the separator included. The lengths below are
    // filled up from its size, so it must follow the same order as the composed command line.
    const std::string fixed = "\"" + installer + "\"" + narrow(SETUP_OPTIONS) +
                              "\"C:\\Setup\\Quillmarsh Setup.exe\"" + narrow(PAYLOAD_OPTION) +
                              "\"" + payload + "\"" + narrow(ARGUMENT_SEPARATOR);
    const LimitRow rows[] = {
        {"32,766 units and the terminator", 32766, false},
        {"32,766 units and the terminator, quiet", 32766, true},
        {"one unit more", 32767, false},
        {"one unit more, quiet", 32767, true},
        {"far more", 40000, false},
    };
    for (const LimitRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        const std::string switches = row.quiet ? "/S " : "";
        // The quiet switch is passed on and counts towards the length, so the filler shrinks by
        // its 3 units. The total is then exactly row.units in both modes, provided that the fixed
        // part and the switch are shorter than that.
        const std::string arguments =
            switches + std::string(row.units - fixed.size() - switches.size(), 'a');
        ASSERT_EQ(fixed.size() + arguments.size(), row.units);

        const uint32_t code = run(recording::widen(arguments));
        const auto launches = recording::calls_of({"create_process"});
        // 32,766 units and the terminator make 32,767, the last length that must start. One unit
        // more must fail before create_process is called.
        if (row.units <= 32766) {
            EXPECT_EQ(code, 0u);
            ASSERT_EQ(launches.size(), 1u);
            EXPECT_NE(launches[0].find("\"" + fixed + arguments + "\""), std::string::npos);
            continue;
        }
        EXPECT_EQ(code, 1u);
        EXPECT_TRUE(launches.empty());
        // The line is refused with its buffer allocated and the tree extracted. The message
        // therefore comes first, and the buffer and the tree are released after it, as when the
        // start itself fails.
        const std::vector<std::string> loud = {"free probabilities",
                                               "temp_path",
                                               "create staging",
                                               "extract",
                                               "free output",
                                               message(MESSAGE_COMMAND_LINE_TOO_LONG),
                                               "free command line",
                                               "remove_tree",
                                               "exit 1"};
        EXPECT_EQ(events(unpacked_size_of(container_)), row.quiet ? without_messages(loud) : loud);
        EXPECT_FALSE(recording::exists(STAGING));
        EXPECT_EQ(recording::live_heap_blocks(), 0);
    }
}

struct HeldTreeRow {
    const char* name;
    std::string archive;
    // Each failed deletion uses up one of these, so the count depends on how many files the tree
    // holds.
    int held_deletes;  // deletions of files that fail first (the files are held)
    uint32_t exit_code;
    std::vector<std::string> ending;  // the events from the first removal on
};

// After the installer, or a failure with a tree on disk, a tree that stays
// is removed again after a pause, a bounded number of times; the exit code
// and the messages stay what they were.
TEST_F(BootstrapTest, StagingTreeThatStaysIsRemovedAgainAfterAPause) {
    const std::string bad_archive = tar_test::entry("Quillmarsh/ok.txt", "x") +
                                    tar_test::entry("../evil.txt", "x") +
                                    tar_test::end_of_archive();
    // A pause stands only between two removals. With 2 retries the list would be remove_tree,
    // pause, remove_tree, pause, remove_tree, exit: one removal more than there are retries, and
    // no pause after the last.
    std::vector<std::string> given_up;
    for (int i = 0; i < STAGING_REMOVAL_RETRIES; ++i) {
        given_up.push_back("remove_tree");
        given_up.push_back("pause");
    }
    given_up.push_back("remove_tree");
    given_up.push_back("exit 3010");
    // Four failures are two files over two removals, so the third removal succeeds. The bad
    // archive leaves only ok.txt, and one failure holds it for one removal. The 1000 must stay
    // above two for each removal, or the tree would be let go before the retries run out.
    const HeldTreeRow rows[] = {
        // Two files in the tree: each removal tries both.
        {"installer ran, tree held twice",
         installer_archive(),
         4,
         3010,
         {"remove_tree", "pause", "remove_tree", "pause", "remove_tree", "exit 3010"}},
        {"installer ran, tree never let go", installer_archive(), 1000, 3010, given_up},
        {"extraction failed, tree held once",
         bad_archive,
         1,
         1,
         {"remove_tree", "pause", "remove_tree", message(MESSAGE_EXTRACT_FAILED), "exit 1"}},
    };
    for (const HeldTreeRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        use_archive(row.archive);
        recording::script().child_exit_code = row.exit_code;
        // A held file cannot be deleted, so no directory above it empties.
        recording::script().outcomes["delete_file"] =
            std::deque<uint32_t>(row.held_deletes, PLATFORM_ERROR_ACCESS_DENIED);

        EXPECT_EQ(run(u""), row.exit_code);
        const std::vector<std::string> all = events(unpacked_size_of(container_));
        // What comes before the first removal is left to the tests above; from there on the list
        // must match to the end, so an extra removal or pause is noticed.
        const auto first = std::find(all.begin(), all.end(), "remove_tree");
        ASSERT_NE(first, all.end());
        EXPECT_EQ(std::vector<std::string>(first, all.end()), row.ending);
        // Only the row that uses up its retries may leave the tree behind, and it still exits with
        // the installer's code.
        EXPECT_EQ(recording::exists(STAGING), row.ending == given_up);
    }
}

}  // namespace
