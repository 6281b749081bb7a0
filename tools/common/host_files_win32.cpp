// host_files.h on Windows. Paths arrive as UTF-8 and reach the system as
// UTF-16: made absolute by the system's own rules once (GetFullPathNameW:
// the current directory, "." and "..", trailing dots and spaces), then in
// the "\\?\" form that the system takes as it is, without the 260-unit
// limit of plain paths. A path the system resolves to a device ("nul",
// "con", "\\.\pipe\x") stays the device path it resolved to.
#include "tools/common/host_files.h"

// windows.h first: the Win32 headers after it need its types.
// clang-format off
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <winioctl.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bootstrap/launch.h"

namespace {

// How long a wait for a program runs before it looks for an interruption
// of the tool again.
constexpr DWORD WAIT_SLICE_MS = 50;
// Longest path the system takes in the "\\?\" form, in UTF-16 units.
constexpr DWORD LONGEST_PATH = 32768;
// Links followed one after the other before a chain counts as a loop, as
// POSIX systems do (their ELOOP limit).
constexpr int LINK_CHAIN_LIMIT = 40;
// Writes go out in pieces of this size: one WriteFile call takes at most a
// DWORD's worth, and consoles and pipes prefer pieces well below that.
constexpr size_t WRITE_PIECE = 1 << 20;
// Largest reparse point the system stores (MAXIMUM_REPARSE_DATA_BUFFER_SIZE).
constexpr DWORD REPARSE_BUFFER_SIZE = 16 * 1024;

bool widen(const std::string& text, std::wstring* out) {
    out->clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int length = static_cast<int>(text.size());
    const int units =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (units <= 0) return false;
    out->resize(static_cast<size_t>(units));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out->data(),
                               units) == units;
}

// An unpaired surrogate fails the conversion; lossy turns it into U+FFFD
// instead, for text that is only shown (system messages, arguments).
bool narrow(const wchar_t* text, size_t units, bool lossy, std::string* out) {
    out->clear();
    if (units == 0) return true;
    if (units > static_cast<size_t>(INT32_MAX)) return false;
    const int length = static_cast<int>(units);
    const DWORD flags = lossy ? 0 : WC_ERR_INVALID_CHARS;
    const int bytes =
        WideCharToMultiByte(CP_UTF8, flags, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out->resize(static_cast<size_t>(bytes));
    return WideCharToMultiByte(CP_UTF8, flags, text, length, out->data(), bytes, nullptr,
                               nullptr) == bytes;
}

std::string narrow_shown(const std::wstring& text) {
    std::string out;
    narrow(text.data(), text.size(), true, &out);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD units = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (units > 0 && text != nullptr) narrow(text, units, true, &message);
    if (text != nullptr) LocalFree(text);
    // System messages end in ".\r\n"; the callers' lines go on after them.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    if (message.empty()) message = "system error " + std::to_string(code);
    return message;
}

bool fail(std::string* error, const std::string& what, const std::string& path, DWORD code) {
    *error = what + " " + host_shown_path(path) + ": " + system_message(code);
    return false;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
    return text.compare(0, wcslen(prefix), prefix) == 0;
}

// The form every call below gets: absolute, '\' separated, "." and ".."
// resolved by the system's own rules, then "\\?\" (or "\\?\UNC\" for a
// share) in front so that the system takes it as it is. A path the system
// resolved into the device namespace ("\\.\nul") is left in that form.
bool system_path(const std::string& path, std::wstring* out, std::string* error) {
    std::wstring wide;
    if (path.empty() || !widen(path, &wide)) {
        *error = "not a usable path: \"" + path + "\"";
        return false;
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (starts_with(wide, L"\\\\?\\")) {
        *out = wide;
        return true;
    }
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD units =
            GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (units == 0) return fail(error, "cannot resolve", path, GetLastError());
        if (units < full.size()) {
            full.resize(units);
            break;
        }
        if (units > LONGEST_PATH)
            return fail(error, "cannot resolve", path, ERROR_FILENAME_EXCED_RANGE);
        full.assign(units, L'\0');
    }
    if (starts_with(full, L"\\\\.\\") || starts_with(full, L"\\\\?\\")) {
        *out = full;
    } else if (starts_with(full, L"\\\\")) {
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        *out = L"\\\\?\\" + full;
    }
    return true;
}

// The "\\?\" form is for the system; people read paths without it.
std::wstring plain_form(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (starts_with(path, L"\\\\?\\")) return path.substr(4);
    return path;
}

std::string shown_path(const std::wstring& path) { return narrow_shown(plain_form(path)); }

bool narrow_strict(const std::wstring& text, std::string* out) {
    return narrow(text.data(), text.size(), false, out);
}

// Where the last component starts: just after the last '\'.
size_t last_component(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? 0 : slash + 1;
}

// Opens what stands at path without reading or writing it. follow chooses
// whether a reparse point is opened or what it points to. Directories open
// too (FILE_FLAG_BACKUP_SEMANTICS).
HANDLE open_for_query(const std::wstring& path, bool follow) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
           code == ERROR_INVALID_NAME;
}

