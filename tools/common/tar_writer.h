// A deterministic tar writer in the one dialect the bootstrapper's reader
// takes: ustar headers for directories ('5') and regular files ('0'), a pax
// 'x' header with a single "path" record in front of an entry whose name does
// not fit the ustar name and prefix fields, and two zero blocks at the end.
// Nothing of the build machine leaks in: owner 0, no user or group names,
// one fixed time for every header, modes chosen by the caller.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "archive/tar_reader.h"

// Largest time the 11 octal digits of the mtime field hold (year 2242).
constexpr uint64_t TAR_MAX_MTIME = 077777777777;

struct TarMember {
    std::string name;  // full archive path, UTF-8, '/'-separated; directories end in '/'
    bool directory;
    uint32_t mode;        // permission bits, e.g. 0644
    const uint8_t* data;  // size bytes; null when size is 0 or for a directory
    uint64_t size;
};

// Where a name goes: the ustar name field alone, ustar prefix and name, or a
// pax "path" record. prefix_length is the number of leading bytes that go to
// the prefix field (the '/' after them is dropped), 0 when none.
enum class TarNameForm { USTAR_NAME, USTAR_PREFIX, PAX_PATH };
TarNameForm tar_name_form(const std::string& name, uint64_t* prefix_length);

// The number of bytes that append_tar_entry adds for an entry of this name and
// size: its header (and pax header), its data and the padding to a block.
uint64_t tar_entry_bytes(const std::string& name, uint64_t size);
// The two zero blocks that end an archive.
constexpr uint64_t TAR_END_BYTES = 2 * TAR_BLOCK_SIZE;

// Appends one entry. The name is 1 to TAR_NAME_LIMIT bytes; mtime at most
// TAR_MAX_MTIME. On false nothing was appended and *error says why.
bool append_tar_entry(const TarMember& entry, uint64_t mtime, std::vector<uint8_t>* tar,
                      std::string* error);

// Appends the two zero blocks.
void finish_tar(std::vector<uint8_t>* tar);
