// The platform operations that the tar reader and the sanitizer call, for
// the fuzz targets: a strict UTF-8 conversion (the POSIX backend's), and
// file operations on a small in-memory file system that records every path
// and write and can be told to fail one file operation. Nothing touches the
// disk, so a fuzzer can run millions of archives.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace fuzz_platform {

enum class Operation { CREATE_DIRECTORY, CREATE_FILE, WRITE_FILE };

struct Call {
    Operation operation;
    std::u16string path;            // the file's path for writes
    const uint8_t* data = nullptr;  // writes only
    uint32_t count = 0;             // writes only
    uint32_t written = 0;           // writes only: what the write reported
    bool ok = false;
};

// How the next extraction's file operations go wrong. File operations
// (creates and writes together) are counted from 1.
struct Failure {
    uint32_t operation_number = 0;  // 0: nothing fails
    bool short_write = false;       // a write then reports one byte less
};

// Starts over: an empty file system with root (and its ancestors) as
// existing directories, no open handles, no calls.
void reset(const std::u16string& root, Failure failure);

const std::vector<Call>& calls();
// Handles created and not yet closed.
size_t open_handles();

}  // namespace fuzz_platform