// What an open handle is: a disk file, a character device (consoles
// included) or a pipe. The handle came from open_for_query, so a directory
// or a reparse point was already told apart by its attributes.
void classify_handle(HANDLE handle, HostFileInfo* info) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION data;
            if (GetFileInformationByHandle(handle, &data)) {
                info->kind = HostFileKind::REGULAR;
                info->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                info->link_count = data.nNumberOfLinks;
            } else {
                info->kind = HostFileKind::OTHER;
            }
            break;
        }
        case FILE_TYPE_CHAR:
            info->kind = HostFileKind::DEVICE;
            break;
        case FILE_TYPE_PIPE:
            info->kind = HostFileKind::FIFO;
            break;
        default:
            info->kind = HostFileKind::OTHER;
            break;
    }
}

bool file_info(const std::wstring& path, const std::string& shown, HostFileInfo* info,
               std::string* error) {
    *info = HostFileInfo{HostFileKind::MISSING, 0, 1};
    // Opening a pipe would connect to it and use up the instance that the
    // write is meant for; a name in the pipe file system is a pipe.
    if (path.size() > 9 &&
        CompareStringOrdinal(path.c_str(), 9, L"\\\\.\\pipe\\", 9, TRUE) == CSTR_EQUAL) {
        info->kind = HostFileKind::FIFO;
        return true;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            info->kind = HostFileKind::LINK;
            return true;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            info->kind = HostFileKind::DIRECTORY;
            return true;
        }
    } else if (is_missing(GetLastError()) && !starts_with(path, L"\\\\.\\")) {
        return true;
    }
    // A file, or something the attribute query does not describe (devices
    // answer it differently from one system to the next): ask the handle.
    const HANDLE handle = open_for_query(path, false);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (is_missing(code)) return true;
        return fail(error, "cannot examine", shown, code);
    }
    classify_handle(handle, info);
    CloseHandle(handle);
    return true;
}

bool write_all(HANDLE handle, const uint8_t* data, size_t size) {
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(size, WRITE_PIECE));
        DWORD written = 0;
        if (!WriteFile(handle, data, piece, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

void append_hex(uint64_t value, int digits, std::wstring* out) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out->push_back(L"0123456789abcdef"[(value >> shift) & 0xF]);
    }
}

// Process, time and attempt: unique among this tool's runs, and new for
// every attempt within one.
std::wstring unique_suffix(unsigned attempt) {
    std::wstring suffix;
    append_hex(GetCurrentProcessId(), 8, &suffix);
    append_hex(GetTickCount64(), 16, &suffix);
    append_hex(attempt, 2, &suffix);
    return suffix;
}

// The temporary file beside the target has a short name, so that it fits
// wherever the target's own name fits.
std::wstring temporary_name(const std::wstring& directory, unsigned attempt) {
    return directory + L".quillmarsh-" + unique_suffix(attempt) + L".tmp";
}

