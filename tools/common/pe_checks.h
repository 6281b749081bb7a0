// The image rules of a setup, checked on the bytes: what the link settings,
// the load configuration step and the payload insertion must all keep. The
// same rules as bootstrap/resources/check_image.py, so that every host that
// releases has them, not only one with Python and pefile.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Every way the image falls short, one line each; empty when it passes: a
// 64-bit GUI executable for Windows 6.0 or later; ASLR with high-entropy
// addresses, DEP and terminal-server awareness; 1 MiB stack and heap reserve
// with 4 KiB committed; an entry point inside executable code; no TLS
// directory (its callbacks would run before the entry); imports from
// KERNEL32.dll and USER32.dll only; a load configuration record of 0x140
// bytes in read-only data with DependentLoadFlags
// LOAD_LIBRARY_SEARCH_SYSTEM32; a header checksum that matches the file.
std::vector<std::string> setup_image_faults(const std::vector<uint8_t>& image);
