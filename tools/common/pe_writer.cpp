#include "tools/common/pe_writer.h"

#include <algorithm>
#include <cstddef>

#include "payload/payload_header.h"
#include "tools/common/pe_reader.h"

namespace {

constexpr uint16_t LANGUAGE_NEUTRAL = 0;
// Resource data starts on this boundary, as resource compilers place it.
constexpr uint64_t RESOURCE_DATA_ALIGNMENT = 8;
// A stub's tree holds a handful of resources; these caps only keep a
// crafted tree whose directories share subdirectories from taking forever.
constexpr uint64_t MAX_RESOURCES = 65536;
constexpr uint64_t MAX_DIRECTORY_VISITS = 65536;
// Flags of a resource section as linkers write them: initialised, readable data.
constexpr uint32_t RESOURCE_SECTION_FLAGS = PE_SECTION_INITIALIZED_DATA | PE_SECTION_READ;
constexpr char RESOURCE_SECTION_NAME[] = ".rsrc";
// Base relocation entries: the type in the top 4 bits of each 16-bit entry.
constexpr uint64_t RELOCATION_BLOCK_HEADER = 8;  // page RVA, block size
constexpr uint16_t RELOCATION_ABSOLUTE = 0;      // padding, no fix-up
constexpr uint16_t RELOCATION_HIGHLOW = 3;       // 32-bit address
constexpr uint16_t RELOCATION_DIR64 = 10;        // 64-bit address

void put_le16(std::vector<uint8_t>* bytes, uint64_t at, uint32_t value) {
    (*bytes)[at] = static_cast<uint8_t>(value);
    (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_le32(std::vector<uint8_t>* bytes, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool refuse(std::string* error, const std::string& kind, const std::string& detail) {
    *error = kind + ": " + detail;
    return false;
}

struct Section {
    uint64_t header;  // file offset of its header
    std::string name;
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t raw_size;
    uint32_t raw_offset;
    uint32_t characteristics;
};

Section read_section(const PeImage& pe, uint64_t index) {
    const uint64_t header = pe.section_table + index * PE_SECTION_HEADER_SIZE;
    const uint8_t* bytes = pe.bytes + header;
    std::string name(reinterpret_cast<const char*>(bytes), PE_SECTION_NAME_SIZE);
    name.resize(name.find('\0') == std::string::npos ? name.size() : name.find('\0'));
    return {header,
            name,
            read_le32(bytes + PE_SECTION_VIRTUAL_SIZE),
            read_le32(bytes + PE_SECTION_VIRTUAL_ADDRESS),
            read_le32(bytes + PE_SECTION_RAW_SIZE),
            read_le32(bytes + PE_SECTION_RAW_OFFSET),
            read_le32(bytes + PE_SECTION_CHARACTERISTICS)};
}

// The end of a section's extent in memory.
uint64_t section_end(const Section& section) {
    return uint64_t{section.virtual_address} + std::max(section.virtual_size, section.raw_size);
}

// --- the resource tree ----------------------------------------------------------

// The order the format requires inside a directory: string names first, by
// code unit, then identifiers in ascending order.
bool key_less(const ResourceKey& a, const ResourceKey& b) {
    if (a.named != b.named) return a.named;
    return a.named ? a.text < b.text : a.id < b.id;
}

bool key_equal(const ResourceKey& a, const ResourceKey& b) {
    return !key_less(a, b) && !key_less(b, a);
}

bool item_less(const ResourceItem& a, const ResourceItem& b) {
    if (!key_equal(a.type, b.type)) return key_less(a.type, b.type);
    if (!key_equal(a.name, b.name)) return key_less(a.name, b.name);
    return a.language < b.language;
}

struct TreeReader {
    const PeImage* pe;
    const uint8_t* view;  // the resource directory's bytes in the file
    uint64_t size;
    uint64_t visits;
    std::vector<ResourceItem>* items;
    std::string* error;
};

bool malformed(TreeReader* reader, const std::string& detail) {
    return refuse(reader->error, "malformed resource directory", detail);
}

bool read_key(TreeReader* reader, uint32_t field, ResourceKey* key) {
    if ((field & PE_RESOURCE_HIGH_BIT) == 0) {
        *key = {false, field, {}};
        return true;
    }
    const uint64_t at = field & ~PE_RESOURCE_HIGH_BIT;
    if (!span_fits(at, 2, reader->size)) {
        return malformed(reader, "a name at " + pe_hex(at) + " runs past the directory");
    }
    const uint64_t units = read_le16(reader->view + at);
    if (!span_fits(at + 2, 2 * units, reader->size)) {
        return malformed(reader, "a name at " + pe_hex(at) + " runs past the directory");
    }
    key->named = true;
    key->id = 0;
    key->text.clear();
    for (uint64_t i = 0; i < units; ++i)
        key->text.push_back(read_le16(reader->view + at + 2 + 2 * i));
    return true;
}

// The data entry at offset: its bytes, mapped to the file.
bool read_leaf(TreeReader* reader, uint64_t offset, ResourceItem* item) {
    if (!span_fits(offset, PE_RESOURCE_DATA_ENTRY_SIZE, reader->size)) {
        return malformed(reader, "data entry at " + pe_hex(offset) + " runs past the directory");
    }
    const uint8_t* entry = reader->view + offset;
    const uint32_t rva = read_le32(entry);
    item->size = read_le32(entry + 4);
    item->code_page = read_le32(entry + 8);
    uint64_t at = 0;
    if (!pe_map_rva(*reader->pe, rva, item->size, &at)) {
        return malformed(reader, "data of " + std::to_string(item->size) + " bytes at RVA " +
                                     pe_hex(rva) + " is not inside the file part of one section");
    }
    item->data = reader->pe->bytes + at;
    return true;
}

// One directory at offset, depth 0 (types), 1 (names) or 2 (languages);
// item carries the keys chosen above it.
bool read_directory(TreeReader* reader, uint64_t offset, int depth, ResourceItem item) {
    if (++reader->visits > MAX_DIRECTORY_VISITS) {
        return malformed(reader,
                         "more than " + std::to_string(MAX_DIRECTORY_VISITS) + " directories");
    }
    if (!span_fits(offset, PE_RESOURCE_DIRECTORY_SIZE, reader->size)) {
        return malformed(reader, "directory at " + pe_hex(offset) + " runs past the directory");
    }
    const uint8_t* header = reader->view + offset;
    const uint64_t count = uint64_t{read_le16(header + PE_RESOURCE_NAMED_COUNT)} +
                           read_le16(header + PE_RESOURCE_ID_COUNT);
    const uint64_t entries = offset + PE_RESOURCE_DIRECTORY_SIZE;
    if (!span_fits(entries, count * PE_RESOURCE_ENTRY_SIZE, reader->size)) {
        return malformed(reader, "directory at " + pe_hex(offset) + " runs past the directory");
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = reader->view + entries + i * PE_RESOURCE_ENTRY_SIZE;
        const uint32_t name = read_le32(entry);
        const uint32_t target = read_le32(entry + 4);
        const bool subdirectory = (target & PE_RESOURCE_HIGH_BIT) != 0;
        if (subdirectory != (depth < 2)) {
            return malformed(reader, "an entry at depth " + std::to_string(depth + 1) +
                                         " points at the wrong kind of table");
        }
        if (depth == 2) {
            if ((name & PE_RESOURCE_HIGH_BIT) != 0) {
                return malformed(reader, "a language named by a string");
            }
            item.language = name;
            if (!read_leaf(reader, target, &item)) return false;
            if (reader->items->size() >= MAX_RESOURCES) {
                return malformed(reader,
                                 "more than " + std::to_string(MAX_RESOURCES) + " resources");
            }
            reader->items->push_back(item);
            continue;
        }
        if (!read_key(reader, name, depth == 0 ? &item.type : &item.name)) return false;
        if (!read_directory(reader, target & ~PE_RESOURCE_HIGH_BIT, depth + 1, item)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool read_resources(const PeImage& pe, std::vector<ResourceItem>* items, std::string* error) {
    items->clear();
    if (pe.resource_rva == 0 || pe.resource_size == 0) return true;
    uint64_t root = 0;
    if (!pe_map_rva(pe, pe.resource_rva, pe.resource_size, &root)) {
        return refuse(error, "malformed resource directory",
                      std::to_string(pe.resource_size) + " bytes at RVA " +
                          pe_hex(pe.resource_rva) + " are not inside the file part of one section");
    }
    TreeReader reader{&pe, pe.bytes + root, pe.resource_size, 0, items, error};
    if (!read_directory(&reader, 0, 0, ResourceItem{})) return false;
    std::sort(items->begin(), items->end(), item_less);
    for (size_t i = 1; i < items->size(); ++i) {
        if (!item_less((*items)[i - 1], (*items)[i])) {
            return refuse(error, "malformed resource directory",
                          "one type, name and language listed twice");
        }
    }
    return true;
}

namespace {

// [first, first + count) of the sorted items.
struct Range {
    size_t first;
    size_t count;
};

// Consecutive runs of items whose key (type, or type and name) is equal.
std::vector<Range> runs(const std::vector<ResourceItem>& items, Range within, bool by_name) {
    std::vector<Range> out;
    for (size_t i = within.first; i < within.first + within.count; ++i) {
        const bool same = !out.empty() && key_equal(items[i].type, items[out.back().first].type) &&
                          (!by_name || key_equal(items[i].name, items[out.back().first].name));
        if (same) {
            ++out.back().count;
        } else {
            out.push_back({i, 1});
        }
    }
    return out;
}

uint64_t directory_bytes(uint64_t entries) {
    return PE_RESOURCE_DIRECTORY_SIZE + entries * PE_RESOURCE_ENTRY_SIZE;
}

void put_directory_header(std::vector<uint8_t>* out, uint64_t at, uint64_t named, uint64_t ids) {
    put_le16(out, at + PE_RESOURCE_NAMED_COUNT, static_cast<uint32_t>(named));
    put_le16(out, at + PE_RESOURCE_ID_COUNT, static_cast<uint32_t>(ids));
}

void put_entry(std::vector<uint8_t>* out, uint64_t directory, uint64_t index, uint32_t name,
               uint32_t target) {
    const uint64_t at = directory + PE_RESOURCE_DIRECTORY_SIZE + index * PE_RESOURCE_ENTRY_SIZE;
    put_le32(out, at, name);
    put_le32(out, at + 4, target);
}

// Where a key's string goes, or its identifier: the entry's name field.
uint32_t key_field(const ResourceKey& key, uint64_t string_at) {
    return key.named ? PE_RESOURCE_HIGH_BIT | static_cast<uint32_t>(string_at) : key.id;
}

void put_string(std::vector<uint8_t>* out, uint64_t at, const std::u16string& text) {
    put_le16(out, at, static_cast<uint32_t>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) put_le16(out, at + 2 + 2 * i, text[i]);
}

uint64_t string_bytes(const ResourceKey& key) { return key.named ? 2 + 2 * key.text.size() : 0; }

// Lays out and writes a whole resource section for sorted items, to be
// mapped at section_rva: every directory, breadth first (root, types, names),
// then the data entries, then the string names, then the data, each piece
// of data on an 8-byte boundary.
std::vector<uint8_t> build_resource_section(const std::vector<ResourceItem>& items,
                                            uint32_t section_rva) {
    const std::vector<Range> types = runs(items, {0, items.size()}, false);
    std::vector<std::vector<Range>> names;
    for (const Range& type : types) names.push_back(runs(items, type, true));

    // Offsets, in the order the pieces are laid out.
    uint64_t at = directory_bytes(types.size());
    std::vector<uint64_t> type_directory;
    for (size_t t = 0; t < types.size(); ++t) {
        type_directory.push_back(at);
        at += directory_bytes(names[t].size());
    }
    std::vector<std::vector<uint64_t>> name_directory(types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        for (const Range& name : names[t]) {
            name_directory[t].push_back(at);
            at += directory_bytes(name.count);
        }
    }
    const uint64_t data_entries = at;
    at += items.size() * PE_RESOURCE_DATA_ENTRY_SIZE;
    std::vector<uint64_t> type_string(types.size());
    std::vector<std::vector<uint64_t>> name_string(types.size());
    for (size_t t = 0; t < types.size(); ++t) {
        type_string[t] = at;
        at += string_bytes(items[types[t].first].type);
        for (const Range& name : names[t]) {
            name_string[t].push_back(at);
            at += string_bytes(items[name.first].name);
        }
    }
    std::vector<uint64_t> data_at;
    for (const ResourceItem& item : items) {
        at = align_up(at, RESOURCE_DATA_ALIGNMENT);
        data_at.push_back(at);
        at += item.size;
    }

    std::vector<uint8_t> out(at, 0);
    uint64_t named_types = 0;
    for (const Range& type : types) named_types += items[type.first].type.named;
    put_directory_header(&out, 0, named_types, types.size() - named_types);
    for (size_t t = 0; t < types.size(); ++t) {
        const ResourceKey& type = items[types[t].first].type;
        put_entry(&out, 0, t, key_field(type, type_string[t]),
                  PE_RESOURCE_HIGH_BIT | static_cast<uint32_t>(type_directory[t]));
        if (type.named) put_string(&out, type_string[t], type.text);
        uint64_t named_names = 0;
        for (const Range& name : names[t]) named_names += items[name.first].name.named;
        put_directory_header(&out, type_directory[t], named_names, names[t].size() - named_names);
        for (size_t n = 0; n < names[t].size(); ++n) {
            const Range& range = names[t][n];
            const ResourceKey& name = items[range.first].name;
            put_entry(&out, type_directory[t], n, key_field(name, name_string[t][n]),
                      PE_RESOURCE_HIGH_BIT | static_cast<uint32_t>(name_directory[t][n]));
            if (name.named) put_string(&out, name_string[t][n], name.text);
            put_directory_header(&out, name_directory[t][n], 0, range.count);
            for (size_t l = 0; l < range.count; ++l) {
                const size_t k = range.first + l;
                const uint64_t entry = data_entries + k * PE_RESOURCE_DATA_ENTRY_SIZE;
                put_entry(&out, name_directory[t][n], l, items[k].language,
                          static_cast<uint32_t>(entry));
                put_le32(&out, entry, static_cast<uint32_t>(section_rva + data_at[k]));
                put_le32(&out, entry + 4, static_cast<uint32_t>(items[k].size));
                put_le32(&out, entry + 8, items[k].code_page);
                if (items[k].size > 0) {
                    std::copy_n(items[k].data, items[k].size, out.begin() + data_at[k]);
                }
            }
        }
    }
    return out;
}

// --- the image ----------------------------------------------------------------------

// The checks on what the stub is, in the order a reader of the file meets
// them; on true *pe and *sections describe a whole PE32+ x64 image.
bool read_stub(const std::vector<uint8_t>& stub, PeImage* pe, std::vector<Section>* sections,
               std::string* error) {
    const char* const NOT_PE = "not a PE32+ x64 image";
    const char* const TRUNCATED = "truncated image";
    const uint64_t size = stub.size();
    if (size < 2 || stub[0] != 'M' || stub[1] != 'Z') {
        return refuse(error, NOT_PE, "no \"MZ\" header");
    }
    if (size <= PE_DOS_SIGNATURE_FIELD + 4) {
        return refuse(error, TRUNCATED, "the DOS header is cut short");
    }
    const uint64_t signature = read_le32(stub.data() + PE_DOS_SIGNATURE_FIELD);
    if (!span_fits(signature, PE_SIGNATURE_BYTES + PE_COFF_HEADER_SIZE, size)) {
        return refuse(error, TRUNCATED,
                      "the PE header at " + pe_hex(signature) + " lies past the end of the file");
    }
    if (stub[signature] != 'P' || stub[signature + 1] != 'E' || stub[signature + 2] != 0 ||
        stub[signature + 3] != 0) {
        return refuse(error, NOT_PE, "no PE signature where the DOS header points");
    }
    const uint64_t coff = signature + PE_SIGNATURE_BYTES;
    const uint16_t machine = read_le16(stub.data() + coff + PE_COFF_MACHINE);
    if (machine != PE_MACHINE_AMD64) {
        return refuse(error, NOT_PE, "machine " + pe_hex(machine) + ", not x64 (0x8664)");
    }
    const uint64_t optional = coff + PE_COFF_HEADER_SIZE;
    const uint64_t optional_size = read_le16(stub.data() + coff + PE_COFF_OPTIONAL_SIZE);
    if (!span_fits(optional, optional_size, size)) {
        return refuse(error, TRUNCATED, "the optional header runs past the end of the file");
    }
    if (optional_size < PE_OPT_DIRECTORIES ||
        read_le16(stub.data() + optional) != PE_MAGIC_PE32_PLUS) {
        return refuse(error, NOT_PE, "the optional header is not a PE32+ one");
    }
    const uint64_t count = read_le16(stub.data() + coff + PE_COFF_SECTION_COUNT);
    if (!span_fits(optional + optional_size, count * PE_SECTION_HEADER_SIZE, size)) {
        return refuse(error, TRUNCATED, "the section table runs past the end of the file");
    }
    std::string why;
    if (!read_pe_image(stub.data(), size, pe, &why)) return refuse(error, NOT_PE, why);
    sections->clear();
    for (uint64_t i = 0; i < pe->section_count; ++i) {
        const Section section = read_section(*pe, i);
        if (!span_fits(section.raw_offset, section.raw_size, size)) {
            return refuse(error, TRUNCATED,
                          "section " + section.name + " has " + std::to_string(section.raw_size) +
                              " bytes at " + pe_hex(section.raw_offset) + ", past the end of the " +
                              std::to_string(size) + "-byte file");
        }
        if (!sections->empty() && section.virtual_address < section_end(sections->back())) {
            return refuse(error, NOT_PE, "sections not in ascending address order");
        }
        sections->push_back(section);
    }
    return true;
}

uint32_t optional_field(const PeImage& pe, uint64_t field) {
    return read_le32(pe.bytes + pe.optional + field);
}

// Where the new resource section goes: its index in the section table, and
// whether it replaces a section there (the old resources) or is added.
// Sections from `moved` on, in address order, must move behind it.
struct Plan {
    size_t index;
    bool replaces;
    uint32_t rva;         // of the new resource section
    uint32_t raw_offset;  // of its data in the file
    uint64_t move_from;   // RVA from which everything moves
    bool has_tail;        // the base relocation section follows it
};

bool is_relocation_section(const PeImage& pe, const Section& section) {
    uint32_t rva = 0;
    uint32_t size = 0;
    return pe_directory(pe, PE_BASE_RELOCATION_DIRECTORY, &rva, &size) && size != 0 &&
           rva == section.virtual_address;
}

bool no_room(std::string* error, const std::string& detail) {
    return refuse(error, "no room for the payload", detail);
}

bool plan_layout(const PeImage& pe, const std::vector<Section>& sections, Plan* plan,
                 std::string* error) {
    const size_t count = sections.size();
    size_t index = count;
    if (pe.resource_size != 0) {
        for (size_t i = 0; i < count; ++i) {
            if (sections[i].virtual_address == pe.resource_rva) index = i;
        }
        if (index == count) {
            return no_room(error, "the resources do not start a section of their own");
        }
        plan->replaces = true;
    } else {
        // A new section goes before the relocations, or last.
        index = count > 0 && is_relocation_section(pe, sections[count - 1]) ? count - 1 : count;
        plan->replaces = false;
        const uint64_t table_end = pe.section_table + (count + 1) * PE_SECTION_HEADER_SIZE;
        uint64_t first_data = optional_field(pe, PE_OPT_SIZE_OF_HEADERS);
        for (const Section& section : sections) {
            if (section.raw_size != 0)
                first_data = std::min<uint64_t>(first_data, section.raw_offset);
        }
        if (table_end > first_data) {
            return no_room(error, "the headers have no space for another section header");
        }
    }
    plan->index = index;
    const size_t after = plan->replaces ? index + 1 : index;
    plan->has_tail = after < count;
    if (after + 1 < count || (plan->has_tail && !is_relocation_section(pe, sections[after]))) {
        return no_room(
            error, "section " + sections[after].name + " follows the resources and cannot move");
    }
    const uint32_t section_alignment = optional_field(pe, PE_OPT_SECTION_ALIGNMENT);
    const uint32_t file_alignment = optional_field(pe, PE_OPT_FILE_ALIGNMENT);
    if (section_alignment == 0 || file_alignment == 0) {
        return refuse(error, "not a PE32+ x64 image", "an alignment of 0");
    }
    if (plan->replaces) {
        plan->rva = sections[index].virtual_address;
    } else if (plan->has_tail) {
        plan->rva = sections[after].virtual_address;
    } else {
        plan->rva =
            static_cast<uint32_t>(align_up(count == 0 ? optional_field(pe, PE_OPT_SIZE_OF_HEADERS)
                                                      : section_end(sections[count - 1]),
                                           section_alignment));
    }
    plan->move_from = plan->rva;
    // The moved sections' data must be the last in the file, with nothing
    // behind it.
    uint64_t kept_end = 0;
    uint64_t data_end = 0;
    for (size_t i = 0; i < count; ++i) {
        if (sections[i].raw_size == 0) continue;
        const uint64_t end = uint64_t{sections[i].raw_offset} + sections[i].raw_size;
        data_end = std::max(data_end, end);
        if (sections[i].virtual_address < plan->move_from) kept_end = std::max(kept_end, end);
    }
    data_end = std::max<uint64_t>(data_end, optional_field(pe, PE_OPT_SIZE_OF_HEADERS));
    if (data_end < pe.size) {
        return no_room(error, std::to_string(pe.size - data_end) +
                                  " bytes follow the last section (debug data or a symbol "
                                  "table?) and would have to move");
    }
    const bool has_data = plan->replaces && sections[index].raw_size != 0;
    plan->raw_offset =
        has_data ? sections[index].raw_offset
                 : static_cast<uint32_t>(align_up(
                       std::max<uint64_t>(kept_end, optional_field(pe, PE_OPT_SIZE_OF_HEADERS)),
                       file_alignment));
    if (kept_end > plan->raw_offset) {
        return no_room(error, "the resource section's data is not the last but one in the file");
    }
    return true;
}

// Data directories other than the resources and the relocations must not
// point into what moves; neither may a relocation, nor an address that a
// relocation fixes up.
bool check_nothing_points_into_moved(const PeImage& pe, const Plan& plan, std::string* error) {
    for (uint32_t index = 0; index < pe.directory_count; ++index) {
        uint32_t rva = 0;
        uint32_t size = 0;
        pe_directory(pe, index, &rva, &size);
        if (index == PE_RESOURCE_DIRECTORY || index == PE_BASE_RELOCATION_DIRECTORY ||
            index == PE_CERTIFICATE_DIRECTORY || size == 0) {
            continue;
        }
        if (uint64_t{rva} + size > plan.move_from) {
            return no_room(error, "data directory " + std::to_string(index) +
                                      " points into the sections that must move");
        }
    }
    uint32_t rva = 0;
    uint32_t size = 0;
    if (!pe_directory(pe, PE_BASE_RELOCATION_DIRECTORY, &rva, &size) || size == 0) return true;
    uint64_t at = 0;
    if (!pe_map_rva(pe, rva, size, &at)) {
        return refuse(error, "not a PE32+ x64 image",
                      "the base relocations are not inside the file part of one section");
    }
    const uint64_t image_base = read_le64(pe.bytes + pe.optional + PE_OPT_IMAGE_BASE);
    const uint64_t image_size = optional_field(pe, PE_OPT_SIZE_OF_IMAGE);
    uint64_t block = 0;
    while (block + RELOCATION_BLOCK_HEADER <= size) {
        const uint8_t* header = pe.bytes + at + block;
        const uint64_t page = read_le32(header);
        const uint64_t block_size = read_le32(header + 4);
        if (block_size < RELOCATION_BLOCK_HEADER || !span_fits(block, block_size, size)) {
            return refuse(error, "not a PE32+ x64 image", "a base relocation block runs over");
        }
        for (uint64_t i = RELOCATION_BLOCK_HEADER; i + 2 <= block_size; i += 2) {
            const uint16_t entry = read_le16(header + i);
            const uint16_t type = entry >> 12;
            if (type == RELOCATION_ABSOLUTE) continue;
            if (type != RELOCATION_DIR64 && type != RELOCATION_HIGHLOW) {
                return no_room(error, "a base relocation of type " + std::to_string(type) +
                                          " that the insertion cannot follow");
            }
            const uint64_t target = page + (entry & 0xFFF);
            const uint64_t width = type == RELOCATION_DIR64 ? 8 : 4;
            if (target + width > plan.move_from) {
                return no_room(error, "a base relocation fixes up " + pe_hex(target) +
                                          ", inside the sections that must move");
            }
            uint64_t file = 0;
            if (!pe_map_rva(pe, target, width, &file)) continue;  // zero-filled memory
            const uint64_t address =
                width == 8 ? read_le64(pe.bytes + file) : uint64_t{read_le32(pe.bytes + file)};
            // An address the code holds, as an offset into the image.
            const uint64_t points_at = address - image_base;
            if (address >= image_base && points_at >= plan.move_from && points_at < image_size) {
                return no_room(error, "an address at " + pe_hex(target) +
                                          " points into the sections that must move");
            }
        }
        block += block_size;
    }
    return true;
}

void put_section(std::vector<uint8_t>* out, uint64_t header, const Section& section) {
    std::fill_n(out->begin() + header, PE_SECTION_HEADER_SIZE, 0);
    std::copy_n(section.name.begin(), std::min<size_t>(section.name.size(), PE_SECTION_NAME_SIZE),
                out->begin() + header);
    put_le32(out, header + PE_SECTION_VIRTUAL_SIZE, section.virtual_size);
    put_le32(out, header + PE_SECTION_VIRTUAL_ADDRESS, section.virtual_address);
    put_le32(out, header + PE_SECTION_RAW_SIZE, section.raw_size);
    put_le32(out, header + PE_SECTION_RAW_OFFSET, section.raw_offset);
    put_le32(out, header + PE_SECTION_CHARACTERISTICS, section.characteristics);
}

}  // namespace

uint64_t pe_checksum_offset(uint64_t optional_header) { return optional_header + PE_OPT_CHECKSUM; }

uint32_t pe_checksum(const std::vector<uint8_t>& image, uint64_t checksum_offset) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < image.size(); i += 2) {
        if (i >= checksum_offset && i < checksum_offset + 4) continue;
        uint64_t word = image[i];
        if (i + 1 < image.size()) word |= uint64_t{image[i + 1]} << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + image.size());
}

bool insert_payload(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& container,
                    std::vector<uint8_t>* image, std::string* error) {
    PeImage pe;
    std::vector<Section> sections;
    if (!read_stub(stub, &pe, &sections, error)) return false;
    uint32_t certificate_offset = 0;
    uint32_t certificate_size = 0;
    if (pe_directory(pe, PE_CERTIFICATE_DIRECTORY, &certificate_offset, &certificate_size) &&
        certificate_size != 0) {
        return refuse(error, "the stub is signed",
                      "it carries a certificate table; add the payload to an unsigned stub "
                      "and sign the result");
    }
    std::vector<ResourceItem> items;
    if (!read_resources(pe, &items, error)) return false;
    for (const ResourceItem& item : items) {
        if (!item.type.named && item.type.id == PAYLOAD_RESOURCE_TYPE && !item.name.named &&
            item.name.id == PAYLOAD_RESOURCE_ID) {
            *error = "the stub already carries resource " + std::to_string(PAYLOAD_RESOURCE_ID) +
                     " (RT_RCDATA): it is a setup, not a stub";
            return false;
        }
    }
    if (container.empty() || container.size() > UINT32_MAX) {
        return refuse(error, "no room for the payload",
                      "a resource holds 1 to " + std::to_string(UINT32_MAX) + " bytes");
    }
    Plan plan;
    if (!plan_layout(pe, sections, &plan, error)) return false;
    if (!check_nothing_points_into_moved(pe, plan, error)) return false;

    items.push_back({{false, PAYLOAD_RESOURCE_TYPE, {}},
                     {false, PAYLOAD_RESOURCE_ID, {}},
                     LANGUAGE_NEUTRAL,
                     0,
                     container.data(),
                     container.size()});
    std::sort(items.begin(), items.end(), item_less);
    const std::vector<uint8_t> resources = build_resource_section(items, plan.rva);

    const uint32_t section_alignment = optional_field(pe, PE_OPT_SECTION_ALIGNMENT);
    const uint32_t file_alignment = optional_field(pe, PE_OPT_FILE_ALIGNMENT);
    const uint64_t raw_size = align_up(resources.size(), file_alignment);
    if (plan.rva + align_up(resources.size(), section_alignment) + (1ull << 24) > UINT32_MAX) {
        return no_room(error, "the image would pass 4 GiB");
    }

    // The new section table: the resource section at plan.index, then the tail.
    Section resource_section{0,
                             RESOURCE_SECTION_NAME,
                             static_cast<uint32_t>(resources.size()),
                             plan.rva,
                             static_cast<uint32_t>(raw_size),
                             plan.raw_offset,
                             RESOURCE_SECTION_FLAGS};
    if (plan.replaces) {
        const Section& old = sections[plan.index];
        resource_section.name = old.name;
        resource_section.characteristics = old.characteristics;
        sections[plan.index] = resource_section;
    } else {
        sections.insert(sections.begin() + static_cast<std::ptrdiff_t>(plan.index),
                        resource_section);
    }
    const uint64_t tail_index = plan.index + 1;
    uint64_t tail_old_rva = 0;
    uint64_t tail_old_raw = 0;
    if (plan.has_tail) {
        Section& tail = sections[tail_index];
        tail_old_rva = tail.virtual_address;
        tail_old_raw = tail.raw_offset;
        tail.virtual_address = static_cast<uint32_t>(
            align_up(uint64_t{plan.rva} + resources.size(), section_alignment));
        tail.raw_offset = static_cast<uint32_t>(plan.raw_offset + raw_size);
    }

    // The file: everything before the resource section's data, the new
    // resources, then the tail's data.
    image->assign(stub.begin(), stub.begin() + std::min<uint64_t>(plan.raw_offset, stub.size()));
    image->resize(plan.raw_offset, 0);
    image->insert(image->end(), resources.begin(), resources.end());
    image->resize(plan.raw_offset + raw_size, 0);
    if (plan.has_tail) {
        const Section& tail = sections[tail_index];
        image->insert(image->end(), stub.begin() + static_cast<std::ptrdiff_t>(tail_old_raw),
                      stub.begin() + static_cast<std::ptrdiff_t>(tail_old_raw + tail.raw_size));
    }

    // Headers.
    const uint64_t coff = pe.coff;
    put_le16(image, coff + PE_COFF_SECTION_COUNT, static_cast<uint32_t>(sections.size()));
    for (size_t i = 0; i < sections.size(); ++i) {
        put_section(image, pe.section_table + i * PE_SECTION_HEADER_SIZE, sections[i]);
    }
    // Linkers give the file size of every initialised-data section, summed.
    const uint64_t optional = pe.optional;
    uint64_t initialized = 0;
    for (const Section& section : sections) {
        if (section.characteristics & PE_SECTION_INITIALIZED_DATA) initialized += section.raw_size;
    }
    put_le32(image, optional + PE_OPT_SIZE_OF_INITIALIZED_DATA, static_cast<uint32_t>(initialized));
    put_le32(image, optional + PE_OPT_SIZE_OF_IMAGE,
             static_cast<uint32_t>(align_up(section_end(sections.back()), section_alignment)));
    const uint64_t resource_entry = pe.directories + PE_RESOURCE_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
    put_le32(image, resource_entry, plan.rva);
    put_le32(image, resource_entry + 4, static_cast<uint32_t>(resources.size()));
    if (plan.has_tail) {
        const uint64_t relocation_entry =
            pe.directories + PE_BASE_RELOCATION_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
        const uint32_t old_rva = read_le32(stub.data() + relocation_entry);
        put_le32(
            image, relocation_entry,
            static_cast<uint32_t>(old_rva - tail_old_rva + sections[tail_index].virtual_address));
    }
    const uint64_t checksum_at = pe_checksum_offset(optional);
    put_le32(image, checksum_at, pe_checksum(*image, checksum_at));
    return true;
}
