// host_run_program on POSIX: the exit status, the log, a program that
// cannot start, the time limit, which must stop the program together with
// what it started in the background, what the program leaves behind when
// it ends, and its input through a pipe.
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

pid_t pid_in(const std::string& file) {
    return static_cast<pid_t>(std::stol("0" + tool_test::read_file(file)));
}

// Gone, or a zombie that nothing has reaped yet, within a second or two.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 100 && running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !running(pid);
}

// A helper that the program leaves running when it exits is ended too, as
// a job object's members are on Windows; one that traps SIGTERM to clean
// up gets its time before the group is killed, at a limit as at the end.
TEST_F(HostRunTest, WhatTheProgramLeftBehindEndsWithIt) {
    const std::string pid_file = root + "/helper.pid";
    const std::string cleaned = root + "/cleaned";
    const struct {
        const char* name;
        std::string script;
        uint64_t timeout_seconds;
        bool cleans_up;
    } rows[] = {
        {"exits, leaving a helper", "sleep 60 & echo $! > '" + pid_file + "'; exit 3", 0, false},
        {"exits, leaving a helper that cleans up on SIGTERM",
         "sh -c 'trap \"sleep 0.5; touch " + cleaned +
             "; exit 0\" TERM; while :; do sleep 0.1; "
             "done' & echo $! > '" +
             pid_file + "'; sleep 0.3; exit 0",
         0, true},
        {"stopped at its limit, the helper cleans up",
         "sh -c 'trap \"sleep 0.5; touch " + cleaned +
             "; exit 0\" TERM; while :; do sleep 0.1; "
             "done' & echo $! > '" +
             pid_file + "'; wait",
         1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(pid_file);
        fs::remove(cleaned);
        ProgramEnd end;
        std::string error;
        ASSERT_TRUE(host_run_program({"/bin/sh", "-c", row.script}, root + "/run.log",
                                     row.timeout_seconds, &end, &error))
            << error;
        const pid_t helper = pid_in(pid_file);
        ASSERT_GT(helper, 0);
        EXPECT_TRUE(ends_soon(helper)) << "the helper " << helper << " still runs";
        EXPECT_EQ(fs::exists(cleaned), row.cleans_up);
    }
}

// A program that ignores SIGTERM is killed once its grace has passed.
TEST_F(HostRunTest, AProgramThatIgnoresTheRequestToStopIsKilled) {
    const std::string pid_file = root + "/stubborn.pid";
    ProgramEnd end;
    std::string error;
    ASSERT_TRUE(host_run_program(
        {"/bin/sh", "-c",
         "trap '' TERM; echo $$ > '" + pid_file + "'; while :; do sleep 0.1; done"},
        root + "/run.log", 1, &end, &error))
        << error;
    EXPECT_TRUE(end.timed_out);
    EXPECT_EQ(end.exit_status, -1);
    EXPECT_TRUE(ends_soon(pid_in(pid_file)));
}

// The input arrives whole on standard input, and the program that reads it
// has no terminal to prompt on.
TEST_F(HostRunTest, TheInputArrivesOnStandardInputAndNoTerminalIsThere) {
    ProgramEnd end;
    std::string error;
    const std::string log = root + "/run.log";
    ASSERT_TRUE(host_run_program_with_input(
        {"/bin/sh", "-c", "cat; echo; (: < /dev/tty) 2>/dev/null && echo tty || echo no tty"},
        "p\xc3\xa9n 1234", log, 10, &end, &error))
        << error;
    EXPECT_EQ(end.exit_status, 0);
    EXPECT_EQ(tool_test::read_file(log), "p\xc3\xa9n 1234\nno tty\n");
    EXPECT_FALSE(host_run_program_with_input(
        {"/bin/cat"}, std::string(RUN_INPUT_MAX_BYTES + 1, 'x'), log, 10, &end, &error));
}

}  // namespace
