// The executable's entry point and its one report channel.
#pragma once

#include <stdint.h>

constexpr uint32_t MODULE_PATH_CAPACITY = 260;

// The running executable's own path, 1 to 259 units once step 2 accepted it.
extern char16_t module_path[MODULE_PATH_CAPACITY];

// A modal error box titled "Quillmarsh Setup"; nothing at all when quiet.
void show_error_box(const char16_t* message, bool quiet);

// Unpacks the payload, runs the installer from it and ends the process with
// the installer's exit code, or with 1 after any failure. Never returns.
extern "C" [[noreturn]] void bootstrap_main();
