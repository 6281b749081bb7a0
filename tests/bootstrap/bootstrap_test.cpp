// The whole bootstrap sequence on the recording platform: every failure row
// and the success row, quiet and not, checked as the ordered list of what
// matters (messages, releases, tree removals, process calls, exit).
#include "bootstrap/bootstrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/archive/tar_fixture.h"
#include "tests/payload/payload_fixtures.h"
#include "tests/platform/recording_platform.h"

namespace {

using payload_fixtures::Bytes;

const std::u16string STAGING = u"C:\\T\\Quillmarsh-setup-0";
const std::string STAGING_NARROW = "C:\\T\\Quillmarsh-setup-0";

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A payload whose archive holds the given entries, packed by liblzma.
Bytes payload_of(const std::string& archive) {
    payload_fixtures::LzmaParams params;
    params.dictionary_size = 1u << 16;
    return payload_fixtures::container_of(to_bytes(archive), params);
}

std::string installer_archive() {
    return tar_test::directory("Quillmarsh/") +
           tar_test::entry("Quillmarsh/Quillmarsh.exe", "MZ installer") +
           tar_test::entry("Quillmarsh/data/readme.txt", "hello") + tar_test::end_of_archive();
}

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
        const auto arrow = call.rfind(" -> ");
        const std::string result = arrow == std::string::npos ? "" : call.substr(arrow + 4);
        if (call.rfind("allocate_pages(", 0) == 0 && result.rfind("pages#", 0) == 0) {
            const uint64_t size = std::stoull(call.substr(15));
            blocks[result] = size == unpacked_size ? "output" : "probabilities";
        } else if (call.rfind("heap_allocate(", 0) == 0 &&
                   call.find("HEAP_ZERO_MEMORY") != std::string::npos &&
                   result.rfind("heap#", 0) == 0) {
            blocks[result] = "command line";
        } else if (call.rfind("free_pages(", 0) == 0 || call.rfind("heap_free(", 0) == 0) {
            const std::string label = call.substr(call.find('(') + 1, call.find(')') -
                                                                          call.find('(') - 1);
            if (blocks.count(label)) out.push_back("free " + blocks[label]);
        } else if (call.rfind("error_box(", 0) == 0) {
            out.push_back("message " + call.substr(10, call.size() - 11));
        } else if (call.rfind("file_attributes(\"" + STAGING_NARROW + "\") -> ", 0) == 0) {
            // remove_tree starts by reading the attributes of its path.
            out.push_back("remove_tree");
        } else if (call.rfind("temp_path(", 0) == 0) {
            out.push_back("temp_path");
        } else if (call.rfind("create_directory(\"" + STAGING_NARROW + "\") -> true", 0) == 0) {
            out.push_back("create staging");
        } else if (call.rfind("create_file(\"" + STAGING_NARROW + "\\", 0) == 0 &&
                   !extracting) {
            // The first file written marks the extraction.
            extracting = true;
            out.push_back("extract");
        } else if (call.rfind("wait_process(", 0) == 0) {
            out.push_back("wait");
        } else if (call.rfind("process_exit_code(", 0) == 0) {
            out.push_back("read exit code");
        } else if (call.rfind("create_process(", 0) == 0) {
            out.push_back(std::string("create_process ") + (result.rfind("true", 0) == 0 ? "ok" : "failed"));
        } else if (call.rfind("close_handle(thread", 0) == 0) {
            out.push_back("close thread");
        } else if (call.rfind("close_handle(process", 0) == 0) {
            out.push_back("close process");
        } else if (call.rfind("exit_process(", 0) == 0) {
            out.push_back("exit " + call.substr(13, call.size() - 14));
        }
    }
    return out;
}

std::string message(const std::string& text) {
    return "message \"" + text + "\", \"Quillmarsh Setup\"";
}

struct SequenceRow {
    const char* name;
    std::function<void()> arrange;  // scripts the failure on top of a good run
    std::vector<std::string> loud;  // events in non-quiet mode
    bool creates_tree;
};

class BootstrapTest : public ::testing::Test {
protected:
    void SetUp() override {
        recording::reset();
        recording::add_directory(u"C:\\T");
        recording::add_directory(u"C:\\Setup");
        recording::add_file(u"C:\\Setup\\Quillmarsh Setup.exe", "MZ setup");
        container_ = payload_of(installer_archive());
        recording::script().resources[PAYLOAD_RESOURCE_ID] = container_;
    }

    void use_archive(const std::string& archive) {
        container_ = payload_of(archive);
        recording::script().resources[PAYLOAD_RESOURCE_ID] = container_;
    }

