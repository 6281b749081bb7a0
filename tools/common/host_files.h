// Everything the host tools ask of the operating system, in one small
// interface: files, directories, the tool's own location, the command line,
// the environment, and the one outside program they start (the signer).
// Every other file of the tools is portable C++17 over this header.
//
// One implementation per host: host_files_posix.cpp (Linux) and
// host_files_win32.cpp (Windows). Both keep exactly the contracts below.
//
// Paths are UTF-8 strings, in and out. A path may separate its components
// with '/' on every host (the tools join paths with '/'); on Windows '\' is
// a separator too, and a backend turns every path into the form it needs
// (for Windows: UTF-16, long-path prefix, '\' separators) at its own edge.
// A path is never a pattern: no '*' or '~' expansion.
//
// Functions that can fail answer true or false; on false, *error holds one
// line of English that names the path and the system's reason, and the
// caller prints it as it is.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// The characters that separate a path's components on this host, for
// splitting a path the user gave: a Linux name may hold '\'.
#ifdef _WIN32
constexpr const char* HOST_SEPARATORS = "/\\";
#else
constexpr const char* HOST_SEPARATORS = "/";
#endif

// A path as the host's users read it, for every message and summary line
// that names one: on Windows each '/' becomes '\', so that a path the tools
// joined with '/' onto one written with '\' does not show both; elsewhere the
// path as it is ('\' is an ordinary character of a Linux name).
std::string host_shown_path(const std::string& path);

// What stands at a path, the path's last component not followed when it is
// a link.
enum class HostFileKind {
    MISSING,    // nothing: the path's last component does not exist
    REGULAR,    // a plain file
    DIRECTORY,  // a directory
    LINK,       // a symbolic link (on Windows: any reparse point, junctions included)
    FIFO,       // a named pipe
    SOCKET,     // a socket
    DEVICE,     // a character or block device
    OTHER,      // anything else the system may have
};

struct HostFileInfo {
    HostFileKind kind;
    uint64_t size;        // bytes, for REGULAR; 0 otherwise
    uint64_t link_count;  // names the file has (hard links), for REGULAR; 1 otherwise
};

// What stands at path, links not followed. A missing last component is an
// answer (kind MISSING, true), not a failure; false only when the system
// cannot tell (no permission to search a parent directory, a parent that is
// not a directory, a path too long).
bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error);

// The names in a directory, without "." and "..", sorted by byte order of
// their UTF-8 form. The directory itself is reached following links. False
// when it cannot be opened or read to its end, or a name is not valid text
// (on Windows: a name with an unpaired surrogate).
bool host_list_directory(const std::string& path, std::vector<std::string>* names,
                         std::string* error);

enum class ReadStatus {
    READ_OK,
    READ_FAILED,     // missing, unreadable or a directory
    READ_TOO_LARGE,  // more than max_bytes; nothing beyond the cap is read
};

// Reads the whole file at path (links followed) into *bytes, at most
// max_bytes of it: a regular file larger than the cap is refused before any
// byte is read; any other readable kind (a FIFO, a device) is read until its
// end or until the cap is passed. On anything but READ_OK, *error holds a
// one-line reason that names the path and *bytes is unspecified.
ReadStatus host_read_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes,
                          std::string* error);

// How host_write_output gives the file its permissions where the host has
// them (POSIX); Windows ignores this.
enum class OutputMode {
    DATA,     // 0666 less the umask
    PROGRAM,  // 0777 less the umask
    SECRET,   // 0600: for the owner's eyes only, whatever the umask
};

// Writes bytes as the tool's output at path, respecting what stands there:
//   "-"                         standard output, in binary (no newline
//                               translation); flushed before returning.
//   missing or a regular file   a new file beside it (same directory, a
//                               hidden temporary name), written, flushed to
//                               disk, then moved over path in one step:
//                               afterwards path holds either what it held
//                               before or all of bytes, never a part. On
//                               Windows the move replaces in one step as well
//                               (MoveFileEx with MOVEFILE_REPLACE_EXISTING |
//                               MOVEFILE_WRITE_THROUGH, or ReplaceFile).
//   a symbolic link             followed to its final target (through every
//                               link in the chain), which is then replaced as
//                               above; the link itself stays as it was. A
//                               link whose target is missing gets the target
//                               created. A target that is not a regular file
//                               is written as below.
//   a FIFO, device or other     opened for writing as it is and written
//                               directly: no temporary file, no rename, no
//                               truncation of what is not a file.
//   a directory                 refused.
// On false no temporary file is left behind and *error says why.
bool host_write_output(const std::string& path, const std::vector<uint8_t>& bytes, OutputMode mode,
                       std::string* error);

// Makes path a directory, with every missing parent. A directory already
// there (or a link to one) is fine; anything else at path is refused.
bool host_make_directories(const std::string& path, std::string* error);

// The directory for scratch files: TMPDIR when set and not empty, else /tmp
// (POSIX); GetTempPathW (Windows). No trailing separator.
std::string host_temp_directory();

