// The Win32 backend of the platform contract: one system call per operation,
// with exactly the arguments the contract names. The only translation is of
// types: char16_t text is the same UTF-16 as wchar_t on Windows, handles and
// pointers travel as PlatformHandle.
// UNICODE makes the type macros (RT_RCDATA) wide like the calls.
#define UNICODE
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/platform.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");
static_assert(sizeof(PlatformHandle) == sizeof(HANDLE), "handles travel as PlatformHandle");

namespace {

LPCWSTR wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }
LPWSTR wide(char16_t* text) { return reinterpret_cast<LPWSTR>(text); }

HANDLE to_handle(PlatformHandle handle) { return reinterpret_cast<HANDLE>(handle); }
PlatformHandle from_handle(HANDLE handle) { return reinterpret_cast<PlatformHandle>(handle); }

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// The name is copied up to its terminator and never past the record's end.
void copy_find_data(const WIN32_FIND_DATAW& data, PlatformFindData* entry) {
    entry->attributes = data.dwFileAttributes;
    uint32_t i = 0;
    for (; i + 1 < PLATFORM_FIND_NAME_CAPACITY && data.cFileName[i] != 0; ++i) {
        entry->name[i] = static_cast<char16_t>(data.cFileName[i]);
    }
    entry->name[i] = 0;
}

}  // namespace

// --- process -----------------------------------------------------------

const char16_t* platform_command_line() {
    return reinterpret_cast<const char16_t*>(GetCommandLineW());
}

uint32_t platform_module_path(char16_t* buffer, uint32_t capacity) {
    return GetModuleFileNameW(nullptr, wide(buffer), capacity);
}

void platform_exit_process(uint32_t exit_code) {
    ExitProcess(exit_code);
    __builtin_unreachable();
}

void platform_error_box(const char16_t* text, const char16_t* title) {
    MessageBoxW(nullptr, wide(text), wide(title), MB_ICONERROR);
}

void platform_restrict_dll_search() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

PlatformHandle platform_module_handle(const char16_t* name) {
    return from_handle(GetModuleHandleW(wide(name)));
}

PlatformFunction platform_function_address(PlatformHandle module, const char* name) {
    return reinterpret_cast<PlatformFunction>(
        GetProcAddress(static_cast<HMODULE>(to_handle(module)), name));
}

// --- payload resource ----------------------------------------------------

PlatformHandle platform_find_resource(uint32_t identifier) {
    return from_handle(FindResourceW(nullptr, MAKEINTRESOURCEW(identifier), RT_RCDATA));
}

PlatformHandle platform_load_resource(PlatformHandle found) {
    return from_handle(LoadResource(nullptr, static_cast<HRSRC>(to_handle(found))));
}

uint32_t platform_resource_size(PlatformHandle found) {
    return SizeofResource(nullptr, static_cast<HRSRC>(to_handle(found)));
}

const uint8_t* platform_lock_resource(PlatformHandle loaded) {
    return static_cast<const uint8_t*>(LockResource(static_cast<HGLOBAL>(to_handle(loaded))));
}

// --- memory ------------------------------------------------------------

void* platform_allocate_pages(uint64_t bytes) {
    return VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT,
                        PAGE_READWRITE);
}

void platform_free_pages(void* block) { VirtualFree(block, 0, MEM_RELEASE); }

void* platform_heap_allocate(uint64_t bytes, bool zero_fill) {
    return HeapAlloc(GetProcessHeap(), zero_fill ? HEAP_ZERO_MEMORY : 0,
                     static_cast<SIZE_T>(bytes));
}

void platform_heap_free(void* block) { HeapFree(GetProcessHeap(), 0, block); }

// --- staging inputs ----------------------------------------------------

uint32_t platform_temp_path(char16_t* buffer, uint32_t capacity) {
    return GetTempPathW(capacity, wide(buffer));
}

uint32_t platform_temp_path2(PlatformFunction get_temp_path2, char16_t* buffer, uint32_t capacity) {
    // The headers of older SDKs do not declare it; its signature is that of
    // GetTempPathW.
    typedef DWORD(WINAPI * GetTempPath2Function)(DWORD, LPWSTR);
    return reinterpret_cast<GetTempPath2Function>(get_temp_path2)(capacity, wide(buffer));
}

