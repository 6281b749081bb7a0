// Decode throughput (decoded bytes per second, x86 filter included) of
// lzma_decode_payload and of liblzma's raw decoder over the same stream.
//
// usage: lzma_decoder_bench [benchmark flags] <input file>...
//        (or QUILLMARSH_BENCH_INPUTS=<file>:<file>... lzma_decoder_bench)
// Each input is packed once in two ways, as quillmarsh-pack packs it, and
// each container is cached beside it: the classic settings (lc 3, lp 0, pb 2,
// dictionary 16 MiB, preset 6) as <input>.classic.qmz and the packer's
// defaults (lc 0, lp 0, pb 0, preset 9e, a dictionary the size of the input)
// as <input>.default.qmz. The two exercise different literal coders (256
// contexts against one) and different match statistics.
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
#include "tools/common/pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Settings {
    const char* name;
    PackOptions options;
};

const Settings CLASSIC = {"classic", {3, 0, 2, 1u << 24, 6, false, nullptr}};
const Settings DEFAULTS = {"default", PackOptions{}};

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

// The LZMA1 options of a container's header; the decoder needs no others.
void lzma_options(const PayloadHeader& header, lzma_options_lzma* options) {
    lzma_lzma_preset(options, 6);
    options->lc = header.lc;
    options->lp = header.lp;
    options->pb = header.pb;
    options->dict_size = header.dictionary_size;
}

// liblzma's raw decoder into a caller buffer. The stream is kept across
// calls, so that re-initialising it reuses its dictionary buffer and the
// measure is decoding alone, as it is for our decoder.
bool liblzma_decode(lzma_stream* strm, const PayloadHeader& header, const Bytes& container,
                    uint8_t* output, size_t size) {
    lzma_options_lzma options{};
    lzma_options(header, &options);
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(strm, chain) != LZMA_OK) return false;
    strm->next_in = container.data() + PAYLOAD_HEADER_SIZE;
    strm->avail_in = container.size() - PAYLOAD_HEADER_SIZE;
    strm->next_out = output;
    strm->avail_out = size;
    lzma_ret ret = LZMA_OK;
    while (ret == LZMA_OK) ret = lzma_code(strm, LZMA_FINISH);
    return ret == LZMA_STREAM_END && strm->avail_out == 0;
}

struct Input {
    std::string name;                       // file name / settings name
    std::shared_ptr<const Bytes> original;  // shared by the input's containers
    Bytes container;
    PayloadHeader header;
};

std::shared_ptr<const Bytes> read_input(const std::string& path) {
    auto original = std::make_shared<Bytes>();
    if (!read_file(path, original.get()) || original->empty()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return original;
}

Input load(const std::string& path, std::shared_ptr<const Bytes> original,
           const Settings& settings) {
    Input input;
    input.name = path.substr(path.find_last_of('/') + 1) + "/" + settings.name;
    input.original = std::move(original);
    const std::string cache = path + "." + settings.name + ".qmz";
    if (!newer_than(cache, path) || !read_file(cache, &input.container)) {
        std::fprintf(stderr, "packing %s (%zu bytes, %s settings)...\n", path.c_str(),
                     input.original->size(), settings.name);
        std::string error;
        if (!make_container(*input.original, settings.options, &input.container, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        write_file(cache, input.container);
    }
    if (!parse_payload_header(input.container.data(), input.container.size(), &input.header)) {
        std::fprintf(stderr, "%s: the cached container's header is refused\n", cache.c_str());
        std::exit(1);
    }
    return input;
}

// Decoded megabytes (10^6 bytes) per second, and the container's size over
// the decoded size.
void set_counters(benchmark::State& state, const Input* input) {
    const uint64_t size = input->original->size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["out_MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["ratio"] =
        static_cast<double>(input->container.size()) / static_cast<double>(size);
}

void bench_ours(benchmark::State& state, const Input* input) {
    const PayloadHeader& header = input->header;
    Bytes output(header.unpacked_size, 0);
    std::vector<uint16_t> probabilities(header.probability_bytes / 2);
    for (auto _ : state) {
        const bool ok =
            lzma_decode_payload(input->container.data(), input->container.size(), output.data(),
                                output.size(), probabilities.data(), header.probability_bytes);
        if (!ok) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(output.data());
    }
    if (output != *input->original) state.SkipWithError("output differs from the input");
    set_counters(state, input);
}

void bench_liblzma(benchmark::State& state, const Input* input) {
    Bytes output(input->original->size(), 0);
    lzma_stream strm = LZMA_STREAM_INIT;
    for (auto _ : state) {
        if (!liblzma_decode(&strm, input->header, input->container, output.data(), output.size())) {
            state.SkipWithError("liblzma failed");
        }
        benchmark::DoNotOptimize(output.data());
    }
    lzma_end(&strm);
    if (output != *input->original) state.SkipWithError("output differs from the input");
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
        const std::shared_ptr<const Bytes> original = read_input(path);
        for (const Settings* settings : {&CLASSIC, &DEFAULTS}) {
            inputs.push_back(std::make_unique<Input>(load(path, original, *settings)));
            const Input* input = inputs.back().get();
            benchmark::RegisterBenchmark(("ours/" + input->name).c_str(), bench_ours, input)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("liblzma/" + input->name).c_str(), bench_liblzma, input)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
