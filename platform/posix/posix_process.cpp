// The process side of the POSIX backend: this process's command line, path,
// error report and exit, and the installer child.
//
// The child gets the argument vector that a Windows program built with the
// Microsoft C runtime would make of its command line, since it cannot get
// the line itself: quotes group, 2n backslashes and a quote give n
// backslashes and toggle quoting, 2n+1 backslashes and a quote give n
// backslashes and a literal quote, backslashes elsewhere are literal, and ""
// inside quotes is one literal quote.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/utf8.h"

namespace {

constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;

// Windows caps a command line at 32767 units.
constexpr size_t COMMAND_LINE_CAPACITY = 32768;
char16_t command_line[COMMAND_LINE_CAPACITY];
bool command_line_ready = false;

bool is_blank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// A growing text in a fixed buffer; an append that does not fit leaves the
// text as it was and reports false.
struct WideText {
    char16_t* units;
    size_t capacity;
    size_t length;
};

bool append_unit(WideText* text, char16_t unit) {
    if (text->length + 1 >= text->capacity) return false;
    text->units[text->length++] = unit;
    text->units[text->length] = 0;
    return true;
}

bool append_units(WideText* text, const char16_t* units, size_t count) {
    if (count >= text->capacity - text->length) return false;
    for (size_t i = 0; i < count; ++i) text->units[text->length++] = units[i];
    text->units[text->length] = 0;
    return true;
}

// Appends one argument so that the splitting rules above give it back.
bool append_argument(WideText* text, const char16_t* argument, size_t count) {
    bool needs_quotes = count == 0;
    for (size_t i = 0; i < count; ++i) {
        if (is_blank(argument[i]) || argument[i] == u'"') needs_quotes = true;
    }
    if (!needs_quotes) return append_units(text, argument, count);
    if (!append_unit(text, u'"')) return false;
    size_t i = 0;
    while (i < count) {
        size_t backslashes = 0;
        while (i < count && argument[i] == u'\\') ++backslashes, ++i;
        // Backslashes before a quote or before the closing quote are doubled.
        const bool before_quote = i == count || argument[i] == u'"';
        const size_t written = before_quote ? 2 * backslashes : backslashes;
        for (size_t k = 0; k < written; ++k) {
            if (!append_unit(text, u'\\')) return false;
        }
        if (i == count) break;
        if (argument[i] == u'"' && !append_unit(text, u'\\')) return false;
        if (!append_unit(text, argument[i++])) return false;
    }
    return append_unit(text, u'"');
}

// The program name is quoted when it holds a blank and otherwise kept, as
// the program-name rule knows no escapes.
bool append_program_name(WideText* text, const char16_t* name, size_t count) {
    bool has_blank = false;
    for (size_t i = 0; i < count; ++i) has_blank = has_blank || is_blank(name[i]);
    if (!has_blank) return append_units(text, name, count);
    return append_unit(text, u'"') && append_units(text, name, count) && append_unit(text, u'"');
}

// Decodes bytes as UTF-8, each ill-formed byte becoming U+FFFD. Writes at
// most count units (a byte never yields more than one unit on average).
size_t decode_lossy(const uint8_t* bytes, size_t count, char16_t* out) {
    size_t units = 0;
    size_t position = 0;
    while (position < count) {
        uint32_t value = utf8_decode_one(bytes, count, &position);
        if (value == UTF8_INVALID) {
            value = 0xFFFD;
            ++position;
        }
        if (value >= 0x10000) {
            out[units++] = static_cast<char16_t>(0xD800 | ((value - 0x10000) >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 | ((value - 0x10000) & 0x3FF));
        } else {
            out[units++] = static_cast<char16_t>(value);
        }
    }
    return units;
}

// The whole of a /proc file in a buffer from the C heap; null on failure.
uint8_t* read_proc_file(const char* path, size_t* size) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return nullptr;
    size_t capacity = 4096;
    size_t used = 0;
    uint8_t* bytes = static_cast<uint8_t*>(malloc(capacity));
    while (bytes != nullptr) {
        if (used == capacity) {
            capacity *= 2;
            uint8_t* larger = static_cast<uint8_t*>(realloc(bytes, capacity));
            if (larger == nullptr) free(bytes);
            bytes = larger;
            continue;
        }
        const ssize_t step = read(file, bytes + used, capacity - used);
        if (step < 0 && errno == EINTR) continue;
        if (step < 0) {
            free(bytes);
            bytes = nullptr;
        }
        if (step <= 0) break;
        used += static_cast<size_t>(step);
    }
    close(file);
    *size = used;
    return bytes;
}

// Rebuilds a Windows-style command line from the argument vector. Arguments
// that would not fit in 32767 units are left off, from the first that does
// not fit to the end.
void build_command_line() {
    WideText text = {command_line, COMMAND_LINE_CAPACITY, 0};
    command_line[0] = 0;
    size_t size = 0;
    uint8_t* bytes = read_proc_file("/proc/self/cmdline", &size);
    if (bytes == nullptr) return;
    char16_t* argument = static_cast<char16_t*>(malloc((size + 1) * sizeof(char16_t)));
    size_t start = 0;
    for (size_t index = 0; argument != nullptr && start < size; ++index) {
        size_t end = start;
        while (end < size && bytes[end] != 0) ++end;
        const size_t count = decode_lossy(bytes + start, end - start, argument);
        const size_t before = text.length;
        const bool fits = index == 0
                              ? append_program_name(&text, argument, count)
                              : append_unit(&text, u' ') && append_argument(&text, argument, count);
        if (!fits) {
            text.length = before;
            command_line[before] = 0;
            break;
        }
        start = end + 1;
    }
    free(argument);
    free(bytes);
}

// Splits a command line by the rules above into NUL-separated arguments in
// out, which has room for twice the line's length plus two units. Returns
// the argument count, the program name included.
size_t split_command_line(const char16_t* line, char16_t* out) {
    size_t used = 0;
    const char16_t* p = line;
    bool quoted = false;
    for (; *p != 0; ++p) {
        if (*p == u'"') {
            quoted = !quoted;
        } else if (!quoted && is_blank(*p)) {
            break;
        } else {
            out[used++] = *p;
        }
    }
    out[used++] = 0;
    size_t count = 1;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (*p == 0) break;
        quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (*p == u'\\') ++p, ++backslashes;
            bool literal = true;
            if (*p == u'"') {
                if (backslashes % 2 == 0) {
                    if (quoted && p[1] == u'"') {
                        ++p;
                    } else {
                        literal = false;
                        quoted = !quoted;
                    }
                }
                backslashes /= 2;
            }
            for (; backslashes > 0; --backslashes) out[used++] = u'\\';
            if (*p == 0 || (!quoted && is_blank(*p))) break;
            if (literal) out[used++] = *p;
            ++p;
        }
        out[used++] = 0;
        ++count;
    }
    return count;
}

