// check_entry_path on arbitrary bytes, compared with the rules written
// out again in path_rules.h. Input: two bytes that choose the output
// capacity (little-endian, modulo 600), then the name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "archive/entry_path.h"
#include "archive/tar_reader.h"
#include "fuzz/path_rules.h"
#include "platform/posix/utf8.h"

namespace {

constexpr size_t FULL_CAPACITY = TAR_RELATIVE_PATH_CAPACITY;  // what the tar reader passes
constexpr char16_t POISON = 0xBEEF;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_sanitizer: %s\n", what);
    abort();
}

// What the sanitizer must answer for the given output capacity, derived
// from the rules alone: the verdict, and in *path the joined path (complete
// only when the name is accepted). The first rule broken decides, reading the whole name
// first, then the components from the left; a result that outgrows the
// capacity is refused at the component that makes it too long.
PathVerdict expected_verdict(const uint8_t* name, size_t length, size_t capacity,
                             std::u16string* path) {
    path->clear();
    if (length == 0) return PATH_EMPTY;
    if (name[0] == '/' || name[0] == '\\') return PATH_ABSOLUTE;
    if (memchr(name, 0, length) != nullptr) return PATH_NUL_BYTE;
    char16_t wide[PATH_NAME_UNIT_LIMIT + 1];
    const int32_t units = utf8_to_utf16_strict(name, length, wide, PATH_NAME_UNIT_LIMIT + 1);
    if (units < 1 || units > PATH_NAME_UNIT_LIMIT) return PATH_BAD_UTF8;
    for (const std::u16string& component : path_rules::split(std::u16string(wide, units))) {
        for (char16_t unit : component) {
            if (path_rules::is_refused_unit(unit)) return PATH_BAD_CHARACTER;
        }
        if (component == u".") continue;
        if (component == u"..") return PATH_DOT_DOT;
        if (component.back() == u'.' || component.back() == u' ') {
            return PATH_TRAILING_DOT_OR_SPACE;
        }
        if (path_rules::is_device_name(component)) return PATH_DEVICE_NAME;
        if (!path->empty()) *path += u'\\';
        *path += component;
        if (path->size() >= capacity) return PATH_TOO_LONG_FOR_BUFFER;
    }
    return path->empty() ? PATH_NOTHING_LEFT : PATH_ACCEPTED;
}

// Runs the sanitizer into an exactly sized heap buffer, so that AddressSanitizer
// sees any write past the capacity.
PathVerdict run(const uint8_t* name, size_t length, size_t capacity, std::u16string* result) {
    char16_t* out = static_cast<char16_t*>(malloc(capacity * sizeof(char16_t)));
    for (size_t i = 0; i < capacity; ++i) out[i] = POISON;
    const PathVerdict verdict = check_entry_path(name, length, out, capacity);
    if (verdict == PATH_ACCEPTED) {
        size_t n = 0;
        while (n < capacity && out[n] != 0) ++n;
        if (n == capacity) fail("accepted without a terminator inside the capacity");
        result->assign(out, n);
    }
    const bool ok = sanitize_entry_path(name, length, out, capacity);
    if (ok != (verdict == PATH_ACCEPTED)) fail("yes-or-no answer differs from the verdict");
    free(out);
    return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = (data[0] | (size_t{data[1]} << 8)) % 600;
    const uint8_t* name = data + 2;
    const size_t length = size - 2;

    std::u16string expected;
    const PathVerdict expected_full = expected_verdict(name, length, FULL_CAPACITY, &expected);
    std::u16string full;
    const PathVerdict full_verdict = run(name, length, FULL_CAPACITY, &full);
    if (full_verdict != expected_full) {
        if (full_verdict == PATH_ACCEPTED) fail("accepted a name the rules refuse");
        if (expected_full == PATH_ACCEPTED) fail("refused a name the rules accept");
        fail("refused for another reason than the rules give");
    }
    const bool full_ok = full_verdict == PATH_ACCEPTED;
    if (full_ok && full != expected) fail("accepted with a different path");
    if (full_ok && !path_rules::is_safe_relative_path(full)) fail("unsafe path accepted");

    // A smaller capacity refuses exactly the results that do not fit with
    // their terminator, at the component that overflows, and changes nothing
    // else.
    std::u16string cut_expected;
    const PathVerdict expected_cut = expected_verdict(name, length, capacity, &cut_expected);
    std::u16string cut;
    const PathVerdict cut_verdict = run(name, length, capacity, &cut);
    if (cut_verdict != expected_cut) fail("capacity limit misapplied");
    if (cut_verdict == PATH_ACCEPTED && cut != full) fail("result depends on the capacity");
    return 0;
}
