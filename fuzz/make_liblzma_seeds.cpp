// Writes the seed containers of fuzz_payload_vs_liblzma: liblzma's x86 +
// LZMA1 encoder over a small mixed input (text, x86-like call and jump
// instructions, repeats at near and far distances), with varied lc/lp/pb,
// dictionary sizes that are not multiples of 16, and the end marker present
// or absent. Deterministic: the same liblzma gives the same files.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target make_liblzma_seeds
//   build/fuzz/fuzz/make_liblzma_seeds fuzz/corpus/payload_vs_liblzma
#include <lzma.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "payload/payload_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fixed xorshift generator, so that the seeds do not change between runs.
uint32_t next_random(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

Bytes sample_input(uint32_t seed, size_t size) {
    uint32_t state = seed;
    Bytes out;
    const char* text = "Quillmarsh/bin/quillmarsh.dll\0Quillmarsh/share/readme.txt\n";
    while (out.size() < size) {
        switch (next_random(&state) % 4) {
            case 0:  // text
                for (const char* p = text; *p != '\0'; ++p) out.push_back(uint8_t(*p));
                break;
            case 1: {  // a near call or jump with a small relative target
                out.push_back(next_random(&state) % 2 ? 0xE8 : 0xE9);
                const int32_t target = int32_t(next_random(&state) % 8192) - 4096;
                for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(target) >> (8 * i)));
                break;
            }
            case 2: {  // a repeat, sometimes from far back
                if (out.size() < 16) break;
                const size_t distance = 1 + next_random(&state) % out.size();
                const size_t length = 2 + next_random(&state) % 40;
                for (size_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
                break;
            }
            default:  // noise
                for (int i = 0; i < 8; ++i) out.push_back(uint8_t(next_random(&state)));
        }
    }
    out.resize(size);
    return out;
}

bool encode(const Bytes& input, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary,
            bool end_marker, Bytes* stream) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 6)) return false;
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.dict_size = dictionary;
    options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    const lzma_filter chain[] = {
        {LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    stream->resize(input.size() * 2 + 1024);
    size_t written = 0;
    if (lzma_raw_buffer_encode(chain, nullptr, input.data(), input.size(), stream->data(), &written,
                               stream->size()) != LZMA_OK) {
        return false;
    }
    stream->resize(written);
    return true;
}

Bytes container(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary, uint64_t size,
                const Bytes& stream) {
    Bytes out(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    out.push_back(uint8_t((pb * 5 + lp) * 9 + lc));
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(dictionary >> (8 * i)));
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(size >> (8 * i)));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

bool write_seed(const std::string& path, const Bytes& data) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(data.data(), 1, data.size(), file) == data.size();
    return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    struct Seed {
        uint32_t lc, lp, pb, dictionary;
        size_t size;
        bool end_marker;
    };
    // lc + lp at most 4, as the container allows; dictionaries from the
    // smallest allowed to a few times the input, none a multiple of 16.
    const Seed seeds[] = {
        {3, 0, 2, 4097, 12000, false}, {3, 0, 2, 4097, 12000, true},
        {0, 4, 4, 5001, 9000, false},  {1, 3, 1, 65537, 6000, true},
        {4, 0, 0, 4100, 20000, true},  {2, 1, 3, 9999, 15000, false},
        {0, 0, 0, 4111, 300, true},    {2, 2, 4, 1000003, 30000, false},
    };
    uint32_t index = 0;
    for (const Seed& s : seeds) {
        const Bytes input = sample_input(0x9E3779B9u + index, s.size);
        Bytes stream;
        if (!encode(input, s.lc, s.lp, s.pb, s.dictionary, s.end_marker, &stream)) {
            fprintf(stderr, "liblzma failed to encode seed %u\n", index);
            return 1;
        }
        const std::string path = directory + "/liblzma-lc" + std::to_string(s.lc) + "-lp" +
                                 std::to_string(s.lp) + "-pb" + std::to_string(s.pb) + "-dict" +
                                 std::to_string(s.dictionary) +
                                 (s.end_marker ? "-eopm" : "-no-eopm") + ".qmz";
        if (!write_seed(path, container(s.lc, s.lp, s.pb, s.dictionary, input.size(), stream))) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        ++index;
    }

    // 4100 bytes of noise twice: the second copy is one match 4100 bytes
    // back. Encoded with a larger dictionary and declared with 4097, which
    // liblzma rounds up to 4112 and the payload decoder takes as it is.
    uint32_t state = 0x2545F491u;
    Bytes twice(4100);
    for (uint8_t& byte : twice) byte = uint8_t(next_random(&state));
    twice.insert(twice.end(), twice.begin(), twice.end());
    Bytes stream;
    const std::string path = directory + "/liblzma-distance-4100-declared-dict4097.qmz";
    if (!encode(twice, 3, 0, 2, 8191, false, &stream) ||
        !write_seed(path, container(3, 0, 2, 4097, twice.size(), stream))) {
        fprintf(stderr, "cannot make %s\n", path.c_str());
        return 1;
    }
    return 0;
}
