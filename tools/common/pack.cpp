#include "tools/common/pack.h"

#include <lzma.h>

#include <algorithm>

#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"
#include "tools/common/host_files.h"

namespace {

// Input is handed to the encoder in slices of this many bytes, so that
// progress can be reported between them.
constexpr size_t INPUT_SLICE = 1 << 20;
// Room offered to the encoder for each lzma_code call; encode_step trims what was not used.
constexpr size_t OUTPUT_CHUNK = 1 << 20;

std::string lzma_reason(lzma_ret result) {
    switch (result) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "memory limit reached";
        case LZMA_OPTIONS_ERROR:
            return "options not supported by liblzma";
        case LZMA_DATA_ERROR:
            return "data error";
        case LZMA_BUF_ERROR:
            return "no progress possible";
        case LZMA_PROG_ERROR:
            return "programming error";
        default:
            return "liblzma error " + std::to_string(static_cast<int>(result));
    }
}

// Reports the share of input consumed: on a terminal one line rewritten in
// place, elsewhere one line each time another tenth is done. last_shown is
// the previous percentage shown, 0 before the first.
void show_progress(FILE* stream, uint64_t consumed, uint64_t total, int* last_shown) {
    // total must not be zero. encode_all meets this because it reports only from inside its loop,
    // which an empty input never enters.
    const int percent = static_cast<int>(consumed * 100 / total);
    if (host_is_terminal(stream)) {
        if (percent == *last_shown) {
            return;
        }
        // The padded width keeps the line at one length, so the text written after the carriage
        // return covers the old one.
        fprintf(stream, "\rcompressing: %3d%%", percent);
        if (percent == 100) {
            fputc('\n', stream);
        }
    } else {
        // Integer division compares tenths: going from 39 to 40 prints a line (3 against 4), going
        // from 40 to 45 does not.
        if (percent / 10 == *last_shown / 10) {
            return;
        }
        fprintf(stream, "compressing: %3d%%\n", percent);
    }
    fflush(stream);
    *last_shown = percent;
}

// Runs the encoder until it has taken all of its current input (LZMA_RUN)
// or written its last byte (LZMA_FINISH), appending what it writes.
lzma_ret encode_step(lzma_stream* stream, lzma_action action, std::vector<uint8_t>* out) {
    // Each pass grows the vector by one chunk, lets the encoder write into it and cuts off the
    // unused tail. With 100 bytes present and 300 written, the size goes from 100 to 100 plus a
    // chunk, then to 400.
    for (;;) {
        const size_t used = out->size();
        out->resize(used + OUTPUT_CHUNK);
        // Set again on every pass, because the resize may have moved the vector's storage.
        stream->next_out = out->data() + used;
        stream->avail_out = OUTPUT_CHUNK;
        const lzma_ret result = lzma_code(stream, action);
        out->resize(used + OUTPUT_CHUNK - stream->avail_out);
        // The successful end of LZMA_FINISH leaves here too, as LZMA_STREAM_END, so a result other
        // than LZMA_OK is not always an error.
        if (result != LZMA_OK) {
            return result;
        }
        // Input that has been taken may still be held inside the encoder; its output then follows
        // in a later step, at the latest with LZMA_FINISH.
        if (action == LZMA_RUN && stream->avail_in == 0) {
            return LZMA_OK;
        }
    }
}

}  // namespace

// An explicit size is returned unchanged, so it must have passed check_pack_options. Otherwise the
// input's size is used, clamped to the allowed range; since a match cannot reach back further than
// the input is long, a larger dictionary would gain nothing.
uint32_t effective_dictionary(const PackOptions& options, uint64_t input_size) {
    if (options.dictionary_size != 0) return options.dictionary_size;
    if (input_size < PAYLOAD_MIN_DICTIONARY) return PAYLOAD_MIN_DICTIONARY;
    if (input_size > PAYLOAD_MAX_DICTIONARY) return PAYLOAD_MAX_DICTIONARY;
    return static_cast<uint32_t>(input_size);
}