// Creates a new, empty directory readable by the user only, named prefix
// followed by a unique suffix, inside parent; *path receives its full path.
bool host_make_scratch_directory(const std::string& parent, const std::string& prefix,
                                 std::string* path, std::string* error);

// Removes path and everything under it, links not followed (a link inside
// is removed as a link, its target left alone). Removes what it can; no
// result.
void host_remove_tree(const std::string& path);

// The absolute path of the running tool's own executable file.
bool host_program_path(std::string* path, std::string* error);

// True when path, made absolute with every link that exists along it
// resolved and "." and ".." removed, is the directory folder (resolved the
// same way) or lies below it. Compares components as the host's file system
// does (case-insensitively on Windows). A path whose last components do not
// exist yet is judged by the part that exists.
bool host_path_is_within(const std::string& path, const std::string& folder);

// The full path of a program found on PATH (on Windows also trying the
// extensions of PATHEXT), or false when there is none.
bool host_find_program(const std::string& name, std::string* path);

// How a program that host_run_program started ended.
struct ProgramEnd {
    int exit_status = 0;       // its exit status, or -1 when it did not exit normally
    bool timed_out = false;    // it ran past the limit and was killed
    bool interrupted = false;  // the tool was interrupted, and the program ended with it
};

// The longest time limit host_run_program takes, in seconds (a day).
constexpr uint64_t RUN_TIMEOUT_MAX_SECONDS = 86400;

// Runs the program at argv[0] with the arguments argv[1...] passed to it
// exactly (no shell, no globbing, quoted as the host needs), standard input
// empty, standard output and error both written to the file log_path. Waits
// for it, at most timeout_seconds (0: without limit; never more than
// RUN_TIMEOUT_MAX_SECONDS). At the limit it is killed together with every
// process it started that stayed with it (its process group on POSIX, its
// job object on Windows) and end->timed_out is set. False only when it
// could not be started or waited for.
// An interruption of the tool (see host_catch_interruptions) ends the
// program the same way and sets end->interrupted; one that came before the
// program would start keeps it from starting. On POSIX the program is
// asked to stop first (SIGTERM) and given a few seconds; a Windows job
// ends at once. Whatever the program left running in its group (POSIX) or
// job (Windows) when it ended is ended too, on every path. POSIX: the
// program runs in a session of its own, without a terminal.
bool host_run_program(const std::vector<std::string>& argv, const std::string& log_path,
                      uint64_t timeout_seconds, ProgramEnd* end, std::string* error);

// The most host_run_program_with_input passes.
constexpr uint64_t RUN_INPUT_MAX_BYTES = 4096;

// The same with input, at most RUN_INPUT_MAX_BYTES, as the program's
// standard input: a pipe that only this program inherits, written and
// closed before it starts, so that a secret such as a PIN reaches it on no
// command line, in no environment and in no file.
bool host_run_program_with_input(const std::vector<std::string>& argv, const std::string& input,
                                 const std::string& log_path, uint64_t timeout_seconds,
                                 ProgramEnd* end, std::string* error);

// From here on, an interruption of the tool (POSIX: SIGINT, SIGTERM,
// SIGHUP, unless the tool was started with one ignored, as nohup does;
// Windows: Ctrl-C, Ctrl-Break, the console closing, logoff or shutdown)
// only sets a mark that host_interruption() reads: the tool checks it
// between its steps and host_run_program in its waits, so that whatever it
// started is ended and its scratch files removed before it ends with
// host_end_interrupted. POSIX: SIGPIPE is ignored as well, so that a write
// to a reader that is gone fails instead of ending the tool mid-cleanup.
void host_catch_interruptions();

// The interruption caught so far: its signal number (POSIX) or console
// control event plus one (Windows); 0 when none.
int host_interruption();

// Ends the tool as the interruption would have had it not been caught, so
// that the shell or job that started it sees the usual status: POSIX, the
// signal's default action (128 + the signal to a shell); Windows, exit
// code STATUS_CONTROL_C_EXIT.
[[noreturn]] void host_end_interrupted(int interruption);

// True when stream is a terminal (a console on Windows).
bool host_is_terminal(FILE* stream);

// The value of an environment variable as UTF-8, or false when unset.
bool host_environment(const char* name, std::string* value);

// Removes an environment variable, so that no program started afterwards
// inherits it.
void host_unset_environment(const char* name);

// host_environment, then the variable's text overwritten where the process
// keeps it (POSIX) and the variable removed: for a secret, which then lives
// in *value alone.
bool host_take_environment(const char* name, std::string* value);

// A name as the host's file system compares it for equality regardless of
// letter case: each character mapped to upper case one at a time, as NTFS
// does (simple case mapping, no change of length in characters). The input
// is well-formed UTF-8; the output is as well.
std::string host_fold_case(const std::string& name);

// The tool's command line as UTF-8 words, program name first. Called once,
// first thing in main: it also sets the standard streams up for UTF-8 text
// (on Windows: the console's output code page) and binary writes.
std::vector<std::string> host_start(int argc, char** argv);
