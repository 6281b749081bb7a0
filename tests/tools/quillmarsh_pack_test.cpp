// Runs the real quillmarsh-pack binary; checks its streams with liblzma's raw
// decoder and feeds it containers made by xz and Python's lzma module.

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

using tool_test::Outcome;
using tool_test::PACK;
using tool_test::read_bytes;
using tool_test::run;
using tool_test::write_bytes;

// Reads four bytes from `at` as a little-endian number. There is no bounds check, so callers first
// make sure that the container reaches past `at + 3`.
uint32_t le32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    // Starts with the highest byte and shifts it up as lower ones follow: FF 0F 00 00 gives
    // 0x00000FFF, or 4095. Counting from 4 down to 1 and subtracting 1 in the index lets the
    // unsigned counter stop at 0 without wrapping.
    for (size_t i = 4; i > 0; --i) {
        value = (value << 8) | bytes[at + i - 1];
    }
    return value;
}

// Joins two le32 reads, the low half first. The cast has to come before the shift, because
// shifting a 32-bit value by 32 is undefined.
uint64_t le64(const Bytes& bytes, size_t at) {
    return le32(bytes, at) | (static_cast<uint64_t>(le32(bytes, at + 4)) << 32);
}

// Written here rather than taken from the tool, so that a wrong field in the
// tool's header cannot hide in both. The properties byte comes as the
// literal that the format gives for lc, lp and pb, not from a formula that
// could repeat the tool's mistake.
Bytes header_for(uint8_t properties, uint32_t dict, uint64_t size) {
    // The layout that the tests rely on: the magic in bytes 0 to 3, properties at 4, dictionary at
    // 5 to 8, unpacked size at 9 to 16, and then the stream.
    Bytes header(PAYLOAD_MAGIC, PAYLOAD_MAGIC + PAYLOAD_MAGIC_SIZE);
    header.push_back(properties);
    // Low byte first, as le32 reads it back: 1000000 is 0x000F4240 and is written as 40 42 0F 00.
    for (int i = 0; i < 4; ++i) {
        header.push_back(static_cast<uint8_t>(dict >> (8 * i)));
    }
    for (int i = 0; i < 8; ++i) {
        header.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return header;
}

// Decodes a container's stream with liblzma's raw decoder, using the
// parameters its header declares. Succeeds only when liblzma meets the end
// marker exactly at the stream's last byte.
bool liblzma_decode(const Bytes& container, Bytes* output) {
    // The reads at offsets 4, 5 and 9 below need a whole header, and the subtraction that gives
    // avail_in would wrap on anything shorter.
    if (container.size() < PAYLOAD_HEADER_SIZE) {
        return false;
    }
    const uint8_t properties = container[4];
    lzma_options_lzma lzma1;
    // Gives every field of the options struct a defined value. It has to run before the
    // assignments below, since the preset also sets lc, lp, pb and the dictionary size and would
    // overwrite them.
    lzma_lzma_preset(&lzma1, 6);
    // Undoes properties = (pb * 5 + lp) * 9 + lc. For 93: 93 % 9 is lc 3, 93 / 9 is 10 and 10 % 5
    // is lp 0, and 93 / 45 is pb 2.
    lzma1.lc = properties % 9;
    lzma1.lp = properties / 9 % 5;
    lzma1.pb = properties / 45;
    lzma1.dict_size = le32(container, 5);
    // liblzma takes the chain in the encoder's order even for decoding: the branch filter first,
    // LZMA1 last, then the LZMA_VLI_UNKNOWN entry that ends the array.
    lzma_filter filters[] = {
        {LZMA_FILTER_X86, nullptr},
        {LZMA_FILTER_LZMA1, &lzma1},
        {LZMA_VLI_UNKNOWN, nullptr},
    };
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        return false;
    }
    // The extra 4096 bytes leave room for a stream that holds more than its header declares. The
    // surplus then shows up in the output and fails the caller's comparison, instead of being
    // hidden by a full buffer.
    output->assign(le64(container, 9) + 4096, 0xA5);
    stream.next_in = container.data() + PAYLOAD_HEADER_SIZE;
    stream.avail_in = container.size() - PAYLOAD_HEADER_SIZE;
    stream.next_out = output->data();
    stream.avail_out = output->size();
    // One call is enough, because the whole input is present and the output has room to spare.
    // LZMA_FINISH says that no more input will follow.
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    // LZMA_STREAM_END alone would also accept bytes left over after the end marker, so the input
    // must be used up too.
    const bool ended = result == LZMA_STREAM_END && stream.avail_in == 0;
    // Cuts off the 0xA5 filler, so that the output holds just what was decoded, even when the
    // result is false.
    output->resize(stream.total_out);
    lzma_end(&stream);
    return ended;
}

