// Starts one command line with CreateProcessW, waits for it and writes its
// exact 32-bit exit code, in decimal, to a file.
//
// The `wine` command hands the shell only the low 8 bits of an exit code (and
// turns a nonzero code whose low byte is 0 into 1), so 3010 or 0xC0000005
// cannot be seen from a script directly. The command line is read from a
// UTF-8 file rather than taken from this program's own arguments, so that its
// quotes, backslashes and blanks arrive exactly as the test wrote them.
//
// usage: runner.exe <command-line-file> <exit-code-file>
// Exit code: 0 when the child ran and its code was written; 2 otherwise, with
// the reason in the exit-code file instead of a number.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

static bool read_file(const wchar_t* path, char** bytes, long* length) {
    FILE* file = _wfopen(path, L"rb");
    if (!file) return false;
    fseek(file, 0, SEEK_END);
    *length = ftell(file);
    fseek(file, 0, SEEK_SET);
    *bytes = static_cast<char*>(malloc(*length + 1));
    bool ok = *bytes && fread(*bytes, 1, *length, file) == static_cast<size_t>(*length);
    fclose(file);
    return ok;
}

static void write_result(const wchar_t* path, const char* text) {
    FILE* file = _wfopen(path, L"wb");
    if (!file) return;
    fputs(text, file);
    fclose(file);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const wchar_t* result_path = argv[2];
    char message[128];

    char* utf8 = nullptr;
    long length = 0;
    if (!read_file(argv[1], &utf8, &length)) {
        write_result(result_path, "error: command-line file not readable\n");
        return 2;
    }
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, length, nullptr, 0);
    if (length > 0 && units == 0) {
        write_result(result_path, "error: command-line file is not UTF-8\n");
        return 2;
    }
    wchar_t* command_line = static_cast<wchar_t*>(calloc(units + 1, sizeof(wchar_t)));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, length, command_line, units);

    // No application name: the system takes the program from the quoted
    // first word, as Explorer or a deployment tool would.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        snprintf(message, sizeof message, "error: CreateProcessW failed, error %lu\n",
                 GetLastError());
        write_result(result_path, message);
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
        snprintf(message, sizeof message, "error: GetExitCodeProcess failed, error %lu\n",
                 GetLastError());
        write_result(result_path, message);
        return 2;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    snprintf(message, sizeof message, "%lu\n", static_cast<unsigned long>(exit_code));
    write_result(result_path, message);
    return 0;
}
