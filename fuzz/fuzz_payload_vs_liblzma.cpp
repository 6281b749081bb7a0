// lzma_decode_payload against liblzma's raw decoder on the same container.
//
// liblzma decodes the stream behind the header with the filter chain x86,
// then LZMA1EXT with the header's lc/lp/pb and dictionary size, the declared
// size as its uncompressed size and an end marker allowed after it. Whenever
// both accept, the outputs must be equal. The verdicts may differ in three
// ways only, each recognised below by what liblzma did and counted; any
// other difference aborts the run. The counts are printed when the run ends.
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"
#include "payload/x86_filter.h"

namespace {

// Declared sizes above this are skipped: the fuzzer's inputs decode to far
// less, and the two large buffers would only slow the run down.
constexpr uint64_t OUTPUT_CAP = uint64_t{4} << 20;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_payload_vs_liblzma: %s\n", what);
    abort();
}

// Everything lives from the first input to the end of the run.
struct Buffers {
    uint8_t* ours;       // OUTPUT_CAP bytes
    uint8_t* theirs;     // OUTPUT_CAP + 1 bytes: liblzma may not fill the last
    uint8_t* retry;      // OUTPUT_CAP bytes, for our decoder on a changed header
    uint8_t* container;  // a copy of the input whose header can be changed
    size_t container_capacity;
    uint16_t* probabilities;
    uint8_t* dictionary;  // liblzma's dictionary, reused across inputs
    bool dictionary_in_use;
    lzma_stream stream;
};
Buffers buffers;

struct Counts {
    unsigned long long both_accept, both_refuse, stop_at_size, cut_end_marker, rounded_dictionary;
};
Counts counts;

void print_counts() {
    fprintf(stderr,
            "fuzz_payload_vs_liblzma: both accept, same bytes: %llu; both refuse: %llu; "
            "(a) liblzma data error after the declared size: %llu; "
            "(b) liblzma out of input after the declared size: %llu; "
            "(c) distance within liblzma's rounded dictionary: %llu\n",
            counts.both_accept, counts.both_refuse, counts.stop_at_size, counts.cut_end_marker,
            counts.rounded_dictionary);
}

void* checked_malloc(size_t size) {
    void* block = malloc(size);
    if (block == nullptr) fail("out of memory");
    return block;
}

// liblzma allocates its dictionary on every initialisation whose size
// differs from the last; under AddressSanitizer that costs as much as the
// decode. One block of the largest size it can ask for is handed out
// instead whenever it is free.
constexpr size_t DICTIONARY_BLOCK = OUTPUT_CAP + 4096;
void* allocate_for_liblzma(void*, size_t count, size_t size) {
    const size_t bytes = count * size;
    if (bytes > 65536 && bytes <= DICTIONARY_BLOCK && !buffers.dictionary_in_use) {
        buffers.dictionary_in_use = true;
        return buffers.dictionary;
    }
    return malloc(bytes);
}
void free_for_liblzma(void*, void* block) {
    if (block == buffers.dictionary) {
        buffers.dictionary_in_use = false;
    } else {
        free(block);
    }
}
const lzma_allocator LIBLZMA_ALLOCATOR = {allocate_for_liblzma, free_for_liblzma, nullptr};

void set_up() {
    buffers.ours = static_cast<uint8_t*>(checked_malloc(OUTPUT_CAP));
    buffers.theirs = static_cast<uint8_t*>(checked_malloc(OUTPUT_CAP + 1));
    buffers.retry = static_cast<uint8_t*>(checked_malloc(OUTPUT_CAP));
    buffers.probabilities =
        static_cast<uint16_t*>(checked_malloc(payload_probability_bytes(PAYLOAD_MAX_LITERAL_BITS)));
    buffers.dictionary = static_cast<uint8_t*>(checked_malloc(DICTIONARY_BLOCK));
    buffers.stream = LZMA_STREAM_INIT;
    buffers.stream.allocator = &LIBLZMA_ALLOCATOR;
    atexit(print_counts);
}

bool ours(const uint8_t* data, size_t size, const PayloadHeader& header, uint8_t* output) {
    return lzma_decode_payload(data, size, output, header.unpacked_size, buffers.probabilities,
                               header.probability_bytes);
}

struct Theirs {
    lzma_ret result;  // LZMA_STREAM_END when liblzma accepted
    uint64_t produced;
};

// liblzma's raw decoder over the stream behind the header, with or without
// the x86 filter in front of LZMA1EXT.
Theirs theirs(const uint8_t* data, size_t size, const PayloadHeader& header, bool x86) {
    lzma_options_lzma options{};
    options.lc = header.lc;
    options.lp = header.lp;
    options.pb = header.pb;
    // Both decoders refuse a distance that reaches before the first byte.
    // When the dictionary covers the whole declared size, that is the only
    // limit for either, and a dictionary of the declared size behaves the
    // same while it keeps liblzma's allocation within OUTPUT_CAP.
    options.dict_size = header.dictionary_size < header.unpacked_size
                            ? header.dictionary_size
                            : static_cast<uint32_t>(header.unpacked_size);
    if (options.dict_size < LZMA_DICT_SIZE_MIN) options.dict_size = LZMA_DICT_SIZE_MIN;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(header.unpacked_size);
    options.ext_size_high = static_cast<uint32_t>(header.unpacked_size >> 32);
    const lzma_filter with_x86[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream* strm = &buffers.stream;
    if (lzma_raw_decoder(strm, x86 ? with_x86 : with_x86 + 1) != LZMA_OK) {
        fail("liblzma refused the filter chain");
    }
    strm->next_in = data + PAYLOAD_HEADER_SIZE;
    strm->avail_in = size - PAYLOAD_HEADER_SIZE;
    strm->next_out = buffers.theirs;
    strm->avail_out = header.unpacked_size + 1;
    strm->total_out = 0;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK) result = lzma_code(strm, LZMA_FINISH);
    return {result, strm->total_out};
}

