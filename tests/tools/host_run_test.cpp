// host_run_program on POSIX: the exit status, the log, a program that
// cannot start, and the time limit, which must stop the program together
// with what it started in the background.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tool_runner.h"
#include "tools/common/host_files.h"

namespace {

namespace fs = std::filesystem;

class HostRunTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(
            host_make_scratch_directory(host_temp_directory(), "host-run-test-", &root, &error))
            << error;
    }
    void TearDown() override { host_remove_tree(root); }
    std::string root;
};

// A process that exists and is not a zombie.
bool running(pid_t pid) {
    const std::string stat = tool_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

struct RunRow {
    const char* name;
    std::string script;  // for sh -c
    uint64_t timeout_seconds;
    int exit_status;
    bool timed_out;
    std::string log;
};

TEST_F(HostRunTest, ReportsHowTheProgramEnded) {
    const RunRow rows[] = {
        {"success, both streams in the log", "echo out; echo err >&2", 0, 0, false, "out\nerr\n"},
        {"exit status passed on", "echo failing; exit 3", 0, 3, false, "failing\n"},
        {"killed by a signal", "kill -KILL $$", 0, -1, false, ""},
        {"finishes inside its limit", "sleep 0.1; echo done", 5, 0, false, "done\n"},
        {"stopped at its limit", "echo started; sleep 30; echo never", 1, -1, true, "started\n"},
        {"standard input is empty", "cat; echo $?", 0, 0, false, "0\n"},
    };
    for (const RunRow& row : rows) {
        const std::string log = root + "/run.log";
        ProgramEnd end;
        end.exit_status = 99;
        std::string error;
        ASSERT_TRUE(
            host_run_program({"/bin/sh", "-c", row.script}, log, row.timeout_seconds, &end, &error))
            << row.name << ": " << error;
        EXPECT_EQ(end.exit_status, row.exit_status) << row.name;
        EXPECT_EQ(end.timed_out, row.timed_out) << row.name;
        EXPECT_EQ(tool_test::read_file(log), row.log) << row.name;
    }
}

TEST_F(HostRunTest, AProgramThatCannotStartIsAFailureNamingIt) {
    const std::string missing = root + "/no-such-program";
    tool_test::write_bytes(root + "/not-executable", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'});
    for (const std::string& program : {missing, root + "/not-executable"}) {
        ProgramEnd end;
        std::string error;
        EXPECT_FALSE(host_run_program({program}, root + "/run.log", 5, &end, &error)) << program;
        EXPECT_EQ(error.rfind("cannot start " + program + ": ", 0), 0u) << error;
    }
}

// The program leaves a child in the background that would outlive it; at
// the limit the whole group goes, so the child's pid stops existing.
TEST_F(HostRunTest, TheLimitStopsWhatTheProgramStarted) {
    const std::string pid_file = root + "/child.pid";
    const std::string script = "sleep 60 & echo $! > '" + pid_file + "'; wait";
    ProgramEnd end;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_run_program({"/bin/sh", "-c", script}, root + "/run.log", 1, &end, &error))
        << error;
    EXPECT_TRUE(end.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const pid_t child = static_cast<pid_t>(std::stol(tool_test::read_file(pid_file)));
    ASSERT_GT(child, 0);
    // Killed, the orphan may stay a zombie until something reaps it.
    for (int i = 0; i < 100 && running(child); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(running(child)) << "the background child " << child << " still runs";
}

}  // namespace
