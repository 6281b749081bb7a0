// The executable reader of the host tools over hand-built PE images: where it
// finds RT_RCDATA 201, and how it refuses images that are cut short, point
// outside themselves, loop, or lack the payload. Every call gets an exact-size
// copy of the image, so that AddressSanitizer sees a read past the end.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/common/test_files.h"
#include "tests/tools/pe_builder.h"
#include "tools/common/pe_reader.h"

namespace {

using pe_test::build_pe;
using pe_test::PeImage;
using pe_test::put_le16;
using pe_test::put_le32;
using pe_test::Resource;
namespace fs = std::filesystem;

// These are the integer resource types Windows defines. The payload's own type, RT_RCDATA, appears
// in the tables below as the plain number 10 because the keys of PeImage::at spell types in
// decimal, as in "type 10" or "data 10/201/0".
constexpr uint32_t RT_ICON = 3;
constexpr uint32_t RT_GROUP_ICON = 14;
constexpr uint32_t RT_VERSION = 16;
constexpr uint32_t RT_MANIFEST = 24;
// In an eight-byte entry of a resource directory the top bit has a meaning in both halves. In the
// first half it marks a name string instead of an integer identifier. In the second it marks an
// offset to a further directory instead of a data entry. HIGH_BIT alone is therefore a directory
// at offset 0, which is the root.
constexpr uint32_t HIGH_BIT = 0x80000000u;
// This is 1033 in decimal, the form in which the language shows up in keys such as "lang
// 10/201/1033".
constexpr uint16_t ENGLISH_US = 0x0409;

// The explicit length of 9 keeps the zero bytes. Built from the literal alone, the string would
// end at the first of them, after five characters. With the 40 bytes of 'p' the payload is 49
// bytes long.
const std::string PAYLOAD = std::string("QMZ1\x5D\x00\x00\x00\x01", 9) + std::string(40, 'p');

// The executable's resources as the bootstrapper ships them.
std::vector<Resource> shipped_resources() {
    // The payload is the only neutral-language entry (0) here. The sizes matter to later tests: a
    // message expected further down names the icon's 300 bytes, and the keys "bytes 3/1/1033" and
    // "type 16" exist only because of these rows.
    return {
        {RT_ICON, u"", 1, ENGLISH_US, std::string(300, 'i')},
        {RT_GROUP_ICON, u"", 101, ENGLISH_US, std::string(20, 'g')},
        {RT_VERSION, u"", 1, ENGLISH_US, std::string(90, 'v')},
        {RT_MANIFEST, u"", 1, ENGLISH_US, std::string(120, 'm')},
        {10, u"", 201, 0, PAYLOAD},
    };
}

// The outcome of one search. The offset and size are file positions that mean something only when
// the status is PE_RESOURCE_FOUND, while the error text is what the refusal tests read.
struct Lookup {
    PeResourceStatus status;
    size_t offset;
    size_t size;
    std::string error;
};

Lookup look_up(const std::vector<uint8_t>& bytes) {
    // An image cut with resize() keeps its old, larger allocation, so a read past the new end
    // would still land in memory the vector owns. Copying the range gives the reader a buffer that
    // ends where the image does.
    const std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // The status set here is only a starting value, which the return value of the search replaces
    // on the next line.
    Lookup result = {PeResourceStatus::PE_RESOURCE_MALFORMED, 0, 0, ""};
    result.status = locate_payload_resource(exact, &result.offset, &result.size, &result.error);
    return result;
}

// A failed search yields an empty string. That can't pass for success where a nonempty payload is
// expected, so a caller may compare the result without checking the status first.
std::string found_bytes(const std::vector<uint8_t>& bytes, const Lookup& found) {
    if (found.status != PeResourceStatus::PE_RESOURCE_FOUND) return "";
    // The iterators are formed from the reader's offset and size unchecked, so a range outside the
    // image shows up here as a bad read under AddressSanitizer.
    return std::string(bytes.begin() + static_cast<ptrdiff_t>(found.offset),
                       bytes.begin() + static_cast<ptrdiff_t>(found.offset + found.size));
}

// An offset inside the resource section as its tables store it: from the
// section's first byte.
uint32_t relative(const PeImage& image, const std::string& key) {
    // The root sits at the section's first byte and so gives 0. An unknown key makes at() throw,
    // which fails the test instead of damaging some other byte. The result suits directory and
    // data entry offsets, but not the address inside a data entry, which is an RVA.
    return static_cast<uint32_t>(image.at.at(key) - image.rsrc_offset);
}

// The edit runs on the finished image and finds its bytes through PeImage::at. As a plain function
// pointer it accepts only lambdas without captures.
struct FoundRow {
    const char* name;
    std::vector<Resource> resources;
    void (*edit)(PeImage* image);  // may be null
    std::string expected;
};

TEST(PeResourceTest, FindsThePayloadResource) {
    std::vector<Resource> with_named_type = shipped_resources();
    // PE puts named types ahead of integer ones, so this 201 is met before the real one. A search
    // that matched the identifier without checking the type would return these bytes.
    with_named_type.push_back({0, u"PNG", 201, 0, "named type, not RT_RCDATA"});
    // The language rows fix the choice among entries of resource 201: the neutral one wins even
    // when it is listed second, and an English one is accepted when it stands alone. The one-byte
    // row holds the smallest size that still counts as found, since a size of zero has a status of
    // its own.
    const FoundRow rows[] = {
        {"payload alone", {{10, u"", 201, 0, PAYLOAD}}, nullptr, PAYLOAD},
        {"among the shipped icon, version and manifest", shipped_resources(), nullptr, PAYLOAD},
        {"a string-named type with identifier 201 before it", with_named_type, nullptr, PAYLOAD},
        {"other RCDATA identifiers on both sides",
         {{10, u"", 200, 0, "two hundred"}, {10, u"", 201, 0, PAYLOAD}, {10, u"", 202, 0, "202"}},
         nullptr,
         PAYLOAD},
        {"only an English language entry", {{10, u"", 201, ENGLISH_US, PAYLOAD}}, nullptr, PAYLOAD},
        {"neutral language taken although listed second",
         {{10, u"", 201, 0, PAYLOAD}, {10, u"", 201, ENGLISH_US, "english"}},
         [](PeImage* image) {
             // Swap the two language entries: English first, neutral second.
             const size_t neutral = image->at.at("lang 10/201/0");
             const size_t english = image->at.at("lang 10/201/1033");
             // Eight bytes are one whole directory entry, the language and the offset of its data
             // entry, so each language keeps its own data and only the order changes. The
             // builder's input order alone is not relied on to produce this unsorted table.
             for (size_t i = 0; i < 8; ++i)
                 std::swap(image->bytes[neutral + i], image->bytes[english + i]);
         },
         PAYLOAD},
        {"a one-byte resource", {{10, u"", 201, 0, "Q"}}, nullptr, "Q"},
    };
    for (const FoundRow& row : rows) {
        SCOPED_TRACE(row.name);
        PeImage image = build_pe(row.resources);
        if (row.edit != nullptr) row.edit(&image);
        ASSERT_TRUE(is_pe_image(image.bytes));
        const Lookup found = look_up(image.bytes);
        // The status is asserted, not just expected, so that the comparisons below never run on a
        // meaningless offset and size.
        ASSERT_EQ(found.status, PeResourceStatus::PE_RESOURCE_FOUND) << found.error;
        EXPECT_EQ(found_bytes(image.bytes, found), row.expected);

        size_t offset = 0;
        size_t size = 0;
        std::string error;
        // The yes-or-no form of the search has to agree with the detailed one, down to the same
        // offset and size.
        EXPECT_TRUE(find_payload_resource(image.bytes, &offset, &size, &error));
        EXPECT_EQ(offset, found.offset);
        EXPECT_EQ(size, found.size);
    }
}

// The status separates three refusals: a broken image, a sound image without the payload, and a
// payload of no bytes. The message part is matched as a substring, so it pins which check refused
// the image without fixing the whole wording.
struct RefusalRow {
    const char* name;
    std::vector<Resource> resources;
    void (*damage)(PeImage* image);  // may be null
    PeResourceStatus status;
    const char* message_part;
};

TEST(PeResourceTest, RefusesDamagedImagesAndImagesWithoutThePayload) {
    using S = PeResourceStatus;
    const std::vector<Resource> shipped = shipped_resources();
    // Each row spoils one thing and leaves the rest sound. Some values are picked for overflow:
    // with a PE offset of 0xFFFFFFF0, adding the 24 bytes of signature and COFF header in 32 bits
    // would wrap round to 8 and look valid. The cut inside the payload's bytes expects "resource
    // directory", not "payload data", because the directory's stated size covers those bytes and
    // is checked first. The row that aims the payload at 0x1000 works only while .text is shorter
    // than the 49-byte payload.
    const RefusalRow rows[] = {
        // Cut short at each layer.
        {"empty file", shipped, [](PeImage* i) { i->bytes.clear(); }, S::PE_RESOURCE_MALFORMED,
         "not a PE image"},
        {"cut inside the DOS header", shipped, [](PeImage* i) { i->bytes.resize(0x3E); },
         S::PE_RESOURCE_MALFORMED, "not a PE image"},
        {"cut inside the COFF header", shipped,
         [](PeImage* i) { i->bytes.resize(i->at.at("pe") + 10); }, S::PE_RESOURCE_MALFORMED,
         "not a PE image"},
        {"cut inside the optional header", shipped,
         [](PeImage* i) { i->bytes.resize(i->at.at("optional") + 100); }, S::PE_RESOURCE_MALFORMED,
         "optional header"},
        {"cut inside the section table", shipped,
         [](PeImage* i) { i->bytes.resize(i->at.at("sections") + 50); }, S::PE_RESOURCE_MALFORMED,
         "section headers"},
        {"cut inside the root resource directory", shipped,
         [](PeImage* i) { i->bytes.resize(i->at.at("root") + 8); }, S::PE_RESOURCE_MALFORMED,
         "resource directory"},
        {"cut inside the payload's bytes", shipped,
         [](PeImage* i) { i->bytes.resize(i->at.at("bytes 10/201/0") + 3); },
         S::PE_RESOURCE_MALFORMED, "resource directory"},
        // Headers that point outside the file.
        {"PE offset near 4 GiB", shipped, [](PeImage* i) { put_le32(&i->bytes, 0x3C, 0xFFFFFFF0); },
         S::PE_RESOURCE_MALFORMED, "not a PE image"},
        {"PE signature misspelt", shipped, [](PeImage* i) { i->bytes[i->at.at("pe") + 1] = 'X'; },
         S::PE_RESOURCE_MALFORMED, "not a PE image"},
        {"optional header longer than the file", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("pe") + 4 + 16, 0xFFFF); },
         S::PE_RESOURCE_MALFORMED, "optional header"},
        {"optional header magic unknown", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("optional"), 0x107); },
         S::PE_RESOURCE_MALFORMED, "magic"},
        {"65535 sections", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("pe") + 4 + 2, 0xFFFF); },
         S::PE_RESOURCE_MALFORMED, "section headers"},
        {"resource section's file offset past the end", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("rsrc header") + 20, 0xFFFFFE00); },
         S::PE_RESOURCE_MALFORMED, "resource directory"},
        {"resource directory RVA in no section", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("resource dir"), 0x9000); },
         S::PE_RESOURCE_MALFORMED, "resource directory"},
        {"resource directory larger than its section", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("resource dir") + 4, 0x10000); },
         S::PE_RESOURCE_MALFORMED, "resource directory"},
        // Resource tables that point outside the resource directory.
        {"root entry counts past the directory", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("root") + 14, 0xFFFF); },
         S::PE_RESOURCE_MALFORMED, "root resource directory"},
        {"RT_RCDATA directory offset out of bounds", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("type 10") + 4, HIGH_BIT | 0x7FFFFFF0); },
         S::PE_RESOURCE_MALFORMED, "RT_RCDATA type directory"},
        {"RT_RCDATA directory header in bounds, its entries not", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("dir 10") + 14, 0x4000); },
         S::PE_RESOURCE_MALFORMED, "RT_RCDATA type directory"},
        {"201 directory offset out of bounds", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("name 10/201") + 4, HIGH_BIT | 0xFFFFF); },
         S::PE_RESOURCE_MALFORMED, "resource 201 directory"},
        {"data entry offset out of bounds", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("lang 10/201/0") + 4, 0x7FFFFFF0); },
         S::PE_RESOURCE_MALFORMED, "data entry"},
        {"payload RVA in no section", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("data 10/201/0"), 0x7000); },
         S::PE_RESOURCE_MALFORMED, "payload data"},
        {"payload size past its section", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("data 10/201/0") + 4, 0xFFFFFFFF); },
         S::PE_RESOURCE_MALFORMED, "payload data"},
        {"payload RVA in the code section, size past it", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("data 10/201/0"), 0x1000); },
         S::PE_RESOURCE_MALFORMED, "payload data"},
        // Loops and levels out of place.
        {"RT_RCDATA entry loops to the root", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("type 10") + 4, HIGH_BIT); },
         S::PE_RESOURCE_MALFORMED, "loops"},
        {"201 entry loops to the root", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("name 10/201") + 4, HIGH_BIT); },
         S::PE_RESOURCE_MALFORMED, "loops"},
        {"201 entry loops to its own directory", shipped,
         [](PeImage* i) {
             // The target is the directory that holds this very entry. It is well formed and in
             // bounds, so only a record of the directories already entered can stop the walk from
             // going round for ever.
             put_le32(&i->bytes, i->at.at("name 10/201") + 4, HIGH_BIT | relative(*i, "dir 10"));
         },
         S::PE_RESOURCE_MALFORMED, "loops"},
        {"RT_RCDATA entry points at data", shipped,
         [](PeImage* i) {
             // The offset leads to a real data entry, but without the top bit the type entry
             // claims to be a leaf. Data is allowed at the language level only.
             put_le32(&i->bytes, i->at.at("type 10") + 4, relative(*i, "data 10/201/0"));
         },
         S::PE_RESOURCE_MALFORMED, "points at data"},
        {"language entry points at a directory", shipped,
         [](PeImage* i) {
             // The target has already been entered, so this is a loop as well. The expected text
             // shows that the level is judged first: below type, name and language no directory is
             // accepted, wherever it points.
             put_le32(&i->bytes, i->at.at("lang 10/201/0") + 4,
                      HIGH_BIT | relative(*i, "dir 10/201"));
         },
         S::PE_RESOURCE_MALFORMED, "fourth level"},
        // Sound images without the payload: the bootstrapper's own words.
        {"no resource section", {}, nullptr, S::PE_RESOURCE_MISSING, PAYLOAD_MISSING_MESSAGE},
        {"data directory table ends before the resource entry", shipped,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("optional") + 108, 2); },
         S::PE_RESOURCE_MISSING, PAYLOAD_MISSING_MESSAGE},
        {"RT_RCDATA present without 201",
         {{RT_ICON, u"", 1, ENGLISH_US, "icon"},
          {10, u"", 200, 0, PAYLOAD},
          {10, u"", 202, 0, PAYLOAD}},
         nullptr,
         S::PE_RESOURCE_MISSING,
         PAYLOAD_MISSING_MESSAGE},
        {"201 under other types only",
         {{RT_ICON, u"", 201, 0, PAYLOAD},
          {RT_MANIFEST, u"", 201, 0, PAYLOAD},
          {10, u"", 1, 0, "x"}},
         nullptr,
         S::PE_RESOURCE_MISSING,
         PAYLOAD_MISSING_MESSAGE},
        {"201 under a string-named type called RCDATA",
         {{0, u"RCDATA", 201, 0, PAYLOAD}},
         nullptr,
         S::PE_RESOURCE_MISSING,
         PAYLOAD_MISSING_MESSAGE},
        {"201 with no language entry", shipped,
         [](PeImage* i) { put_le16(&i->bytes, i->at.at("dir 10/201") + 14, 0); },
         S::PE_RESOURCE_MISSING, PAYLOAD_MISSING_MESSAGE},
        {"empty payload resource",
         {{10, u"", 201, 0, ""}},
         nullptr,
         S::PE_RESOURCE_EMPTY,
         PAYLOAD_EMPTY_MESSAGE},
    };
    // Every row builds a fresh image, so damage from one row cannot reach the next.
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        PeImage image = build_pe(row.resources);
        if (row.damage != nullptr) row.damage(&image);
        const Lookup result = look_up(image.bytes);
        EXPECT_EQ(result.status, row.status) << result.error;
        EXPECT_NE(result.error.find(row.message_part), std::string::npos) << result.error;
        // The tools report an error as one line, so the message must bring no line break of its
        // own.
        EXPECT_EQ(result.error.find('\n'), std::string::npos);
        size_t offset = 0;
        size_t size = 0;
        std::string error;
        // The yes-or-no form turns malformed, missing and empty alike into false.
        EXPECT_FALSE(find_payload_resource(image.bytes, &offset, &size, &error));
    }
}

