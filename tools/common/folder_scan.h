// Reads an installer folder and decides whether it can be shipped: what the
// bootstrapper would extract must be exactly the folder, on a Windows file
// system, under a temporary directory.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/bootstrap_texts.h"

struct FolderEntry {
    std::string relative;  // UTF-8, '/'-separated, relative to the folder
    bool directory;
    uint64_t size;  // bytes; 0 for a directory
};

struct FolderScan {
    std::vector<FolderEntry> entries;   // sorted by archive name, byte order
    std::vector<std::string> warnings;  // one line each
    uint64_t files = 0;
    uint64_t directories = 0;  // below the folder itself
    uint64_t file_bytes = 0;
    uint64_t tar_bytes = 0;  // the archive's exact size, end blocks included
};

// The archive name of an entry: "Quillmarsh/" + relative, and a '/' after a
// directory's name.
std::string archive_name(const FolderEntry& entry);

// Walks the folder without following links and checks every entry. On false
// *error holds a one-line reason that names the offending path.
bool scan_installer_folder(const std::string& folder, FolderScan* scan, std::string* error);

// True when component has the form of an 8.3 short name: a base of 1 to 8
// characters that ends in '~' and one or more digits 0-9, then optionally
// '.' and an extension of 1 to 3 characters without a '.'; any letter case.
// Windows may give such a name to another file as its short name, and the
// file would then be opened in place of that one.
bool is_short_name_form(const std::string& component);