    // Runs the entry point, which ends in exit_process; its exit code.
    uint32_t run(const std::u16string& arguments) {
        recording::script().command_line = u"\"C:\\Setup\\Quillmarsh Setup.exe\" " + arguments;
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
    std::vector<std::string> quiet;
    for (const std::string& e : loud) {
        if (e.rfind("message ", 0) != 0) quiet.push_back(e);
    }
    return quiet;
}

TEST_F(BootstrapTest, EveryFailureReleasesRemovesReportsAndExitsInOrder) {
    const std::string decompress = message("Failed to decompress installer payload.");
    const SequenceRow rows[] = {
        {"F1 module path failed", [] { recording::script().module_path_result = 0; },
         {message("Could not resolve installer executable path."), "exit 1"}, false},
        {"F1 module path cut", [] { recording::script().module_path_result = 260; },
         {message("Could not resolve installer executable path."), "exit 1"}, false},
        {"F2 no resource", [] { recording::script().resources.clear(); },
         {message("Installer payload missing (build via windows/release)."), "exit 1"}, false},
        {"F3 not loaded", [] { recording::fail_call("load_resource", 1, 1); },
         {message("Could not load embedded installer payload."), "exit 1"}, false},
        {"F3 not locked", [] { recording::fail_call("lock_resource", 1, 1); },
         {message("Could not load embedded installer payload."), "exit 1"}, false},
        {"F3 size 0 comes before the header", [] { recording::script().resource_size = 0; },
         {message("Could not load embedded installer payload."), "exit 1"}, false},
        {"F4 corrupted header",
         [] { recording::script().resources[PAYLOAD_RESOURCE_ID][0] = 'q'; },
         {message("Corrupted installer payload."), "exit 1"}, false},
        {"F5 output buffer refused", [] { recording::fail_call("allocate_pages", 1, 8); },
         {"free probabilities", message("Out of memory while extracting installer."), "exit 1"},
         false},
        {"F5 probability buffer refused", [] { recording::fail_call("allocate_pages", 2, 8); },
         {"free output", message("Out of memory while extracting installer."), "exit 1"}, false},
        {"F5 both refused",
         [] { recording::script().outcomes["allocate_pages"] = {8, 8}; },
         {message("Out of memory while extracting installer."), "exit 1"}, false},
        {"F6 damaged stream",
         [] { recording::script().resources[PAYLOAD_RESOURCE_ID][17] = 1; },
         {"free probabilities", "free output", decompress, "exit 1"}, false},
        {"F7 no temporary directory", [] { recording::script().temp_path_result = 0; },
         {"free probabilities", "temp_path", "free output",
          message("Could not locate temporary directory."), "exit 1"},
         false},
        {"F8 staging directory refused", [] { recording::fail_call("create_directory", 1, 5); },
         {"free probabilities", "temp_path", "free output",
          message("Could not create temporary staging directory."), "exit 1"},
         false},
        {"F10 command-line buffer refused", [] { recording::fail_call("heap_allocate", 1, 8); },
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "remove_tree", message("Out of memory launching installer."), "exit 1"},
         true},
        {"F12 installer refused to start", [] { recording::fail_call("create_process", 1, 193); },
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", message("Could not launch Quillmarsh installer."),
          "free command line", "remove_tree", "exit 1"},
         true},
    };
    for (const bool quiet : {false, true}) {
        for (const SequenceRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (quiet ? " (quiet)" : ""));
            SetUp();
            row.arrange();
            const uint64_t unpacked =
                unpacked_size_of(recording::script().resources.count(PAYLOAD_RESOURCE_ID)
                                     ? recording::script().resources[PAYLOAD_RESOURCE_ID]
                                     : container_);
            EXPECT_EQ(run(quiet ? u"/S" : u"--lang de"), 1u);
            EXPECT_EQ(events(unpacked), quiet ? without_messages(row.loud) : row.loud);
            EXPECT_EQ(recording::exists(STAGING), false);
            EXPECT_EQ(recording::live_page_blocks(), 0);
            EXPECT_EQ(recording::live_heap_blocks(), 0);
            EXPECT_EQ(recording::open_handles(), 0);
            // remove_tree ends with the staging directory's own removal.
            const int removals = static_cast<int>(
                recording::calls_of({"remove_directory"}).size());
            if (row.creates_tree) {
                EXPECT_EQ(recording::calls_of({"remove_directory"}).back(),
                          "remove_directory(\"" + STAGING_NARROW + "\") -> true");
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
    const std::string launch_failed = message("Could not launch Quillmarsh installer.");
    const ArchiveFailureRow rows[] = {
        {"F9 refused name after a written file",
         tar_test::entry("Quillmarsh/ok.txt", "x") + tar_test::entry("../evil.txt", "x") +
             tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "remove_tree", message("Failed to extract installer files."), "exit 1"}},
        {"F12 installer in neither place",
         tar_test::entry("Quillmarsh/other.exe", "x") + tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", launch_failed, "free command line", "remove_tree", "exit 1"}},
        {"F12 directory named like the installer",
         tar_test::directory("Quillmarsh/Quillmarsh.exe/") + tar_test::entry("Quillmarsh.exe", "x") +
             tar_test::end_of_archive(),
         {"free probabilities", "temp_path", "create staging", "extract", "free output",
          "create_process failed", launch_failed, "free command line", "remove_tree", "exit 1"}},
    };
    for (const bool quiet : {false, true}) {
        for (const ArchiveFailureRow& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (quiet ? " (quiet)" : ""));
            SetUp();
            use_archive(row.archive);
            EXPECT_EQ(run(quiet ? u"-quiet" : u""), 1u);
            EXPECT_EQ(events(unpacked_size_of(container_)),
                      quiet ? without_messages(row.loud) : row.loud);
            EXPECT_FALSE(recording::exists(STAGING));
            EXPECT_FALSE(recording::exists(u"C:\\T\\evil.txt"));
            EXPECT_EQ(recording::live_page_blocks(), 0);
            EXPECT_EQ(recording::live_heap_blocks(), 0);
            EXPECT_EQ(recording::open_handles(), 0);
            EXPECT_EQ(recording::calls_of({"remove_directory"}).back(),
                      "remove_directory(\"" + STAGING_NARROW + "\") -> true");
        }
    }
}

