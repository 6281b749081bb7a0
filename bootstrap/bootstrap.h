// The executable's entry point.
#pragma once

#include <stdint.h>

constexpr uint32_t MODULE_PATH_CAPACITY = 260;

// The running executable's own path, 1 to 259 units once it was accepted.
extern char16_t module_path[MODULE_PATH_CAPACITY];

// Unpacks the payload, runs the installer from it and ends the process with
// the installer's exit code, or with 1 after any failure. Never returns.
extern "C" [[noreturn]] void bootstrap_main();
