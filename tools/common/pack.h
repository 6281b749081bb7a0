// Making and reading payload containers on the build machine: "QMZ1", the
// 13-byte LZMA-alone style header, then a raw LZMA1 stream of the input after
// the x86 branch filter. Shared by the command line and the release tooling.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// The defaults give the smallest container the decoder takes at no cost:
// preset 9e, and a dictionary as large as the input (the decoder decodes
// into the whole archive and keeps no separate window, so a larger
// dictionary costs it nothing). Properties byte 0 (lc 0, lp 0, pb 0): after
// the x86 filter an installer's code gains nothing from the previous
// byte's high bits or the position's low bits, and the fewer contexts
// adapt faster, so these streams come out smaller than with LZMA's usual
// lc 3, lp 0, pb 2 (0.7 % for a folder of DLLs), and large text inputs a
// little smaller too; the decoder is as fast on either.
struct PackOptions {
    uint32_t lc = 0;
    uint32_t lp = 0;
    uint32_t pb = 0;
    uint32_t dictionary_size = 0;  // bytes; 0 for the input's own size
    uint32_t preset = 9;           // 0 to 9; sets the match finder and its effort
    bool extreme = true;           // the preset's "e" variant
    // When non-null, the percentage of input consumed is written here as
    // compression goes on: one rewritten line on a terminal, else a line per 10 %.
    FILE* progress = nullptr;
};

// Inputs smaller than this (bytes) compress in a moment; the tools show
// progress only for larger ones.
constexpr uint64_t PROGRESS_THRESHOLD = 4 << 20;

// The command-line options that set PackOptions, each followed by a value.
// quillmarsh-pack, quillmarsh-release and windows/release all take exactly
// these.
inline constexpr const char* PACK_OPTION_NAMES[] = {"--lc", "--lp", "--pb", "--dict", "--preset"};

// A value of an option: decimal digits only, no sign, at most max.
bool parse_number(const char* text, uint64_t max, uint32_t* value);

// Sets the option name (one of PACK_OPTION_NAMES) from its text: decimal
// digits for the numbers, "0" to "9" with an optional "e" for the preset.
// On false, *error holds a one-line reason. Ranges are check_pack_options'.
bool apply_pack_option(const std::string& name, const std::string& value, PackOptions* options,
                       std::string* error);

// The dictionary size the container gets for an input of input_size bytes:
// the one given, or else the input's size, at least PAYLOAD_MIN_DICTIONARY
// and at most PAYLOAD_MAX_DICTIONARY.
uint32_t effective_dictionary(const PackOptions& options, uint64_t input_size);

// Rejects option values that the container header cannot carry. On false,
// *error holds a one-line reason.
bool check_pack_options(const PackOptions& options, std::string* error);

// Filters and compresses input (1 byte to 128 MiB) into a whole container,
// its stream ending in an end marker. On false, *error holds a one-line
// reason and *container is unspecified.
bool make_container(const std::vector<uint8_t>& input, const PackOptions& options,
                    std::vector<uint8_t>* container, std::string* error);

// Decodes a container with the shipped decoder (x86 filter included) into
// exactly its declared unpacked size. On false, *error holds a one-line reason.
bool decode_container(const std::vector<uint8_t>& container, std::vector<uint8_t>* output,
                      std::string* error);
// The same for a container inside a larger buffer, such as an executable's
// payload resource: length bytes at container.
bool decode_container(const uint8_t* container, uint64_t length, std::vector<uint8_t>* output,
                      std::string* error);