// The whole new file beside the target, flushed to disk, then moved over the
// target in one step: the target holds its old bytes or all of the new ones.
bool replace_file(const std::wstring& target, const std::string& shown,
                  const std::vector<uint8_t>& bytes, std::string* error) {
    const std::wstring directory = target.substr(0, last_component(target));
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporary_name(directory, attempt);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        return fail(error, "cannot create a temporary file for", shown, GetLastError());
    }
    bool ok = write_all(file, bytes.data(), bytes.size());
    DWORD code = ok ? 0 : GetLastError();
    if (ok && !FlushFileBuffers(file)) {
        ok = false;
        code = GetLastError();
    }
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temporary.c_str());
        return fail(error, "cannot write", shown_path(temporary), code);
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        DeleteFileW(temporary.c_str());
        return fail(error, "cannot write", shown, code);
    }
    return true;
}

// A device, pipe or anything else that is not a file on disk takes the
// bytes as they are: it cannot be replaced, and must not be.
bool write_directly(const std::wstring& path, const std::string& shown,
                    const std::vector<uint8_t>& bytes, std::string* error) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(error, "cannot open", shown, GetLastError());
    const bool ok = write_all(handle, bytes.data(), bytes.size());
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(handle);
    return ok || fail(error, "cannot write", shown, code);
}

uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

uint32_t read_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Where the symbolic link at path points, as a full system path, read from
// the link itself: the way to a target that does not exist (yet). The
// record: tag (4 bytes), data length (2), reserved (2), then substitute
// name offset and length, print name offset and length (2 each, in bytes,
// from the start of the names), flags (4), names.
bool link_target(const std::wstring& path, const std::string& shown, std::wstring* target,
                 std::string* error) {
    const HANDLE handle = open_for_query(path, false);
    if (handle == INVALID_HANDLE_VALUE) return fail(error, "cannot open", shown, GetLastError());
    std::vector<uint8_t> record(REPARSE_BUFFER_SIZE);
    DWORD got = 0;
    const BOOL read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, record.data(),
                                      REPARSE_BUFFER_SIZE, &got, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!read) return fail(error, "cannot read the link", shown, code);
    constexpr DWORD NAMES_AT = 20;
    if (got < NAMES_AT || read_u32(record.data()) != IO_REPARSE_TAG_SYMLINK) {
        *error = "cannot write through " + shown + ": it is a reparse point other than a link";
        return false;
    }
    const uint16_t offset = read_u16(&record[8]);
    const uint16_t length = read_u16(&record[10]);
    const bool relative = (read_u32(&record[16]) & SYMLINK_FLAG_RELATIVE) != 0;
    if (length % 2 != 0 || static_cast<DWORD>(NAMES_AT) + offset + length > got) {
        *error = "cannot read the link " + shown + ": its record is malformed";
        return false;
    }
    std::wstring name(length / 2, L'\0');
    memcpy(name.data(), &record[NAMES_AT + offset], length);
    if (relative) {
        name = path.substr(0, last_component(path)) + name;
    } else if (starts_with(name, L"\\??\\")) {
        name[1] = L'\\';  // the object manager's "\??\" is the "\\?\" form
    }
    // Back to a plain path, so that the system resolves the ".." a relative
    // target may hold.
    std::string plain;
    if (!narrow_strict(plain_form(name), &plain)) {
        *error = "cannot read the link " + shown + ": its target is not valid text";
        return false;
    }
    return system_path(plain, target, error);
}

// The path the system reaches through every link along path.
bool final_path(HANDLE handle, std::wstring* out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD units = GetFinalPathNameByHandleW(
            handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (units == 0) return false;
        if (units < buffer.size()) {
            buffer.resize(units);
            *out = buffer;
            return true;
        }
        buffer.assign(units + 1, L'\0');
    }
}

// The existing directories above a missing path must be made first, from
// the top; this is where the first component below the root starts.
size_t root_length(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) {
        // "\\?\UNC\server\share\": the share is the root.
        size_t at = path.find(L'\\', 8);
        if (at != std::wstring::npos) at = path.find(L'\\', at + 1);
        return at == std::wstring::npos ? path.size() : at + 1;
    }
    if (starts_with(path, L"\\\\?\\") && path.size() >= 7 && path[5] == L':') return 7;
    return 4;
}

