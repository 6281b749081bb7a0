// What the host tools print about a payload archive: the installer's own tar
// walk and header check decide, and these functions only put their verdicts
// and entries into words.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "archive/tar_reader.h"
#include "payload/payload_header.h"

// One file or directory entry as the walk yielded it, kept after the walk
// has moved on.
struct ListedEntry {
    uint64_t header_offset;
    uint8_t typeflag;    // NUL, '0' or '5'
    uint64_t size;       // the pax size when one was pending, else the header's
    std::string name;    // the chosen name bytes
    bool path_accepted;  // false for the entry whose name the sanitizer refused
    std::string path;    // the sanitized path as UTF-8, components joined by "/"
};

struct ArchiveListing {
    std::vector<ListedEntry> entries;  // in archive order, up to a refused name
    bool accepted = false;             // what extract_tar answers, barring disk errors
    std::string reason;                // when refused: where and why
};

// Walks the whole archive without writing anything.
ArchiveListing list_archive(const uint8_t* data, uint64_t size);

// The file and directory entries of a listing. Every directory entry counts,
// the archive's top directory (Quillmarsh/) included: inspect, extract and
// the release summary all print these counts, so one setup shows one count.
struct EntryCounts {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t file_bytes = 0;  // the files' sizes added up
};
EntryCounts count_entries(const ArchiveListing& listing);

// A count and its noun in the right number: "1 file", "2 files".
std::string counted(uint64_t count, const char* one, const char* many);

// extract_tar under root; on false *reason says where and why, and whether
// the archive or the disk failed (*disk_failed).
bool extract_archive(const uint8_t* data, uint64_t size, const char16_t* root, std::string* reason,
                     bool* disk_failed);

// Where and why the walk stopped, such as "header at 1024: the entry is
// neither a file nor a directory (...)". For a refused name, entry is the
// entry the walk filled; the name and the sanitizer's reason are added.
std::string tar_refusal_reason(const TarWalk& walk, const TarEntry& entry);

// Name bytes as readable text: printable ASCII and well-formed UTF-8 as they
// are, '"' and '\' escaped, every other byte as \xNN.
std::string escape_name(const uint8_t* bytes, uint64_t length);
std::string escape_name(const std::string& bytes);

// A sanitized path ("\" between components) as UTF-8 with "/" between them.
std::string path_text(const char16_t* path);
