// The platform operations that the tar reader and the sanitizer call, for
// the fuzz targets: a strict UTF-8 conversion (the POSIX backend's), and
// file operations on a small in-memory file system that records every path
// and write and can be told to fail one file operation. Nothing touches the
// disk, so a fuzzer can run millions of archives.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/platform.h"

// For the harness's own scans over the units of a path: they run for every
// directory level of every entry, and traced by the coverage instrumentation
// they cost more than the walk under test, while their branches tell the
// fuzzer nothing about it. Not inlined, since code inlined into a covered
// caller is instrumented with it; and a covered function is not inlined
// into them, so they work on plain pointers, not on string members.
#define FUZZ_NOT_COVERED __attribute__((no_sanitize("coverage"), noinline))

namespace fuzz_platform {

// A set of paths that finds one with about one pass over it. The standard
// set of char16_t strings compares keys unit by unit in instrumented code,
// and scans a small set element by element; every path here begins with the
// same root, so each lookup cost that prefix again for every element. A
// hasher of our own also makes the set hash every lookup instead of
// scanning, and equality looks at the lengths first.
struct PathHash {
    size_t operator()(std::u16string_view path) const {
        return std::hash<std::u16string_view>()(path);
    }
};
struct PathEqual {
    bool operator()(std::u16string_view a, std::u16string_view b) const {
        return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
    }
};
// The paths are held elsewhere and must stay in place while the set is used.
using PathViewSet = std::unordered_set<std::u16string_view, PathHash, PathEqual>;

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
// Frees everything reset and the calls since then allocated, calls()
// included. libFuzzer runs an input a second time, and then scans the heap
// for leaks, whenever a run ends with more allocations than frees; a target
// that keeps the file system from one input to the next pays that often.
void release();

// In a deque, so that a call's path stays where it is while more calls
// come: the file system's sets look paths up as views of them.
const std::deque<Call>& calls();
// Handles created and not yet closed.
size_t open_handles();

}  // namespace fuzz_platform