// Inputs of different kinds. x86-like data is dense in E8/E9 opcodes with
// small relative operands, the case the branch filter rewrites.
Bytes random_bytes(size_t size, uint32_t seed) {
    // The standard fixes the sequence that mt19937 gives for a seed, so the same size and seed
    // yield the same bytes on each run. The cast keeps the low 8 bits of each number.
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(generator());
    }
    return bytes;
}

// Repeats six words in a fixed pseudo-random order, which compresses well. The seed is constant,
// so a shorter text is a prefix of a longer one.
Bytes text_bytes(size_t size) {
    const char* words[] = {"installer ", "payload ", "quill ", "marsh ", "setup\n", "archive "};
    std::mt19937 generator(7);
    std::string text;
    while (text.size() < size) {
        text += words[generator() % 6];
    }
    // The loop adds whole words and can run past the size, so the last word may be cut here.
    return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

// Half of the draws add a five-byte call or jump, a quarter a fixed three-byte instruction, and a
// quarter one random byte, so the branches fall at irregular offsets.
Bytes x86_like_bytes(size_t size) {
    std::mt19937 generator(11);
    Bytes bytes;
    while (bytes.size() < size) {
        switch (generator() % 4) {
            case 0:
            case 1: {  // call or jump to a nearby target
                bytes.push_back(generator() % 2 ? 0xE8 : 0xE9);
                // The range is -32768 to 32767, so the operand's top byte is 00 or FF. The x86
                // filter converts an operand only with such a top byte. For example, -2 is written
                // as FE FF FF FF.
                const int32_t target = static_cast<int32_t>(generator() % 65536) - 32768;
                for (int i = 0; i < 4; ++i) {
                    bytes.push_back(static_cast<uint8_t>(target >> (8 * i)));
                }
                break;
            }
            case 2:
                bytes.insert(bytes.end(), {0x48, 0x89, 0xE5});
                break;
            default:
                bytes.push_back(static_cast<uint8_t>(generator()));
                break;
        }
    }
    // The last item can overshoot by up to four bytes, when a branch starts one byte before the
    // end. The cut may therefore leave an incomplete instruction.
    bytes.resize(size);
    return bytes;
}

// Text, x86-like and random stretches, four of the given size in all. The
// x86-like stretch comes twice, two stretches apart, for matches far back.
Bytes mixed_bytes(size_t stretch) {
    Bytes bytes = text_bytes(stretch);
    const Bytes code = x86_like_bytes(stretch);
    const Bytes noise = random_bytes(stretch, 3);
    bytes.insert(bytes.end(), code.begin(), code.end());
    bytes.insert(bytes.end(), noise.begin(), noise.end());
    // With a stretch of 32 KiB the first copy starts at 32768 and this one at 98304. A match
    // between them needs a distance of 65536, which a 4096-byte dictionary cannot reach.
    bytes.insert(bytes.end(), code.begin(), code.end());
    return bytes;
}

// GoogleTest builds a new fixture object for each test, so `scratch_` is not shared between tests.
// Within a test the helpers share fixed names: pack() writes "input" and "input.qmz", and
// decode_through_tool() turns "input.qmz" into "decoded".
class QuillmarshPackTest : public ::testing::Test {
   protected:
    fs::path path(const std::string& name) const { return dir_ / name; }

    // Returns the outcome without checking it. Callers must assert exit code 0 before they read
    // "input.qmz", since after a failed run the file could be missing or date from an earlier row.
    Outcome pack(const Bytes& input, const std::vector<std::string>& options) {
        write_bytes(path("input"), input);
        std::vector<std::string> argv = {PACK, "pack", path("input"), "-o", path("input.qmz")};
        argv.insert(argv.end(), options.begin(), options.end());
        return run(argv, dir_);
    }

    // Decodes path("input.qmz") through the tool; empty on failure. The
    // previous row's output is removed first so that it cannot pass for this one's.
    Bytes decode_through_tool() {
        // Removing a file that does not exist is not an error, so the first call in a test works
        // too.
        fs::remove(path("decoded"));
        const Outcome outcome =
            run({PACK, "decode", path("input.qmz"), "-o", path("decoded")}, dir_);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot be used in a function that returns Bytes. The empty result on failure cannot pass
        // either, as the inputs it is compared with are not empty.
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
        return outcome.exit_code == 0 ? read_bytes(path("decoded")) : Bytes();
    }

    // Names in the scratch directory, to show that nothing was left behind.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        // Does not descend into subdirectories, so a test that has one must check its contents
        // separately.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename());
        }
        // Directory iteration has no specified order. Sorting makes two listings comparable with
        // ==.
        std::sort(names.begin(), names.end());
        return names;
    }

    test_files::ScratchDir scratch_;
    // Members are initialised in the order of their declaration, so `scratch_` must stay above
    // this line.
    const fs::path dir_ = scratch_.path();
};

