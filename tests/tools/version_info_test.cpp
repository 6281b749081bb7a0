// The version block reader against a block made by windres (read whole, cut
// short at every length, damaged node by node) and against images that have
// no block. wrestool, a reader of its own, cuts the block out of the image.

#include "tools/common/version_info.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/common/test_files.h"
#include "tests/tools/pe_builder.h"

namespace {

// Feeds version resources to image_version_strings and read_version_block and checks the strings
// they return or that they refuse. One sample image is the common source: sample_image reads it
// whole, sample_block pipes its block out through wrestool, and sample_strings holds what both
// readers must find. The cut and damage tests work on copies of those bytes, with node_offset,
// get16 and put16 finding and editing header words. A failed wrestool run shows as an empty block,
// so the tests assert on its size before they index into it.
std::vector<uint8_t> sample_image() { return test_files::read_bytes(QUILLMARSH_VERSION_SAMPLE); }

// The block as wrestool cuts it out: type 16, name 1.
std::vector<uint8_t> sample_block() {
    const std::string command =
        "wrestool -x -R --type=16 --name=1 '" + std::string(QUILLMARSH_VERSION_SAMPLE) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<uint8_t> block;
    if (pipe == nullptr) return block;
    // An int, not a char: fgetc returns 0 to 255 or EOF, and a data byte 0xFF must not end the
    // loop.
    int c;
    while ((c = fgetc(pipe)) != EOF) block.push_back(static_cast<uint8_t>(c));
    pclose(pipe);
    return block;
}

// What version_sample.rc says.
VersionStrings sample_strings() {
    VersionStrings strings;
    strings.product_name = "\u00dcn\u00efc\u00f8d\u00e9 \u2603 Sample";
    strings.company_name = "Quote \"q\", back\\slash\tand tab";
    strings.file_version = "2.5.0.7";
    strings.product_version = "2.5";
    return strings;
}

void expect_strings(const VersionStrings& got, const VersionStrings& want, const std::string& row) {
    EXPECT_EQ(got.product_name, want.product_name) << row;
    EXPECT_EQ(got.company_name, want.company_name) << row;
    EXPECT_EQ(got.file_version, want.file_version) << row;
    EXPECT_EQ(got.product_version, want.product_version) << row;
}

// Offset of the node whose key is `key` (its first header byte).
size_t node_offset(const std::vector<uint8_t>& block, const std::string& key) {
    // Keys are stored in UTF-16LE, so an ASCII character becomes itself and a zero byte: "Co" is
    // 43 00 6F 00.
    std::vector<uint8_t> pattern;
    for (char c : key) {
        pattern.push_back(static_cast<uint8_t>(c));
        pattern.push_back(0);
    }
    const auto found = std::search(block.begin(), block.end(), pattern.begin(), pattern.end());
    // Three 16-bit words come before the key: the node's length, its value's length and its type,
    // hence the 6. The key must be in the block; a failed search yields the end, and the result
    // would then be size - 6, not a node.
    return static_cast<size_t>(found - block.begin()) - 6;
}

// Little-endian, low byte first: 0xFFF0 is written as F0 FF. Nothing checks the range, so at + 1
// must lie inside the block.
void put16(std::vector<uint8_t>* block, size_t at, uint16_t value) {
    (*block)[at] = static_cast<uint8_t>(value);
    (*block)[at + 1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get16(const std::vector<uint8_t>& block, size_t at) {
    return static_cast<uint16_t>(block[at] | block[at + 1] << 8);
}

TEST(VersionInfoTest, ReadsTheStringsOfAWindresBlockFromTheImageAndAlone) {
    const std::vector<uint8_t> image = sample_image();
    ASSERT_FALSE(image.empty()) << QUILLMARSH_VERSION_SAMPLE;
    VersionStrings strings;
    ASSERT_TRUE(image_version_strings(image.data(), image.size(), &strings));
    expect_strings(strings, sample_strings(), "image");

    const std::vector<uint8_t> block = sample_block();
    ASSERT_GT(block.size(), 6u) << "wrestool gave no block";
    ASSERT_TRUE(read_version_block(block.data(), block.size(), &strings));
    expect_strings(strings, sample_strings(), "block");
    EXPECT_EQ(stated_version(strings), "2.5");
    strings.product_version.clear();
    EXPECT_EQ(stated_version(strings), "2.5.0.7");
}

// The type 16 row does have a resource to look at, but its 64 bytes of 'v' give a node length of
// 0x7676 and no VS_VERSION_INFO key. The empty row may pass a null pointer with size 0, as data()
// of an empty vector is allowed to be null.
TEST(VersionInfoTest, ImagesWithoutABlockHaveNoStrings) {
    const std::string not_version(64, 'v');
    const struct {
        const char* name;
        std::vector<uint8_t> image;
    } rows[] = {
        {"no resources", pe_test::build_pe({}).bytes},
        {"only an RCDATA resource", pe_test::build_pe({{10, u"", 201, 0, "payload"}}).bytes},
        {"a type 16 resource that is no version block",
         pe_test::build_pe({{16, u"", 1, 1033, not_version}}).bytes},
        {"a text file", {'h', 'e', 'l', 'l', 'o'}},
        {"empty", {}},
    };
    for (const auto& row : rows) {
        VersionStrings strings;
        EXPECT_FALSE(image_version_strings(row.image.data(), row.image.size(), &strings))
            << row.name;
    }
}

TEST(VersionInfoTest, EveryCutOfTheBlockIsRefused) {
    const std::vector<uint8_t> block = sample_block();
    ASSERT_GT(block.size(), 6u);
    const size_t root_length = get16(block, 0);
    ASSERT_LE(root_length, block.size());
    // Stops short of root_length, since a cut of that size holds the complete root node; any bytes
    // of the block after it are not part of that node.
    for (size_t size = 0; size < root_length; ++size) {
        // A copy of exactly that size, so that AddressSanitizer sees any
        // read past it.
        const std::vector<uint8_t> cut(block.begin(), block.begin() + size);
        VersionStrings strings;
        EXPECT_FALSE(read_version_block(cut.data(), cut.size(), &strings)) << "cut at " << size;
    }
}

TEST(VersionInfoTest, EveryCutOfTheImageGivesTheStringsOrNothing) {
    const std::vector<uint8_t> image = sample_image();
    ASSERT_FALSE(image.empty());
    size_t readable = 0;
    for (size_t size = 0; size <= image.size(); ++size) {
        const std::vector<uint8_t> cut(image.begin(), image.begin() + size);
        VersionStrings strings;
        if (image_version_strings(cut.data(), cut.size(), &strings)) {
            expect_strings(strings, sample_strings(), "cut at " + std::to_string(size));
            ++readable;
        }
    }
    // The block lies before the end of the file, so some cuts still hold it.
    EXPECT_GT(readable, 0u);
}

// A length of 4 is less than the 6 header bytes, 0xFFF0 claims 65520 bytes, and 6 + 2 * 5 ends the
// node after "Compa", before the key's NUL. Byte 6 + 2 * 13 is the low byte of the last letter,
// making the key "StringFileInfX". A wrong node length must refuse the whole block, while a wrong
// value length must leave it readable.
TEST(VersionInfoTest, DamagedNodes) {
    VersionStrings no_company = sample_strings();
    no_company.company_name.clear();
    const VersionStrings none;
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>*)> damage;
        bool ok;
        VersionStrings want;
    } rows[] = {
        {"root key is not VS_VERSION_INFO", [](auto* b) { (*b)[6] = 'W'; }, false, {}},
        {"a string of length 0",
         [](auto* b) { put16(b, node_offset(*b, "CompanyName"), 0); },
         false,
         {}},
        {"a string shorter than its header",
         [](auto* b) { put16(b, node_offset(*b, "CompanyName"), 4); },
         false,
         {}},
        {"a string longer than its table",
         [](auto* b) { put16(b, node_offset(*b, "CompanyName"), 0xFFF0); },
         false,
         {}},
        {"a key that its node cuts before the NUL",
         [](auto* b) { put16(b, node_offset(*b, "CompanyName"), 6 + 2 * 5); },
         false,
         {}},
        {"a table longer than the block",
         [](auto* b) { put16(b, node_offset(*b, "040904b0"), 0xFFF0); },
         false,
         {}},
        {"a value length counted in bytes",
         [](auto* b) {
             const size_t at = node_offset(*b, "CompanyName");
             // The word at offset 2 counts a text value in 16-bit units; doubled it is the byte
             // count, and the string must still come out unchanged.
             put16(b, at + 2, static_cast<uint16_t>(2 * get16(*b, at + 2)));
         },
         true, sample_strings()},
        {"a value length past the node",
         [](auto* b) { put16(b, node_offset(*b, "CompanyName") + 2, 0xFFFF); }, true,
         sample_strings()},
        {"a value length of 0", [](auto* b) { put16(b, node_offset(*b, "CompanyName") + 2, 0); },
         true, no_company},
        {"no StringFileInfo",
         [](auto* b) { (*b)[node_offset(*b, "StringFileInfo") + 6 + 2 * 13] = 'X'; }, true, none},
    };
    const std::vector<uint8_t> block = sample_block();
    ASSERT_GT(block.size(), 6u);
    for (const auto& row : rows) {
        // A fresh copy for each row, so that one row's damage does not carry into the next.
        std::vector<uint8_t> damaged = block;
        row.damage(&damaged);
        VersionStrings strings;
        const bool ok = read_version_block(damaged.data(), damaged.size(), &strings);
        EXPECT_EQ(ok, row.ok) << row.name;
        if (ok && row.ok) expect_strings(strings, row.want, row.name);
    }
}

}  // namespace
