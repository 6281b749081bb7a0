// Every output of the tools respects what stands at its path: a device or a
// FIFO is written as it is and stays what it was, a symbolic link is
// followed and its target replaced while the link stays, "-" is standard
// output. Runs the real binaries against nodes made in a scratch directory
// (never the system's own devices).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using tool_test::PACK;
using tool_test::read_bytes;
using tool_test::run;
using tool_test::write_bytes;

// Compressible but not trivial input: words from a small vocabulary.
Bytes sample_input() {
    static const char* const WORDS[] = {"quill ", "marsh ", "setup ", "payload\n", "archive "};
    std::mt19937 generator(7);
    Bytes bytes;
    while (bytes.size() < 300000) {
        const std::string word = WORDS[generator() % 5];
        bytes.insert(bytes.end(), word.begin(), word.end());
    }
    return bytes;
}

// Drains a non-blocking descriptor on a thread of its own until told that
// the writer is done and nothing more comes, so that a writer that fills a
// pipe or terminal buffer is never stuck.
struct Drain {
    int fd;
    Bytes received;
    std::atomic<bool> writer_done{false};
    std::thread thread;

    explicit Drain(int descriptor) : fd(descriptor) {
        thread = std::thread([this] {
            uint8_t chunk[65536];
            for (;;) {
                pollfd wait{fd, POLLIN, 0};
                poll(&wait, 1, 50);
                const ssize_t got = read(fd, chunk, sizeof chunk);
                if (got > 0) {
                    received.insert(received.end(), chunk, chunk + got);
                } else if (writer_done) {
                    return;
                }
            }
        });
    }
    Bytes finish() {
        writer_done = true;
        thread.join();
        close(fd);
        return received;
    }
};

class OutputPaths : public ::testing::Test {
   protected:
    void SetUp() override {
        input_ = sample_input();
        write_bytes(scratch_ / "input.bin", input_);
        ASSERT_EQ(run({PACK, "pack", (scratch_ / "input.bin").string(), "-o",
                       (scratch_ / "input.qmz").string(), "--preset", "0"},
                      scratch_)
                      .exit_code,
                  0);
        container_ = read_bytes(scratch_ / "input.qmz");
    }

    // The commands with a file output, each with the bytes it must write.
    struct Command {
        const char* name;
        std::function<std::vector<std::string>(const std::string& output)> argv;
        Bytes expected;
    };
    std::vector<Command> commands() {
        const std::string input = (scratch_ / "input.bin").string();
        const std::string container = (scratch_ / "input.qmz").string();
        return {
            {"pack",
             [=](const std::string& out) {
                 return std::vector<std::string>{PACK, "pack", input, "-o", out, "--preset", "0"};
             },
             container_},
            {"decode",
             [=](const std::string& out) {
                 return std::vector<std::string>{PACK, "decode", container, "-o", out};
             },
             input_},
        };
    }

    // The names in the scratch directory, so that a temporary file left
    // beside an output shows.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(scratch_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    test_files::ScratchDir directory_;
    const fs::path scratch_ = directory_.path();
    Bytes input_;
    Bytes container_;
};

// Device nodes of our own in the scratch directory with the numbers of the
// system's null and full devices (a terminal's far end cannot be opened
// through a node outside its own file system). The null device takes every
// byte; the full one answers each write with "no space", which the tool can
// only report if it wrote into the device rather than beside it.
TEST_F(OutputPaths, ACharacterDeviceIsWrittenAsItIsAndStaysADevice) {
    if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
    const struct {
        const char* name;
        dev_t device;
        int exit_code;
        const char* message;  // in stderr, or "" for none
    } rows[] = {
        {"null device", makedev(1, 3), 0, ""},
        {"full device", makedev(1, 7), 1, "No space left on device"},
    };
    for (const Command& command : commands()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(command.name) + ", " + row.name);
            const fs::path node = scratch_ / "device";
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, row.device), 0);
            const std::vector<std::string> before = names();

            const tool_test::Outcome outcome = run(command.argv(node.string()), scratch_);

            EXPECT_EQ(outcome.exit_code, row.exit_code) << outcome.err;
            EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
            struct stat after;
            ASSERT_EQ(lstat(node.c_str(), &after), 0);
            EXPECT_TRUE(S_ISCHR(after.st_mode)) << "the device node was replaced";
            EXPECT_EQ(after.st_rdev, row.device);
            EXPECT_EQ(names(), before);
            fs::remove(node);
        }
    }
}