void remove_tree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link or junction goes as itself; what it points to stays.
    if (directory && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
                    continue;
                remove_tree(path + L"\\" + found.cFileName);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    if (directory) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

// path with every link along it resolved: the longest part that exists
// through the system's own final path, the rest appended as it stands.
std::wstring resolved_path(const std::wstring& path) {
    std::wstring existing = path;
    std::wstring rest;
    const size_t root = root_length(path);
    for (;;) {
        const HANDLE handle = open_for_query(existing, true);
        if (handle != INVALID_HANDLE_VALUE) {
            std::wstring resolved;
            const bool ok = final_path(handle, &resolved);
            CloseHandle(handle);
            if (ok) {
                while (!resolved.empty() && resolved.back() == L'\\') resolved.pop_back();
                return resolved + rest;
            }
        }
        const size_t cut = existing.find_last_of(L'\\');
        if (cut == std::wstring::npos || cut < root) return path;
        rest = existing.substr(cut) + rest;
        existing.resize(cut);
    }
}

wchar_t fold_unit(wchar_t unit) {
    // Surrogates stay: NTFS's table of upper case covers single units only.
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    wchar_t upper = unit;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr,
                      0) != 1) {
        return unit;
    }
    return upper;
}

bool same_folded(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold_unit(a[i]) != fold_unit(b[i])) return false;
    }
    return true;
}

// The command line word for one argument, quoted by the routine that writes
// the installer's command line in the setup, so that the C runtime's parser
// (and CommandLineToArgvW) gives the program exactly argument.
std::wstring quoted_argument(const std::wstring& argument) {
    // The most it can take: every unit a backslash, each doubled before the
    // closing quote, then the two quotes, the terminator, and the one unit
    // of room the routine keeps; it cannot run out of space here.
    std::u16string quoted(2 * argument.size() + 4, u'\0');
    append_quoted_argument(quoted.data(), quoted.size(),
                           reinterpret_cast<const char16_t*>(argument.c_str()));
    return reinterpret_cast<const wchar_t*>(quoted.c_str());
}

// The program and its command line for CreateProcessW: every word quoted
// so that the program's C runtime reads it back exactly.
bool command_line_of(const std::vector<std::string>& argv, std::wstring* program,
                     std::wstring* command_line, std::string* error) {
    if (argv.empty()) {
        *error = "no program to run";
        return false;
    }
    for (size_t i = 0; i < argv.size(); ++i) {
        std::wstring wide;
        if (!widen(argv[i], &wide)) {
            *error = "cannot run " + argv[0] + ": an argument is not valid text";
            return false;
        }
        if (i == 0) *program = wide;
        if (i > 0) *command_line += L' ';
        *command_line += quoted_argument(wide);
    }
    return true;
}

