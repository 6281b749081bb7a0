// The one directory lister of the tools: the folder checks list the
// installer folder with it, and the verification lists the folder afresh
// with it to compare the archive against.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/common/host_files.h"

struct TreeEntry {
    std::string relative;  // UTF-8, components joined by '/', relative to the root
    HostFileKind kind;     // as it stands, links not followed
    uint64_t size;         // bytes, for a regular file; 0 otherwise
    uint64_t link_count;   // names of a regular file; 1 otherwise
    // False for a name the installer's path check refuses by itself (such as
    // "con.txt" or "name."): the system was not asked about it, for Windows
    // would answer for something else (a device, the name without its dot),
    // and kind is OTHER. Such a name is refused by its name.
    bool examined;
};

// Every entry below root, depth first: a directory's entries in byte order
// of their names, each directory followed at once by what it holds. Only
// real directories are entered, never a link to one; nor one whose name is
// not examined. On false, *error says which directory could not be read.
bool list_tree(const std::string& root, std::vector<TreeEntry>* entries, std::string* error);

// The last component of a relative path, and the part before it ("" at the
// top).
std::string tree_name(const std::string& relative);
std::string tree_parent(const std::string& relative);
