// The control for the DLL search test: a program built like the setup (no
// C runtime, KERNEL32 and USER32 only) that restricts the DLL search to
// System32 as its very first act and then shows an error box, as the setup
// does on a failure. Whatever planted DLL it still loads from its own folder
// is loaded by Wine itself, before or outside any code of the program.
#include <windows.h>

extern "C" [[noreturn]] void control_main() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    MessageBoxW(nullptr, L"Control box.", L"Quillmarsh DLL search control", MB_ICONERROR);
    ExitProcess(0);
}