// The child's argument vector in one block from the C heap: the pointer
// array, then the UTF-8 texts. Null when memory runs out.
char** make_argument_vector(const char16_t* line) {
    size_t length = 0;
    while (line[length] != 0) ++length;
    const size_t split_units = 2 * length + 2;
    char16_t* split = static_cast<char16_t*>(malloc(split_units * sizeof(char16_t)));
    if (split == nullptr) return nullptr;
    const size_t count = split_command_line(line, split);
    // Every unit becomes at most 3 bytes; each argument has its terminator.
    const size_t text_bytes = 3 * split_units;
    char** vector = static_cast<char**>(malloc((count + 1) * sizeof(char*) + text_bytes));
    if (vector != nullptr) {
        char* text = reinterpret_cast<char*>(vector + count + 1);
        size_t used = 0;
        const char16_t* argument = split;
        for (size_t i = 0; i < count; ++i) {
            vector[i] = text + used;
            used +=
                static_cast<size_t>(utf16_to_utf8(argument, text + used, text_bytes - used, true)) +
                1;
            while (*argument != 0) ++argument;
            ++argument;
        }
        vector[count] = nullptr;
    }
    free(split);
    return vector;
}

// What the child reports through its close-on-exec pipe when it cannot
// become the installer; nothing arrives when execv succeeded.
struct ChildFailure {
    int changing_directory;  // 1: chdir failed, 0: execv failed
    int error_number;
};

