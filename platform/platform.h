// The whole contract between Quillmarsh Setup and the operating system.
// Nothing outside platform/ reaches the OS. Each operation maps to one Win32
// call (named beside it) with the arguments the callers rely on; the POSIX
// backend reproduces those semantics for host builds, and the test backend
// records every call and answers from a script.
//
// Paths are NUL-terminated UTF-16 with "\" as the separator. A path that
// begins with "\\?\" is in the prefix form: Windows passes it on without
// reading it as a plain path (no device names, no dots or spaces dropped,
// no 260-unit limit); the other backends take the rest of it as a path.
// Handles are opaque pointer-sized values; PLATFORM_INVALID_HANDLE marks a
// failed open, 0 a failed lookup.
#pragma once

#include <stdint.h>

typedef uintptr_t PlatformHandle;
// The address of a function found at run time; 0 when there is none.
typedef uintptr_t PlatformFunction;
constexpr PlatformHandle PLATFORM_INVALID_HANDLE = ~static_cast<uintptr_t>(0);

// File attribute bits, with the values Windows gives them.
constexpr uint32_t PLATFORM_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t PLATFORM_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t PLATFORM_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t PLATFORM_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t PLATFORM_INVALID_ATTRIBUTES = 0xFFFFFFFF;

// Windows error codes, with the values Windows gives them, as
// platform_last_error answers them. The shipped code distinguishes only
// PLATFORM_ERROR_ALREADY_EXISTS; the others are what the backends without
// Windows underneath report for the same failures, and what tests expect.
constexpr uint32_t PLATFORM_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t PLATFORM_ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t PLATFORM_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t PLATFORM_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t PLATFORM_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t PLATFORM_ERROR_NO_MORE_FILES = 18;
constexpr uint32_t PLATFORM_ERROR_WRITE_FAULT = 29;
constexpr uint32_t PLATFORM_ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t PLATFORM_ERROR_DISK_FULL = 112;
constexpr uint32_t PLATFORM_ERROR_INVALID_NAME = 123;
constexpr uint32_t PLATFORM_ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t PLATFORM_ERROR_PROC_NOT_FOUND = 127;
constexpr uint32_t PLATFORM_ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t PLATFORM_ERROR_ALREADY_EXISTS = 183;
// Windows calls it ERROR_FILENAME_EXCED_RANGE: a path or name too long.
constexpr uint32_t PLATFORM_ERROR_FILENAME_TOO_LONG = 206;
constexpr uint32_t PLATFORM_ERROR_DIRECTORY = 267;
constexpr uint32_t PLATFORM_ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr uint32_t PLATFORM_ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Longest entry name an enumeration reports, terminator included.
constexpr uint32_t PLATFORM_FIND_NAME_CAPACITY = 260;

// One directory entry as the enumeration reports it: the last component only.
struct PlatformFindData {
    uint32_t attributes;
    char16_t name[PLATFORM_FIND_NAME_CAPACITY];
};

// The two handles of a started child process.
struct PlatformProcess {
    PlatformHandle process;
    PlatformHandle thread;
};

// --- process -----------------------------------------------------------

// GetCommandLineW: the whole command line, program name first.
const char16_t* platform_command_line();

// GetModuleFileNameW(no module): units written without the terminator; 0 on
// failure; the capacity itself when the path had to be cut.
uint32_t platform_module_path(char16_t* buffer, uint32_t capacity);

// ExitProcess.
[[noreturn]] void platform_exit_process(uint32_t exit_code);

// MessageBoxW(no owner, text, title, MB_ICONERROR): blocks until dismissed.
void platform_error_box(const char16_t* text, const char16_t* title);

// SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32): from here on no
// DLL is looked for in the executable's own folder. The result is not
// examined: a system that refuses has nothing better to offer.
void platform_restrict_dll_search();

// GetModuleHandleW(name) of a module already loaded: 0 when it is not.
PlatformHandle platform_module_handle(const char16_t* name);
// GetProcAddress(module, name): 0 when the module exports no such function.
PlatformFunction platform_function_address(PlatformHandle module, const char* name);

// --- payload resource (type RT_RCDATA in the executable itself) ----------

// FindResourceW: 0 when there is none.
PlatformHandle platform_find_resource(uint32_t identifier);
// LoadResource: 0 on failure.
PlatformHandle platform_load_resource(PlatformHandle found);
// SizeofResource: 0 on failure.
uint32_t platform_resource_size(PlatformHandle found);
// LockResource: the first byte, readable until the process ends; null on failure.
const uint8_t* platform_lock_resource(PlatformHandle loaded);

// --- memory ------------------------------------------------------------

// VirtualAlloc(any address, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE):
// zero-filled pages or null.
void* platform_allocate_pages(uint64_t bytes);
// VirtualFree(block, 0, MEM_RELEASE).
void platform_free_pages(void* block);
// HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY or 0, bytes): a block or null.
void* platform_heap_allocate(uint64_t bytes, bool zero_fill);
// HeapFree(GetProcessHeap(), 0, block).
void platform_heap_free(void* block);

