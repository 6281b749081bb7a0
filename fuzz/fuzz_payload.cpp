// parse_payload_header and lzma_decode_payload on arbitrary bytes.
//
// Both buffers are handed over with 64 bytes more capacity than the header
// asks for, and AddressSanitizer poisons those 64 bytes: the decoder may
// neither read nor write past unpacked_size or probability_bytes, whatever
// capacity it is given. A successful decode is repeated with both buffers
// prefilled with other bytes; the same result shows that no output byte is
// read before it is written and no probability before it is set.
#include <sanitizer/asan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"

namespace {

// Larger declared sizes are skipped: a fuzzer input this small cannot
// produce them, and the buffers would only slow the run down.
constexpr uint64_t OUTPUT_CAP = uint64_t{16} << 20;
constexpr size_t SLACK = 64;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_payload: %s\n", what);
    abort();
}

// A block of usable bytes followed by SLACK poisoned ones. zeroed: from
// calloc, whose large blocks are fresh pages that cost nothing until
// touched; otherwise filled with fill.
uint8_t* allocate(uint64_t usable, bool zeroed, uint8_t fill) {
    uint8_t* block =
        static_cast<uint8_t*>(zeroed ? calloc(usable + SLACK, 1) : malloc(usable + SLACK));
    if (block == nullptr) fail("out of memory");
    if (!zeroed) memset(block, fill, usable);
    ASAN_POISON_MEMORY_REGION(block + usable, SLACK);
    return block;
}

void release(uint8_t* block, uint64_t usable) {
    ASAN_UNPOISON_MEMORY_REGION(block + usable, SLACK);
    free(block);
}

struct Decode {
    bool ok;
    uint8_t* output;
};

Decode decode(const uint8_t* data, size_t size, const PayloadHeader& header, bool zeroed) {
    uint8_t* output = allocate(header.unpacked_size, zeroed, 0xA5);
    uint8_t* probabilities = allocate(header.probability_bytes, zeroed, 0x5A);
    const bool ok = lzma_decode_payload(data, size, output, header.unpacked_size + SLACK,
                                        reinterpret_cast<uint16_t*>(probabilities),
                                        header.probability_bytes + SLACK);
    release(probabilities, header.probability_bytes);
    return {ok, output};
}

void check_header(const PayloadHeader& h) {
    if (h.lc > 4 || h.lp > 4 || h.pb > 4 || h.lc + h.lp > 4) fail("properties out of range");
    if (h.dictionary_size < PAYLOAD_MIN_DICTIONARY || h.dictionary_size > PAYLOAD_MAX_DICTIONARY) {
        fail("dictionary size out of range");
    }
    if (h.unpacked_size < 1 || h.unpacked_size > PAYLOAD_MAX_UNPACKED) fail("size out of range");
    if (h.probability_bytes != 2 * (uint64_t{768} << (h.lc + h.lp)) + 3694) {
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
        uint8_t* output = allocate(1, false, 0);
        uint8_t* probabilities = allocate(2, false, 0);
        if (lzma_decode_payload(data, size, output, 1, reinterpret_cast<uint16_t*>(probabilities),
                                2)) {
            fail("decoded a container whose header was refused");
        }
        release(output, 1);
        release(probabilities, 2);
        return 0;
    }
    check_header(header);
    if (header.unpacked_size > OUTPUT_CAP) return 0;

    Decode first = decode(data, size, header, true);
    if (first.ok) {
        Decode second = decode(data, size, header, false);
        if (!second.ok) fail("result depends on the buffers' old contents");
        if (memcmp(first.output, second.output, header.unpacked_size) != 0) {
            fail("output depends on the buffers' old contents");
        }
        release(second.output, header.unpacked_size);
    }
    release(first.output, header.unpacked_size);
    return 0;
}