uint64_t platform_performance_counter() {
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart);
}

uint32_t platform_process_id() { return GetCurrentProcessId(); }

uint64_t platform_tick_count() { return GetTickCount64(); }

// --- file system ---------------------------------------------------------

bool platform_create_directory(const char16_t* path) {
    return CreateDirectoryW(wide(path), nullptr) != 0;
}

bool platform_create_protected_directory(const char16_t* path, const uint8_t* security_descriptor) {
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    // CreateDirectoryW only reads the descriptor.
    attributes.lpSecurityDescriptor = const_cast<uint8_t*>(security_descriptor);
    attributes.bInheritHandle = FALSE;
    return CreateDirectoryW(wide(path), &attributes) != 0;
}

uint32_t platform_last_error() { return GetLastError(); }

bool platform_remove_directory(const char16_t* path) { return RemoveDirectoryW(wide(path)) != 0; }

PlatformHandle platform_create_file(const char16_t* path) {
    return from_handle(CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool platform_write_file(PlatformHandle file, const uint8_t* data, uint32_t count,
                         uint32_t* written) {
    DWORD done = 0;
    const BOOL result = WriteFile(to_handle(file), data, count, &done, nullptr);
    *written = done;
    return result != 0;
}

void platform_close_handle(PlatformHandle handle) { CloseHandle(to_handle(handle)); }

bool platform_delete_file(const char16_t* path) { return DeleteFileW(wide(path)) != 0; }

uint32_t platform_file_attributes(const char16_t* path) { return GetFileAttributesW(wide(path)); }

bool platform_set_file_attributes(const char16_t* path, uint32_t attributes) {
    return SetFileAttributesW(wide(path), attributes) != 0;
}

uint32_t platform_full_path(const char16_t* path, char16_t* buffer, uint32_t capacity) {
    return GetFullPathNameW(wide(path), capacity, wide(buffer), nullptr);
}

PlatformHandle platform_find_first(const char16_t* pattern, PlatformFindData* entry) {
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(wide(pattern), &data);
    if (find != INVALID_HANDLE_VALUE) copy_find_data(data, entry);
    return from_handle(find);
}

bool platform_find_next(PlatformHandle find, PlatformFindData* entry) {
    WIN32_FIND_DATAW data;
    if (FindNextFileW(to_handle(find), &data) == 0) return false;
    copy_find_data(data, entry);
    return true;
}

void platform_find_close(PlatformHandle find) { FindClose(to_handle(find)); }

// --- installer process ---------------------------------------------------

bool platform_create_process(const char16_t* application, char16_t* command_line,
                             const char16_t* current_directory, PlatformProcess* process) {
    // Value-initialised: every member zero, as the start-up records need.
    STARTUPINFOW startup = {};
    PROCESS_INFORMATION information = {};
    startup.cb = sizeof startup;
    if (CreateProcessW(wide(application), wide(command_line), nullptr, nullptr, FALSE, 0, nullptr,
                       wide(current_directory), &startup, &information) == 0) {
        return false;
    }
    process->process = from_handle(information.hProcess);
    process->thread = from_handle(information.hThread);
    return true;
}

void platform_sleep(uint32_t milliseconds) { Sleep(milliseconds); }

void platform_wait_process(PlatformHandle process) {
    WaitForSingleObject(to_handle(process), INFINITE);
}

bool platform_process_exit_code(PlatformHandle process, uint32_t* exit_code) {
    DWORD code = 0;
    if (GetExitCodeProcess(to_handle(process), &code) == 0) return false;
    *exit_code = code;
    return true;
}

// --- text ----------------------------------------------------------------

int32_t platform_utf8_to_wide(const uint8_t* bytes, int32_t length, char16_t* output,
                              int32_t capacity) {
    // A capacity of 0 would turn the call into a size query that answers a
    // count with nothing written; -1 as a length means "up to a NUL".
    if (length < 1 || capacity < 1) return 0;
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCCH>(bytes), length,
                            wide(output), capacity);
    // Wine, given an output one unit short, writes the first half of a
    // surrogate pair and answers the full capacity. Well-formed input never
    // converts to a text that ends in a high surrogate, so such a count
    // means the result did not fit.
    if (units <= 0 || is_high_surrogate(output[units - 1])) return 0;
    return units;
}