bool same_prefix(uint64_t length) { return memcmp(buffers.ours, buffers.theirs, length) == 0; }

// What liblzma did, for the report of a difference that is not allowed.
[[noreturn]] void fail_after(const char* what, const Theirs& them, uint64_t declared) {
    uint64_t differ = 0;
    while (differ < them.produced && differ < declared &&
           buffers.ours[differ] == buffers.theirs[differ]) {
        ++differ;
    }
    fprintf(stderr,
            "fuzz_payload_vs_liblzma: liblzma result %d after %llu of %llu declared bytes; "
            "first byte that differs from ours: %llu\n",
            static_cast<int>(them.result), static_cast<unsigned long long>(them.produced),
            static_cast<unsigned long long>(declared), static_cast<unsigned long long>(differ));
    fail(what);
}

// We accepted and liblzma did not. Allowed when liblzma's LZMA layer made
// every declared byte, the same as ours, and then failed on what follows.
// Its x86 filter is left out here: when the layer below it fails, liblzma
// hands on what that layer produced in the failing call without filtering
// it. So its LZMA output goes through our filter instead, which every input
// that both accept compares with liblzma's.
void check_we_accept_they_refuse(const uint8_t* data, size_t size, const PayloadHeader& header,
                                 const Theirs& filtered) {
    const Theirs plain = theirs(data, size, header, false);
    if (plain.produced != header.unpacked_size || plain.result != filtered.result) {
        fail_after("liblzma refused before the declared size where we accepted", plain,
                   header.unpacked_size);
    }
    x86_branch_unfilter(buffers.theirs, header.unpacked_size);
    if (!same_prefix(header.unpacked_size)) {
        fail_after("liblzma refused after output that differs from ours", plain,
                   header.unpacked_size);
    }
    // (a) Our decoder stops as soon as the output holds the declared size.
    // It does not ask the range coder to be in a final state there, nor
    // look for an end marker; whatever follows the last byte it reads is
    // ignored. liblzma wants either a finished range coder or an end marker
    // at that point and reports a data error otherwise.
    if (plain.result == LZMA_DATA_ERROR) {
        ++counts.stop_at_size;
        return;
    }
    // (b) Our decoder never decodes an end marker behind the declared size,
    // so one whose bytes were cut off (past the byte our last normalisation
    // reads) costs nothing. liblzma looks for the marker's bytes and runs out
    // of input.
    if (plain.result == LZMA_BUF_ERROR) {
        ++counts.cut_end_marker;
        return;
    }
    fail("liblzma refused with an unexpected result where we accepted");
}

// We refused and liblzma accepted. Allowed only when the declared dictionary
// size is the reason: the same container with the size rounded up to a
// multiple of 16 must decode, to liblzma's bytes.
void check_we_refuse_they_accept(const uint8_t* data, size_t size, const PayloadHeader& header) {
    // (c) Our decoder refuses any match or repeat that reaches further back
    // than the declared dictionary size. liblzma rounds its dictionary up to
    // a multiple of 16 bytes and accepts every distance within it.
    const uint32_t rounded = (header.dictionary_size + 15) & ~uint32_t{15};
    if (rounded == header.dictionary_size) fail("liblzma accepted what we refused");
    if (size > buffers.container_capacity) {
        free(buffers.container);
        buffers.container = static_cast<uint8_t*>(checked_malloc(size));
        buffers.container_capacity = size;
    }
    memcpy(buffers.container, data, size);
    for (int i = 0; i < 4; ++i) buffers.container[5 + i] = uint8_t(rounded >> (8 * i));
    if (!ours(buffers.container, size, header, buffers.retry) ||
        memcmp(buffers.retry, buffers.theirs, header.unpacked_size) != 0) {
        fail("liblzma accepted what we refused, and not for the dictionary's rounding");
    }
    ++counts.rounded_dictionary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (buffers.ours == nullptr) set_up();
    PayloadHeader header;
    if (!parse_payload_header(data, size, &header) || header.unpacked_size > OUTPUT_CAP) return 0;

    const bool we_accept = ours(data, size, header, buffers.ours);
    const Theirs filtered = theirs(data, size, header, true);
    const bool they_accept = filtered.result == LZMA_STREAM_END;
    if (they_accept && filtered.produced != header.unpacked_size) {
        fail("liblzma accepted with a size other than the declared one");
    }
    if (we_accept && they_accept) {
        if (!same_prefix(header.unpacked_size)) fail("both accepted with different output");
        ++counts.both_accept;
    } else if (we_accept) {
        check_we_accept_they_refuse(data, size, header, filtered);
    } else if (they_accept) {
        check_we_refuse_they_accept(data, size, header);
    } else {
        ++counts.both_refuse;
    }
    return 0;
}