// Lets a suspended process run inside a job object of its own and waits for
// it, at most timeout_seconds (0: without limit); at the limit the job ends
// with everything the process started. Closing the job ends whatever is
// left in it too, so no helper of the program outlives the tool. Where the
// system gives no job for it (Wine, for a Linux program it starts; a
// Windows too old to nest jobs), the limit stops the process alone.
// False when the process cannot be waited for: Wine, for one, starts a
// Linux program without a process handle, and the tool would read the
// file to sign before the program is done with it.
bool run_in_job(const PROCESS_INFORMATION& process, uint64_t timeout_seconds, ProgramEnd* end) {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    const bool in_job =
        job != nullptr &&
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    *end = ProgramEnd{};
    const ULONGLONG deadline = GetTickCount64() + timeout_seconds * 1000;
    DWORD waited = WAIT_TIMEOUT;
    // In slices, so that an interruption of the tool is seen within one.
    while (waited == WAIT_TIMEOUT && !end->timed_out && !end->interrupted) {
        waited = WaitForSingleObject(process.hProcess, WAIT_SLICE_MS);
        end->interrupted = waited == WAIT_TIMEOUT && host_interruption() != 0;
        end->timed_out = waited == WAIT_TIMEOUT && timeout_seconds != 0 &&
                         GetTickCount64() >= deadline && !end->interrupted;
    }
    if (waited == WAIT_FAILED) {
        if (job != nullptr) CloseHandle(job);
        return false;
    }
    if (end->timed_out || end->interrupted) {
        if (in_job) {
            TerminateJobObject(job, 1);
        } else {
            TerminateProcess(process.hProcess, 1);
        }
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    end->exit_status = static_cast<int>(status);
    if (job != nullptr) CloseHandle(job);
    return true;
}

// The program's standard input: input in a pipe whose write end is closed,
// or NUL; inheritable, for CreateProcessW.
HANDLE input_handle(const std::string* input, std::string* error) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (input == nullptr) {
        return CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr);
    }
    if (input->size() > RUN_INPUT_MAX_BYTES) {
        *error =
            "the input for a program is over " + std::to_string(RUN_INPUT_MAX_BYTES) + " bytes";
        return INVALID_HANDLE_VALUE;
    }
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // The pipe holds the whole input, so the write cannot block.
    if (!CreatePipe(&read_end, &write_end, &inherited, static_cast<DWORD>(RUN_INPUT_MAX_BYTES))) {
        fail(error, "cannot make a pipe for", "a program's input", GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    DWORD written = 0;
    const bool ok =
        input->empty() || (WriteFile(write_end, input->data(), static_cast<DWORD>(input->size()),
                                     &written, nullptr) &&
                           written == input->size());
    CloseHandle(write_end);
    if (!ok) {
        CloseHandle(read_end);
        *error = "cannot write a program's input to its pipe";
        return INVALID_HANDLE_VALUE;
    }
    return read_end;
}

bool run_program(const std::vector<std::string>& argv, const std::string* input,
                 const std::string& log_path, uint64_t timeout_seconds, ProgramEnd* end,
                 std::string* error) {
    // Interrupted already: a signer that is not started signs nothing.
    if (host_interruption() != 0) {
        *end = ProgramEnd{};
        end->interrupted = true;
        end->exit_status = -1;
        return true;
    }
    std::wstring program;
    std::wstring command_line;
    if (!command_line_of(argv, &program, &command_line, error)) return false;
    std::wstring wide_log;
    if (!system_path(log_path, &wide_log, error)) return false;
    const HANDLE stdin_handle = input_handle(input, error);
    if (input != nullptr && stdin_handle == INVALID_HANDLE_VALUE) return false;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE log = CreateFileW(wide_log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        if (stdin_handle != INVALID_HANDLE_VALUE) CloseHandle(stdin_handle);
        return fail(error, "cannot create", log_path, GetLastError());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = stdin_handle;
    startup.hStdOutput = log;
    startup.hStdError = log;
    // Suspended until it is in the job, so that nothing it starts escapes.
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
    const DWORD code = GetLastError();
    CloseHandle(log);
    if (stdin_handle != INVALID_HANDLE_VALUE) CloseHandle(stdin_handle);
    if (!started) return fail(error, "cannot run", argv[0], code);
    const bool waited = run_in_job(process, timeout_seconds, end);
    const DWORD wait_error = GetLastError();
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (!waited) return fail(error, "cannot wait for", argv[0], wait_error);
    return true;
}

// The caught console control event plus one, 0 when none; written by the
// handler's thread, read by the tool's.
volatile LONG caught_interruption = 0;

// Notes the event for the tool's thread. For Ctrl-C and Ctrl-Break that is
// all; when the console closes or the session ends, the system ends the
// process as soon as the handler returns, so it waits here for the tool's
// thread to clean up and exit (the system allows a few seconds).
BOOL WINAPI note_interruption(DWORD event) {
    InterlockedCompareExchange(&caught_interruption, static_cast<LONG>(event) + 1, 0);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);
    }
    return TRUE;
}

UINT original_output_code_page = 0;

void restore_output_code_page() {
    if (original_output_code_page != 0) SetConsoleOutputCP(original_output_code_page);
}

}  // namespace

