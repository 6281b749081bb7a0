// host_files.h over POSIX calls, for the Linux build of the tools.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>

#include "platform/posix/utf8.h"
#include "tools/common/host_files.h"

// Handed to posix_spawn below, so a started program sees the environment as it stands then,
// without the variables host_unset_environment has removed.
extern char** environ;

namespace {

// The interruptions the tools catch, to end what they started and remove
// their scratch files first.
constexpr int CAUGHT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// How long a program that is asked to stop may take before it is killed.
constexpr double STOP_GRACE_SECONDS = 5;

// The caught interruption, 0 when none. Written by the signal handler
// alone, read by the rest.
volatile sig_atomic_t caught_interruption = 0;
// The signals whose action the tool set for itself, which the programs it
// starts get back at their default. Zero-initialized: the empty set, until
// host_catch_interruptions adds to it.
sigset_t taken_signals;

// Takes the error code explicitly, for calls that return it instead of setting errno (posix_spawn)
// and for codes saved before a cleanup call could change errno.
std::string reason(const std::string& what, const std::string& path, int code) {
    return what + " " + path + ": " + strerror(code);
}

// Reads errno, so it has to run before any close, unlink or other call that may overwrite the
// code.
std::string reason(const std::string& what, const std::string& path) {
    return reason(what, path, errno);
}

// Writes all of data, retrying short writes and interruptions.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// mkstemp creates files readable by the owner only; give the result the mode
// an ordinary create would, less the umask.
mode_t file_mode(OutputMode mode) {
    // The mask can only be read by setting another one, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    if (mode == OutputMode::SECRET) return 0600;
    const mode_t wanted = mode == OutputMode::PROGRAM ? 0777 : 0666;
    // With a umask of 022, DATA gives 0644 and PROGRAM 0755.
    return static_cast<mode_t>(wanted & ~mask);
}

// The result can always be followed by "/" and a name: "out.bin" gives ".", "/out.bin" gives "/"
// and "a/b/out.bin" gives "a/b".
std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside path, then one rename over it: the rename is atomic only
// within one file system, hence the same directory.
bool replace_file(const std::string& path, const std::vector<uint8_t>& bytes, OutputMode mode,
                  std::string* error) {
    // For "out/a.exe" the pattern is "out/.a.exe.XXXXXX". mkstemp overwrites the six X in the
    // string itself, so temporary afterwards holds the real name for the rename and the unlink.
    std::string temporary = directory_of(path) + "/." + name_of(path) + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        *error = reason("cannot create a temporary file for", path);
        return false;
    }
    // From here each step runs only while ok holds, so *error keeps the reason of the first
    // failure. Only the close runs regardless, so that the descriptor is not leaked.
    bool ok = write_all(fd, bytes.data(), bytes.size());
    if (!ok) *error = reason("cannot write", temporary);
    if (ok && fchmod(fd, file_mode(mode)) != 0) {
        *error = reason("cannot set the mode of", temporary);
        ok = false;
    }
    // The contents have to reach the disk before the rename; otherwise a crash could leave path
    // naming a file whose bytes were never stored.
    if (ok && fsync(fd) != 0) {
        *error = reason("cannot flush", temporary);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        *error = reason("cannot close", temporary);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        *error = reason("cannot write", path);
        ok = false;
    }
    // Reached with ok false only when the rename did not happen, so the temporary name is still
    // there to remove. The message was built earlier, so unlink cannot disturb its errno.
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// Writes into what stands at path as it is: a device or FIFO is opened,
// never created or truncated.
bool write_in_place(const std::string& path, const std::vector<uint8_t>& bytes,
                    std::string* error) {
    // Without O_CREAT, something that has vanished since it was examined is an error and not a new
    // file. O_NOCTTY keeps a terminal opened here from becoming the tool's controlling terminal.
    // Opening a FIFO waits until a reader has it open.
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = reason("cannot open", path);
        return false;
    }
    bool ok = write_all(fd, bytes.data(), bytes.size());
    if (!ok) *error = reason("cannot write", path);
    if (close(fd) != 0 && ok) {
        *error = reason("cannot close", path);
        ok = false;
    }
    return ok;
}