// The one walk of the tree lists every resource the builder wrote, with its
// keys and bytes, whatever the payload search then makes of them.
TEST(PeResourceTest, ListsEveryResourceOfTheTree) {
    // The additions cover what the shipped set lacks: a type named by a string, a second language
    // under an identifier that already has one, and an item whose only byte is zero, which any
    // handling of the data as a C string would lose.
    std::vector<Resource> many = shipped_resources();
    many.push_back({0, u"PNG", 7, ENGLISH_US, "a string-named type"});
    many.push_back({10, u"", 201, ENGLISH_US, "the payload in English too"});
    many.push_back({10, u"", 5, 0, std::string(1, '\0')});
    const struct {
        const char* name;
        std::vector<Resource> resources;
    } rows[] = {
        {"none", {}},
        {"the shipped ones", shipped_resources()},
        {"named types, two languages, a one-byte item", many},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // In this namespace PeImage means the builder's type through the using-declaration above,
        // so the reader's type of the same name needs its leading "::" below.
        const PeImage image = build_pe(row.resources);
        // The listed items point into this buffer instead of holding copies, as the bounds checks
        // below show, so it must outlive them.
        const std::vector<uint8_t> exact(image.bytes.begin(), image.bytes.end());
        ::PeImage pe;
        std::string error;
        ASSERT_TRUE(read_pe_image(exact.data(), exact.size(), &pe, &error)) << error;
        std::vector<ResourceItem> items;
        ASSERT_TRUE(read_resources(pe, &items, &error)) << error;
        // A multiset ignores the order in which the tree is walked but still counts repeats. With
        // a plain set, a resource listed twice would go unnoticed.
        std::multiset<std::string> listed;
        for (const ResourceItem& item : items) {
            // Both ends are asserted before the bytes are read, so a bad pointer stops the test
            // here and is not followed.
            ASSERT_GE(item.data, exact.data());
            ASSERT_LE(item.data + item.size, exact.data() + exact.size());
            // The UTF-16 name is narrowed unit by unit, which is faithful only for ASCII names
            // such as "PNG". The written side below narrows in the same way. The added named
            // resource becomes "PNG/7/1033=a string-named type" on both sides.
            const std::string type = item.type.named
                                         ? std::string(item.type.text.begin(), item.type.text.end())
                                         : std::to_string(item.type.id);
            listed.insert(type + "/" + std::to_string(item.name.id) + "/" +
                          std::to_string(item.language) + "=" +
                          std::string(item.data, item.data + item.size));
        }
        std::multiset<std::string> written;
        for (const Resource& resource : row.resources) {
            const std::string type =
                resource.type_name.empty()
                    ? std::to_string(resource.type)
                    : std::string(resource.type_name.begin(), resource.type_name.end());
            written.insert(type + "/" + std::to_string(resource.id) + "/" +
                           std::to_string(resource.language) + "=" + resource.data);
        }
        EXPECT_EQ(listed, written);
    }
}

