// Reads an installer folder and decides whether it can be shipped: what the
// bootstrapper would extract must be exactly the folder, on a Windows file
// system, under a temporary directory.
#pragma once

#include <stdint.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tools/common/bootstrap_texts.h"
#include "util/staging.h"

// Path-length estimate of what comes before an entry's relative path once
// extracted: a typical temporary directory, "C:\Users\<name>\AppData\Local\Temp\"
// with a user name of 20 units (the longest a local account takes), then the
// staging directory's name with the largest number it can carry (a uint64_t
// in decimal) and its separator, then the archive's top directory and its
// separator. Windows' MAX_PATH of 260 units includes the NUL.
constexpr uint64_t TYPICAL_USER_NAME_UNITS = 20;
constexpr uint64_t TYPICAL_TEMP_DIR_UNITS = (std::size(u"C:\\Users\\") - 1) +
                                            TYPICAL_USER_NAME_UNITS +
                                            (std::size(u"\\AppData\\Local\\Temp\\") - 1);
constexpr uint64_t TYPICAL_PAYLOAD_DIR_UNITS =
    TYPICAL_TEMP_DIR_UNITS + (std::size(STAGING_NAME_PREFIX) - 1) +
    (std::numeric_limits<uint64_t>::digits10 + 1) + 1 + (std::size(ARCHIVE_TOP_TEXT.text) - 1) + 1;
constexpr uint64_t WINDOWS_MAX_PATH = 260;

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

// The checks on one entry name (a path relative to the folder, components
// separated by '/'; directory says whether the entry is one, which makes its
// archive name one byte longer). scan_installer_folder applies them.
bool check_entry_name(const std::string& relative, bool directory, std::string* error);

// True when component has the form of an 8.3 short name: a base of 1 to 8
// characters that ends in '~' and one or more digits 0-9, then optionally
// '.' and an extension of 1 to 3 characters without a '.'; any letter case.
// Windows may give such a name to another file as its short name, and the
// file would then be opened in place of that one.
bool is_short_name_form(const std::string& component);