struct DataRow {
    const char* name;
    Bytes input;
};

// Checks each container three ways: its header byte for byte, its stream through liblzma, and the
// round trip through the tool. An encoder and decoder in the tool that shared one mistake would
// still fail at liblzma.
TEST_F(QuillmarshPackTest, PackWritesDefaultHeaderAndAStreamThatDecodesBack) {
    const DataRow rows[] = {
        {"one byte", {0xE8}},
        {"four bytes the filter never converts", {0xE8, 0x00, 0x00, 0x00}},
        {"random 64 KiB", random_bytes(65536, 1)},
        {"text 200 KiB", text_bytes(200000)},
        {"x86-like 300 KiB", x86_like_bytes(300000)},
        {"mixed 3 MiB", mixed_bytes(768 << 10)},
    };
    for (const DataRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome packed = pack(row.input, {});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        const Bytes container = read_bytes(path("input.qmz"));
        // 22 is the 17-byte header plus the five bytes with which an LZMA range coder starts. As a
        // fatal check it also guards the fixed-offset reads below.
        ASSERT_GE(container.size(), 22u);
        // Properties 0: lc 0, lp 0, pb 0. The default dictionary is the
        // input's own size, at least 4 KiB.
        const uint32_t dictionary =
            std::max<uint32_t>(PAYLOAD_MIN_DICTIONARY, static_cast<uint32_t>(row.input.size()));
        // Compares the whole header at once. The one-byte row expects the minimum dictionary of
        // 4096, the 200000-byte text a dictionary of 200000.
        EXPECT_EQ(Bytes(container.begin(), container.begin() + PAYLOAD_HEADER_SIZE),
                  header_for(0, dictionary, row.input.size()));
        EXPECT_EQ(container[PAYLOAD_HEADER_SIZE], 0);  // the range coder's first byte

        Bytes by_liblzma;
        EXPECT_TRUE(liblzma_decode(container, &by_liblzma));
        EXPECT_TRUE(by_liblzma == row.input);
        EXPECT_TRUE(decode_through_tool() == row.input);
    }
}

// One set of command-line options with the header values they must produce. A `dictionary_size` of
// 0 is a marker and not an expected value.
struct OptionRow {
    const char* name;
    std::vector<std::string> options;
    uint8_t properties;
    uint32_t dictionary_size;
};