// Damage anywhere in the tree, not only on the payload's path, makes the
// whole image malformed: the payload search reads the tree that the writer
// rebuilds, and both name the entry at fault.
TEST(PeResourceTest, RefusesDamageAnywhereInTheTree) {
    // The row that lists a resource twice needs a second language entry to rewrite: setting its
    // language from 1033 to 0 makes it equal to the neutral entry beside it.
    std::vector<Resource> two_languages = shipped_resources();
    two_languages.push_back({10, u"", 201, ENGLISH_US, "english"});
    // The messages are matched with their numbers, so they must name the entry at fault. An offset
    // is printed without its top bit: HIGH_BIT | 0xFFF0 is reported as 0xfff0, and a bare HIGH_BIT
    // as the directory at 0x0.
    const struct {
        const char* name;
        std::vector<Resource> resources;
        void (*damage)(PeImage* image);
        const char* message_part;
    } rows[] = {
        {"the icon's data in no section", shipped_resources(),
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("data 3/1/1033"), 0x7000); },
         "resource 1 data of 300 bytes at RVA 0x7000 is not inside"},
        {"the version's directory past the resource directory", shipped_resources(),
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("type 16") + 4, HIGH_BIT | 0xFFF0); },
         "type 16 directory at 0xfff0 runs past the resource directory"},
        {"a language named by a string", shipped_resources(),
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("lang 24/1/1033"), HIGH_BIT | 0x10); },
         "a language named by a string"},
        {"one type, name and language twice", two_languages,
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("lang 10/201/1033"), 0); }, "listed twice"},
        {"the manifest's entry loops to the root", shipped_resources(),
         [](PeImage* i) { put_le32(&i->bytes, i->at.at("name 24/1") + 4, HIGH_BIT); },
         "resource 1 entry loops back to the directory at 0x0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeImage image = build_pe(row.resources);
        // The image must be accepted before it is damaged. Otherwise a fault in the builder could
        // pass for the refusal under test.
        ASSERT_EQ(look_up(image.bytes).status, PeResourceStatus::PE_RESOURCE_FOUND);
        row.damage(&image);
        const Lookup result = look_up(image.bytes);
        EXPECT_EQ(result.status, PeResourceStatus::PE_RESOURCE_MALFORMED) << result.error;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(result.error.rfind("malformed executable: ", 0), 0u) << result.error;
        EXPECT_NE(result.error.find(row.message_part), std::string::npos) << result.error;
    }
}

