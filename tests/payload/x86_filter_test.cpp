#include "payload/x86_filter.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/payload/payload_fixtures.h"

namespace {

using payload_fixtures::Bytes;
using payload_fixtures::LzmaParams;

Bytes unfiltered(Bytes data) {
    x86_branch_unfilter(data.data(), data.size());
    return data;
}

struct FilterRow {
    const char* name;
    Bytes input;
    Bytes want;
};

TEST(X86FilterTest, WorkedExamples) {
    const FilterRow rows[] = {
        {"empty", {}, {}},
        {"one E8", {0xE8}, {0xE8}},
        {"E8 and three bytes: too short to examine",
         {0xE8, 0x00, 0x00, 0x00},
         {0xE8, 0x00, 0x00, 0x00}},
        {"four bytes ending FF", {0xE9, 0x05, 0x00, 0xFF}, {0xE9, 0x05, 0x00, 0xFF}},
        {"call to the next instruction",
         {0xE8, 0x05, 0x00, 0x00, 0x00},
         {0xE8, 0x00, 0x00, 0x00, 0x00}},
        {"call to offset 0: negative result",
         {0xE8, 0x00, 0x00, 0x00, 0x00},
         {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"jmp at offset 5",
         {0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0x10, 0x00, 0x00, 0x00},
         {0x90, 0x90, 0x90, 0x90, 0x90, 0xE9, 0x06, 0x00, 0x00, 0x00}},
        {"opcode among the last four bytes",
         {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00},
         {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xE8, 0x00, 0x00, 0x00}},
        {"operand top byte not extreme",
         {0xE8, 0x01, 0x02, 0x03, 0x04},
         {0xE8, 0x01, 0x02, 0x03, 0x04}},
        {"operand top byte 00 at offset 2",
         {0x90, 0x90, 0xE8, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00},
         {0x90, 0x90, 0xE8, 0xFB, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"two unconverted E8 before: mask 3 not allowed",
         {0xE8, 0xE8, 0xE8, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00},
         {0xE8, 0xE8, 0xE8, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {"one unconverted E8 before: mask 1",
         {0xE8, 0xE8, 0x02, 0x03, 0x04, 0x00},
         {0xE8, 0xE8, 0xFC, 0x02, 0x04, 0x00}},
        {"a second pass changes a converted operand again",
         {0xE8, 0xFB, 0xFF, 0xFF, 0xFF},
         {0xE8, 0xF6, 0xFF, 0xFF, 0xFF}},
    };
    for (const FilterRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unfiltered(row.input), row.want);
    }
}

TEST(X86FilterTest, ShortBuffersAreLeftAsTheyAre) {
    // Every 1- to 4-byte prefix of bytes that would convert in a longer buffer.
    const Bytes call = {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00};
    for (size_t size = 0; size < 5; ++size) {
        SCOPED_TRACE(size);
        const Bytes input(call.begin(), call.begin() + static_cast<ptrdiff_t>(size));
        EXPECT_EQ(unfiltered(input), input);
    }
    EXPECT_NE(unfiltered(call), call);
}

// Bytes in which opcodes, extreme bytes and their neighbours are common, so
// that every history mask and the operand adjustment are reached.
Bytes branch_dense(uint32_t seed, size_t size) {
    static const uint8_t CHOICES[] = {0xE8, 0xE9, 0x00, 0xFF, 0x01, 0xFE, 0x80, 0x7F, 0x90};
    std::mt19937 rng(seed);
    Bytes out(size);
    for (uint8_t& byte : out) {
        byte = rng() % 4 == 0 ? static_cast<uint8_t>(rng())
                              : CHOICES[rng() % (sizeof CHOICES / sizeof CHOICES[0])];
    }
    return out;
}

// liblzma's own x86 decoder over arbitrary bytes: compress them plainly,
// then decompress through a chain that ends with its x86 filter.
Bytes liblzma_x86_decode(const Bytes& data) {
    LzmaParams plain;
    plain.x86 = false;
    plain.dictionary_size = 1u << 16;
    plain.preset = 1;
    LzmaParams with_filter = plain;
    with_filter.x86 = true;
    return payload_fixtures::liblzma_decode(payload_fixtures::liblzma_encode(data, plain),
                                            with_filter);
}

// liblzma's x86 encoder: the converse chain.
Bytes liblzma_x86_encode(const Bytes& data) {
    LzmaParams plain;
    plain.x86 = false;
    plain.dictionary_size = 1u << 16;
    plain.preset = 1;
    LzmaParams with_filter = plain;
    with_filter.x86 = true;
    return payload_fixtures::liblzma_decode(payload_fixtures::liblzma_encode(data, with_filter),
                                            plain);
}

struct PeerRow {
    std::string name;
    Bytes data;
};

std::vector<PeerRow> peer_rows() {
    std::vector<PeerRow> rows;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        rows.push_back({"branch-dense seed " + std::to_string(seed),
                        branch_dense(seed, 5 + seed * 97 % 4000)});
    }
    for (size_t size = 0; size <= 12; ++size) {
        rows.push_back({"branch-dense size " + std::to_string(size), branch_dense(99, size)});
    }
    // One convertible call in filler that holds no opcode, at every offset of
    // buffers around the scan's 16-byte stride, up to and into the last four
    // bytes: the search must neither skip an opcode at any lane nor read one
    // among the last four.
    for (size_t size : {16, 21, 35, 48}) {
        for (size_t at = 0; at < size; ++at) {
            Bytes data(size, 0x90);
            const uint8_t call[] = {0xE8, 0x10, 0x20, 0x00, 0x00};
            for (size_t k = 0; k < sizeof call && at + k < size; ++k) data[at + k] = call[k];
            rows.push_back(
                {"one call at " + std::to_string(at) + " of " + std::to_string(size), data});
        }
    }
    rows.push_back({"x86-like code", payload_fixtures::x86_like(7, 200000)});
    rows.push_back({"random bytes", payload_fixtures::random_bytes(8, 100000)});
    return rows;
}

TEST(X86FilterTest, MatchesLiblzmaDecoderOnArbitraryBytes) {
    for (const PeerRow& row : peer_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(unfiltered(row.data), liblzma_x86_decode(row.data));
    }
}

TEST(X86FilterTest, UndoesLiblzmaEncoder) {
    for (const PeerRow& row : peer_rows()) {
        SCOPED_TRACE(row.name);
        const Bytes encoded = liblzma_x86_encode(row.data);
        EXPECT_EQ(unfiltered(encoded), row.data);
    }
}

}  // namespace