TEST_F(QuillmarshPackTest, OptionsReachTheHeaderAndTheStream) {
    // 0: no --dict, so the dictionary is the input's size.
    constexpr uint32_t INPUT_SIZE = 0;
    // The expected properties are (pb * 5 + lp) * 9 + lc. For lp 4 and pb 4 that is (20 + 4) * 9 =
    // 216; for lp 1 alone it is 9. Options a row leaves out count as 0, so "--lc 4 --pb 4" gives
    // 20 * 9 + 4 = 184.
    const OptionRow rows[] = {
        {"LZMA's usual lc 3, lp 0, pb 2", {"--lc", "3", "--lp", "0", "--pb", "2"}, 93, INPUT_SIZE},
        {"lc 4, pb 4", {"--lc", "4", "--pb", "4"}, 184, INPUT_SIZE},
        {"lc 0, lp 4, pb 4", {"--lc", "0", "--lp", "4", "--pb", "4"}, 216, INPUT_SIZE},
        {"lc 1, lp 3, pb 1", {"--lc", "1", "--lp", "3", "--pb", "1"}, 73, INPUT_SIZE},
        // The input's repeats lie far beyond these windows, and the decoder
        // rejects any match that reaches further back than the header allows.
        {"smallest dictionary", {"--dict", "4096"}, 0, 4096},
        {"dictionary not a power of two", {"--dict", "1000000"}, 0, 1000000},
        {"dictionary larger than the input", {"--dict", "16777216"}, 0, 16777216},
        {"fastest preset", {"--preset", "0"}, 0, INPUT_SIZE},
        {"extreme preset, options after it", {"--preset", "9e", "--lp", "1"}, 9, INPUT_SIZE},
    };
    const Bytes input = mixed_bytes(32 << 10);
    for (const OptionRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome packed = pack(input, row.options);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        const Bytes container = read_bytes(path("input.qmz"));
        ASSERT_GE(container.size(), 22u);
        EXPECT_EQ(container[4], row.properties);
        // A dictionary given by option must appear exactly as asked, even when it is larger than
        // the 131072 bytes of input.
        EXPECT_EQ(le32(container, 5),
                  row.dictionary_size != 0 ? row.dictionary_size : input.size());
        EXPECT_EQ(le64(container, 9), input.size());

        Bytes by_liblzma;
        EXPECT_TRUE(liblzma_decode(container, &by_liblzma));
        EXPECT_TRUE(by_liblzma == input);
        EXPECT_TRUE(decode_through_tool() == input);
    }
}

// The header does not record the preset, so its effect can be seen only in the stream. Two presets
// must give equal headers, which shows that a preset leaves lc, lp, pb and the dictionary alone,
// and different bytes after them.
TEST_F(QuillmarshPackTest, PresetChangesTheStream) {
    const Bytes input = text_bytes(300000);
    ASSERT_EQ(pack(input, {"--preset", "0"}).exit_code, 0);
    const Bytes fast = read_bytes(path("input.qmz"));
    ASSERT_EQ(pack(input, {"--preset", "9e"}).exit_code, 0);
    const Bytes extreme = read_bytes(path("input.qmz"));
    EXPECT_EQ(Bytes(fast.begin(), fast.begin() + PAYLOAD_HEADER_SIZE),
              Bytes(extreme.begin(), extreme.begin() + PAYLOAD_HEADER_SIZE));
    EXPECT_NE(fast, extreme);
}

// A container from another encoder: its raw stream with a header written here.
struct ForeignRow {
    const char* name;
    const char* maker;  // "xz" or "python"
    uint32_t lc, lp, pb, dict;
    // One digit, with a trailing "e" for the extreme variant. Both encoders get it as text.
    const char* preset;
    uint8_t properties;  // the header's byte for lc, lp and pb
};

// The properties follow from the row's own lc, lp and pb: for 2, 2 and 3 they are (3 * 5 + 2) * 9
// + 2 = 155. A row whose byte does not match its settings would make the tool decode with the
// wrong parameters.
const ForeignRow FOREIGN_ROWS[] = {
    {"xz's usual settings", "xz", 3, 0, 2, 16777216, "6", 93},
    {"xz at the release's lc 0 lp 0 pb 0", "xz", 0, 0, 0, 98304, "9e", 0},
    {"xz lc 0 lp 4 pb 4, 4 KiB window", "xz", 0, 4, 4, 4096, "9e", 216},
    {"xz lc 4 pb 0, fast preset", "xz", 4, 0, 0, 65536, "1", 4},
    {"python's usual settings", "python", 3, 0, 2, 16777216, "6", 93},
    {"python lc 1 lp 3 pb 1", "python", 1, 3, 1, 1 << 20, "9e", 73},
    {"python odd dictionary", "python", 2, 2, 3, 123457, "3", 155},
};