bool check_pack_options(const PackOptions& options, std::string* error) {
    // lc and lp are tested singly before their sum, so huge values are refused before the addition
    // could wrap around.
    if (options.lc > 4 || options.lp > 4 || options.lc + options.lp > 4) {
        *error = "lc and lp must each be 0 to 4 and together at most 4 (got lc " +
                 std::to_string(options.lc) + ", lp " + std::to_string(options.lp) + ")";
        return false;
    }
    if (options.pb > 4) {
        *error = "pb must be 0 to 4 (got " + std::to_string(options.pb) + ")";
        return false;
    }
    // Zero is let through because effective_dictionary replaces it with a size derived from the
    // input.
    if (options.dictionary_size != 0 && (options.dictionary_size < PAYLOAD_MIN_DICTIONARY ||
                                         options.dictionary_size > PAYLOAD_MAX_DICTIONARY)) {
        *error = "dictionary size must be " + std::to_string(PAYLOAD_MIN_DICTIONARY) + " to " +
                 std::to_string(PAYLOAD_MAX_DICTIONARY) + " bytes (got " +
                 std::to_string(options.dictionary_size) + ")";
        return false;
    }
    // start_encoder combines the preset with the LZMA_PRESET_EXTREME flag by OR, so the level must
    // stay a small number that cannot touch flag bits.
    if (options.preset > 9) {
        *error = "preset must be 0 to 9 (got " + std::to_string(options.preset) + ")";
        return false;
    }
    return true;
}

