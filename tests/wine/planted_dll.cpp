// Planted beside a program under the names of system DLLs: when the loader
// takes it from there, DllMain leaves a marker file named after the name it
// was loaded under, in the folder that QUILLMARSH_PLANT_MARKERS names, and
// refuses the load so that nothing of it stays in the process.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t folder[MAX_PATH];
    const DWORD folder_length =
        GetEnvironmentVariableW(L"QUILLMARSH_PLANT_MARKERS", folder, MAX_PATH);
    wchar_t module[MAX_PATH];
    const DWORD module_length = GetModuleFileNameW(instance, module, MAX_PATH);
    if (folder_length == 0 || folder_length >= MAX_PATH || module_length == 0 ||
        module_length >= MAX_PATH) {
        return FALSE;
    }
    const wchar_t* name = module;
    for (const wchar_t* p = module; *p != 0; ++p) {
        if (*p == L'\\') name = p + 1;
    }
    wchar_t marker[2 * MAX_PATH + 2];
    lstrcpyW(marker, folder);
    lstrcatW(marker, L"\\");
    lstrcatW(marker, name);
    const HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, module, module_length * sizeof(wchar_t), &written, nullptr);
        CloseHandle(file);
    }
    return FALSE;
}