// Every prefix of the image and every header or table byte set to 0xFF or 0:
// each is either found inside the file or refused, never read out of bounds.
TEST(PeResourceTest, EveryPrefixAndEveryTableByteIsHandled) {
    const PeImage image = build_pe(shipped_resources());
    // The walk maps the whole resource directory before reading it, so a
    // prefix is good exactly when it holds all of it.
    const size_t resource_size = image.bytes[image.at.at("resource dir") + 4] |
                                 image.bytes[image.at.at("resource dir") + 5] << 8;
    // Two bytes of the size field are enough, because these resources come to a few hundred bytes,
    // far below 64 KiB. The end is exclusive: a prefix of exactly resource_end bytes is already
    // good.
    const size_t resource_end = image.at.at("root") + resource_size;
    // The bound is inclusive, so the run covers the empty file as well as the whole image.
    for (size_t length = 0; length <= image.bytes.size(); ++length) {
        const std::vector<uint8_t> prefix(image.bytes.begin(),
                                          image.bytes.begin() + static_cast<ptrdiff_t>(length));
        const Lookup result = look_up(prefix);
        // Two truth values are compared, so the test fails both when a short prefix is accepted
        // and when a sufficient one is refused.
        EXPECT_EQ(result.status == PeResourceStatus::PE_RESOURCE_FOUND, length >= resource_end)
            << "prefix of " << length << " bytes: " << result.error;
        if (result.status == PeResourceStatus::PE_RESOURCE_FOUND) {
            EXPECT_EQ(found_bytes(prefix, result), PAYLOAD);
        }
    }

    // The tables: headers up to the section table's end, and the resource
    // directories and data entries up to the first resource's bytes.
    std::vector<size_t> positions;
    // The 80 bytes are two section headers of 40 bytes, .text and .rsrc. The image is built
    // without relocations, so there is no third.
    for (size_t at = 0; at < image.at.at("sections") + 80; ++at) positions.push_back(at);
    for (size_t at = image.at.at("root"); at < image.at.at("bytes 3/1/1033"); ++at) {
        positions.push_back(at);
    }
    for (size_t at : positions) {
        // 0xFF drives counts, sizes and offsets far out of range, while 0 empties them or clears a
        // flag. Where the byte already has the value, the image is unchanged and simply found
        // again.
        for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}}) {
            // The copy starts from the sound image each time, so exactly one byte differs from it
            // at most.
            std::vector<uint8_t> damaged = image.bytes;
            damaged[at] = value;
            const Lookup result = look_up(damaged);
            // Many of these bytes don't matter to the search, so neither outcome is required. What
            // must hold is that a find lies inside the file and a refusal says why.
            if (result.status == PeResourceStatus::PE_RESOURCE_FOUND) {
                EXPECT_LE(result.offset + result.size, damaged.size()) << "byte " << at;
            } else {
                EXPECT_FALSE(result.error.empty()) << "byte " << at;
            }
        }
    }
}

