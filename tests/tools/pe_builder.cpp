/*
 * Builds small x86-64 PE32+ images in memory and records, under text labels, the file offsets at
 * which headers, directories and resource data landed. The main builder first has the resource
 * section laid out and serialised, because its size decides the raw sizes, the addresses after it
 * and the total file length. Only then does it allocate the zero-filled file and write headers and
 * section contents at computed offsets. Bytes that are not written stay zero, and the
 * little-endian writers depend on the buffer already having its full size. A separate function
 * returns a bare header-only program without sections or an optional header.
 */
#include "tests/tools/pe_builder.h"

#include <tuple>

namespace pe_test {

namespace {

constexpr size_t PE_OFFSET = 0x40;
constexpr size_t COFF_SIZE = 20;
constexpr size_t OPTIONAL_SIZE = 240;  // PE32+ with 16 data directories
constexpr size_t SECTION_HEADER_SIZE = 40;
constexpr size_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t TEXT_RVA = 0x1000;
constexpr uint32_t RSRC_RVA = 0x2000;
constexpr uint32_t HIGH_BIT = 0x80000000u;

// Rounds up to a multiple of `to`, which must not be zero: 93 becomes 96 for 8 and 512 for 0x200.
// Zero stays zero, so an empty section takes no room in the file.
size_t align(size_t value, size_t to) { return (value + to - 1) / to * to; }

// Named types sort before integer ones, as in a real directory.
struct TypeKey {
    bool named;
    std::u16string name;
    uint32_t id;
    // This order becomes the order of the root directory's entries on disk, since the tree is a
    // map walked from start to end. Two named keys compare by name alone and two integer keys by
    // id alone.
    bool operator<(const TypeKey& other) const {
        if (named != other.named) return named;
        return named ? name < other.name : id < other.id;
    }
};

using Languages = std::map<uint16_t, std::string>;
using Names = std::map<uint32_t, Languages>;

// An integer type is labelled by its id, such as "16"; a named one by its position among the named
// types, such as "#0". The caller must therefore pass the count of named types seen before this
// one.
std::string type_label(const TypeKey& key, size_t named_index) {
    return key.named ? "#" + std::to_string(named_index) : std::to_string(key.id);
}

void put_section_header(std::vector<uint8_t>* bytes, size_t at, const char* name, uint32_t rva,
                        uint32_t virtual_size, uint32_t raw_size, uint32_t raw_offset,
                        uint32_t characteristics) {
    // A name of eight characters fills the field and has no terminating zero; a shorter one relies
    // on the buffer being zeroed already.
    for (size_t i = 0; i < 8 && name[i] != 0; ++i) (*bytes)[at + i] = static_cast<uint8_t>(name[i]);
    put_le32(bytes, at + 8, virtual_size);
    put_le32(bytes, at + 12, rva);
    put_le32(bytes, at + 16, raw_size);
    put_le32(bytes, at + 20, raw_offset);
    put_le32(bytes, at + 36, characteristics);
}

// Fills in only the two entry counts of the 16-byte directory header. The entries, 8 bytes each,
// start right after it at `at` + 16.
void put_directory_header(std::vector<uint8_t>* bytes, size_t at, uint16_t named, uint16_t ids) {
    put_le16(bytes, at + 12, named);
    put_le16(bytes, at + 14, ids);
}

// The .rsrc section's bytes, with every directory offset relative to its
// start and every data RVA relative to the image. Fills image->at with file
// offsets, given that the section starts at file offset `base`.
std::vector<uint8_t> build_resource_section(const std::vector<Resource>& resources, size_t base,
                                            PeImage* image) {
    // Grouping by type, id and language merges resources that share a directory and sorts each
    // level. A repeated type, id and language triple keeps only the last data. For a named type
    // the numeric type is ignored and stored as 0, so equal names always meet in one key.
    std::map<TypeKey, Names> tree;
    for (const Resource& r : resources) {
        const TypeKey key = {!r.type_name.empty(), r.type_name, r.type_name.empty() ? r.type : 0};
        tree[key][r.id][r.language] = r.data;
    }

    // Breadth first: root, type directories, name directories, data entries,
    // type name strings, then the data.
    size_t cursor = 16 + 8 * tree.size();
    // This pass and the ones below only assign offsets, because a parent entry needs its child's
    // position before the child is written. Type 10, id 1, language 1033 with 5 bytes of data
    // gives: root at 0, type directory at 24, name directory at 48, data entry at 72, data at 88,
    // section size 93.
    std::map<TypeKey, size_t> type_dirs;
    for (const auto& [key, names] : tree) {
        type_dirs[key] = cursor;
        cursor += 16 + 8 * names.size();
    }
    std::map<std::pair<TypeKey, uint32_t>, size_t> name_dirs;
    for (const auto& [key, names] : tree) {
        for (const auto& [id, languages] : names) {
            name_dirs[{key, id}] = cursor;
            cursor += 16 + 8 * languages.size();
        }
    }
    std::map<std::tuple<TypeKey, uint32_t, uint16_t>, size_t> data_entries;
    for (const auto& [key, names] : tree) {
        for (const auto& [id, languages] : names) {
            for (const auto& language : languages) {
                data_entries[{key, id, language.first}] = cursor;
                cursor += 16;
            }
        }
    }
    std::map<TypeKey, size_t> type_strings;
    for (const auto& [key, names] : tree) {
        if (!key.named) continue;
        type_strings[key] = cursor;
        // A type name is stored as a 16-bit length followed by that many UTF-16 units, with no
        // terminator.
        cursor += 2 + 2 * key.name.size();
    }
    std::map<std::tuple<TypeKey, uint32_t, uint16_t>, size_t> blobs;
    for (const auto& [where, entry] : data_entries) {
        // Data starts on an 8-byte boundary within the section. Nothing is rounded after the last
        // item, so the section's size is exactly where its data ends.
        cursor = align(cursor, 8);
        blobs[where] = cursor;
        const auto& [key, id, language] = where;
        cursor += tree[key][id][language].size();
    }

    std::vector<uint8_t> section(cursor, 0);
    size_t named_types = 0;
    // Named and integer entries are counted separately in the header; the named ones come first in
    // the tree, matching the order in which the entries are written.
    for (const auto& [key, names] : tree) named_types += key.named ? 1 : 0;
    put_directory_header(&section, 0, static_cast<uint16_t>(named_types),
                         static_cast<uint16_t>(tree.size() - named_types));
    image->at["root"] = base;
    size_t type_index = 0;
    size_t named_index = 0;
    for (const auto& [key, names] : tree) {
        const std::string label = type_label(key, named_index);
        named_index += key.named ? 1 : 0;
        const size_t entry = 16 + 8 * type_index++;
        if (key.named) {
            const size_t text = type_strings[key];
            put_le16(&section, text, static_cast<uint16_t>(key.name.size()));
            for (size_t i = 0; i < key.name.size(); ++i) {
                put_le16(&section, text + 2 + 2 * i, static_cast<uint16_t>(key.name[i]));
            }
            // In the first word of an entry the high bit marks an offset to a name string; without
            // it the word is an integer id.
            put_le32(&section, entry, HIGH_BIT | static_cast<uint32_t>(text));
        } else {
            put_le32(&section, entry, key.id);
        }
        // In the second word the high bit marks a subdirectory. The language entries further down
        // leave it clear because they lead to a data entry.
        put_le32(&section, entry + 4, HIGH_BIT | static_cast<uint32_t>(type_dirs[key]));
        image->at["type " + label] = base + entry;
        image->at["dir " + label] = base + type_dirs[key];

        const size_t type_dir = type_dirs[key];
        put_directory_header(&section, type_dir, 0, static_cast<uint16_t>(names.size()));
        size_t name_index = 0;
        for (const auto& [id, languages] : names) {
            const std::string name_label = label + "/" + std::to_string(id);
            const size_t name_entry = type_dir + 16 + 8 * name_index++;
            put_le32(&section, name_entry, id);
            put_le32(&section, name_entry + 4,
                     HIGH_BIT | static_cast<uint32_t>(name_dirs[{key, id}]));
            image->at["name " + name_label] = base + name_entry;
            image->at["dir " + name_label] = base + name_dirs[{key, id}];

            const size_t name_dir = name_dirs[{key, id}];
            put_directory_header(&section, name_dir, 0, static_cast<uint16_t>(languages.size()));
            size_t language_index = 0;
            for (const auto& [language, data] : languages) {
                const std::string leaf = name_label + "/" + std::to_string(language);
                const size_t language_entry = name_dir + 16 + 8 * language_index++;
                const size_t data_entry = data_entries[{key, id, language}];
                const size_t blob = blobs[{key, id, language}];
                put_le32(&section, language_entry, language);
                put_le32(&section, language_entry + 4, static_cast<uint32_t>(data_entry));
                // Unlike the directory offsets, this address is relative to the image, hence the
                // added section RVA. Data at section offset 88 is stored as 0x2058.
                put_le32(&section, data_entry, RSRC_RVA + static_cast<uint32_t>(blob));
                put_le32(&section, data_entry + 4, static_cast<uint32_t>(data.size()));
                std::copy(data.begin(), data.end(), section.begin() + static_cast<ptrdiff_t>(blob));
                image->at["lang " + leaf] = base + language_entry;
                image->at["data " + leaf] = base + data_entry;
                image->at["bytes " + leaf] = base + blob;
            }
        }
    }
    return section;
}

}  // namespace

// Overwrites two bytes in place, low byte first. The vector is never grown, so `at` + 2 must not
// exceed its size.
void put_le16(std::vector<uint8_t>* bytes, size_t at, uint16_t value) {
    (*bytes)[at] = static_cast<uint8_t>(value);
    (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The headers take one 0x200 block and .text the next, so .rsrc always starts at file offset
// 0x400. With 93 bytes of resources and relocations, .rsrc fills 0x400 to 0x5FF, .reloc starts at
// 0x600 and the file is 0x800 bytes long.
PeImage build_pe(const std::vector<Resource>& resources, bool relocations) {
    PeImage image;
    const bool has_resources = !resources.empty();
    const size_t text_offset = FILE_ALIGNMENT;
    const size_t rsrc_offset = text_offset + FILE_ALIGNMENT;
    std::vector<uint8_t> rsrc;
    if (has_resources) rsrc = build_resource_section(resources, rsrc_offset, &image);
    const size_t rsrc_raw = align(rsrc.size(), FILE_ALIGNMENT);
    const uint16_t section_count =
        static_cast<uint16_t>(1 + (has_resources ? 1 : 0) + (relocations ? 1 : 0));
    // The relocations follow the last section, in memory and in the file.
    const uint32_t reloc_rva = static_cast<uint32_t>(
        has_resources ? RSRC_RVA + align(rsrc.size(), SECTION_ALIGNMENT) : RSRC_RVA);
    const size_t reloc_offset = rsrc_offset + rsrc_raw;
    constexpr uint32_t RELOC_SIZE = 12;  // one block: page, size, one entry, one padding entry

    std::vector<uint8_t>& bytes = image.bytes;
    // Must precede every write below, since the writers do not extend the buffer.
    bytes.assign(rsrc_offset + rsrc_raw + (relocations ? FILE_ALIGNMENT : 0), 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put_le32(&bytes, 0x3C, PE_OFFSET);
    bytes[PE_OFFSET] = 'P';
    bytes[PE_OFFSET + 1] = 'E';
    image.at["pe"] = PE_OFFSET;

    const size_t coff = PE_OFFSET + 4;
    put_le16(&bytes, coff, 0x8664);  // x86-64
    put_le16(&bytes, coff + 2, section_count);
    put_le16(&bytes, coff + 16, OPTIONAL_SIZE);
    put_le16(&bytes, coff + 18, 0x0022);  // executable, large-address aware

    const size_t optional = coff + COFF_SIZE;
    image.at["optional"] = optional;
    put_le16(&bytes, optional, 0x20B);
    put_le32(&bytes, optional + 16, TEXT_RVA);                           // entry point
    put_le32(&bytes, optional + 24, static_cast<uint32_t>(IMAGE_BASE));  // low half
    put_le32(&bytes, optional + 32, SECTION_ALIGNMENT);
    put_le32(&bytes, optional + 36, FILE_ALIGNMENT);
    put_le16(&bytes, optional + 40, 6);  // operating system version 6.0
    put_le16(&bytes, optional + 48, 6);  // subsystem version 6.0
    // The image size ends on a section boundary after the last section: 0x2000 with .text alone,
    // 0x3000 with a small .rsrc, 0x4000 when .reloc follows it.
    put_le32(&bytes, optional + 56,
             relocations ? reloc_rva + SECTION_ALIGNMENT
                         : static_cast<uint32_t>(RSRC_RVA + align(rsrc.size(), SECTION_ALIGNMENT)));
    put_le32(&bytes, optional + 60, FILE_ALIGNMENT);  // size of headers
    put_le16(&bytes, optional + 68, 2);               // Windows GUI
    put_le32(&bytes, optional + 108, 16);             // data directories
    const size_t resource_dir =
        optional + size_t{112} + size_t{2} * 8;  // directory 2 of 8 bytes each
    // Recorded even without resources, when the directory's address and size stay zero.
    image.at["resource dir"] = resource_dir;
    if (has_resources) {
        put_le32(&bytes, resource_dir, RSRC_RVA);
        put_le32(&bytes, resource_dir + 4, static_cast<uint32_t>(rsrc.size()));
    }

    // The section table starts at 0x148, so even three headers of 40 bytes end at 0x1C0, inside
    // the 0x200 bytes declared for the headers.
    const size_t sections = optional + OPTIONAL_SIZE;
    image.at["sections"] = sections;
    // The virtual size of 16 covers the single instruction and the 8-byte slot at offset 8 that
    // the relocation refers to.
    put_section_header(&bytes, sections, ".text", TEXT_RVA, 16, FILE_ALIGNMENT,
                       static_cast<uint32_t>(text_offset), 0x60000020);
    bytes[text_offset] = 0xC3;  // ret
    if (has_resources) {
        const size_t header = sections + SECTION_HEADER_SIZE;
        image.at["rsrc header"] = header;
        put_section_header(&bytes, header, ".rsrc", RSRC_RVA, static_cast<uint32_t>(rsrc.size()),
                           static_cast<uint32_t>(rsrc_raw), static_cast<uint32_t>(rsrc_offset),
                           0x40000040);
        std::copy(rsrc.begin(), rsrc.end(), bytes.begin() + static_cast<ptrdiff_t>(rsrc_offset));
    }
    image.at["text"] = text_offset;
    image.at["reloc dir"] = optional + size_t{112} + size_t{5} * 8;
    image.at["debug dir"] = optional + size_t{112} + size_t{6} * 8;
    if (relocations) {
        // The header takes the next free slot in the table: the third after .rsrc, or the second
        // when there are no resources.
        const size_t header = sections + SECTION_HEADER_SIZE * (has_resources ? 2 : 1);
        image.at["reloc header"] = header;
        put_section_header(&bytes, header, ".reloc", reloc_rva, RELOC_SIZE, FILE_ALIGNMENT,
                           static_cast<uint32_t>(reloc_offset), 0x42000040);
        put_le32(&bytes, image.at["reloc dir"], reloc_rva);
        put_le32(&bytes, image.at["reloc dir"] + 4, RELOC_SIZE);
        put_le32(&bytes, reloc_offset, TEXT_RVA);
        put_le32(&bytes, reloc_offset + 4, RELOC_SIZE);
        // The top four bits hold the fix-up type and the low twelve the offset in the page, giving
        // 0xA008. The two bytes after it stay zero as the padding entry that brings the block to
        // 12 bytes.
        put_le16(&bytes, reloc_offset + 8, (10 << 12) | 8);  // 64-bit fix-up at .text + 8
        put_le32(&bytes, text_offset + 8, static_cast<uint32_t>(IMAGE_BASE + TEXT_RVA));
    }
    // Set whether or not there are resources. Without them no .rsrc section stands here, and
    // .reloc, if requested, takes this same address and offset.
    image.rsrc_rva = RSRC_RVA;
    image.rsrc_offset = rsrc_offset;
    return image;
}

// The 88 bytes are a DOS header, the PE signature and a COFF header whose section count and
// optional header size are zero. The characteristics come to 0x2022 for a DLL and 0x0022
// otherwise.
std::vector<uint8_t> minimal_program(bool dll) {
    std::vector<uint8_t> image(0x40 + 4 + 20, 0);
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3C] = 0x40;
    image[0x40] = 'P';
    image[0x41] = 'E';
    image[0x44] = 0x64;  // machine 0x8664, x64
    image[0x45] = 0x86;
    image[0x40 + 4 + 18] = 0x22;  // executable, large-address aware
    image[0x40 + 4 + 19] = dll ? 0x20 : 0x00;
    return image;
}

}  // namespace pe_test