// Arguments after "-c" start at sys.argv[1]: input, output, lc, lp, pb, dictionary, preset. The
// slice [3:7] covers indices 3 to 6. FORMAT_RAW writes the bare stream with no header, and the
// explicit values take precedence over the preset's.
const char FOREIGN_PYTHON_SCRIPT[] =
    "import lzma, sys\n"
    "lc, lp, pb, d = map(int, sys.argv[3:7])\n"
    "p = sys.argv[7]\n"
    "preset = int(p[0]) | (lzma.PRESET_EXTREME if p.endswith('e') else 0)\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "f = [{'id': lzma.FILTER_X86},\n"
    "     {'id': lzma.FILTER_LZMA1, 'preset': preset, 'lc': lc, 'lp': lp, 'pb': pb,\n"
    "      'dict_size': d}]\n"
    "open(sys.argv[2], 'wb').write(lzma.compress(data, format=lzma.FORMAT_RAW, filters=f))\n";

// The row's name where GoogleTest names the parameter.
void PrintTo(const ForeignRow& row, std::ostream* out) { *out << row.name; }

// One test per row, so that a missing encoder skips its own rows only.
class ForeignContainer : public QuillmarshPackTest,
                         public ::testing::WithParamInterface<ForeignRow> {};

// Both branches leave a raw stream in "stream". The shared end puts a header in front of it and
// has the tool decode the result, which must equal the input that the other encoder was given.
TEST_P(ForeignContainer, DecodeAcceptsContainersFromOtherEncoders) {
    const ForeignRow& row = GetParam();
    const Bytes input = mixed_bytes(32 << 10);
    write_bytes(path("input"), input);
    // As a std::string, so that the comparison below is by text and not by pointer.
    const std::string maker = row.maker;
    Outcome made;
    if (maker == "xz") {
        // The preset has to come first, since in xz's option list it resets whatever was set
        // before it. The second row gives "--lzma1=preset=9e,lc=0,lp=0,pb=0,dict=98304".
        const std::string lzma1 =
            "--lzma1=preset=" + std::string(row.preset) + ",lc=" + std::to_string(row.lc) +
            ",lp=" + std::to_string(row.lp) + ",pb=" + std::to_string(row.pb) +
            ",dict=" + std::to_string(row.dict);
        made = run({"xz", "--format=raw", "--x86", lzma1, "--stdout", path("input")}, dir_);
        // 127 is the shell's customary code for a command that was not found. GTEST_SKIP returns
        // from the test, so any other failure goes on to the assertion below and counts as an
        // error.
        if (made.exit_code == 127) GTEST_SKIP() << "xz is not installed";
        write_bytes(path("stream"), Bytes(made.out.begin(), made.out.end()));
    } else {
        made = run({"python3", "-c", FOREIGN_PYTHON_SCRIPT, path("input"), path("stream"),
                    std::to_string(row.lc), std::to_string(row.lp), std::to_string(row.pb),
                    std::to_string(row.dict), row.preset},
                   dir_);
        if (made.exit_code == 127) GTEST_SKIP() << "python3 is not installed";
    }
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Raw streams carry no parameters, so the header must declare exactly what the encoder used. A
    // smaller dictionary here could make valid matches look too distant.
    Bytes container = header_for(row.properties, row.dict, input.size());
    const Bytes stream = read_bytes(path("stream"));
    container.insert(container.end(), stream.begin(), stream.end());
    write_bytes(path("input.qmz"), container);
    EXPECT_TRUE(decode_through_tool() == input);
}

INSTANTIATE_TEST_SUITE_P(QuillmarshPackTest, ForeignContainer, ::testing::ValuesIn(FOREIGN_ROWS),
                         [](const ::testing::TestParamInfo<ForeignRow>& info) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, and the rows' names contain spaces, commas and apostrophes.
                             // The results must also be unique within the suite.
                             return test_files::test_name(info.param.name);
                         });

// The accepted side of the boundary whose other side, one byte more, is the "huge" row of the
// refusals test. It checks the header fields only and does not decode the 128 MiB.
TEST_F(QuillmarshPackTest, InputAtTheSizeLimitIsPacked) {
    // Sparse, so the limit costs no disk; zeros compress at once.
    write_bytes(path("input"), {});
    // Growing the empty file makes the new part read as zeros. The tool is then run directly,
    // because pack() would need the whole input in memory and would write it out.
    fs::resize_file(path("input"), PAYLOAD_MAX_UNPACKED);
    const Outcome packed =
        run({PACK, "pack", path("input"), "-o", path("input.qmz"), "--preset", "0"}, dir_);
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    const Bytes container = read_bytes(path("input.qmz"));
    ASSERT_GE(container.size(), 22u);
    EXPECT_EQ(le64(container, 9), PAYLOAD_MAX_UNPACKED);
    EXPECT_EQ(le32(container, 5), PAYLOAD_MAX_DICTIONARY) << "the input's size, at most the limit";
}