// Follows a chain of symbolic links to the path that is not one (or does not
// exist). Relative targets count from the link's own directory.
bool final_target(const std::string& path, std::string* target, struct stat* info, bool* exists,
                  std::string* error) {
    std::string at = path;
    // The system's own limit on links in one lookup; a longer chain loops.
    for (int hops = 0; hops < 40; ++hops) {
        if (lstat(at.c_str(), info) != 0) {
            // Only a missing name ends the chain as an answer. *info is not filled in then, so
            // callers must look at *exists before they read it.
            if (errno != ENOENT) {
                *error = reason("cannot examine", at);
                return false;
            }
            *exists = false;
            *target = at;
            return true;
        }
        if (!S_ISLNK(info->st_mode)) {
            *exists = true;
            *target = at;
            return true;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t length = readlink(at.c_str(), link.data(), link.size());
        // readlink cuts a long target short without an error and adds no terminator, so a result
        // that fills the whole buffer may be incomplete and is refused. errno says nothing in that
        // case, hence the explicit ENAMETOOLONG.
        if (length < 0 || static_cast<size_t>(length) >= link.size()) {
            *error = reason("cannot read the link", at, length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        link.resize(static_cast<size_t>(length));
        // A link "/a/x" to "../b/f" continues at "/a/../b/f"; the dots are left for the system to
        // resolve, which stays right when a directory on the way is itself a link.
        at = link[0] == '/' ? link : directory_of(at) + "/" + link;
    }
    *error = reason("cannot follow", path, ELOOP);
    return false;
}

HostFileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return HostFileKind::REGULAR;
    if (S_ISDIR(mode)) return HostFileKind::DIRECTORY;
    if (S_ISLNK(mode)) return HostFileKind::LINK;
    if (S_ISFIFO(mode)) return HostFileKind::FIFO;
    if (S_ISSOCK(mode)) return HostFileKind::SOCKET;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return HostFileKind::DEVICE;
    return HostFileKind::OTHER;
}

// Starts argv in a session of its own, so that a time limit can stop it
// and everything it started (its process group), and with no controlling
// terminal: a signer that would prompt there fails at once instead of
// being stopped in the background until its time runs out. stdin from
// input (-1: empty), stdout and stderr into the log. The signals the tool
// catches or ignores for itself start at their default action in the
// program. The result is posix_spawn's: 0 or an errno value.
int spawn_in_own_group(const std::vector<std::string>& argv, int input, const std::string& log_path,
                       pid_t* child) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &taken_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    const int started =
        posix_spawn(child, argv[0].c_str(), &actions, &attributes, words.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

bool wait_for(pid_t child, int* status) {
    while (waitpid(child, status, 0) < 0) {
        // A signal that interrupts the wait says nothing about the child, so only other errors end
        // the loop.
        if (errno != EINTR) return false;
    }
    return true;
}

// Counts from an arbitrary start and is not moved by changes to the wall clock, so only
// differences between two calls mean anything.
double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How the wait for a child ended.
enum class Waited { EXITED, TIMED_OUT, INTERRUPTED, FAILED };

// Waits for the child until timeout_seconds (0: no limit) have passed or
// the tool is interrupted. Polls: a signal handler for SIGCHLD would be
// one more piece of global state, and 20 ms is nothing beside a signature.
Waited wait_until_deadline(pid_t child, uint64_t timeout_seconds, int* status) {
    const double deadline = monotonic_seconds() + static_cast<double>(timeout_seconds);
    for (;;) {
        const pid_t done = waitpid(child, status, WNOHANG);
        if (done == child) return Waited::EXITED;
        if (done < 0 && errno != EINTR) return Waited::FAILED;
        if (host_interruption() != 0) return Waited::INTERRUPTED;
        if (timeout_seconds != 0 && monotonic_seconds() >= deadline) return Waited::TIMED_OUT;
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Ends the child and what is left of its group: asked first (SIGTERM, and
// SIGCONT for one that stopped), so that a signer and the helpers it
// started can close a token session, then SIGKILL for whatever is still
// there after STOP_GRACE_SECONDS. The child is reaped into *status unless
// reaped already says it was. A helper that left the group is beyond
// reach.
bool stop_group(pid_t child, bool reaped, int* status) {
    kill(-child, SIGTERM);
    kill(-child, SIGCONT);
    if (!reaped) kill(child, SIGTERM);
    const double deadline = monotonic_seconds() + STOP_GRACE_SECONDS;
    bool failed = false;
    while (!failed && monotonic_seconds() < deadline) {
        if (!reaped) {
            const pid_t done = waitpid(child, status, WNOHANG);
            failed = done < 0 && errno != EINTR;
            reaped = done == child;
        }
        // The group is gone once no process is left in it. Its orphans are
        // this tool's children (a subreaper: see run_program), reaped here
        // so that a zombie does not pass for a member still running.
        if (reaped) {
            int ignored = 0;
            while (waitpid(-child, &ignored, WNOHANG) > 0) {
            }
            if (kill(-child, 0) != 0) break;
        }
        const timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(-child, SIGKILL);
    if (!reaped) kill(child, SIGKILL);
    return reaped || (!failed && wait_for(child, status));
}

// The input in a pipe whose write end is closed; *read_end is -1 for no
// input. The pipe holds far more than RUN_INPUT_MAX_BYTES, so the write
// cannot block before the program reads.
bool input_pipe(const std::string* input, int* read_end, std::string* error) {
    *read_end = -1;
    if (input == nullptr) return true;
    if (input->size() > RUN_INPUT_MAX_BYTES) {
        *error =
            "the input for a program is over " + std::to_string(RUN_INPUT_MAX_BYTES) + " bytes";
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    const bool written =
        write(ends[1], input->data(), input->size()) == static_cast<ssize_t>(input->size());
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        *error = "cannot write a program's input to its pipe";
        return false;
    }
    *read_end = ends[0];
    return true;
}

bool run_program(const std::vector<std::string>& argv, const std::string* input,
                 const std::string& log_path, uint64_t timeout_seconds, ProgramEnd* end,
                 std::string* error) {
    *end = ProgramEnd{};
    // Interrupted already: a signer that is not started cannot use up a
    // PIN try or sign anything.
    if (host_interruption() != 0) {
        end->interrupted = true;
        end->exit_status = -1;
        return true;
    }
    // What the program leaves behind comes to this tool when the program
    // ends, rather than to init, so that it can be reaped and its group be
    // seen to be empty.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int read_end = -1;
    if (!input_pipe(input, &read_end, error)) return false;
    pid_t child = 0;
    const int started = spawn_in_own_group(argv, read_end, log_path, &child);
    if (read_end >= 0) close(read_end);
    if (started != 0) {
        *error = reason("cannot start", argv[0], started);
        return false;
    }
    int status = 0;
    const Waited waited = wait_until_deadline(child, timeout_seconds, &status);
    end->timed_out = waited == Waited::TIMED_OUT;
    end->interrupted = waited == Waited::INTERRUPTED;
    // The signer may have started helpers of its own: whatever is left of
    // its group goes, on every path, as a job object's members go with it
    // on Windows.
    const bool exited = waited == Waited::EXITED;
    if ((!exited || kill(-child, 0) == 0) && !stop_group(child, exited, &status)) {
        *error = reason("cannot wait for", argv[0]);
        return false;
    }
    end->exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

void note_interruption(int signal_number) {
    if (caught_interruption == 0) caught_interruption = signal_number;
}

}  // namespace

std::string host_shown_path(const std::string& path) { return path; }

bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error) {
    struct stat own;
    // lstat describes a link itself, which is what lets list_tree record a link to a directory
    // without entering it.
    if (lstat(path.c_str(), &own) != 0) {
        if (errno == ENOENT) {
            *info = {HostFileKind::MISSING, 0, 1};
            return true;
        }
        *error = reason("cannot examine", path);
        return false;
    }
    const HostFileKind kind = kind_of(own.st_mode);
    if (kind == HostFileKind::REGULAR) {
        *info = {kind, static_cast<uint64_t>(own.st_size), static_cast<uint64_t>(own.st_nlink)};
    } else {
        *info = {kind, 0, 1};
    }
    return true;
}

bool host_list_directory(const std::string& path, std::vector<std::string>* names,
                         std::string* error) {
    names->clear();
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        *error = reason("cannot read the directory", path);
        return false;
    }
    // readdir returns null both at the end and on failure, and sets errno only on failure, so
    // errno must be 0 beforehand for the check after the loop to tell them apart.
    errno = 0;
    while (const struct dirent* next = readdir(directory)) {
        if (strcmp(next->d_name, ".") != 0 && strcmp(next->d_name, "..") != 0) {
            names->push_back(next->d_name);
        }
    }
    // Saved first because closedir may change errno.
    const int read_error = errno;
    closedir(directory);
    if (read_error != 0) {
        *error = reason("cannot read the directory", path, read_error);
        return false;
    }
    // readdir gives names in no particular order. std::string compares chars as unsigned bytes, so
    // names beyond ASCII sort after ASCII ones, as the byte order promised in the header requires.
    std::sort(names->begin(), names->end());
    return true;
}

ReadStatus host_read_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes,
                          std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = reason("cannot open", path);
        return ReadStatus::READ_FAILED;
    }
    struct stat info;
    // Examines the open descriptor and not the path, so the kind and size checked here belong to
    // the very file that is read below, even if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0) {
        *error = reason("cannot examine", path);
        close(fd);
        return ReadStatus::READ_FAILED;
    }
    if (S_ISDIR(info.st_mode)) {
        *error = "cannot read " + path + ": it is a directory";
        close(fd);
        return ReadStatus::READ_FAILED;
    }
    // The size of a regular file is known up front, so an oversized one is
    // refused without reading it; other kinds are capped while reading.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > max_bytes) {
        *error = path + " is " + std::to_string(info.st_size) + " bytes, more than the limit of " +
                 std::to_string(max_bytes);
        close(fd);
        return ReadStatus::READ_TOO_LARGE;
    }
    bytes->clear();
    // Only saves reallocations; the loop still reads until the end of the file, whatever size was
    // reported.
    if (S_ISREG(info.st_mode)) bytes->reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = reason("cannot read", path);
            close(fd);
            return ReadStatus::READ_FAILED;
        }
        if (got == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + got);
        // Also catches a regular file that grew after its size was checked. Exactly max_bytes is
        // accepted, and the buffer passes the cap by at most one chunk before the read is given
        // up.
        if (bytes->size() > max_bytes) {
            *error = path + " holds more than the limit of " + std::to_string(max_bytes) + " bytes";
            close(fd);
            return ReadStatus::READ_TOO_LARGE;
        }
    }
    close(fd);
    return ReadStatus::READ_OK;
}