std::string host_shown_path(const std::string& path) {
    std::string shown = path;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

bool host_file_info(const std::string& path, HostFileInfo* info, std::string* error) {
    std::wstring wide;
    if (!system_path(path, &wide, error)) return false;
    return file_info(wide, host_shown_path(path), info, error);
}

bool host_list_directory(const std::string& path, std::vector<std::string>* names,
                         std::string* error) {
    names->clear();
    std::wstring wide;
    if (!system_path(path, &wide, error)) return false;
    if (wide.back() != L'\\') wide += L'\\';
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((wide + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // Only a drive's root has no "." entry, and so can be found empty.
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || fail(error, "cannot list", path, code);
    }
    bool ok = true;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        std::string name;
        if (!narrow(found.cFileName, wcslen(found.cFileName), false, &name)) {
            *error = "cannot list " + host_shown_path(path) + ": the name \"" +
                     narrow_shown(found.cFileName) + "\" is not valid Unicode";
            ok = false;
            break;
        }
        names->push_back(std::move(name));
    } while (FindNextFileW(search, &found));
    const DWORD code = ok ? GetLastError() : ERROR_NO_MORE_FILES;
    FindClose(search);
    if (!ok) return false;
    if (code != ERROR_NO_MORE_FILES) return fail(error, "cannot list", path, code);
    std::sort(names->begin(), names->end());
    return true;
}

ReadStatus host_read_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes,
                          std::string* error) {
    std::wstring wide;
    if (!system_path(path, &wide, error)) return ReadStatus::READ_FAILED;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "cannot read " + host_shown_path(path) + ": it is a directory";
        return ReadStatus::READ_FAILED;
    }
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail(error, "cannot open", path, GetLastError());
        return ReadStatus::READ_FAILED;
    }
    bytes->clear();
    // A file's size is known up front, so an oversized one is refused
    // unread; other kinds are capped while reading.
    LARGE_INTEGER size;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size)) {
        if (static_cast<uint64_t>(size.QuadPart) > max_bytes) {
            *error = host_shown_path(path) + " is " + std::to_string(size.QuadPart) +
                     " bytes, more than the limit of " + std::to_string(max_bytes);
            CloseHandle(file);
            return ReadStatus::READ_TOO_LARGE;
        }
        bytes->reserve(static_cast<size_t>(size.QuadPart));
    }
    std::vector<uint8_t> chunk(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            const DWORD code = GetLastError();
            // A pipe whose writer has gone reports its end this way.
            if (code == ERROR_BROKEN_PIPE) break;
            CloseHandle(file);
            fail(error, "cannot read", path, code);
            return ReadStatus::READ_FAILED;
        }
        if (got == 0) break;
        bytes->insert(bytes->end(), chunk.data(), chunk.data() + got);
        if (bytes->size() > max_bytes) {
            *error = host_shown_path(path) + " holds more than the limit of " +
                     std::to_string(max_bytes) + " bytes";
            CloseHandle(file);
            return ReadStatus::READ_TOO_LARGE;
        }
    }
    CloseHandle(file);
    return ReadStatus::READ_OK;
}

bool host_write_output(const std::string& path, const std::vector<uint8_t>& bytes, OutputMode,
                       std::string* error) {
    if (path == "-") {
        // Text the tool printed before must come out first.
        fflush(stdout);
        if (!write_all(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), bytes.size())) {
            return fail(error, "cannot write", "standard output", GetLastError());
        }
        return true;
    }
    std::wstring target;
    if (!system_path(path, &target, error)) return false;
    std::string shown = host_shown_path(path);
    for (int links = 0; links <= LINK_CHAIN_LIMIT; ++links) {
        HostFileInfo info;
        if (!file_info(target, shown, &info, error)) return false;
        switch (info.kind) {
            case HostFileKind::MISSING:
            case HostFileKind::REGULAR:
                return replace_file(target, shown, bytes, error);
            case HostFileKind::DIRECTORY:
                *error = "cannot write " + shown + ": it is a directory";
                return false;
            case HostFileKind::LINK: {
                // The link stays; what it finally points to is replaced. A
                // target that exists is found by the system through the
                // whole chain at once; a missing one link by link.
                const HANDLE handle = open_for_query(target, true);
                std::wstring next;
                bool resolved = false;
                if (handle != INVALID_HANDLE_VALUE) {
                    resolved = final_path(handle, &next);
                    CloseHandle(handle);
                }
                if (!resolved && !link_target(target, shown, &next, error)) return false;
                target = next;
                shown = shown_path(target);
                break;
            }
            default:
                return write_directly(target, shown, bytes, error);
        }
    }
    *error = "cannot write " + host_shown_path(path) + ": too many links in a chain";
    return false;
}

