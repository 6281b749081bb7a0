// A read-only walk over a payload archive that follows the installer's tar
// reader rule for rule (same bounds, pax "path" and "size", GNU 'L', 'g'
// skipped, pending metadata, the same path sanitizer) but writes nothing: it
// lists each file and directory entry and says where and why the reader
// would fail. The one check it cannot make is the length of the full output
// path, which depends on the extraction root; any root of at most 511 UTF-16
// units leaves room for every path the sanitizer accepts.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct TarListingEntry {
    uint64_t header_offset;  // of the entry's own header, after any 'L', 'x' or 'g' before it
    uint8_t typeflag;        // NUL, '0' or '5'
    std::string name;        // the chosen name bytes: pax path, else long name, else header fields
    uint64_t size;           // E: the pax size when one was pending, else the header's size
    bool path_accepted;      // false when the sanitizer refused the name; the walk stops there
    std::string path;        // the sanitized relative path as UTF-8, components joined by "/"
};

struct TarListing {
    std::vector<TarListingEntry> entries;  // in archive order, up to the failure if any
    bool accepted;                         // what extract_tar would answer, barring disk errors
    std::string reason;                    // when not accepted: "header at N: ..." and the like
};

// Walks size bytes of archive. Stops at the same point as the reader.
void list_tar(const uint8_t* data, uint64_t size, TarListing* listing);

// Name bytes as readable text: printable ASCII and well-formed UTF-8 as they
// are, '"' and '\' escaped, every other byte as \xNN.
std::string escape_name(const std::string& bytes);