bool host_write_output(const std::string& path, const std::vector<uint8_t>& bytes, OutputMode mode,
                       std::string* error) {
    // Tested before any look at the file system, so a file really named "-" has to be given as
    // "./-". mode plays no part here.
    if (path == "-") {
        if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
            *error = reason("cannot write", "standard output");
            return false;
        }
        return true;
    }
    std::string target;
    struct stat info;
    bool exists = false;
    if (!final_target(path, &target, &info, &exists, error)) return false;
    // exists comes first because info is unset for a missing target. Passing target and not path
    // makes the rename replace the file at the end of the chain and leave the links alone.
    if (!exists || S_ISREG(info.st_mode)) return replace_file(target, bytes, mode, error);
    if (S_ISDIR(info.st_mode)) {
        *error = "cannot write " + path + ": it is a directory";
        return false;
    }
    return write_in_place(target, bytes, error);
}

// For "a/b/c" the loop creates "a" and "a/b", and the last mkdir creates "a/b/c". The search
// starts at index 1 so that the leading slash of an absolute path does not yield an empty name.
bool host_make_directories(const std::string& path, std::string* error) {
    // Every ancestor first; one that exists already is fine, and anything
    // wrong with one shows in the last step.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0777);
    }
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = reason("cannot create the directory", path);
        return false;
    }
    struct stat info;
    // EEXIST does not say what exists. stat follows links, so a link to a directory passes, while
    // a plain file is refused by the check after it.
    if (stat(path.c_str(), &info) != 0) {
        *error = reason("cannot create the directory", path);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "cannot create the directory " + path + ": something else stands there";
        return false;
    }
    return true;
}