bool host_make_directories(const std::string& path, std::string* error) {
    std::wstring wide;
    if (!system_path(path, &wide, error)) return false;
    while (wide.size() > root_length(wide) && wide.back() == L'\\') wide.pop_back();
    for (size_t at = root_length(wide); at <= wide.size(); ++at) {
        if (at < wide.size() && wide[at] != L'\\') continue;
        const std::wstring part = wide.substr(0, at);
        if (CreateDirectoryW(part.c_str(), nullptr)) continue;
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(part.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            continue;
        }
        if (code == ERROR_ALREADY_EXISTS || attributes != INVALID_FILE_ATTRIBUTES) {
            *error = "cannot make the directory " + shown_path(part) +
                     ": something other than a directory stands there";
            return false;
        }
        return fail(error, "cannot make the directory", shown_path(part), code);
    }
    return true;
}

std::string host_temp_directory() {
    std::wstring buffer(MAX_PATH + 1, L'\0');
    DWORD units = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (units >= buffer.size()) {
        buffer.assign(units + 1, L'\0');
        units = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    if (units == 0 || units >= buffer.size()) return ".";
    buffer.resize(units);
    // "C:\" keeps its separator: "C:" alone means the current directory there.
    while (buffer.size() > 3 && buffer.back() == L'\\') buffer.pop_back();
    return narrow_shown(buffer);
}

bool host_make_scratch_directory(const std::string& parent, const std::string& prefix,
                                 std::string* path, std::string* error) {
    std::wstring wide_parent;
    std::wstring wide_prefix;
    if (!system_path(parent, &wide_parent, error)) return false;
    if (!widen(prefix, &wide_prefix)) {
        *error = "not a usable name: \"" + prefix + "\"";
        return false;
    }
    if (wide_parent.back() != L'\\') wide_parent += L'\\';
    // Full access for SYSTEM, the administrators and the directory's owner
    // only, nothing inherited from the parent: the protection the installer
    // gives its own staging directories.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)", SDDL_REVISION_1, &descriptor,
            nullptr)) {
        return fail(error, "cannot make a scratch directory in", parent, GetLastError());
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    bool made = false;
    std::wstring name;
    DWORD code = ERROR_SUCCESS;
    for (unsigned attempt = 0; attempt < 100 && !made; ++attempt) {
        name = wide_prefix + unique_suffix(attempt);
        made = CreateDirectoryW((wide_parent + name).c_str(), &security) != 0;
        code = made ? ERROR_SUCCESS : GetLastError();
        if (code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS) break;
    }
    LocalFree(descriptor);
    if (!made) return fail(error, "cannot make a scratch directory in", parent, code);
    std::string name_utf8;
    narrow_strict(name, &name_utf8);
    *path = parent;
    if (path->back() != '/' && path->back() != '\\') *path += '\\';
    *path += name_utf8;
    return true;
}

void host_remove_tree(const std::string& path) {
    std::wstring wide;
    std::string ignored;
    if (system_path(path, &wide, &ignored)) remove_tree(wide);
}

bool host_program_path(std::string* path, std::string* error) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD units =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (units == 0) return fail(error, "cannot find", "the tool's own file", GetLastError());
        if (units < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(units);
            break;
        }
        if (buffer.size() >= LONGEST_PATH) {
            return fail(error, "cannot find", "the tool's own file", ERROR_FILENAME_EXCED_RANGE);
        }
        buffer.assign(buffer.size() * 2, L'\0');
    }
    *path = shown_path(buffer);
    return true;
}

bool host_path_is_within(const std::string& path, const std::string& folder) {
    std::wstring wide_path;
    std::wstring wide_folder;
    std::string ignored;
    if (!system_path(path, &wide_path, &ignored) || !system_path(folder, &wide_folder, &ignored)) {
        return false;
    }
    const std::wstring inner = resolved_path(wide_path);
    std::wstring outer = resolved_path(wide_folder);
    while (!outer.empty() && outer.back() == L'\\') outer.pop_back();
    if (inner.size() < outer.size()) return false;
    if (!same_folded(inner.substr(0, outer.size()), outer)) return false;
    return inner.size() == outer.size() || inner[outer.size()] == L'\\';
}

