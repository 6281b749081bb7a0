#include "payload/lzma_decoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "payload/payload_header.h"
#include "tests/data/testdata.h"
#include "tests/payload/payload_fixtures.h"

namespace {

using payload_fixtures::Bytes;
using payload_fixtures::container;
using payload_fixtures::container_of;
using payload_fixtures::Decoded;
using payload_fixtures::DecodeOptions;
using payload_fixtures::LzmaParams;
using payload_fixtures::properties_byte;
using payload_fixtures::run_decoder;
using payload_fixtures::SymbolWriter;

const uint8_t PROPERTIES_93 = 93;  // lc 3, lp 0, pb 2
constexpr uint32_t DICTIONARY_1_MIB = 1u << 20;

// Plain LZMA1 (no x86 filter) with the default lc 3, lp 0, pb 2.
LzmaParams plain_params() {
    LzmaParams params;
    params.x86 = false;
    return params;
}

// 254 distinct bytes, none of them E8 or E9: no two-byte string repeats, so
// an encoder can only write them as literals, and the x86 filter leaves them
// alone.
Bytes distinct_bytes() {
    Bytes out;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i * 167 + 13);
        if (byte != 0xE8 && byte != 0xE9) out.push_back(byte);
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes prefix(const Bytes& data, size_t size) {
    return Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(size));
}

// The container with its stream cut to stream_size bytes.
Bytes with_stream_size(const Bytes& container_bytes, size_t stream_size) {
    return prefix(container_bytes, PAYLOAD_HEADER_SIZE + stream_size);
}

Bytes with_unpacked_size(Bytes container_bytes, uint64_t size) {
    for (int i = 0; i < 8; ++i) container_bytes[9 + i] = static_cast<uint8_t>(size >> (8 * i));
    return container_bytes;
}