// A command that must fail: its exit code, a word its message must hold, and
// the files that must be all the scratch directory holds afterwards.
struct RefusalRow {
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the scratch directory
    int exit_code;
    const char* message_part;
};

// Runs each bad command in the same prepared directory and checks four things: the exit code, a
// telling part of the message, the form of the error report, and that no file appeared or
// vanished.
TEST_F(QuillmarshPackTest, RefusalsExplainAndLeaveNoOutput) {
    // Exit code 2 is for a wrong command line, such as a bad option value or a missing "-o"; 1 is
    // for a well-formed command that fails on its files. The size in "huge" is 134217728 + 1.
    const RefusalRow rows[] = {
        {"empty input", {"pack", "@/empty", "-o", "@/out"}, 1, "empty"},
        {"input one byte over the limit", {"pack", "@/huge", "-o", "@/out"}, 1, "134217729"},
        {"missing input", {"pack", "@/absent", "-o", "@/out"}, 1, "absent"},
        {"input is a directory", {"pack", "@/subdir", "-o", "@/out"}, 1, "directory"},
        {"output directory missing", {"pack", "@/small", "-o", "@/absent/out"}, 1, "absent"},
        {"output is a directory", {"pack", "@/small", "-o", "@/subdir"}, 1, "subdir"},
        {"lc 5", {"pack", "@/small", "-o", "@/out", "--lc", "5"}, 2, "lc"},
        {"lc 4 with lp 1", {"pack", "@/small", "-o", "@/out", "--lc", "4", "--lp", "1"}, 2, "lp"},
        {"lp 5 with lc 0", {"pack", "@/small", "-o", "@/out", "--lc", "0", "--lp", "5"}, 2, "lp"},
        {"pb 5", {"pack", "@/small", "-o", "@/out", "--pb", "5"}, 2, "pb"},
        {"dictionary 4095", {"pack", "@/small", "-o", "@/out", "--dict", "4095"}, 2, "4095"},
        {"dictionary 0", {"pack", "@/small", "-o", "@/out", "--dict", "0"}, 2, "--dict"},
        {"dictionary 128 MiB + 1",
         {"pack", "@/small", "-o", "@/out", "--dict", "134217729"},
         2,
         "134217729"},
        {"dictionary over 32 bits",
         {"pack", "@/small", "-o", "@/out", "--dict", "4294967296"},
         2,
         "--dict"},
        {"negative lc", {"pack", "@/small", "-o", "@/out", "--lc", "-1"}, 2, "--lc"},
        {"preset 10", {"pack", "@/small", "-o", "@/out", "--preset", "10"}, 2, "--preset"},
        {"preset with a stray letter",
         {"pack", "@/small", "-o", "@/out", "--preset", "6x"},
         2,
         "--preset"},
        {"option without a value", {"pack", "@/small", "-o", "@/out", "--pb"}, 2, "--pb"},
        {"unknown option", {"pack", "@/small", "-o", "@/out", "--level", "3"}, 2, "--level"},
        {"no output", {"pack", "@/small"}, 2, "-o"},
        {"two inputs", {"pack", "@/small", "@/empty", "-o", "@/out"}, 2, "input"},
        {"decode missing container", {"decode", "@/absent", "-o", "@/out"}, 1, "absent"},
        {"decode into a missing directory",
         {"decode", "@/good.qmz", "-o", "@/absent/out"},
         1,
         "absent"},
        {"decode with a pack option",
         {"decode", "@/good.qmz", "-o", "@/out", "--lc", "3"},
         2,
         "--lc"},
        {"no command", {}, 2, "command"},
        {"unknown command", {"unpack", "@/good.qmz", "-o", "@/out"}, 2, "unpack"},
    };
    write_bytes(path("empty"), {});
    write_bytes(path("huge"), {});
    fs::resize_file(path("huge"), PAYLOAD_MAX_UNPACKED + 1);
    write_bytes(path("small"), text_bytes(1000));
    fs::create_directory(path("subdir"));
    // pack() also leaves its "input" file behind. Both that and the renamed container must exist
    // before the listing is taken, or they would count as leftovers.
    ASSERT_EQ(pack(text_bytes(1000), {}).exit_code, 0);
    fs::rename(path("input.qmz"), path("good.qmz"));
    // One snapshot serves every row, since no row may change the set of names. It compares names
    // and not contents.
    const std::vector<std::string> before = listing();

    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> argv = {PACK};
        // Takes a copy of each word, because the rows are const and the "@" is replaced in place:
        // "@/small" becomes the scratch path followed by "/small".
        for (std::string word : row.arguments) {
            if (word[0] == '@') {
                word = dir_.string() + word.substr(1);
            }
            argv.push_back(word);
        }
        const Outcome outcome = run(argv, dir_);
        EXPECT_EQ(outcome.exit_code, row.exit_code);
        EXPECT_NE(outcome.err.find(row.message_part), std::string::npos) << outcome.err;
        EXPECT_TRUE(tool_test::is_error_report(outcome));
        EXPECT_EQ(listing(), before);
        // listing() sees only the name "subdir", so a file left inside it, for instance by the row
        // that gives it as the output, would go unnoticed without this check.
        EXPECT_TRUE(fs::is_empty(path("subdir")));
    }
}