std::string host_temp_directory() {
    const char* tmpdir = getenv("TMPDIR");
    std::string directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // Trailing slashes are gone by now, so "/scratch//" gives "/scratch", but a lone "/" is kept.
    return directory;
}

bool host_make_scratch_directory(const std::string& parent, const std::string& prefix,
                                 std::string* path, std::string* error) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in pattern with the unique suffix and creates the
    // directory with mode 0700.
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = reason("cannot make a directory under", parent);
        return false;
    }
    *path = pattern;
    return true;
}

void host_remove_tree(const std::string& path) {
    // remove_all removes a link inside the tree as a link.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool host_program_path(std::string* path, std::string* error) {
    std::string own(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", own.data(), own.size());
    if (length <= 0 || static_cast<size_t>(length) >= own.size()) {
        *error = reason("cannot find the tool's own file through", "/proc/self/exe");
        return false;
    }
    own.resize(static_cast<size_t>(length));
    *path = own;
    return true;
}

bool host_path_is_within(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code code;
    // Both paths are made absolute and have their links resolved in the same way, since the
    // comparison below is purely by name. A path that cannot be resolved counts as not within.
    const fs::path outer = fs::weakly_canonical(fs::absolute(folder, code), code);
    if (code) return false;
    const fs::path inner = fs::weakly_canonical(fs::absolute(path, code), code);
    if (code) return false;
    auto part = inner.begin();
    for (auto folder_part = outer.begin(); folder_part != outer.end(); ++folder_part, ++part) {
        // weakly_canonical keeps a trailing separator as an empty last part.
        if (folder_part->empty()) continue;
        // Whole components are compared, so "/a/bc" is not within "/a/b". If inner runs out first,
        // path lies above folder.
        if (part == inner.end() || *part != *folder_part) return false;
    }
    return true;
}

bool host_find_program(const std::string& name, std::string* path) {
    const char* search = getenv("PATH");
    // A name with a slash is already a path and not something to look up on PATH.
    if (search == nullptr || name.empty() || name.find('/') != std::string::npos) return false;
    const std::string directories = search;
    size_t start = 0;
    for (;;) {
        const size_t colon = directories.find(':', start);
        // For the last entry colon is npos, and the huge count simply takes the rest of the
        // string. In "/usr/bin::/bin" the middle entry is empty, which by POSIX convention means
        // the current directory.
        std::string directory = directories.substr(start, colon - start);
        if (directory.empty()) directory = ".";
        const std::string candidate = directory + "/" + name;
        struct stat info;
        // Directories usually carry the execute bit too, so access alone would accept a directory
        // of that name; stat follows links, so a link to a program is found.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            *path = candidate;
            return true;
        }
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

bool host_run_program(const std::vector<std::string>& argv, const std::string& log_path,
                      uint64_t timeout_seconds, ProgramEnd* end, std::string* error) {
    return run_program(argv, nullptr, log_path, timeout_seconds, end, error);
}

bool host_run_program_with_input(const std::vector<std::string>& argv, const std::string& input,
                                 const std::string& log_path, uint64_t timeout_seconds,
                                 ProgramEnd* end, std::string* error) {
    return run_program(argv, &input, log_path, timeout_seconds, end, error);
}

void host_catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = note_interruption;
    sigemptyset(&action.sa_mask);
    // Restarted, so that a write to a pipe or a terminal in progress is not
    // cut short with EINTR: the mark alone decides.
    action.sa_flags = SA_RESTART;
    for (const int caught : CAUGHT_SIGNALS) {
        struct sigaction given {};
        sigaction(caught, nullptr, &given);
        // Ignored when the tool started (nohup, a background job of a
        // script): whoever started it asked for that, and it stays so.
        if (given.sa_handler == SIG_IGN) continue;
        sigaction(caught, &action, nullptr);
        sigaddset(&taken_signals, caught);
    }
    // A reader that went away, such as a `| tee` that the same Ctrl-C
    // ended, must not end the tool before it has cleaned up: a write to it
    // fails with EPIPE instead.
    struct sigaction pipe_action {};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler == SIG_DFL) {
        signal(SIGPIPE, SIG_IGN);
        sigaddset(&taken_signals, SIGPIPE);
    }
}

