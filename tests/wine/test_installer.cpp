// Stands in for Quillmarsh.exe inside test payloads. It records what the
// bootstrapper handed it and exits with the code the test asks for.
//
// Wine passes the Unix environment on to Windows processes, and the
// bootstrapper passes its own environment on to the installer, so the test
// steers this program through two variables:
//   QUILLMARSH_TEST_RECORD     directory (Windows path) to write the record into
//   QUILLMARSH_TEST_EXIT_CODE  exit code, decimal or 0x-prefixed hex; 0 if unset
//   QUILLMARSH_TEST_WAIT_FOR   optional file (Windows path): once the record is
//                              written, wait until it exists (at most two
//                              minutes), so that a test can act on the tree
//                              while the installer runs
//   QUILLMARSH_TEST_AWKWARD_NAMES  when set, first make in this program's own
//                              directory, through "\\?\" paths as any program
//                              may: read-only files named nul.txt, con, aux,
//                              "trail." and "trail " (a plain path reads the
//                              first three as devices and drops the dots and
//                              spaces of the others) and a tree whose deepest
//                              path passes 300 units; made.txt then lists each
//                              path made, relative, a tab, "ok" or the error
//
// Record files, all UTF-16LE without byte-order mark or terminator, so that
// the test compares code units exactly as the bootstrapper composed them:
//   command_line.txt       GetCommandLineW
//   current_directory.txt  GetCurrentDirectoryW
//   module_path.txt        GetModuleFileNameW
//   files.txt              every entry under this program's own directory,
//                          one per line: relative path, a tab, then the size
//                          in bytes or "dir"
// The record directory must exist; without it nothing is written and the
// exit code is 97.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include <string>

static const unsigned long NO_RECORD_EXIT_CODE = 97;
// Long enough for any path under a Wine prefix's temporary directory.
static const size_t PATH_CAPACITY = 4096;

static bool write_record(const wchar_t* directory, const wchar_t* name, const wchar_t* text,
                         size_t units) {
    wchar_t path[PATH_CAPACITY];
    swprintf(path, PATH_CAPACITY, L"%ls\\%ls", directory, name);
    FILE* file = _wfopen(path, L"wb");
    if (!file) return false;
    bool ok = fwrite(text, sizeof(wchar_t), units, file) == units;
    return fclose(file) == 0 && ok;
}

