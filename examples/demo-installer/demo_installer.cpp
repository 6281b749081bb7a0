// A stand-in for the real Quillmarsh installer, for demonstrations: it prints
// what Quillmarsh Setup handed it and exits with 0. It shows
//   - its raw command line and that line split into arguments by the
//     standard Windows rules (those of CommandLineToArgvW and the C runtime),
//   - its current directory,
//   - every file and directory under the --payload-dir it was given, with
//     sizes in bytes.
// The text goes to standard output as UTF-8 (WriteConsoleW when standard
// output is a console), so that non-ASCII paths survive a redirect to a file.
//
// It is a GUI-subsystem program: Quillmarsh Setup, itself a GUI program,
// starts a console program with a console of its own, whose output a script
// never sees; a GUI program keeps the standard handles Wine gave the setup.
// On Windows, started from Explorer, it prints into the void: it is a demo.
//
// Linked with a static C runtime, so that no DLL has to travel with it, and
// without a timestamp, so that the build is reproducible.
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include <string>

namespace {

// Long enough for any path under a temporary directory plus an entry name.
constexpr size_t PATH_CAPACITY = 4096;

void print(const std::wstring& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], bytes,
                        nullptr, nullptr);
    WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// Lists the entries below directory, depth first, as "  <relative path>  <size>"
// or "  <relative path>\  (directory)". prefix is directory's own relative path.
void list_tree(const std::wstring& directory, const std::wstring& prefix, unsigned* files,
               unsigned* directories) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring relative = prefix + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ++*directories;
            print(L"  " + relative + L"\\  (directory)\n");
            list_tree(directory + L"\\" + name, relative + L"\\", files, directories);
        } else {
            ++*files;
            const unsigned long long size =
                (static_cast<unsigned long long>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
            print(L"  " + relative + L"  " + std::to_wstring(size) + L" bytes\n");
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    print(L"Quillmarsh demo installer\n");
    print(L"command line:\n  " + std::wstring(GetCommandLineW()) + L"\n");
    print(L"arguments (" + std::to_wstring(argc) + L"):\n");
    const wchar_t* payload_dir = nullptr;
    for (int i = 0; i < argc; ++i) {
        print(L"  [" + std::to_wstring(i) + L"] " + argv[i] + L"\n");
        if (wcscmp(argv[i], L"--payload-dir") == 0 && i + 1 < argc) payload_dir = argv[i + 1];
    }
    wchar_t current[PATH_CAPACITY];
    const DWORD length = GetCurrentDirectoryW(PATH_CAPACITY, current);
    print(L"current directory:\n  " +
          std::wstring(length > 0 && length < PATH_CAPACITY ? current : L"(unknown)") + L"\n");
    if (payload_dir == nullptr) {
        print(L"no --payload-dir given\n");
    } else {
        print(L"files under --payload-dir:\n");
        unsigned files = 0;
        unsigned directories = 0;
        list_tree(payload_dir, L"", &files, &directories);
        print(L"  (" + std::to_wstring(files) + L" files, " + std::to_wstring(directories) +
              L" directories)\n");
    }
    print(L"demo installer: done, exit code 0\n");
    return 0;
}