TEST_F(OutputPaths, AFifoIsWrittenAsItIsAndStaysAFifo) {
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        const fs::path fifo = scratch_ / "pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        const std::vector<std::string> before = names();

        Drain drain(reader);
        const tool_test::Outcome outcome = run(command.argv(fifo.string()), scratch_);
        const Bytes received = drain.finish();

        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_TRUE(received == command.expected)
            << received.size() << " bytes received, " << command.expected.size() << " expected";
        struct stat after;
        ASSERT_EQ(lstat(fifo.c_str(), &after), 0);
        EXPECT_TRUE(S_ISFIFO(after.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(names(), before);
        fs::remove(fifo);
    }
}

TEST_F(OutputPaths, ASymbolicLinkIsFollowedAndItsTargetReplaced) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it points at
        const char* target;                                      // where the bytes must land
        bool target_exists;
    } rows[] = {
        {"link to a file", {{"out.link", "target.bin"}}, "target.bin", true},
        {"link to a file in another directory",
         {{"out.link", "sub/target.bin"}},
         "sub/target.bin",
         true},
        {"link by absolute path", {{"out.link", "@/target.bin"}}, "target.bin", true},
        {"chain of two links",
         {{"out.link", "middle.link"}, {"middle.link", "target.bin"}},
         "target.bin",
         true},
        {"dangling link", {{"out.link", "new.bin"}}, "new.bin", false},
    };
    for (const Command& command : commands()) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(command.name) + ", " + row.name);
            const fs::path work = scratch_ / "links";
            fs::create_directories(work / "sub");
            if (row.target_exists) write_bytes(work / row.target, Bytes{'o', 'l', 'd'});
            for (const auto& [link, points_at] : row.links) {
                const std::string to = points_at.rfind("@/", 0) == 0
                                           ? (work / points_at.substr(2)).string()
                                           : points_at;
                fs::create_symlink(to, work / link);
            }

            const tool_test::Outcome outcome =
                run(command.argv((work / "out.link").string()), scratch_);

            EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
            for (const auto& [link, points_at] : row.links) {
                EXPECT_TRUE(fs::is_symlink(work / link)) << link << " is no longer a link";
            }
            EXPECT_TRUE(read_bytes(work / row.target) == command.expected);
            size_t entries = 0;
            for (const auto& entry : fs::recursive_directory_iterator(work)) {
                (void)entry;
                ++entries;
            }
            // sub, the links and the target: no temporary file left anywhere.
            EXPECT_EQ(entries, 2 + row.links.size());
            fs::remove_all(work);
        }
    }
}

TEST_F(OutputPaths, ADashIsStandardOutput) {
    for (const Command& command : commands()) {
        SCOPED_TRACE(command.name);
        const std::vector<std::string> before = names();
        const tool_test::Outcome outcome = run(command.argv("-"), scratch_);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        EXPECT_TRUE(Bytes(outcome.out.begin(), outcome.out.end()) == command.expected);
        EXPECT_EQ(names(), before) << "a file named - was written";
    }
}

TEST_F(OutputPaths, ExtractFollowsALinkToADirectoryAndRefusesAFifo) {
    Bytes archive_input;
    {
        // A one-file archive, made by GNU tar under the installer's top
        // directory.
        fs::create_directories(scratch_ / "tree" / "Quillmarsh");
        write_bytes(scratch_ / "tree" / "Quillmarsh" / "a.txt", Bytes{'a'});
        ASSERT_EQ(std::system(("tar --format=ustar -C '" + (scratch_ / "tree").string() +
                               "' -cf '" + (scratch_ / "a.tar").string() + "' Quillmarsh")
                                  .c_str()),
                  0);
        ASSERT_EQ(run({PACK, "pack", (scratch_ / "a.tar").string(), "-o",
                       (scratch_ / "a.qmz").string(), "--preset", "0"},
                      scratch_)
                      .exit_code,
                  0);
    }
    const std::string container = (scratch_ / "a.qmz").string();

    fs::create_directory(scratch_ / "real");
    fs::create_directory_symlink("real", scratch_ / "linked");
    tool_test::Outcome outcome =
        run({PACK, "extract", container, (scratch_ / "linked").string()}, scratch_);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(fs::is_symlink(scratch_ / "linked"));
    EXPECT_TRUE(read_bytes(scratch_ / "real" / "Quillmarsh" / "a.txt") == Bytes{'a'});

    const fs::path fifo = scratch_ / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    outcome = run({PACK, "extract", container, fifo.string()}, scratch_);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("something else stands there"), std::string::npos) << outcome.err;
    struct stat after;
    ASSERT_EQ(lstat(fifo.c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
}

}  // namespace
