// The installer that the setup benchmark packs: a GUI program with no C
// runtime that ends at once, so that the benchmark measures the setup and
// not the installer. Exit code 0; 42 when QUILLMARSH_BENCH_CHECK is set, so
// that one checking run shows the installer was started and its code came
// back through the setup.
#include <windows.h>

extern "C" void bench_installer_main() {
    wchar_t value[2];
    const DWORD found = GetEnvironmentVariableW(L"QUILLMARSH_BENCH_CHECK", value, 2);
    ExitProcess(found != 0 ? 42 : 0);
}
