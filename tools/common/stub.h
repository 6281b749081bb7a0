// The stub: the setup program without a payload, prebuilt once and shipped
// beside the tools, and the one way the tools make a setup from it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// The stub's file name, beside quillmarsh-pack and quillmarsh-release: the
// build's, under which the windows preset makes it.
inline constexpr char STUB_FILE_NAME[] = QUILLMARSH_STUB_FILE_NAME;
// The stub is some tens of KiB; a file far larger is not one.
constexpr uint64_t STUB_MAX_BYTES = 16 << 20;

// The stub that ships beside the running tool: its directory and
// STUB_FILE_NAME.
bool default_stub_path(std::string* path, std::string* error);

// Whether resource 201 of a setup, as the tools' own reader finds it, holds
// exactly the container. For READ_BACK_UNREADABLE *why holds the reader's
// reason.
enum class ReadBack { READ_BACK_SAME, READ_BACK_UNREADABLE, READ_BACK_OTHER };
ReadBack read_back_payload(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& container,
                           std::string* why);

// Adds the container to a copy of the stub as resource 201, then reads the
// resource back (read_back_payload), which must find exactly the container.
// On false *error holds a one-line reason.
bool make_setup(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& container,
                std::vector<uint8_t>* setup, std::string* error);