// Damage done to a good container; each must be rejected by decode.
struct DamageRow {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing. Each one changes the
    // container it is given in place.
    void (*damage)(Bytes* container);
};

TEST_F(QuillmarshPackTest, DecodeRejectsDamagedContainersAndWritesNothing) {
    const DamageRow rows[] = {
        {"magic in lower case", [](Bytes* c) { (*c)[0] = 'q'; }},
        {"21 bytes", [](Bytes* c) { c->resize(21); }},
        {"properties 225", [](Bytes* c) { (*c)[4] = 225; }},
        {"dictionary 4095",
         [](Bytes* c) {
             // 4095 is 0x0FFF, low byte first, one below the smallest dictionary. It replaces
             // bytes 5 to 8 and leaves the rest of the header as it was.
             const uint8_t le_4095[] = {0xFF, 0x0F, 0x00, 0x00};
             std::copy(le_4095, le_4095 + 4, c->begin() + 5);
         }},
        {"unpacked size 0",
         [](Bytes* c) { std::fill(c->begin() + 9, c->begin() + PAYLOAD_HEADER_SIZE, 0); }},
        {"unpacked size one more than the data", [](Bytes* c) { (*c)[9] += 1; }},
        {"stream starting with 1", [](Bytes* c) { (*c)[PAYLOAD_HEADER_SIZE] = 1; }},
        {"stream cut in half",
         [](Bytes* c) { c->resize(PAYLOAD_HEADER_SIZE + (c->size() - PAYLOAD_HEADER_SIZE) / 2); }},
        {"empty file", [](Bytes* c) { c->clear(); }},
    };
    // 1000 bytes: the size field's low byte can grow by one without a carry.
    const Bytes input = text_bytes(1000);
    ASSERT_EQ(pack(input, {}).exit_code, 0);
    const Bytes good = read_bytes(path("input.qmz"));
    // Confirms that the size field starts at offset 9. Its low byte is 232, so adding one gives
    // 233 and a declared size of 1001 with the other seven bytes unchanged.
    ASSERT_EQ(good[9], 1000 % 256);

    for (const DamageRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a new copy of the good container, so that a rejection is due to
        // that row's damage alone.
        Bytes container = good;
        row.damage(&container);
        write_bytes(path("input.qmz"), container);
        // Taken after the damaged container is written, so it includes the two input files. Any
        // "decoded" or temporary file left by the failed run makes the later comparison fail.
        const std::vector<std::string> before = listing();
        // Runs the tool directly, because decode_through_tool() expects exit code 0 and would
        // report the wanted rejection as a failure.
        const Outcome outcome =
            run({PACK, "decode", path("input.qmz"), "-o", path("decoded")}, dir_);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_TRUE(tool_test::is_error_report(outcome));
        EXPECT_EQ(listing(), before);
    }
}

}  // namespace