int host_interruption() { return caught_interruption; }

void host_end_interrupted(int interruption) {
    fflush(stdout);
    fflush(stderr);
    signal(interruption, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, interruption);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(interruption);
    // A signal whose default is not to end the process: end it all the same.
    _exit(128 + interruption);
}

bool host_is_terminal(FILE* stream) { return isatty(fileno(stream)) != 0; }

bool host_environment(const char* name, std::string* value) {
    const char* found = getenv(name);
    // Only an unset variable is false; one set to nothing gives true and an empty value.
    if (found == nullptr) return false;
    *value = found;
    return true;
}

void host_unset_environment(const char* name) { unsetenv(name); }

bool host_take_environment(const char* name, std::string* value) {
    char* found = getenv(name);
    if (found == nullptr) return false;
    *value = found;
    // The text lives in the environment block the process started with (or
    // one setenv made): overwritten there before the entry goes.
    volatile char* at = found;
    while (*at != '\0') *at++ = '\0';
    unsetenv(name);
    return true;
}

std::string host_fold_case(const std::string& name) {
    // The C.UTF-8 locale's case table; without it only ASCII letters fold.
    static const locale_t UTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    size_t at = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    while (at < name.size()) {
        // Names reach here well-formed; a stray byte would count as the
        // character of its value.
        uint32_t c = utf8_decode_one(bytes, name.size(), &at);
        if (c == UTF8_INVALID) c = bytes[at++];
        if (UTF8 != static_cast<locale_t>(0)) {
            // Maps one character to one character, so U+00E9 becomes U+00C9. The result is encoded
            // afresh because the upper-case form may take a different number of bytes.
            c = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(c), UTF8));
        } else if (c >= 'a' && c <= 'z') {
            c -= 0x20;
        }
        uint8_t encoded[4];
        out.append(reinterpret_cast<const char*>(encoded), utf8_encode_one(c, encoded));
    }
    return out;
}

std::vector<std::string> host_start(int argc, char** argv) {
    // The arguments are taken byte for byte, and no stream needs setting up on this host.
    return std::vector<std::string>(argv, argv + argc);
}
