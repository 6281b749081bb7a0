// extract_tar on arbitrary bytes, on the in-memory platform of
// fuzz_platform.cpp. Input: one control byte, then the archive. The control
// byte's upper 7 bits name the file operation (creates and writes counted
// together from 1) that fails, 0 for none; its low bit turns that failure
// into a write that reports one byte too few.
//
// Checked: every path created lies below the root and is made of safe
// components (or is the root or one of its ancestors, never a bare drive);
// writes come from inside the archive, one mebibyte at most; a failed create
// or write ends the walk at once with false; no handle stays open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "archive/tar_reader.h"
#include "fuzz/fuzz_platform.h"
#include "fuzz/path_rules.h"

namespace {

const std::u16string ROOT = u"C:\\T\\Quillmarsh-setup-1";
const std::u16string ROOT_PREFIX = ROOT + u"\\";
constexpr uint32_t MAX_WRITE = 0x100000;

[[noreturn]] void fail(const char* what, const std::u16string& path = u"") {
    fprintf(stderr, "fuzz_tar: %s:", what);
    for (char16_t unit : path) fprintf(stderr, unit < 0x80 ? "%c" : "\\u%04X", unit);
    fprintf(stderr, "\n");
    abort();
}

FUZZ_NOT_COVERED bool starts_with_root_prefix(std::u16string_view path) {
    return path.size() >= ROOT_PREFIX.size() &&
           memcmp(path.data(), ROOT_PREFIX.data(), ROOT_PREFIX.size() * sizeof(char16_t)) == 0;
}

// Offset of the last backslash in path, which has one.
FUZZ_NOT_COVERED size_t last_backslash(std::u16string_view path) {
    const char16_t* units = path.data();
    size_t end = path.size();
    while (units[end - 1] != u'\\') --end;
    return end - 1;
}

// Whether path is ROOT_PREFIX followed by a path that
// path_rules::is_safe_relative_path accepts. known holds the paths already
// found so in this input; for a path whose part before its last backslash
// is one of them, the answer is whether the relative part stays within the
// limit and the last component is safe, which is what the full check
// concludes component by component. create_parent_directories passes
// every ancestor of an entry's path, from the top down, so an entry of k
// components brings k paths to check: each checked from scratch, archives
// of deep names spent far more time in this check than in the walk.
bool is_below_root(std::u16string_view path, fuzz_platform::PathViewSet* known) {
    if (known->count(path) != 0) return true;
    if (!starts_with_root_prefix(path)) return false;
    const std::u16string_view relative = path.substr(ROOT_PREFIX.size());
    const size_t last = last_backslash(path);
    bool safe = false;
    if (last >= ROOT_PREFIX.size() && known->count(path.substr(0, last)) != 0) {
        safe = relative.size() <= path_rules::RELATIVE_PATH_LIMIT &&
               path_rules::is_safe_component(path.substr(last + 1));
    } else {
        safe = path_rules::is_safe_relative_path(relative);
    }
    if (safe) known->insert(path);
    return safe;
}

// The root or one of its ancestors, as create_parent_directories tries them
// on the way down; "C:" itself is never one of them.
bool is_root_or_ancestor(const std::u16string& path) {
    if (path == ROOT) return true;
    return path.size() > 2 && path.size() < ROOT.size() &&
           ROOT.compare(0, path.size(), path) == 0 && ROOT[path.size()] == u'\\';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz_platform::Failure failure;
    failure.operation_number = data[0] >> 1;
    failure.short_write = (data[0] & 1) != 0;
    const uint8_t* archive = data + 1;
    const size_t length = size - 1;

    fuzz_platform::reset(ROOT, failure);
    const bool ok = extract_tar(archive, length, ROOT.c_str());

    if (fuzz_platform::open_handles() != 0) fail("a handle left open");
    const auto& calls = fuzz_platform::calls();
    // Views of the calls' paths, which stay as they are until release().
    fuzz_platform::PathViewSet safe_paths;
    for (size_t i = 0; i < calls.size(); ++i) {
        const fuzz_platform::Call& call = calls[i];
        switch (call.operation) {
            case fuzz_platform::Operation::CREATE_DIRECTORY:
                if (!is_below_root(call.path, &safe_paths) && !is_root_or_ancestor(call.path)) {
                    fail("directory outside the root", call.path);
                }
                break;
            case fuzz_platform::Operation::CREATE_FILE:
                if (!is_below_root(call.path, &safe_paths)) {
                    fail("file outside the root", call.path);
                }
                break;
            case fuzz_platform::Operation::WRITE_FILE:
                if (call.count == 0 || call.count > MAX_WRITE) fail("write of a bad size");
                if (call.data < archive || call.data > archive + length ||
                    call.count > static_cast<size_t>(archive + length - call.data)) {
                    fail("write from outside the archive", call.path);
                }
                break;
        }
        // Failed directory creations are ignored by design; a short write
        // counts as a failed write.
        const bool failed = call.operation != fuzz_platform::Operation::CREATE_DIRECTORY &&
                            (!call.ok || call.written != call.count);
        if (failed) {
            if (ok) fail("a failed create or write, yet the extraction succeeded", call.path);
            if (i + 1 != calls.size()) fail("calls after a failed create or write", call.path);
        }
    }
    fuzz_platform::release();
    return 0;
}
