// The steps of a release after the folder scan: the archive, and the
// verification of a container against the archive and the folder.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tools/common/folder_scan.h"

// Reads SOURCE_DATE_EPOCH: unset or empty gives 0; otherwise decimal digits
// up to the largest time a tar header holds. On false *error says why.
bool archive_time(const char* source_date_epoch, uint64_t* mtime, std::string* error);

// The archive of a scanned folder: the top directory, then every entry in
// the scan's order, read from disk now. A file whose size differs from the
// scan's stops it: the folder changed under the release.
bool build_archive(const std::string& folder, const FolderScan& scan, uint64_t mtime,
                   std::vector<uint8_t>* tar, std::string* error);

// What one path of the archive or the folder holds: a directory, or a
// file's bytes (for the archive, where they lie in the decoded archive).
struct WalkedEntry {
    bool directory;
    uint64_t offset;  // archive only
    uint64_t size;
};

// Every entry the installer's own walk yields, by sanitized path ('/'
// between components): exactly what it would write, in memory. On false
// *error says where the walk stopped or which path came twice.
bool walk_archive(const std::vector<uint8_t>& archive, std::map<std::string, WalkedEntry>* walked,
                  std::string* error);

// Decodes the container with the bootstrapper's decoder and compares it with
// the archive byte for byte; then walks it with the bootstrapper's tar walk,
// in memory, and compares every entry it would write with the folder as it
// is on disk now (names, kinds, bytes). On false *error says what differs.
bool verify_container(const std::vector<uint8_t>& container, const std::vector<uint8_t>& tar,
                      const std::string& folder, std::string* error);