TEST_F(BootstrapTest, DirectoryOfTheInstallerNameKeepsTheSubdirectoryPaths) {
    use_archive(tar_test::directory("Quillmarsh/Quillmarsh.exe/") +
                tar_test::entry("Quillmarsh.exe", "x") + tar_test::end_of_archive());
    run(u"/S");
    const auto launches = recording::calls_of({"create_process"});
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].rfind("create_process(\"" + STAGING_NARROW +
                                    "\\Quillmarsh\\Quillmarsh.exe\"",
                                0),
              0u);
}

struct SuccessRow {
    const char* name;
    std::string archive;
    std::u16string arguments;
    uint32_t installer_exit;
    std::string payload_dir;
    std::string argument_suffix;
};

TEST_F(BootstrapTest, InstallerRunsWithTheProtocolAndItsExitCodePassesThrough) {
    const std::string sub = STAGING_NARROW + "\\Quillmarsh";
    const std::string top_archive =
        tar_test::entry("Quillmarsh.exe", "MZ") + tar_test::end_of_archive();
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

        const std::string installer = row.payload_dir + "\\Quillmarsh.exe";
        const std::string command_line = "\"" + installer +
                                         "\" --setup --from-bootstrap --setup-exe "
                                         "\"C:\\Setup\\Quillmarsh Setup.exe\" --payload-dir \"" +
                                         row.payload_dir + "\"" + row.argument_suffix;
        const auto launches = recording::calls_of({"create_process"});
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0], "create_process(\"" + installer + "\", \"" + command_line +
                                   "\", \"" + row.payload_dir +
                                   "\") -> true, process#1, thread#1");
        EXPECT_EQ(events(unpacked_size_of(container_)),
                  (std::vector<std::string>{"free probabilities", "temp_path", "create staging",
                                            "extract", "free output", "create_process ok", "wait",
                                            "read exit code", "close thread", "close process",
                                            "free command line", "remove_tree",
                                            "exit " + std::to_string(row.installer_exit)}));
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
        {"not loaded", [] { recording::fail_call("load_resource", 1, 1); },
         {"find_resource", "load_resource", "resource_size"}},
        {"not locked", [] { recording::fail_call("lock_resource", 1, 1); }, all},
        {"size 0", [] { recording::script().resource_size = 0; }, all},
        {"good payload", [] {}, all},
    };
    for (const ResourceRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        row.arrange();
        run(u"/S");
        std::vector<std::string> names;
        for (const std::string& name : recording::call_names()) {
            if (name.find("resource") != std::string::npos) names.push_back(name);
        }
        EXPECT_EQ(names, row.calls);
        if (row.calls.size() == all.size()) {
            // Nothing else happens between the lookup and the header check.
            const auto calls = recording::call_names();
            const auto lock = std::find(calls.begin(), calls.end(), "lock_resource");
            ASSERT_NE(lock, calls.end());
            EXPECT_TRUE(lock + 1 == calls.end() || *(lock + 1) == "exit_process" ||
                        *(lock + 1) == "allocate_pages")
                << *(lock + 1);
        }
    }
}

TEST_F(BootstrapTest, UnreadableExitCodeGivesOne) {
    recording::script().child_exit_code = 0;
    recording::fail_call("process_exit_code", 1, 6);
    EXPECT_EQ(run(u""), 1u);
}

TEST_F(BootstrapTest, ModulePathOf259UnitsIsAccepted) {
    recording::script().module_path = u"C:\\" + std::u16string(252, u'a') + u".exe";
    ASSERT_EQ(recording::script().module_path.size(), 259u);
    EXPECT_EQ(run(u""), 0u);
    EXPECT_EQ(recording::call_count("create_process"), 1);
}

}  // namespace
