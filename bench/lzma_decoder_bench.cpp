// Decode throughput (decoded bytes per second, x86 filter included) of
// lzma_decode_payload and of liblzma's raw decoder over the same stream.
//
// usage: lzma_decoder_bench [benchmark flags] <input file>...
//        (or QUILLMARSH_BENCH_INPUTS=<file>:<file>... lzma_decoder_bench)
// Each input is compressed once with x86 + LZMA1 at LZMA's usual settings
// (lc 3, lp 0, pb 2, dictionary 16 MiB, preset 6), not the release's own
// (preset 9e, lc 0, lp 0, pb 0, a dictionary of the input's size), so that
// the figures stay comparable with the earlier ones and with liblzma's usual
// streams; the decoder is as fast on either. The stream is cached beside the
// input as <input>.x86-lzma1.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t DICTIONARY_SIZE = 1u << 24;
constexpr uint8_t PROPERTIES = (2 * 5 + 0) * 9 + 3;  // lc 3, lp 0, pb 2

bool read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    out->resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(out->data()), static_cast<std::streamsize>(out->size())));
}

bool write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

bool newer_than(const std::string& path, const std::string& other) {
    struct stat a, b;
    return stat(path.c_str(), &a) == 0 && stat(other.c_str(), &b) == 0 && a.st_mtime >= b.st_mtime;
}

void lzma_options(lzma_options_lzma* options) {
    lzma_lzma_preset(options, 6);
    options->lc = 3;
    options->lp = 0;
    options->pb = 2;
    options->dict_size = DICTIONARY_SIZE;
}

Bytes compress(const Bytes& data) {
    lzma_options_lzma options{};
    lzma_options(&options);
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + data.size() / 2 + 4096);
    size_t out_pos = 0;
    if (lzma_raw_buffer_encode(chain, nullptr, data.data(), data.size(), out.data(), &out_pos,
                               out.size()) != LZMA_OK) {
        std::fprintf(stderr, "liblzma failed to compress\n");
        std::exit(1);
    }
    out.resize(out_pos);
    return out;
}

// liblzma's raw decoder into a caller buffer. The stream is kept across
// calls, so that re-initialising it reuses its dictionary buffer and the
// measure is decoding alone, as it is for our decoder.
bool liblzma_decode(lzma_stream* strm, const Bytes& stream, uint8_t* output, size_t size) {
    lzma_options_lzma options{};
    lzma_options(&options);
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(strm, chain) != LZMA_OK) return false;
    strm->next_in = stream.data();
    strm->avail_in = stream.size();
    strm->next_out = output;
    strm->avail_out = size;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) ret = lzma_code(strm, LZMA_FINISH);
    return ret == LZMA_STREAM_END && strm->avail_out == 0;
}

struct Input {
    std::string name;
    Bytes original;
    Bytes stream;     // raw x86 + LZMA1 stream
    Bytes container;  // payload header + stream
};

Input load(const std::string& path) {
    Input input;
    input.name = path.substr(path.find_last_of('/') + 1);
    if (!read_file(path, &input.original) || input.original.empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    const std::string cache = path + ".x86-lzma1";
    if (!newer_than(cache, path) || !read_file(cache, &input.stream)) {
        std::fprintf(stderr, "compressing %s (%zu bytes)...\n", path.c_str(),
                     input.original.size());
        input.stream = compress(input.original);
        write_file(cache, input.stream);
    }
    const uint64_t size = input.original.size();
    input.container.assign(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    input.container.push_back(PROPERTIES);
    for (int i = 0; i < 4; ++i) input.container.push_back(uint8_t(DICTIONARY_SIZE >> (8 * i)));
    for (int i = 0; i < 8; ++i) input.container.push_back(uint8_t(size >> (8 * i)));
    if (input.container.size() != PAYLOAD_HEADER_SIZE) {
        std::fprintf(stderr, "container header of %zu bytes\n", input.container.size());
        std::exit(1);
    }
    input.container.insert(input.container.end(), input.stream.begin(), input.stream.end());
    return input;
}

// Decoded megabytes (10^6 bytes) per second, and the stream's size over the
// decoded size.
void set_counters(benchmark::State& state, const Input* input) {
    const uint64_t size = input->original.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ratio"] = static_cast<double>(input->stream.size()) / static_cast<double>(size);
}

void bench_ours(benchmark::State& state, const Input* input) {
    PayloadHeader header{};
    parse_payload_header(input->container.data(), input->container.size(), &header);
    Bytes output(header.unpacked_size, 0);
    std::vector<uint16_t> probabilities(header.probability_bytes / 2);
    for (auto _ : state) {
        const bool ok =
            lzma_decode_payload(input->container.data(), input->container.size(), output.data(),
                                output.size(), probabilities.data(), header.probability_bytes);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(output.data());
    }
    if (output != input->original) state.SkipWithError("output differs from the input");
    set_counters(state, input);
}

void bench_liblzma(benchmark::State& state, const Input* input) {
    Bytes output(input->original.size(), 0);
    lzma_stream strm = LZMA_STREAM_INIT;
    for (auto _ : state) {
        if (!liblzma_decode(&strm, input->stream, output.data(), output.size())) {
            state.SkipWithError("liblzma failed");
        }
        benchmark::DoNotOptimize(output.data());
    }
    lzma_end(&strm);
    if (output != input->original) state.SkipWithError("output differs from the input");
    set_counters(state, input);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        const char* env = std::getenv("QUILLMARSH_BENCH_INPUTS");
        std::string list = env != nullptr ? env : "";
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) paths.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    if (paths.empty()) {
        std::fprintf(stderr,
                     "usage: %s [benchmark flags] <input>... (or QUILLMARSH_BENCH_INPUTS)\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<Input>> inputs;
    for (const std::string& path : paths) {
        inputs.push_back(std::make_unique<Input>(load(path)));
        const Input* input = inputs.back().get();
        benchmark::RegisterBenchmark(("ours/" + input->name).c_str(), bench_ours, input)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("liblzma/" + input->name).c_str(), bench_liblzma, input)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