[[noreturn]] void run_child(int report, const char* directory, const char* application,
                            char** arguments) {
    ChildFailure failure = {1, 0};
    if (chdir(directory) == 0) {
        failure.changing_directory = 0;
        execv(application, arguments);
    }
    failure.error_number = errno;
    ssize_t ignored = write(report, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

}  // namespace

const char16_t* platform_command_line() {
    if (!command_line_ready) {
        build_command_line();
        command_line_ready = true;
    }
    return command_line;
}

uint32_t platform_module_path(char16_t* buffer, uint32_t capacity) {
    PosixPath path;
    const ssize_t length = readlink("/proc/self/exe", path.bytes, POSIX_PATH_CAPACITY - 1);
    if (length <= 0) {
        posix_set_last_error_from_errno(errno);
        return 0;
    }
    path.bytes[length] = 0;
    char16_t wide[POSIX_PATH_CAPACITY];
    const int64_t units = posix_wide_from_path(path.bytes, wide, POSIX_PATH_CAPACITY);
    if (units <= 0 || capacity == 0) {
        posix_set_last_error(units <= 0 ? POSIX_ERROR_NO_UNICODE_TRANSLATION
                                        : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // GetModuleFileNameW cuts a path that does not fit, terminates it and
    // answers the capacity itself.
    const uint64_t kept =
        static_cast<uint64_t>(units) < capacity ? static_cast<uint64_t>(units) : capacity - 1;
    for (uint64_t i = 0; i < kept; ++i) buffer[i] = wide[i];
    buffer[kept] = 0;
    if (kept < static_cast<uint64_t>(units)) {
        posix_set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    return static_cast<uint32_t>(units);
}

void platform_exit_process(uint32_t exit_code) { _exit(static_cast<int>(exit_code)); }

void platform_error_box(const char16_t* text, const char16_t* title) {
    // No window on a POSIX host: "<title>: <text>" on standard error.
    size_t text_units = 0;
    while (text[text_units] != 0) ++text_units;
    size_t title_units = 0;
    while (title[title_units] != 0) ++title_units;
    // One buffer serves both: a unit never takes more than 3 bytes.
    const size_t capacity = 3 * (text_units > title_units ? text_units : title_units) + 1;
    char* bytes = static_cast<char*>(malloc(capacity));
    if (bytes == nullptr) return;
    const int64_t title_bytes = utf16_to_utf8(title, bytes, capacity, true);
    if (title_bytes >= 0 && write(STDERR_FILENO, bytes, static_cast<size_t>(title_bytes)) >= 0 &&
        write(STDERR_FILENO, ": ", 2) >= 0) {
        const int64_t text_bytes = utf16_to_utf8(text, bytes, capacity, true);
        if (text_bytes >= 0 && write(STDERR_FILENO, bytes, static_cast<size_t>(text_bytes)) >= 0) {
            ssize_t ignored = write(STDERR_FILENO, "\n", 1);
            (void)ignored;
        }
    }
    free(bytes);
}

bool platform_create_process(const char16_t* application, char16_t* line,
                             const char16_t* current_directory, PlatformProcess* process) {
    PosixPath program;
    PosixPath directory;
    if (!posix_path_from_wide(application, &program) ||
        !posix_path_from_wide(current_directory, &directory)) {
        return false;
    }
    char** arguments = make_argument_vector(line);
    PosixHandle* child_record = posix_new_handle(POSIX_HANDLE_PROCESS);
    PosixHandle* thread_record = posix_new_handle(POSIX_HANDLE_THREAD);
    int report[2] = {-1, -1};
    bool started = false;
    if (arguments != nullptr && child_record != nullptr && thread_record != nullptr &&
        pipe2(report, O_CLOEXEC) == 0) {
        const pid_t child = fork();
        if (child == 0) run_child(report[1], directory.bytes, program.bytes, arguments);
        close(report[1]);
        if (child < 0) {
            posix_set_last_error_from_errno(errno);
        } else {
            ChildFailure failure;
            ssize_t got;
            do {
                got = read(report[0], &failure, sizeof failure);
            } while (got < 0 && errno == EINTR);
            if (got == 0) {
                child_record->child = child;
                started = true;
            } else {
                waitpid(child, nullptr, 0);
                // CreateProcessW names a bad current directory ERROR_DIRECTORY.
                if (got == static_cast<ssize_t>(sizeof failure) &&
                    failure.changing_directory != 0) {
                    posix_set_last_error(POSIX_ERROR_DIRECTORY);
                } else {
                    posix_set_last_error_from_errno(
                        got == static_cast<ssize_t>(sizeof failure) ? failure.error_number : EIO);
                }
            }
        }
        close(report[0]);
    } else if (arguments == nullptr || child_record == nullptr || thread_record == nullptr) {
        posix_set_last_error(POSIX_ERROR_NOT_ENOUGH_MEMORY);
    } else {
        posix_set_last_error_from_errno(errno);
    }
    free(arguments);
    if (!started) {
        free(child_record);
        free(thread_record);
        return false;
    }
    process->process = reinterpret_cast<PlatformHandle>(child_record);
    process->thread = reinterpret_cast<PlatformHandle>(thread_record);
    return true;
}

void platform_wait_process(PlatformHandle handle) {
    PosixHandle* child = posix_handle_of(handle, POSIX_HANDLE_PROCESS);
    if (child == nullptr || child->reaped) return;
    pid_t result;
    do {
        result = waitpid(child->child, &child->status, 0);
    } while (result < 0 && errno == EINTR);
    child->reaped = result == child->child;
}

bool platform_process_exit_code(PlatformHandle handle, uint32_t* exit_code) {
    PosixHandle* child = posix_handle_of(handle, POSIX_HANDLE_PROCESS);
    if (child == nullptr) {
        posix_set_last_error(POSIX_ERROR_INVALID_HANDLE);
        return false;
    }
    if (!child->reaped) {
        const pid_t result = waitpid(child->child, &child->status, WNOHANG);
        if (result < 0) {
            posix_set_last_error_from_errno(errno);
            return false;
        }
        if (result == 0) {
            *exit_code = POSIX_STILL_ACTIVE;
            return true;
        }
        child->reaped = true;
    }
    // A child killed by a signal reports 128 plus the signal, as shells do.
    if (WIFSIGNALED(child->status)) {
        *exit_code = 128u + static_cast<uint32_t>(WTERMSIG(child->status));
    } else {
        *exit_code = static_cast<uint32_t>(WEXITSTATUS(child->status));
    }
    return true;
}