namespace {

// The 17-byte header for the given parameters; the caller has checked them.
std::vector<uint8_t> container_header(uint32_t lc, uint32_t lp, uint32_t pb,
                                      uint32_t dictionary_size, uint64_t unpacked_size) {
    std::vector<uint8_t> header(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    header.push_back(payload_properties(static_cast<uint8_t>(lc), static_cast<uint8_t>(lp),
                                        static_cast<uint8_t>(pb)));
    // Both numbers are stored lowest byte first: a dictionary size of 0x00010000 becomes 00 00 01
    // 00.
    for (int i = 0; i < 4; ++i) {
        header.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        header.push_back(static_cast<uint8_t>(unpacked_size >> (8 * i)));
    }
    return header;
}

bool check_container_input(const std::vector<uint8_t>& input, std::string* error) {
    if (input.empty()) {
        *error = "the input is empty; a container holds 1 to " +
                 std::to_string(PAYLOAD_MAX_UNPACKED) + " bytes";
        return false;
    }
    if (input.size() > PAYLOAD_MAX_UNPACKED) {
        *error = "the input is " + std::to_string(input.size()) +
                 " bytes; a container holds at most " + std::to_string(PAYLOAD_MAX_UNPACKED);
        return false;
    }
    return true;
}

// The x86 filter, then raw LZMA1 at the options' settings, which *lzma1
// holds for as long as the stream runs.
bool start_encoder(const PackOptions& options, uint32_t dictionary_size, lzma_options_lzma* lzma1,
                   lzma_stream* stream, std::string* error) {
    // lzma_lzma_preset returns true on failure. It fills in the whole structure, so the explicit
    // settings below must come after it or they would be overwritten.
    if (lzma_lzma_preset(lzma1, options.preset | (options.extreme ? LZMA_PRESET_EXTREME : 0))) {
        *error = "liblzma does not know preset " + std::to_string(options.preset);
        return false;
    }
    lzma1->lc = options.lc;
    lzma1->lp = options.lp;
    lzma1->pb = options.pb;
    lzma1->dict_size = dictionary_size;
    // The raw LZMA1 encoder always ends its stream with an end marker; the
    // x86 filter starts at offset 0, as the decoder's does.
    lzma_filter filters[] = {
        {LZMA_FILTER_X86, nullptr},
        {LZMA_FILTER_LZMA1, lzma1},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    const lzma_ret result = lzma_raw_encoder(stream, filters);
    if (result != LZMA_OK) {
        *error = "cannot start the encoder: " + lzma_reason(result);
        return false;
    }
    return true;
}

// The whole input through the encoder, a slice at a time so that progress
// can be shown, then the end of the stream.
lzma_ret encode_all(lzma_stream* stream, const std::vector<uint8_t>& input,
                    const PackOptions& options, std::vector<uint8_t>* container) {
    lzma_ret result = LZMA_OK;
    int last_shown = 0;
    size_t offset = 0;
    // An interruption of the tool stops the encoder within a slice.
    while (offset < input.size() && result == LZMA_OK && host_interruption() == 0) {
        const size_t slice = std::min(INPUT_SLICE, input.size() - offset);
        stream->next_in = input.data() + offset;
        stream->avail_in = slice;
        result = encode_step(stream, LZMA_RUN, container);
        offset += slice;
        if (result == LZMA_OK && options.progress != nullptr) {
            show_progress(options.progress, offset, input.size(), &last_shown);
        }
    }
    return result == LZMA_OK && host_interruption() == 0
               ? encode_step(stream, LZMA_FINISH, container)
               : result;
}

}  // namespace

bool make_container(const std::vector<uint8_t>& input, const PackOptions& options,
                    std::vector<uint8_t>* container, std::string* error) {
    if (!check_pack_options(options, error) || !check_container_input(input, error)) return false;
    const uint32_t dictionary_size = effective_dictionary(options, input.size());
    lzma_options_lzma lzma1;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (!start_encoder(options, dictionary_size, &lzma1, &stream, error)) return false;
    *container =
        container_header(options.lc, options.lp, options.pb, dictionary_size, input.size());
    const lzma_ret result = encode_all(&stream, input, options, container);
    lzma_end(&stream);
    if (host_interruption() != 0) {
        *error = "interrupted";
        return false;
    }
    if (result != LZMA_STREAM_END) {
        *error = "compression failed: " + lzma_reason(result);
        return false;
    }
    return true;
}

bool decode_container(const std::vector<uint8_t>& container, std::vector<uint8_t>* output,
                      std::string* error) {
    return decode_container(container.data(), container.size(), output, error);
}

bool decode_container(const uint8_t* container, uint64_t length, std::vector<uint8_t>* output,
                      std::string* error) {
    PayloadHeader header;
    // Must come first: the sizes used for both buffers below are taken from the header this call
    // fills in.
    const PayloadVerdict verdict = check_payload_header(container, length, &header);
    if (verdict != PAYLOAD_ACCEPTED) {
        *error = std::string("not a valid container: ") + payload_verdict_text(verdict);
        return false;
    }
    output->assign(header.unpacked_size, 0);
    // The size in bytes is rounded up to whole 16-bit elements: 7 bytes would give 4 elements,
    // passed on below as 8 bytes.
    std::vector<uint16_t> probabilities((header.probability_bytes + 1) / 2);
    if (!lzma_decode_payload(container, length, output->data(), output->size(),
                             probabilities.data(), probabilities.size() * 2)) {
        *error = "the stream does not decode to the declared " +
                 std::to_string(header.unpacked_size) + " bytes";
        return false;
    }
    return true;
}

// Decimal digits only, no sign, at most max.
bool parse_number(const char* text, uint64_t max, uint32_t* value) {
    // Without this test an empty string would skip the loop and count as 0.
    if (*text == '\0') {
        return false;
    }
    uint64_t result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after every digit, so a long string is refused before the 64-bit result can
        // overflow, given the limits passed here. With a maximum of 255, "256" runs through 2 and
        // 25 and fails at 256. *value is written only on success.
        if (result > max) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(result);
    return true;
}

namespace {

// "0" to "9", optionally followed by "e".
bool parse_preset(const char* text, PackOptions* options) {
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    // text[2] is read only when text[1] is 'e', so the test never looks past the terminator. "9"
    // and "9e" pass, "10" and "9ex" do not.
    if (text[1] != '\0' && !(text[1] == 'e' && text[2] == '\0')) {
        return false;
    }
    options->preset = static_cast<uint32_t>(text[0] - '0');
    options->extreme = text[1] == 'e';
    return true;
}

}  // namespace

bool apply_pack_option(const std::string& name, const std::string& value, PackOptions* options,
                       std::string* error) {
    // Stays false unless one of the names below matches and its value parses.
    bool ok = false;
    if (name == "--lc") {
        // 255 only bounds the parsing. A value such as 200 is accepted here and refused later by
        // check_pack_options, whose message names the real range.
        ok = parse_number(value.c_str(), 255, &options->lc);
    }
    if (name == "--lp") {
        ok = parse_number(value.c_str(), 255, &options->lp);
    }
    if (name == "--pb") {
        ok = parse_number(value.c_str(), 255, &options->pb);
    }
    if (name == "--dict") {
        // 0 stands for the input's size inside PackOptions, never on the
        // command line.
        ok = parse_number(value.c_str(), UINT32_MAX, &options->dictionary_size) &&
             options->dictionary_size != 0;
    }
    if (name == "--preset") {
        ok = parse_preset(value.c_str(), options);
    }
    if (!ok) {
        *error = "bad value for " + name + ": '" + value + "'";
    }
    return ok;
}
