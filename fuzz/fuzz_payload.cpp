// parse_payload_header and lzma_decode_payload on arbitrary bytes.
//
// Both buffers are handed over with 64 bytes more capacity than the header
// asks for, and AddressSanitizer poisons those 64 bytes: the decoder may
// neither read nor write past unpacked_size or probability_bytes, whatever
// capacity it is given. The 64 bytes in front of each buffer are poisoned as
// well, so that a reach before the start of the output shows too. A
// successful decode is repeated with both buffers prefilled with other bytes;
// the same result shows that no output byte is read before it is written and
// no probability before it is set.
//
// Declared sizes up to 1 MiB are decoded; larger ones only go through the
// header check. A decode costs about its output (a few ms per MiB here),
// and a few hundred input bytes of long repeated matches declare and fill a
// mebibyte or more: with a limit of 16 MiB the corpus filled with such
// inputs and long runs slowed to a twentieth. Nothing in the decoder or the
// x86 filter changes with the size beyond a few KiB: a longer output repeats
// the same symbols at higher positions, and a distance reaching before the
// output fails the same check at any size.
//
// The buffers are mappings made once and reused. Handing a zeroed buffer to
// the first decode costs only what the previous input may have dirtied,
// which is cleared by hand; so an input that declares 1 MiB and fails after
// a few symbols costs what its decode costs, not 1 MiB of clearing.
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"

namespace {

constexpr uint64_t OUTPUT_CAP = uint64_t{1} << 20;
constexpr uint64_t PROBABILITY_CAP = payload_probability_bytes(PAYLOAD_MAX_LITERAL_BITS);
constexpr size_t SLACK = 64;
// The usable part of a region starts one page into its mapping; the
// poisoned front slack sits just below.
constexpr uint64_t PAGE = 4096;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_payload: %s\n", what);
    abort();
}

// One reusable buffer: a page in front (its last SLACK bytes poisoned for
// good), then capacity usable bytes and SLACK more for the trailing poison.
// Invariant: every byte of the usable part at or beyond dirty is zero and
// unpoisoned.
struct Region {
    uint8_t* start;  // first usable byte; null until first use
    uint64_t capacity;
    uint64_t dirty;   // bytes from start that may hold something other than zero
    uint64_t usable;  // size handed out by the last take, 0 when none is out
};

Region first_output = {nullptr, OUTPUT_CAP, 0, 0};
Region second_output = {nullptr, OUTPUT_CAP, 0, 0};
Region probability_region = {nullptr, PROBABILITY_CAP, 0, 0};

uint64_t round_to_page(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

void map_region(Region* region) {
    const uint64_t length = PAGE + round_to_page(region->capacity + SLACK);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) fail("out of memory");
    region->start = static_cast<uint8_t*>(base) + PAGE;
    ASAN_POISON_MEMORY_REGION(region->start - SLACK, SLACK);
}

// usable bytes followed by SLACK poisoned ones. zeroed: all usable bytes are
// 0, as in fresh pages; otherwise every one of them is fill.
uint8_t* take(Region* region, uint64_t usable, bool zeroed, uint8_t fill) {
    if (region->start == nullptr) map_region(region);
    if (usable > region->capacity) fail("buffer larger than its region");
    if (zeroed) {
        // Clearing by hand even a whole mebibyte costs a fraction of handing
        // the pages back (a TLB flush on every core the process ran on) and
        // faulting them in again, which took a quarter of a long run.
        memset(region->start, 0, region->dirty);
        region->dirty = 0;
    } else {
        memset(region->start, fill, usable);
    }
    if (usable > region->dirty) region->dirty = usable;
    region->usable = usable;
    ASAN_POISON_MEMORY_REGION(region->start + usable, SLACK);
    return region->start;
}

// Ends a take: the trailing poison goes, and the region may be taken again
// with any size. Its bytes stay as the decoder left them until then.
void give_back(Region* region) {
    ASAN_UNPOISON_MEMORY_REGION(region->start + region->usable, SLACK);
    region->usable = 0;
}

bool decode(const uint8_t* data, size_t size, const PayloadHeader& header, Region* output,
            bool zeroed) {
    uint8_t* out = take(output, header.unpacked_size, zeroed, 0xA5);
    uint8_t* probabilities = take(&probability_region, header.probability_bytes, zeroed, 0x5A);
    const bool ok = lzma_decode_payload(data, size, out, header.unpacked_size + SLACK,
                                        reinterpret_cast<uint16_t*>(probabilities),
                                        header.probability_bytes + SLACK);
    give_back(&probability_region);
    return ok;
}

void check_header(const PayloadHeader& h) {
    if (h.lc > 4 || h.lp > 4 || h.pb > 4 || h.lc + h.lp > 4) fail("properties out of range");
    if (h.dictionary_size < PAYLOAD_MIN_DICTIONARY || h.dictionary_size > PAYLOAD_MAX_DICTIONARY) {
        fail("dictionary size out of range");
    }
    if (h.unpacked_size < 1 || h.unpacked_size > PAYLOAD_MAX_UNPACKED) fail("size out of range");
    if (h.probability_bytes != payload_probability_bytes(h.lc + h.lp)) {
        fail("probability bytes miscounted");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PayloadHeader header;
    memset(&header, 0xCC, sizeof header);
    PayloadHeader untouched;
    memcpy(&untouched, &header, sizeof header);

    if (!parse_payload_header(data, size, &header)) {
        if (memcmp(&header, &untouched, sizeof header) != 0) fail("refused header was written");
        // The decoder validates the header itself; tiny buffers must do.
        uint8_t* output = take(&first_output, 1, false, 0);
        uint8_t* probabilities = take(&probability_region, 2, false, 0);
        if (lzma_decode_payload(data, size, output, 1, reinterpret_cast<uint16_t*>(probabilities),
                                2)) {
            fail("decoded a container whose header was refused");
        }
        give_back(&first_output);
        give_back(&probability_region);
        return 0;
    }
    check_header(header);
    if (header.unpacked_size > OUTPUT_CAP) return 0;

    const bool ok = decode(data, size, header, &first_output, true);
    if (ok) {
        if (!decode(data, size, header, &second_output, false)) {
            fail("result depends on the buffers' old contents");
        }
        if (memcmp(first_output.start, second_output.start, header.unpacked_size) != 0) {
            fail("output depends on the buffers' old contents");
        }
        give_back(&second_output);
    }
    give_back(&first_output);
    return 0;
}
