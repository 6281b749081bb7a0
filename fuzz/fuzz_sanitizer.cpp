// sanitize_entry_path on arbitrary bytes, compared with the rules written
// out again in path_rules.h. Input: two bytes that choose the output
// capacity (little-endian, modulo 600), then the name.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "archive/entry_path.h"
#include "fuzz/path_rules.h"
#include "platform/posix/utf8.h"

namespace {

constexpr size_t FULL_CAPACITY = 512;  // what the tar reader passes
constexpr char16_t POISON = 0xBEEF;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_sanitizer: %s\n", what);
    abort();
}

// What the sanitizer must answer, derived from the rules alone: the joined
// path, or nothing (empty) for a refusal.
std::u16string expected_path(const uint8_t* name, size_t length) {
    if (length == 0 || name[0] == '/' || name[0] == '\\') return u"";
    if (memchr(name, 0, length) != nullptr) return u"";
    char16_t wide[511];
    const int32_t units = utf8_to_utf16_strict(name, length, wide, 511);
    if (units < 1 || units > 510) return u"";
    std::u16string joined;
    for (const std::u16string& component : path_rules::split(std::u16string(wide, units))) {
        if (component == u".") continue;
        if (!path_rules::is_safe_component(component)) return u"";
        if (!joined.empty()) joined += u'\\';
        joined += component;
    }
    return joined;
}

// Runs the sanitizer into an exactly sized heap buffer, so that AddressSanitizer
// sees any write past the capacity.
bool run(const uint8_t* name, size_t length, size_t capacity, std::u16string* result) {
    char16_t* out = static_cast<char16_t*>(malloc(capacity * sizeof(char16_t)));
    for (size_t i = 0; i < capacity; ++i) out[i] = POISON;
    const bool ok = sanitize_entry_path(name, length, out, capacity);
    if (ok) {
        size_t n = 0;
        while (n < capacity && out[n] != 0) ++n;
        if (n == capacity) fail("accepted without a terminator inside the capacity");
        result->assign(out, n);
    }
    free(out);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t capacity = (data[0] | (size_t{data[1]} << 8)) % 600;
    const uint8_t* name = data + 2;
    const size_t length = size - 2;

    const std::u16string expected = expected_path(name, length);
    std::u16string full;
    const bool full_ok = run(name, length, FULL_CAPACITY, &full);
    if (full_ok != !expected.empty()) {
        fail(full_ok ? "accepted a name the rules refuse" : "refused a name the rules accept");
    }
    if (full_ok && full != expected) fail("accepted with a different path");
    if (full_ok && !path_rules::is_safe_relative_path(full)) fail("unsafe path accepted");

    // A smaller capacity refuses exactly the results that do not fit with
    // their terminator, and changes nothing else.
    std::u16string cut;
    const bool cut_ok = run(name, length, capacity, &cut);
    if (cut_ok != (full_ok && full.size() + 1 <= capacity)) fail("capacity limit misapplied");
    if (cut_ok && cut != full) fail("result depends on the capacity");
    return 0;
}