Bytes with_dictionary_size(Bytes container_bytes, uint32_t size) {
    for (int i = 0; i < 4; ++i) container_bytes[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    return container_bytes;
}

// Every lc/lp/pb the header accepts, over three kinds of data, with the
// dictionary size cycling from the minimum up; each decodes to its input.
TEST(LzmaDecoderTest, DecodesLiblzmaStreamsForEveryLiteralAndPositionSetting) {
    const uint32_t dictionaries[] = {4096, 5000, 65536, DICTIONARY_1_MIB};
    const Bytes inputs[] = {payload_fixtures::random_bytes(1, 12000),
                            payload_fixtures::text_like(2, 30000),
                            payload_fixtures::x86_like(3, 30000)};
    const char* const input_names[] = {"random", "text", "x86-like"};
    uint32_t round = 0;
    for (uint32_t pb = 0; pb <= 4; ++pb) {
        for (uint32_t lc = 0; lc <= 4; ++lc) {
            for (uint32_t lp = 0; lc + lp <= 4; ++lp) {
                for (size_t k = 0; k < 3; ++k) {
                    LzmaParams params;
                    params.lc = lc;
                    params.lp = lp;
                    params.pb = pb;
                    params.dictionary_size = dictionaries[round++ % 4];
                    SCOPED_TRACE(testing::Message()
                                 << input_names[k] << " lc " << lc << " lp " << lp << " pb " << pb
                                 << " dictionary " << params.dictionary_size);
                    const Decoded decoded = run_decoder(container_of(inputs[k], params));
                    ASSERT_TRUE(decoded.ok);
                    EXPECT_TRUE(decoded.output == inputs[k]);
                    EXPECT_TRUE(decoded.tail_poisoned);
                }
            }
        }
    }
}

struct RoundTripRow {
    std::string name;
    Bytes data;
    LzmaParams params;
};

TEST(LzmaDecoderTest, DecodesLiblzmaStreamsOfRealAndLongInputs) {
    LzmaParams small_dictionary;
    small_dictionary.dictionary_size = 4096;
    LzmaParams fast;
    fast.preset = 1;
    LzmaParams best;
    best.preset = 9;
    best.dictionary_size = 1u << 22;
    LzmaParams lp2;
    lp2.lc = 0;
    lp2.lp = 2;
    lp2.pb = 2;
    const std::string x86_file = testdata::project().read("bcj/pybcj/x86_3.bin");
    const Bytes x86_code(x86_file.begin(), x86_file.end());
    const RoundTripRow rows[] = {
        {"x86 object code, 3 MB", x86_code, LzmaParams{}},
        {"x86 object code, dictionary 4096", prefix(x86_code, 400000), small_dictionary},
        {"x86 object code, preset 9", prefix(x86_code, 600000), best},
        {"x86 object code, preset 1", prefix(x86_code, 600000), fast},
        {"x86 object code, lc 0 lp 2", prefix(x86_code, 300000), lp2},
        {"long runs of zeros and one byte",
         concat({Bytes(100000, 0), Bytes(5000, 'x'), Bytes(70000, 0)}), LzmaParams{}},
        {"text repeated at many distances", payload_fixtures::text_like(9, 500000), best},
    };
    for (const RoundTripRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Decoded decoded = run_decoder(container_of(row.data, row.params));
        ASSERT_TRUE(decoded.ok);
        EXPECT_TRUE(decoded.output == row.data);
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

TEST(LzmaDecoderTest, OutputsOfOneToFourBytesPassTheFilterUnchanged) {
    const Bytes inputs[] = {{0xE8},
                            {0xE8, 0x00},
                            {0xE9, 0x00, 0x00},
                            {0xE8, 0x00, 0x00, 0x00},
                            {0x41, 0x41, 0x41, 0x41}};
    for (const Bytes& input : inputs) {
        SCOPED_TRACE(input.size());
        const Decoded decoded = run_decoder(container_of(input, LzmaParams{}));
        ASSERT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.output, input);
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

// The stream liblzma writes without an end marker holds exactly the bytes
// the decoder reads for the data, the final normalisation included.
struct StreamEndRow {
    const char* name;
    Bytes data;
};

TEST(LzmaDecoderTest, ReadsExactlyTheBytesInFrontOfTheEndMarker) {
    const StreamEndRow rows[] = {
        {"text", payload_fixtures::text_like(4, 3000)},
        {"x86-like", payload_fixtures::x86_like(5, 3000)},
        {"random", payload_fixtures::random_bytes(6, 700)},
        {"one byte", {0x42}},
        {"run of one byte", Bytes(1000, 0x42)},
    };
    for (const StreamEndRow& row : rows) {
        SCOPED_TRACE(row.name);
        LzmaParams params;
        const Bytes marked = container_of(row.data, params);
        params.end_marker = false;
        const Bytes unmarked = container_of(row.data, params);
        const size_t needed = unmarked.size() - PAYLOAD_HEADER_SIZE;
        ASSERT_GT(marked.size(), unmarked.size()) << "the end marker takes bytes";

        const Decoded whole = run_decoder(marked);
        ASSERT_TRUE(whole.ok);
        EXPECT_EQ(whole.output, row.data);
        const Decoded without_marker = run_decoder(unmarked);
        ASSERT_TRUE(without_marker.ok);
        EXPECT_EQ(without_marker.output, row.data);

        // The marked stream cut down to the bytes the data needs still decodes.
        const Decoded cut = run_decoder(with_stream_size(marked, needed));
        ASSERT_TRUE(cut.ok);
        EXPECT_EQ(cut.output, row.data);
        // One byte fewer, in either stream, and the input runs out.
        for (size_t size = 5; size < needed; ++size) {
            SCOPED_TRACE(size);
            EXPECT_FALSE(run_decoder(with_stream_size(marked, size)).ok);
            EXPECT_FALSE(run_decoder(with_stream_size(unmarked, size)).ok);
            if (size + 1 < needed && size > 400) size += 97;  // sample long streams
        }
        EXPECT_FALSE(run_decoder(with_stream_size(marked, needed - 1)).ok);
    }
}

struct SizeRow {
    const char* name;
    uint64_t declared;
    bool ok;
};

// Distinct bytes D, written as literals, then D again as one match of 254
// at distance 254, then D reversed, whose byte pairs occur nowhere before,
// as literals: symbol boundaries at 254, 508, 509 and so on to 762.
TEST(LzmaDecoderTest, StopsAtTheDeclaredSizeOnlyBetweenSymbols) {
    const Bytes distinct = distinct_bytes();
    ASSERT_EQ(distinct.size(), 254u);
    const Bytes reversed(distinct.rbegin(), distinct.rend());
    const Bytes data = concat({distinct, distinct, reversed});
    const Bytes full = container_of(data, plain_params());
    const SizeRow rows[] = {
        {"inside the literals", 100, true},
        {"after the literals, before the match", 254, true},
        {"one byte into the match", 255, false},
        {"inside the match", 300, false},
        {"match would end one byte beyond", 507, false},
        {"match ends exactly at the size", 508, true},
        {"one literal after the match", 509, true},
        {"the whole data", 762, true},
        {"one byte more: the end marker is met", 763, false},
        {"far more than the stream holds", 100000, false},
    };
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.name);
        const Decoded decoded = run_decoder(with_unpacked_size(full, row.declared));
        EXPECT_EQ(decoded.ok, row.ok);
        if (row.ok) EXPECT_EQ(decoded.output, prefix(data, row.declared));
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

// D, 4000 filler bytes without E8/E9, D again: the farthest back-reference
// is the match at distance 4254.
TEST(LzmaDecoderTest, DictionarySizeLimitsTheFarthestDistance) {
    Bytes filler = payload_fixtures::random_bytes(12, 4000);
    for (uint8_t& byte : filler) {
        if (byte == 0xE8 || byte == 0xE9) byte = 0x11;
    }
    const Bytes data = concat({distinct_bytes(), filler, distinct_bytes()});
    LzmaParams params = plain_params();
    params.dictionary_size = 1u << 16;
    const Bytes full = container_of(data, params);
    const struct {
        const char* name;
        uint32_t dictionary_size;
        bool ok;
    } rows[] = {
        {"exactly the farthest distance", 4254, true},
        {"one below the farthest distance", 4253, false},
        {"the minimum", 4096, false},
        {"the maximum", 134217728, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Decoded decoded = run_decoder(with_dictionary_size(full, row.dictionary_size));
        EXPECT_EQ(decoded.ok, row.ok);
        if (row.ok) EXPECT_EQ(decoded.output, data);
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

TEST(LzmaDecoderTest, EntryChecksRejectBeforeWritingAnything) {
    const Bytes data = payload_fixtures::x86_like(13, 5000);
    const Bytes good = container_of(data, LzmaParams{});
    Bytes first_byte_one = good;
    first_byte_one[PAYLOAD_HEADER_SIZE] = 1;
    Bytes bad_magic = good;
    bad_magic[3] = '2';
    const struct {
        const char* name;
        Bytes container;
        DecodeOptions options;
    } rows[] = {
        {"header rejected", bad_magic, {}},
        {"output capacity one short", good, {-1, 0}},
        {"probability capacity one byte short", good, {64, -1}},
        {"probability capacity two bytes short", good, {64, -2}},
        {"stream's first byte is 1", first_byte_one, {}},
        {"container of 21 bytes", prefix(good, 21), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Decoded decoded = run_decoder(row.container, row.options);
        EXPECT_FALSE(decoded.ok);
        EXPECT_TRUE(decoded.output_poisoned);
        for (uint16_t entry : decoded.probabilities) {
            ASSERT_EQ(entry, payload_fixtures::PROBABILITY_POISON);
        }
    }
    // The same container with exact capacities decodes.
    const Decoded exact = run_decoder(good, {0, 0});
    ASSERT_TRUE(exact.ok);
    EXPECT_EQ(exact.output, data);
}

TEST(LzmaDecoderTest, NullPointersAreRejected) {
    const Bytes good = container_of(payload_fixtures::text_like(14, 100), LzmaParams{});
    Bytes output(100, payload_fixtures::OUTPUT_POISON);
    std::vector<uint16_t> probabilities(28270 / 2);
    EXPECT_FALSE(lzma_decode_payload(nullptr, good.size(), output.data(), output.size(),
                                     probabilities.data(), 28270));
    EXPECT_FALSE(lzma_decode_payload(good.data(), good.size(), nullptr, output.size(),
                                     probabilities.data(), 28270));
    EXPECT_FALSE(lzma_decode_payload(good.data(), good.size(), output.data(), output.size(),
                                     nullptr, 28270));
    EXPECT_EQ(output, Bytes(100, payload_fixtures::OUTPUT_POISON));
    EXPECT_TRUE(lzma_decode_payload(good.data(), good.size(), output.data(), output.size(),
                                    probabilities.data(), 28270));
}

// Entries never used by the model: 688, node 0 of every tree, and index 0,
// 256 and 512 of every literal coder.
std::vector<size_t> unused_entries(uint32_t lc, uint32_t lp) {
    std::vector<size_t> entries = {688, 803};
    for (size_t length_state = 0; length_state < 4; ++length_state) {
        entries.push_back(432 + 64 * length_state);
    }
    for (size_t coder : {size_t{819}, size_t{1333}}) {
        for (size_t s = 0; s < 16; ++s) {
            entries.push_back(coder + 2 + 8 * s);
            entries.push_back(coder + 130 + 8 * s);
        }
        entries.push_back(coder + 258);
    }
    for (size_t context = 0; context < (size_t{1} << (lc + lp)); ++context) {
        for (size_t index : {0, 256, 512}) entries.push_back(1847 + 768 * context + index);
    }
    return entries;
}

TEST(LzmaDecoderTest, UsesOnlyTheFirstProbabilityBytesHalfEntries) {
    const struct {
        const char* name;
        uint32_t lc, lp, pb;
    } rows[] = {{"lc 3 lp 0 pb 2", 3, 0, 2},
                {"lc 4 lp 0 pb 4", 4, 0, 4},
                {"lc 0 lp 4 pb 0", 0, 4, 0},
                {"lc 0 lp 0 pb 0", 0, 0, 0},
                {"lc 2 lp 2 pb 1", 2, 2, 1}};
    const Bytes data =
        concat({payload_fixtures::x86_like(15, 60000), payload_fixtures::random_bytes(16, 20000),
                payload_fixtures::text_like(17, 40000)});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LzmaParams params;
        params.lc = row.lc;
        params.lp = row.lp;
        params.pb = row.pb;
        const size_t entries = 1847 + (size_t{768} << (row.lc + row.lp));
        // A buffer 64 bytes larger than needed: its further entries stay poisoned.
        const Decoded decoded = run_decoder(container_of(data, params), {64, 64});
        ASSERT_TRUE(decoded.ok);
        EXPECT_TRUE(decoded.output == data);
        for (size_t i = 0; i < decoded.probabilities.size(); ++i) {
            if (i < entries) {
                ASSERT_LT(decoded.probabilities[i], 2048) << "entry " << i;
            } else {
                ASSERT_EQ(decoded.probabilities[i], payload_fixtures::PROBABILITY_POISON)
                    << "entry " << i;
            }
        }
        for (size_t i : unused_entries(row.lc, row.lp)) {
            EXPECT_EQ(decoded.probabilities[i], 1024) << "entry " << i;
        }
    }
}

// Streams made symbol by symbol: what no real encoder writes.
struct CraftedRow {
    const char* name;
    std::function<void(SymbolWriter&)> write;
    uint64_t declared;  // 0: the number of bytes the symbols produce
    bool ok;
};

TEST(LzmaDecoderTest, CraftedSymbolSequences) {
    const CraftedRow rows[] = {
        {"repeated match as the first symbol", [](SymbolWriter& w) { w.rep(0, 2); }, 2, false},
        {"rep3 match as the first symbol", [](SymbolWriter& w) { w.rep(3, 5); }, 5, false},
        {"short repeat as the first symbol", [](SymbolWriter& w) { w.short_rep(); }, 1, false},
        {"match as the first symbol", [](SymbolWriter& w) { w.match(0, 2); }, 2, false},
        {"end marker as the first symbol", [](SymbolWriter& w) { w.end_marker(); }, 1, false},
        {"literal then short repeat",
         [](SymbolWriter& w) {
             w.literal('A');
             w.short_rep();
         },
         0, true},
        {"literal then repeated match",
         [](SymbolWriter& w) {
             w.literal('A');
             w.rep(0, 7);
         },
         0, true},
        {"literal then match reaching one before the start",
         [](SymbolWriter& w) {
             w.literal('A');
             w.match(1, 2);
         },
         3, false},
        {"overlapping match: distance 1, length 273",
         [](SymbolWriter& w) {
             w.literal('A');
             w.match(0, 273);
         },
         0, true},
        {"overlapping match: distance 3, length 20",
         [](SymbolWriter& w) {
             w.literal('A');
             w.literal('B');
             w.literal('C');
             w.match(2, 20);
         },
         0, true},
        {"match ending exactly at the size",
         [](SymbolWriter& w) {
             w.literal('A');
             w.literal('B');
             w.match(1, 5);
         },
         7, true},
        {"match ending one byte beyond the size",
         [](SymbolWriter& w) {
             w.literal('A');
             w.literal('B');
             w.match(1, 5);
         },
         6, false},
        {"repeated match ending one byte beyond the size",
         [](SymbolWriter& w) {
             w.literal('A');
             w.rep(0, 4);
         },
         4, false},
        {"rep1 to rep3 after matches",
         [](SymbolWriter& w) {
             for (uint8_t c : {'a', 'b', 'c', 'd', 'e', 'f'}) w.literal(c);
             w.match(1, 2);
             w.match(3, 3);
             w.match(5, 2);
             w.rep(1, 3);
             w.rep(2, 4);
             w.rep(3, 2);
             w.literal('z');
             w.rep(2, 2);
         },
         0, true},
        {"matched literals after a short repeat",
         [](SymbolWriter& w) {
             w.literal(0x0F);
             w.short_rep();
             w.literal(0xF0);
             w.literal(0x0F);
             w.match(1, 2);
             w.literal(0x0E);
             w.literal(0x01);
         },
         0, true},
        {"end marker before the declared size",
         [](SymbolWriter& w) {
             w.literal('A');
             w.literal('B');
             w.end_marker();
         },
         3, false},
        {"end marker after the declared size is never read",
         [](SymbolWriter& w) {
             w.literal('A');
             w.literal('B');
             w.end_marker();
         },
         2, true},
        {"distance 4096 with dictionary 4096",
         [](SymbolWriter& w) {
             for (int i = 0; i < 4096; ++i) w.literal(static_cast<uint8_t>(i % 7 + 1));
             w.match(4095, 2);
         },
         0, true},
        {"distance 4097 with dictionary 4096",
         [](SymbolWriter& w) {
             for (int i = 0; i < 4097; ++i) w.literal(static_cast<uint8_t>(i % 7 + 1));
             w.match(4096, 2);
         },
         4099, false},
        {"short repeat at distance 4097 with dictionary 4096",
         [](SymbolWriter& w) {
             for (int i = 0; i < 4097; ++i) w.literal(static_cast<uint8_t>(i % 7 + 1));
             w.match(4096, 2);
             w.short_rep();
         },
         4100, false},
    };
    for (const CraftedRow& row : rows) {
        SCOPED_TRACE(row.name);
        SymbolWriter writer(3, 0, 2);
        row.write(writer);
        const Bytes produced = writer.output();
        const uint64_t declared = row.declared != 0 ? row.declared : produced.size();
        const Bytes stream = writer.finish();
        const Decoded decoded = run_decoder(container(PROPERTIES_93, 4096, declared, stream));
        EXPECT_EQ(decoded.ok, row.ok);
        if (row.ok) EXPECT_EQ(decoded.output, prefix(produced, declared));
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

// Every distance from 1 to 24 with every length from 2 to 40, each match
// the last symbol, ending exactly at the declared size: the bytes equal a
// copy one at a time, and nothing behind the match is written.
TEST(LzmaDecoderTest, MatchCopiesAtShortDistancesWriteExactlyTheirBytes) {
    const Bytes start = payload_fixtures::random_bytes(18, 24);
    for (uint32_t distance = 1; distance <= 24; ++distance) {
        for (uint32_t length = 2; length <= 40; ++length) {
            SCOPED_TRACE(testing::Message() << "distance " << distance << " length " << length);
            SymbolWriter writer(3, 0, 2);
            for (uint8_t byte : start) writer.literal(byte == 0xE8 || byte == 0xE9 ? 0 : byte);
            writer.match(distance - 1, length);
            const Bytes produced = writer.output();
            const Decoded decoded = run_decoder(
                container(PROPERTIES_93, 4096, produced.size(), writer.finish()), {8, 0});
            ASSERT_TRUE(decoded.ok);
            ASSERT_EQ(decoded.output, produced);
            ASSERT_TRUE(decoded.tail_poisoned);
        }
    }
}

// A literal right after a match is decoded with the byte at rep0 predicting
// its bits until the first bit that disagrees, and as a plain literal from
// there. Literals that first disagree at each of the eight bits, or never,
// after matches of each kind, with one literal coder (lc = lp = 0) and with
// many: each symbol is checked by the bytes that follow it, which a
// misread bit or a wrongly updated probability would derail.
TEST(LzmaDecoderTest, MatchedLiteralsDisagreeingAtEveryBit) {
    const struct {
        const char* name;
        uint32_t lc, lp, pb;
    } settings[] = {
        {"lc 0 lp 0 pb 0", 0, 0, 0}, {"lc 3 lp 0 pb 2", 3, 0, 2}, {"lc 1 lp 3 pb 1", 1, 3, 1}};
    const struct {
        const char* name;
        std::function<void(SymbolWriter&)> repeat;
    } repeats[] = {
        {"match", [](SymbolWriter& w) { w.match(5, 3); }},
        {"repeated match", [](SymbolWriter& w) { w.rep(0, 2); }},
        {"short repeat", [](SymbolWriter& w) { w.short_rep(); }},
    };
    const Bytes start = {0x3C, 0xA5, 0x0F, 0xF0, 0x5A, 0xC3, 0x96, 0x69};
    for (const auto& setting : settings) {
        for (const auto& repeat : repeats) {
            SCOPED_TRACE(testing::Message() << setting.name << ", after a " << repeat.name);
            SymbolWriter writer(setting.lc, setting.lp, setting.pb);
            for (uint8_t byte : start) writer.literal(byte);
            // Every repeat below reaches 6 bytes back.
            writer.match(5, 2);
            writer.literal(0x11);
            // Bit 7 - k of the literal is the first to differ from the byte
            // at rep0; k = 8 gives the byte itself.
            for (uint32_t k = 0; k <= 8; ++k) {
                for (int round = 0; round < 3; ++round) {
                    repeat.repeat(writer);
                    const Bytes& so_far = writer.output();
                    const uint8_t predicted = so_far[so_far.size() - 6];
                    writer.literal(k == 8 ? predicted : predicted ^ (0x80 >> k));
                }
            }
            const Bytes produced = writer.output();
            const uint8_t properties = properties_byte(setting.lc, setting.lp, setting.pb);
            const Decoded decoded =
                run_decoder(container(properties, 4096, produced.size(), writer.finish()));
            ASSERT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.output, produced);
            EXPECT_TRUE(decoded.tail_poisoned);
        }
    }
}

// Whatever kind of symbol comes last, the decoder needs every byte of a
// stream without end marker: one byte fewer and the input runs out. Which
// symbol reads the last byte depends on where the range coder renormalises,
// so each kind ends streams of 16 lengths; in some the input runs out within
// the last symbol itself, which must then not reach the output.
TEST(LzmaDecoderTest, InputRunningOutInTheLastSymbolFails) {
    const struct {
        const char* name;
        std::function<void(SymbolWriter&)> last;
    } rows[] = {
        {"literal", [](SymbolWriter& w) { w.literal('q'); }},
        {"matched literal",
         [](SymbolWriter& w) {
             w.match(0, 2);
             w.literal('q');
         }},
        {"short repeat", [](SymbolWriter& w) { w.short_rep(); }},
        {"match", [](SymbolWriter& w) { w.match(2, 9); }},
        {"far match", [](SymbolWriter& w) { w.match(200, 30); }},
        {"repeated match",
         [](SymbolWriter& w) {
             w.match(1, 2);
             w.rep(1, 3);
         }},
    };
    for (const auto& row : rows) {
        for (int literals = 300; literals < 316; ++literals) {
            SCOPED_TRACE(testing::Message() << row.name << " after " << literals << " literals");
            SymbolWriter writer(3, 0, 2);
            for (int i = 0; i < literals; ++i) writer.literal(static_cast<uint8_t>(i * 7));
            row.last(writer);
            const Bytes produced = writer.output();
            const Bytes full = container(PROPERTIES_93, 4096, produced.size(), writer.finish());
            const Decoded decoded = run_decoder(full);
            ASSERT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.output, produced);
            EXPECT_FALSE(run_decoder(prefix(full, full.size() - 1)).ok);
        }
    }
}

// The decoder skips its end-of-buffer tests inside a symbol that starts
// with at least 273 output bytes (the longest match) and 48 input bytes (a
// match's most bits) left. Each row's symbol follows 4097 literals and is
// followed by 300 more, so that the input never limits; the declared size
// puts the symbol inside that zone (273 bytes or more left when it starts)
// or just outside. The dictionary holds 4096 bytes unless a row says more.
struct ZoneEdgeRow {
    const char* name;
    std::function<void(SymbolWriter&)> symbol;
    int64_t left_after;  // declared size minus the bytes written up to the symbol's end
    bool ok;
    uint32_t dictionary_size = 4096;
};

TEST(LzmaDecoderTest, SymbolsAtTheEdgesOfTheFastZone) {
    const ZoneEdgeRow rows[] = {
        {"match of 273 starting with 273 left ends at the size",
         [](SymbolWriter& w) { w.match(99, 273); }, 0, true},
        {"match of 273 starting with 272 left would end one byte beyond",
         [](SymbolWriter& w) { w.match(99, 273); }, -1, false},
        {"match of 272 starting with 272 left ends at the size",
         [](SymbolWriter& w) { w.match(99, 272); }, 0, true},
        {"match of 273 starting with 274 left, then a literal",
         [](SymbolWriter& w) { w.match(99, 273); }, 1, true},
        {"repeated match of 273 starting with 272 left", [](SymbolWriter& w) { w.rep(0, 273); }, -1,
         false},
        {"distance 1, length 273, in the zone", [](SymbolWriter& w) { w.match(0, 273); }, 0, true},
        {"distance 1 outside the zone", [](SymbolWriter& w) { w.match(0, 9); }, 0, true},
        {"distance 4096, the dictionary, in the zone", [](SymbolWriter& w) { w.match(4095, 273); },
         0, true},
        {"distance 4096 outside the zone", [](SymbolWriter& w) { w.match(4095, 2); }, 0, true},
        {"distance 4097, beyond the dictionary, in the zone",
         [](SymbolWriter& w) { w.match(4096, 2); }, 300, false},
        {"distance 4097 outside the zone", [](SymbolWriter& w) { w.match(4096, 2); }, 0, false},
        {"distance 4097, the whole output, in a larger dictionary",
         [](SymbolWriter& w) { w.match(4096, 273); }, 0, true, 65536},
        {"distance 4098, beyond the output, in the zone", [](SymbolWriter& w) { w.match(4097, 2); },
         300, false, 65536},
        {"distance 4098 outside the zone", [](SymbolWriter& w) { w.match(4097, 2); }, 0, false,
         65536},
        {"end marker in the zone", [](SymbolWriter& w) { w.end_marker(); }, 300, false},
        {"end marker outside the zone", [](SymbolWriter& w) { w.end_marker(); }, 1, false},
    };
    const Bytes distinct = distinct_bytes();
    for (const ZoneEdgeRow& row : rows) {
        SCOPED_TRACE(row.name);
        SymbolWriter writer(3, 0, 2);
        for (size_t i = 0; i < 4097; ++i) writer.literal(distinct[i % distinct.size()]);
        row.symbol(writer);
        const uint64_t declared =
            static_cast<uint64_t>(static_cast<int64_t>(writer.output().size()) + row.left_after);
        for (size_t i = 0; i < 300; ++i) writer.literal(distinct[(i * 7) % distinct.size()]);
        const Bytes produced = writer.output();
        const Decoded decoded =
            run_decoder(container(PROPERTIES_93, row.dictionary_size, declared, writer.finish()));
        EXPECT_EQ(decoded.ok, row.ok);
        if (row.ok) EXPECT_EQ(decoded.output, prefix(produced, declared));
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

// The input side of the zone: a match of 273 that starts with 47, 48 or 49
// stream bytes left (inside the zone from 48 on), followed by as many
// literals as make the stream that long, its distance varied where no count
// of literals does. The decoder reads every byte of a stream without end
// marker, so the bytes left when the match starts are the whole stream's
// size less that of the stream ended just before it. One byte cut from the
// end, and the input runs out.
TEST(LzmaDecoderTest, MatchStartingAtTheFastZonesInputEdge) {
    const Bytes distinct = distinct_bytes();
    SymbolWriter start(3, 0, 2);
    for (size_t i = 0; i < 4097; ++i) start.literal(distinct[i % distinct.size()]);
    const size_t read_before = SymbolWriter(start).finish().size();
    for (size_t left : {47, 48, 49}) {
        SCOPED_TRACE(testing::Message() << left << " bytes left");
        bool made = false;
        for (size_t tried = 0; tried < 1000 && !made; ++tried) {
            const size_t literals = tried % 100;
            SymbolWriter writer = start;
            writer.match(static_cast<uint32_t>(4000 - tried / 100), 273);
            for (size_t i = 0; i < literals; ++i) writer.literal(distinct[(i * 7) % 254]);
            const Bytes produced = writer.output();
            const Bytes stream = writer.finish();
            if (stream.size() - read_before != left) continue;
            made = true;
            const Bytes full = container(PROPERTIES_93, 4096, produced.size(), stream);
            const Decoded decoded = run_decoder(full);
            ASSERT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.output, produced);
            const Decoded cut = run_decoder(prefix(full, full.size() - 1));
            EXPECT_FALSE(cut.ok);
            EXPECT_TRUE(cut.tail_poisoned);
        }
        EXPECT_TRUE(made) << "no count of literals gives that many bytes";
    }
}

// A long stream whose symbols are decoded in the fast zone up to its last
// 48 bytes, cut at every size in its last 64: each cut runs out of input,
// in whichever symbol, without writing past the declared size.
TEST(LzmaDecoderTest, StreamCutInsideTheFastZonesInputMarginFails) {
    const Bytes data = payload_fixtures::x86_like(19, 40000);
    LzmaParams params;
    params.end_marker = false;
    const Bytes full = container_of(data, params);
    const size_t stream_size = full.size() - PAYLOAD_HEADER_SIZE;
    ASSERT_GT(stream_size, 1000u);
    const Decoded whole = run_decoder(full);
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.output, data);
    for (size_t cut = 1; cut <= 64; ++cut) {
        SCOPED_TRACE(cut);
        const Decoded decoded = run_decoder(with_stream_size(full, stream_size - cut));
        EXPECT_FALSE(decoded.ok);
        EXPECT_TRUE(decoded.tail_poisoned);
    }
}

// The symbol writer agrees with liblzma: its valid streams, ended with a
// marker, decode there to the same bytes.
TEST(LzmaDecoderTest, SymbolWriterStreamsDecodeInLiblzma) {
    SymbolWriter writer(3, 0, 2);
    for (uint8_t c : {'a', 'b', 'c', 'd', 'e', 'f'}) writer.literal(c);
    writer.match(1, 2);
    writer.match(3, 3);
    writer.short_rep();
    writer.rep(1, 3);
    writer.rep(3, 2);
    writer.literal('z');
    writer.match(0, 273);
    writer.end_marker();
    const Bytes produced = writer.output();
    LzmaParams params = plain_params();
    EXPECT_EQ(payload_fixtures::liblzma_decode(writer.finish(), params), produced);
}

}  // namespace
