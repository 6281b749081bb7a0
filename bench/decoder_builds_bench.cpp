// Several builds of the payload decoder in one process, each timed against
// liblzma's raw decoder on the same container in the same round, so that a
// change to the decoder is measured by the ratio of the two and not by a
// time that the load of a shared machine moves by more than the change.
//
// usage: decoder_builds_bench <rounds> <container>...
// bench/run_decoder_builds.sh compiles the decoder of each given revision
// under its own name and links them here through DECODER_BUILDS.
#include <lzma.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "payload/payload_header.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Decode = bool (*)(const uint8_t*, uint64_t, uint8_t*, uint64_t, uint16_t*, uint64_t);

}  // namespace

#define DECODER_BUILD(name) \
    bool decode_##name(const uint8_t*, uint64_t, uint8_t*, uint64_t, uint16_t*, uint64_t);
DECODER_BUILDS
#undef DECODER_BUILD

namespace {

struct Build {
    const char* name;
    Decode decode;
};

#define DECODER_BUILD(name) {#name, decode_##name},
const Build BUILDS[] = {DECODER_BUILDS};
#undef DECODER_BUILD
constexpr size_t BUILD_COUNT = sizeof BUILDS / sizeof BUILDS[0];

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The stream is kept across calls, so that re-initialising it reuses its
// dictionary buffer: a fresh one of the archive's size would add its
// allocation and first touch to every call, which the decoder does not pay.
bool liblzma_decode(lzma_stream* strm, const PayloadHeader& header, const Bytes& container,
                    Bytes* output) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.lc = header.lc;
    options.lp = header.lp;
    options.pb = header.pb;
    options.dict_size = header.dictionary_size;
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(strm, chain) != LZMA_OK) return false;
    strm->next_in = container.data() + PAYLOAD_HEADER_SIZE;
    strm->avail_in = container.size() - PAYLOAD_HEADER_SIZE;
    strm->next_out = output->data();
    strm->avail_out = output->size();
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) ret = lzma_code(strm, LZMA_FINISH);
    return ret == LZMA_STREAM_END && strm->avail_out == 0;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// One container: every round times each build and liblzma once, in an order
// shuffled per round (small containers are decoded `repeat` times per turn).
void measure(const char* path, int rounds) {
    std::ifstream in(path, std::ios::binary);
    const Bytes container{std::istreambuf_iterator<char>(in), {}};
    PayloadHeader header;
    if (!parse_payload_header(container.data(), container.size(), &header)) {
        std::fprintf(stderr, "%s: not a container\n", path);
        std::exit(1);
    }
    Bytes expected(header.unpacked_size), output(header.unpacked_size);
    std::vector<uint16_t> probabilities(header.probability_bytes / 2);
    lzma_stream strm = LZMA_STREAM_INIT;
    if (!liblzma_decode(&strm, header, container, &expected)) {
        std::fprintf(stderr, "%s: liblzma refuses it\n", path);
        std::exit(1);
    }
    const int repeat = header.unpacked_size < (8u << 20) ? 30 : 1;
    std::vector<std::vector<double>> seconds(BUILD_COUNT + 1);  // the last is liblzma's
    std::vector<size_t> order(BUILD_COUNT + 1);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::mt19937 rng(1);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t who : order) {
            const double start = thread_seconds();
            for (int k = 0; k < repeat; ++k) {
                const bool ok =
                    who == BUILD_COUNT
                        ? liblzma_decode(&strm, header, container, &output)
                        : BUILDS[who].decode(container.data(), container.size(), output.data(),
                                             output.size(), probabilities.data(),
                                             header.probability_bytes);
                if (!ok || output != expected) {
                    std::fprintf(stderr, "%s: %s gave another output\n", path,
                                 who == BUILD_COUNT ? "liblzma" : BUILDS[who].name);
                    std::exit(1);
                }
            }
            seconds[who].push_back((thread_seconds() - start) / repeat);
        }
    }
    lzma_end(&strm);
    std::printf("%s, %d rounds; liblzma median %.1f ms\n", path, rounds,
                quantile(seconds[BUILD_COUNT], 0.5) * 1e3);
    for (size_t b = 0; b < BUILD_COUNT; ++b) {
        std::vector<double> ratios;
        for (int round = 0; round < rounds; ++round) {
            ratios.push_back(seconds[b][round] / seconds[BUILD_COUNT][round]);
        }
        std::printf(
            "  %-12s median %8.1f ms  / liblzma in the same round: median %.3f, "
            "quartiles %.3f to %.3f, min %.3f, max %.3f\n",
            BUILDS[b].name, quantile(seconds[b], 0.5) * 1e3, quantile(ratios, 0.5),
            quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0),
            quantile(ratios, 1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <rounds> <container>...\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) measure(argv[i], rounds);
    return 0;
}