bool host_find_program(const std::string& name, std::string* path) {
    std::wstring wide_name;
    if (!widen(name, &wide_name) || wide_name.empty()) return false;
    std::vector<std::wstring> extensions;
    // A name with an extension of its own is tried as it is first.
    if (wide_name.find(L'.', last_component(wide_name)) != std::wstring::npos) {
        extensions.push_back(L"");
    }
    std::string pathext = ".COM;.EXE;.BAT;.CMD";
    host_environment("PATHEXT", &pathext);
    std::wstring wide_pathext;
    widen(pathext, &wide_pathext);
    for (size_t at = 0; at <= wide_pathext.size();) {
        const size_t end = std::min(wide_pathext.find(L';', at), wide_pathext.size());
        if (end > at) extensions.push_back(wide_pathext.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::wstring> directories;
    if (wide_name.find_first_of(L"\\/:") != std::wstring::npos) {
        directories.push_back(L"");
    } else {
        std::string search;
        std::wstring wide_search;
        if (!host_environment("PATH", &search) || !widen(search, &wide_search)) return false;
        for (size_t at = 0; at <= wide_search.size();) {
            const size_t end = std::min(wide_search.find(L';', at), wide_search.size());
            std::wstring directory = wide_search.substr(at, end - at);
            directory.erase(std::remove(directory.begin(), directory.end(), L'"'), directory.end());
            if (!directory.empty()) {
                if (directory.back() != L'\\' && directory.back() != L'/') directory += L'\\';
                directories.push_back(directory);
            }
            at = end + 1;
        }
    }
    for (const std::wstring& directory : directories) {
        for (const std::wstring& extension : extensions) {
            const std::wstring candidate = directory + wide_name + extension;
            const DWORD attributes = GetFileAttributesW(candidate.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                return narrow(candidate.data(), candidate.size(), false, path);
            }
        }
    }
    return false;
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

void host_catch_interruptions() { SetConsoleCtrlHandler(note_interruption, TRUE); }

int host_interruption() { return static_cast<int>(caught_interruption); }

void host_end_interrupted(int) {
    fflush(stdout);
    fflush(stderr);
    // What cmd.exe and PowerShell show for a program ended by Ctrl-C.
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

bool host_is_terminal(FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

void host_unset_environment(const char* name) {
    std::wstring wide_name;
    if (widen(name, &wide_name)) SetEnvironmentVariableW(wide_name.c_str(), nullptr);
}

bool host_take_environment(const char* name, std::string* value) {
    // The process's environment block is the system's to free; removing
    // the variable is what Windows offers.
    if (!host_environment(name, value)) return false;
    host_unset_environment(name);
    return true;
}

bool host_environment(const char* name, std::string* value) {
    std::wstring wide_name;
    if (!widen(name, &wide_name)) return false;
    std::wstring buffer(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD units = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                    static_cast<DWORD>(buffer.size()));
        if (units == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
            value->clear();
            return true;
        }
        if (units < buffer.size()) {
            buffer.resize(units);
            return narrow(buffer.data(), buffer.size(), false, value);
        }
        buffer.assign(units, L'\0');
    }
}

std::string host_fold_case(const std::string& name) {
    std::wstring wide;
    if (!widen(name, &wide)) return name;
    for (wchar_t& unit : wide) unit = fold_unit(unit);
    std::string out;
    narrow(wide.data(), wide.size(), true, &out);
    return out;
}

std::vector<std::string> host_start(int argc, char** argv) {
    // The words as the system holds them, in UTF-16: the argv the C runtime
    // made went through the ANSI code page and lost every character outside it.
    std::vector<std::string> words;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::string word;
            narrow(wide[i], wcslen(wide[i]), true, &word);
            words.push_back(std::move(word));
        }
        LocalFree(wide);
    } else {
        for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    }
    // Messages are UTF-8: a console shows them as such while the tool runs,
    // and gets back the code page it had when the tool ends.
    original_output_code_page = GetConsoleOutputCP();
    if (original_output_code_page != 0 && original_output_code_page != CP_UTF8 &&
        SetConsoleOutputCP(CP_UTF8)) {
        atexit(restore_output_code_page);
    }
    // Bytes go out as they are: no "\r\n" for "\n" in -o - output.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    return words;
}