// Another reader of the same images: Python's pefile, as the Windows loader's
// stand-in, finds the same bytes, so the builder writes real PE structures.
TEST(PeResourceTest, PefileReadsTheBuiltImagesAlike) {
    const char* python = "/usr/bin/python3";
    // The interpreter is looked for first, and only then asked to import pefile. Without either,
    // the test is skipped, not failed.
    if (access(python, X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-pefile is not installed";
    }
    // The script writes the bytes of the first language entry under RT_RCDATA 201, which is enough
    // because both rows have just one language there. It uses the raw output buffer, as text
    // output would not carry arbitrary bytes.
    const std::string script =
        "import pefile, sys\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:\n"
        "    if t.id != 10: continue\n"
        "    for n in t.directory.entries:\n"
        "        if n.id != 201: continue\n"
        "        d = n.directory.entries[0].data.struct\n"
        "        sys.stdout.buffer.write(pe.get_data(d.OffsetToData, d.Size))\n";
    std::vector<Resource> with_named_type = shipped_resources();
    with_named_type.push_back({0, u"PNG", 201, 0, "named"});
    const struct {
        const char* name;
        std::vector<Resource> resources;
    } rows[] = {
        {"shipped resources", shipped_resources()},
        {"with a string-named type", with_named_type},
    };
    // One directory serves both rows, and each row overwrites the files of the one before.
    const test_files::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PeImage image = build_pe(row.resources);
        test_files::write_bytes(dir / "image.exe", image.bytes);
        test_files::write_file(dir / "script.py", script);
        const std::string command = std::string(python) + " " + (dir / "script.py").string() + " " +
                                    (dir / "image.exe").string() + " > " +
                                    (dir / "out.bin").string();
        // A script that fails ends the test here, before its output is compared.
        ASSERT_EQ(system(command.c_str()), 0);
        EXPECT_EQ(test_files::read_file(dir / "out.bin"), PAYLOAD);
        EXPECT_EQ(found_bytes(image.bytes, look_up(image.bytes)), PAYLOAD);
    }
}

}  // namespace
