#include "bootstrap/launch.h"

#include "bootstrap/error_report.h"
#include "bootstrap/texts.h"
#include "platform/platform.h"
#include "util/staging.h"
#include "util/wide_string.h"

char16_t payload_dir[PAYLOAD_DIR_CAPACITY];
char16_t installer_path[INSTALLER_PATH_CAPACITY];

namespace {

// The longest command line that Windows starts a process with, terminator
// included. A longer one is refused by CreateProcessW with an error that
// says nothing of the length, and Wine cuts it silently.
constexpr uint64_t COMMAND_LINE_LIMIT = 32767;

// staging_dir holds at most 232 units, so these compositions always fit
// (243 and 258 units) and their results need no test.
void compose_paths(bool in_subdirectory) {
    payload_dir[0] = 0;
    append_wide(payload_dir, PAYLOAD_DIR_CAPACITY, staging_dir);
    if (in_subdirectory) append_wide(payload_dir, PAYLOAD_DIR_CAPACITY, INSTALLER_SUBDIRECTORY);
    installer_path[0] = 0;
    append_wide(installer_path, INSTALLER_PATH_CAPACITY, payload_dir);
    append_wide(installer_path, INSTALLER_PATH_CAPACITY, INSTALLER_NAME);
}

// The installer sits in the "Quillmarsh" sub-directory, or else at the top
// of the tree. The top is not checked: a missing installer shows when the
// process cannot be created.
void choose_paths() {
    compose_paths(true);
    if (platform_file_attributes(installer_path) == PLATFORM_INVALID_ATTRIBUTES) {
        compose_paths(false);
    }
}

bool compose_command_line(char16_t* buffer, uint64_t capacity, const char16_t* argument_text,
                          const char16_t* setup_path) {
    if (!append_quoted_argument(buffer, capacity, installer_path)) return false;
    if (!append_wide(buffer, capacity, SETUP_OPTIONS)) return false;
    if (!append_quoted_argument(buffer, capacity, setup_path)) return false;
    if (!append_wide(buffer, capacity, PAYLOAD_OPTION)) return false;
    if (!append_quoted_argument(buffer, capacity, payload_dir)) return false;
    if (argument_text[0] != 0) {
        if (!append_wide(buffer, capacity, ARGUMENT_SEPARATOR)) return false;
        if (!append_wide(buffer, capacity, argument_text)) return false;
    }
    return true;
}

[[noreturn]] void end_run(uint32_t exit_code) {
    remove_staging_tree();
    platform_exit_process(exit_code);
}

}  // namespace

bool append_quoted_argument(char16_t* destination, uint64_t capacity, const char16_t* source) {
    uint64_t used = wide_length(destination);
    if (used + 1 >= capacity) return false;
    destination[used++] = u'"';

    // Backslashes are literal except in a run that ends at a quote or at the
    // closing quote: there each one is doubled, and a quote in the source
    // gets one more backslash of its own.
    const char16_t* p = source;
    for (;;) {
        uint64_t run = 0;
        while (p[run] == u'\\') ++run;
        const char16_t next = p[run];
        const uint64_t backslashes = next == 0 ? 2 * run : next == u'"' ? 2 * run + 1 : run;
        for (uint64_t i = 0; i < backslashes; ++i) {
            if (used + 1 >= capacity) return false;
            destination[used++] = u'\\';
        }
        if (next == 0) break;
        if (used + 1 >= capacity) return false;
        destination[used++] = next;
        p += run + 1;
    }

    // The closing quote needs room for itself and the terminator.
    if (used + 2 >= capacity) return false;
    destination[used] = u'"';
    destination[used + 1] = 0;
    return true;
}

void launch_installer(const char16_t* argument_text, const char16_t* setup_path, bool quiet) {
    choose_paths();

    // Room for the worst case of the quoting, in which every unit of the
    // three paths is doubled, plus six quotes, the fixed texts and the NUL.
    const uint64_t capacity =
        wide_length(argument_text) +
        2 * (wide_length(installer_path) + wide_length(payload_dir) + wide_length(setup_path) + 64);
    char16_t* command_line =
        static_cast<char16_t*>(platform_heap_allocate(capacity * sizeof(char16_t), true));
    if (command_line == nullptr) {
        remove_staging_tree();
        show_error_box(MESSAGE_LAUNCH_OUT_OF_MEMORY, quiet);
        platform_exit_process(1);
    }

    // The buffer came zero-filled, so it already holds the empty string.
    // The buffer always has room; the system's own limit is what can fail.
    if (!compose_command_line(command_line, capacity, argument_text, setup_path) ||
        wide_length(command_line) >= COMMAND_LINE_LIMIT) {
        show_error_box(MESSAGE_COMMAND_LINE_TOO_LONG, quiet);
        platform_heap_free(command_line);
        end_run(1);
    }

    uint32_t exit_code = 1;
    PlatformProcess installer;
    if (!platform_create_process(installer_path, command_line, payload_dir, &installer)) {
        show_error_box(MESSAGE_LAUNCH_FAILED, quiet);
        platform_heap_free(command_line);
        end_run(1);
    }

    // No time limit: the installer may wait for its user as long as it likes.
    platform_wait_process(installer.process);
    platform_process_exit_code(installer.process, &exit_code);
    platform_close_handle(installer.thread);
    platform_close_handle(installer.process);
    platform_heap_free(command_line);
    end_run(exit_code);
}