// Appends one line per entry below `directory` to `out`; `prefix` is the
// relative path of `directory` itself ("" at the top).
static void list_tree(const wchar_t* directory, const wchar_t* prefix, FILE* out) {
    wchar_t pattern[PATH_CAPACITY];
    swprintf(pattern, PATH_CAPACITY, L"%ls\\*", directory);
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (wcscmp(entry.cFileName, L".") == 0 || wcscmp(entry.cFileName, L"..") == 0) continue;
        wchar_t relative[PATH_CAPACITY];
        wchar_t full[PATH_CAPACITY];
        swprintf(relative, PATH_CAPACITY, L"%ls%ls", prefix, entry.cFileName);
        swprintf(full, PATH_CAPACITY, L"%ls\\%ls", directory, entry.cFileName);
        wchar_t line[PATH_CAPACITY + 64];
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            int units = swprintf(line, PATH_CAPACITY + 64, L"%ls\tdir\n", relative);
            fwrite(line, sizeof(wchar_t), units, out);
            wchar_t inner_prefix[PATH_CAPACITY];
            swprintf(inner_prefix, PATH_CAPACITY, L"%ls\\", relative);
            list_tree(full, inner_prefix, out);
        } else {
            unsigned long long size =
                (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
            int units = swprintf(line, PATH_CAPACITY + 64, L"%ls\t%llu\n", relative, size);
            fwrite(line, sizeof(wchar_t), units, out);
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

// The directory this program runs from, without a trailing separator.
static bool module_directory(wchar_t (&module)[PATH_CAPACITY]) {
    DWORD length = GetModuleFileNameW(nullptr, module, PATH_CAPACITY);
    if (length == 0 || length >= PATH_CAPACITY) return false;
    wchar_t* last_separator = wcsrchr(module, L'\\');
    if (!last_separator) return false;
    *last_separator = L'\0';
    return true;
}

static bool write_listing(const wchar_t* record_directory) {
    wchar_t module[PATH_CAPACITY];
    if (!module_directory(module)) return false;

    wchar_t path[PATH_CAPACITY];
    swprintf(path, PATH_CAPACITY, L"%ls\\files.txt", record_directory);
    FILE* out = _wfopen(path, L"wb");
    if (!out) return false;
    list_tree(module, L"", out);
    return fclose(out) == 0;
}

// Makes one read-only file through its prefix-form path; 0 or the error.
static DWORD make_read_only_file(const wchar_t* path) {
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    if (!wrote) return GetLastError();
    return SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY) ? 0 : GetLastError();
}

static void note_made(FILE* out, const wchar_t* relative, DWORD error) {
    wchar_t line[PATH_CAPACITY + 64];
    int units = error == 0 ? swprintf(line, PATH_CAPACITY + 64, L"%ls\tok\n", relative)
                           : swprintf(line, PATH_CAPACITY + 64, L"%ls\terror %lu\n", relative,
                                      static_cast<unsigned long>(error));
    fwrite(line, sizeof(wchar_t), units, out);
}

static bool make_awkward_names(const wchar_t* record_directory) {
    wchar_t module[PATH_CAPACITY];
    if (!module_directory(module)) return false;

    wchar_t record[PATH_CAPACITY];
    swprintf(record, PATH_CAPACITY, L"%ls\\made.txt", record_directory);
    FILE* out = _wfopen(record, L"wb");
    if (!out) return false;
    wchar_t path[PATH_CAPACITY];
    for (const wchar_t* name : {L"nul.txt", L"con", L"aux", L"trail.", L"trail "}) {
        swprintf(path, PATH_CAPACITY, L"\\\\?\\%ls\\%ls", module, name);
        note_made(out, name, make_read_only_file(path));
    }
    // Four directories of 100 units and a file: over 400 units below this
    // directory alone.
    wchar_t relative[PATH_CAPACITY] = L"deep";
    const std::wstring hundred(100, L'd');
    for (int level = 0; level <= 4; ++level) {
        if (level > 0) {
            wcscat(relative, L"\\");
            wcscat(relative, hundred.c_str());
        }
        swprintf(path, PATH_CAPACITY, L"\\\\?\\%ls\\%ls", module, relative);
        note_made(out, relative, CreateDirectoryW(path, nullptr) ? 0 : GetLastError());
    }
    wcscat(relative, L"\\end.txt");
    swprintf(path, PATH_CAPACITY, L"\\\\?\\%ls\\%ls", module, relative);
    note_made(out, relative, make_read_only_file(path));
    return fclose(out) == 0;
}

int wmain() {
    const wchar_t* record_directory = _wgetenv(L"QUILLMARSH_TEST_RECORD");
    if (!record_directory || !*record_directory) return NO_RECORD_EXIT_CODE;

    const wchar_t* awkward = _wgetenv(L"QUILLMARSH_TEST_AWKWARD_NAMES");
    if (awkward && *awkward && !make_awkward_names(record_directory)) return NO_RECORD_EXIT_CODE;

    const wchar_t* command_line = GetCommandLineW();
    wchar_t current_directory[PATH_CAPACITY];
    DWORD current_length = GetCurrentDirectoryW(PATH_CAPACITY, current_directory);
    wchar_t module[PATH_CAPACITY];
    DWORD module_length = GetModuleFileNameW(nullptr, module, PATH_CAPACITY);
    if (current_length == 0 || current_length >= PATH_CAPACITY || module_length == 0 ||
        module_length >= PATH_CAPACITY) {
        return NO_RECORD_EXIT_CODE;
    }
    if (!write_record(record_directory, L"command_line.txt", command_line, wcslen(command_line)) ||
        !write_record(record_directory, L"current_directory.txt", current_directory,
                      current_length) ||
        !write_record(record_directory, L"module_path.txt", module, module_length) ||
        !write_listing(record_directory)) {
        return NO_RECORD_EXIT_CODE;
    }

    const wchar_t* wait_for = _wgetenv(L"QUILLMARSH_TEST_WAIT_FOR");
    for (int i = 0; wait_for && *wait_for && i < 1200; ++i) {
        if (GetFileAttributesW(wait_for) != INVALID_FILE_ATTRIBUTES) break;
        Sleep(100);
    }

    // ExitProcess takes the code as the unsigned 32-bit value the test gave,
    // with nothing of the runtime's exit path in between.
    const wchar_t* exit_code = _wgetenv(L"QUILLMARSH_TEST_EXIT_CODE");
    ExitProcess(exit_code ? static_cast<UINT>(wcstoul(exit_code, nullptr, 0)) : 0);
}