// --- staging inputs ----------------------------------------------------

// GetTempPathW(capacity, buffer): the length written without the terminator,
// ending in a backslash; 0 on failure; above the capacity when too small.
uint32_t platform_temp_path(char16_t* buffer, uint32_t capacity);
// GetTempPath2W(capacity, buffer), called through get_temp_path2, the
// address that platform_function_address found for it. Answers like
// platform_temp_path; for SYSTEM it names a folder only SYSTEM may use.
uint32_t platform_temp_path2(PlatformFunction get_temp_path2, char16_t* buffer, uint32_t capacity);
// QueryPerformanceCounter, GetCurrentProcessId, GetTickCount64.
uint64_t platform_performance_counter();
uint32_t platform_process_id();
uint64_t platform_tick_count();

// --- file system ---------------------------------------------------------

// CreateDirectoryW(path, no security attributes). On false,
// platform_last_error tells why; PLATFORM_ERROR_ALREADY_EXISTS when anything
// of that name exists, whatever it is.
bool platform_create_directory(const char16_t* path);
// CreateDirectoryW(path, SECURITY_ATTRIBUTES holding security_descriptor,
// not inheritable): like platform_create_directory, with the access given
// by the self-relative descriptor instead of the default.
bool platform_create_protected_directory(const char16_t* path, const uint8_t* security_descriptor);
// GetLastError, read right after the call it explains.
uint32_t platform_last_error();
// RemoveDirectoryW: an empty directory, or a directory link itself.
bool platform_remove_directory(const char16_t* path);
// CreateFileW(path, GENERIC_WRITE, no sharing, no security attributes,
// CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, no template): creates or truncates.
// PLATFORM_INVALID_HANDLE on failure.
PlatformHandle platform_create_file(const char16_t* path);
// WriteFile(handle, data, count, &written, no overlapped): synchronous.
bool platform_write_file(PlatformHandle file, const uint8_t* data, uint32_t count,
                         uint32_t* written);
// CloseHandle, for files, processes and threads alike.
void platform_close_handle(PlatformHandle handle);
// DeleteFileW: a file or a link to a file (never its target).
bool platform_delete_file(const char16_t* path);
// GetFileAttributesW: the entry's own attributes, links not followed;
// PLATFORM_INVALID_ATTRIBUTES when it cannot be reached.
uint32_t platform_file_attributes(const char16_t* path);
// SetFileAttributesW.
bool platform_set_file_attributes(const char16_t* path, uint32_t attributes);

// GetFullPathNameW(path, capacity, buffer, no file part): the full path that
// a plain path names, worked out from the text alone: made absolute against
// the current directory, "/" read as "\", runs of separators, "." and ".."
// resolved, trailing dots and spaces of the last name dropped. The units
// written without the terminator; when they do not fit, the capacity needed
// with the terminator and nothing written (capacity 0 with a null buffer
// asks for just that); 0 on failure. Not for a path in the prefix form,
// which is meant as written (Wine works ".." and dots out of it here too).
uint32_t platform_full_path(const char16_t* path, char16_t* buffer, uint32_t capacity);

// FindFirstFileW(pattern "<dir>\*"): PLATFORM_INVALID_HANDLE on failure.
// Every entry, "." and ".." included.
PlatformHandle platform_find_first(const char16_t* pattern, PlatformFindData* entry);
// FindNextFileW: false when there are no more entries.
bool platform_find_next(PlatformHandle find, PlatformFindData* entry);
// FindClose.
void platform_find_close(PlatformHandle find);

// --- installer process ---------------------------------------------------

// CreateProcessW(application, command_line (writable), no security
// attributes, no inheritance, flags 0, inherited environment,
// current_directory, zeroed STARTUPINFOW with cb set, &information).
// On true both handles are in process.
bool platform_create_process(const char16_t* application, char16_t* command_line,
                             const char16_t* current_directory, PlatformProcess* process);
// Sleep(milliseconds).
void platform_sleep(uint32_t milliseconds);
// WaitForSingleObject(process, INFINITE).
void platform_wait_process(PlatformHandle process);
// GetExitCodeProcess: false leaves exit_code as it was.
bool platform_process_exit_code(PlatformHandle process, uint32_t* exit_code);

// --- text ----------------------------------------------------------------

// MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ...): strict RFC 3629
// UTF-8 to UTF-16. The count of units written, or 0 for ill-formed input or
// a result that does not fit the capacity. Never a count that ends in half
// of a surrogate pair. length and capacity are at least 1: the Windows
// meanings of -1 (up to a NUL) and of capacity 0 (a size query) are refused.
int32_t platform_utf8_to_wide(const uint8_t* bytes, int32_t length, char16_t* output,
                              int32_t capacity);
