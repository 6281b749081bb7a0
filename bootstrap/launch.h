// Starting the installer from the extracted tree: the command-line protocol
// between the bootstrapper and the installer lives here.
#pragma once

#include <stdint.h>

constexpr uint32_t PAYLOAD_DIR_CAPACITY = 640;
constexpr uint32_t INSTALLER_PATH_CAPACITY = 700;

extern char16_t payload_dir[PAYLOAD_DIR_CAPACITY];
extern char16_t installer_path[INSTALLER_PATH_CAPACITY];

// Runs the installer with the protocol's arguments plus argument_text,
// naming setup_path (the setup's own executable) to it, waits for it,
// removes the staging tree and exits with its exit code (1 after a failure
// of its own). Never returns.
[[noreturn]] void launch_installer(const char16_t* argument_text, const char16_t* setup_path,
                                   bool quiet);

// Appends source as one double-quoted argument that the standard Windows
// command-line splitting gives back exactly. False when it does not fit,
// after which the destination's content is unspecified.
bool append_quoted_argument(char16_t* destination, uint64_t capacity, const char16_t* source);
