// Whole-file reads with a size cap and all-or-nothing writes, for the host tools.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum class ReadStatus {
    READ_OK,
    READ_FAILED,     // missing, unreadable or not a regular file
    READ_TOO_LARGE,  // more than max_bytes; nothing beyond the cap is read
};

// Reads the whole file at path into *bytes. On anything but READ_OK, *error
// holds a one-line reason that names the path.
ReadStatus read_whole_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>* bytes,
                           std::string* error);

// Writes bytes to a temporary file beside path and renames it over path, so
// that path either keeps its old state or holds all of bytes. On false, no
// temporary file is left and *error holds a one-line reason.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                           std::string* error);
