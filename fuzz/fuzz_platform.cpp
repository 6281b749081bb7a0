/*
 * Keeps a file system in one static State and implements the platform calls on it, so the code
 * under test runs without a disk. Each create or write is judged against the path sets and open
 * handles, and its outcome is kept in the call log for the harness to read. reset must come before
 * an extraction, since it seeds the directories that parent checks rely on. Broken preconditions
 * abort, whereas ordinary failures return a result and set the last error.
 */
#include "fuzz/fuzz_platform.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/posix/utf8.h"

namespace fuzz_platform {
namespace {

// Every path in the sets is a view of a path held here: the root and its
// ancestors in given, every other one in the call that created it.
struct State {
    std::vector<std::u16string> given;
    PathViewSet directories;
    PathViewSet files;
    std::map<PlatformHandle, std::u16string_view> open;  // handle -> file path
    // Counts up and is not reused before the next reset, so a closed handle stays unknown.
    PlatformHandle next_handle = 1;
    std::deque<Call> calls;
    Failure failure;
    uint32_t file_operations = 0;
    uint32_t last_error = 0;
};

State& state() {
    static State instance;
    return instance;
}

[[noreturn]] void contract_broken(const char* what) {
    fprintf(stderr, "platform contract broken: %s\n", what);
    abort();
}

FUZZ_NOT_COVERED size_t unit_count(const char16_t* text) {
    size_t count = 0;
    while (text[count] != 0) ++count;
    return count;
}

// The path up to its last separator; empty when there is none.
FUZZ_NOT_COVERED std::u16string_view parent_of(std::u16string_view path) {
    // The scan stops one past the separator, which is then dropped: for "C:\T", end goes from 4 to
    // 3 and the view keeps 2 units, "C:".
    const char16_t* units = path.data();
    size_t end = path.size();
    while (end > 0 && units[end - 1] != u'\\' && units[end - 1] != u'/') --end;
    return std::u16string_view(units, end == 0 ? 0 : end - 1);
}

// Must run exactly once per create or write, because the call itself advances the count. Equality
// makes a single operation fail: with operation_number 3, the third fails and the fourth works
// again.
bool injected_failure() {
    State& s = state();
    ++s.file_operations;
    return s.failure.operation_number != 0 && s.file_operations == s.failure.operation_number;
}

// Returns false so that a caller can set the error and its result in one expression. Successful
// calls leave the last error as it was.
bool fail(uint32_t error) {
    state().last_error = error;
    return false;
}

}  // namespace

void reset(const std::u16string& root, Failure failure) {
    State& s = state();
    s = State();
    s.failure = failure;
    // The root and every ancestor at a separator exist, as on a real disk.
    for (size_t i = 0; i <= root.size(); ++i) {
        // For root "C:\T\x" this stores "C:", "C:\T" and "C:\T\x".
        if (i == root.size() || root[i] == u'\\') s.given.push_back(root.substr(0, i));
    }
    // Views are taken only once given is complete: a push_back may reallocate it and move short
    // strings, whose units lie inside the string object.
    for (const std::u16string& directory : s.given) s.directories.insert(directory);
}

void release() { state() = State(); }

const std::deque<Call>& calls() { return state().calls; }
size_t open_handles() { return state().open.size(); }

}  // namespace fuzz_platform

using fuzz_platform::Call;
using fuzz_platform::Operation;

bool platform_create_directory(const char16_t* path) {
    auto& s = fuzz_platform::state();
    if (path == nullptr) fuzz_platform::contract_broken("create_directory(null)");
    Call& call = s.calls.emplace_back(
        Call{Operation::CREATE_DIRECTORY, std::u16string(path, fuzz_platform::unit_count(path))});
    // Views the logged copy, not the caller's buffer, because the set keeps this view after the
    // call returns.
    const std::u16string_view name = call.path;
    if (s.directories.count(name) != 0 || s.files.count(name) != 0) {
        fuzz_platform::fail(PLATFORM_ERROR_ALREADY_EXISTS);
    } else if (s.directories.count(fuzz_platform::parent_of(name)) == 0) {
        fuzz_platform::fail(PLATFORM_ERROR_PATH_NOT_FOUND);
    } else {
        s.directories.insert(name);
        call.ok = true;
    }
    return call.ok;
}

uint32_t platform_last_error() { return fuzz_platform::state().last_error; }

PlatformHandle platform_create_file(const char16_t* path) {
    auto& s = fuzz_platform::state();
    if (path == nullptr) fuzz_platform::contract_broken("create_file(null)");
    Call& call = s.calls.emplace_back(
        Call{Operation::CREATE_FILE, std::u16string(path, fuzz_platform::unit_count(path))});
    const std::u16string_view name = call.path;
    PlatformHandle handle = PLATFORM_INVALID_HANDLE;
    // Asked first, so that creates refused for other reasons are counted too.
    if (fuzz_platform::injected_failure()) {
        fuzz_platform::fail(PLATFORM_ERROR_ACCESS_DENIED);
    } else if (s.directories.count(name) != 0) {
        fuzz_platform::fail(PLATFORM_ERROR_ACCESS_DENIED);
    } else if (s.directories.count(fuzz_platform::parent_of(name)) == 0) {
        fuzz_platform::fail(PLATFORM_ERROR_PATH_NOT_FOUND);
    } else {
        s.files.insert(name);  // CREATE_ALWAYS: created or truncated
        handle = s.next_handle++;
        s.open[handle] = name;
    }
    call.ok = handle != PLATFORM_INVALID_HANDLE;
    return handle;
}

bool platform_write_file(PlatformHandle file, const uint8_t* data, uint32_t count,
                         uint32_t* written) {
    auto& s = fuzz_platform::state();
    const auto open = s.open.find(file);
    if (open == s.open.end()) fuzz_platform::contract_broken("write to a handle not open");
    if (written == nullptr) fuzz_platform::contract_broken("write without a written count");
    // Only the data pointer is logged, not the bytes, so the harness can check where a write came
    // from.
    Call call{Operation::WRITE_FILE, std::u16string(open->second), data, count};
    *written = 0;
    bool ok = true;
    if (fuzz_platform::injected_failure()) {
        // A short write still returns true: count 5 reports 4. A count of 0 cannot be shortened
        // and fails outright.
        if (s.failure.short_write && count > 0) {
            *written = count - 1;
        } else {
            ok = fuzz_platform::fail(PLATFORM_ERROR_WRITE_FAULT);
        }
    } else {
        *written = count;
    }
    call.written = *written;
    call.ok = ok;
    s.calls.push_back(std::move(call));
    return ok;
}

void platform_close_handle(PlatformHandle handle) {
    auto& s = fuzz_platform::state();
    // Erasing nothing means the handle was never issued or is already closed, so a double close
    // aborts.
    if (s.open.erase(handle) == 0) {
        s.last_error = PLATFORM_ERROR_INVALID_HANDLE;
        fuzz_platform::contract_broken("close of a handle not open");
    }
}

int32_t platform_utf8_to_wide(const uint8_t* bytes, int32_t length, char16_t* output,
                              int32_t capacity) {
    // Windows gives length -1 and capacity 0 other meanings; the contract
    // says callers never pass them.
    if (bytes == nullptr || output == nullptr || length < 1 || capacity < 1) {
        fuzz_platform::contract_broken("utf8_to_wide with a length or capacity below 1");
    }
    const int32_t units = utf8_to_utf16_strict(bytes, static_cast<size_t>(length), output,
                                               static_cast<size_t>(capacity));
    if (units == 0) fuzz_platform::state().last_error = PLATFORM_ERROR_NO_UNICODE_TRANSLATION;
    return units;
}
