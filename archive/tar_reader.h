// Extraction of the payload's tar archive (a strict ustar/pax/GNU long-name
// subset) into a directory. Every entry name passes the sanitizer first.
#pragma once

#include <stdint.h>

// Writes every file and directory of the archive under root. True when the
// walk reached the end with no metadata pending; false at the first header,
// size, name or write that does not fit. What was written before a failure
// stays on disk.
bool extract_tar(const uint8_t* data, uint64_t size, const char16_t* root);

// Numeric header field, octal or GNU base-256. False for a malformed,
// negative or too large number; value is then untouched.
bool parse_tar_number(const uint8_t* field, uint64_t length, uint64_t* value);

// Creates every ancestor directory of the path's last component, ignoring
// failures. Writes a NUL at each separator for a moment; the buffer is
// unchanged on return.
void create_parent_directories(char16_t* path);
