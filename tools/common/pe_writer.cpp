#include "tools/common/pe_writer.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "payload/payload_header.h"
#include "tools/common/archive_report.h"
#include "tools/common/hex_text.h"
#include "tools/common/pe_layout.h"
#include "tools/common/pe_reader.h"

namespace {

constexpr uint32_t LANGUAGE_NEUTRAL = 0;
// Resource data starts on this boundary, as resource compilers place it.
constexpr uint64_t RESOURCE_DATA_ALIGNMENT = 8;
// Flags of a resource section as linkers write them: initialised, readable data.
constexpr uint32_t RESOURCE_SECTION_FLAGS = PE_SECTION_INITIALIZED_DATA | PE_SECTION_READ;
constexpr char RESOURCE_SECTION_NAME[] = ".rsrc";
// Base relocation entries: the type in the top 4 bits of each 16-bit entry.
constexpr uint64_t RELOCATION_BLOCK_HEADER = 8;  // page RVA, block size
constexpr uint16_t RELOCATION_ABSOLUTE = 0;      // padding, no fix-up
constexpr uint16_t RELOCATION_HIGHLOW = 3;       // 32-bit address
constexpr uint16_t RELOCATION_DIR64 = 10;        // 64-bit address
// The file alignments the format allows (powers of two in between).
constexpr uint32_t MIN_FILE_ALIGNMENT = 512;
constexpr uint32_t MAX_FILE_ALIGNMENT = 65536;
// The kinds of refusal that the header and section checks give.
constexpr char NOT_PE[] = "not a PE32+ x64 image";
constexpr char TRUNCATED[] = "truncated image";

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

bool no_room(std::string* error, const std::string& detail) {
    return refuse(error, "no room for the payload", detail);
}

struct Section {
    uint64_t header;   // file offset of its header
    std::string name;  // the bytes as they stand: escape_name before printing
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

uint32_t optional_field(const PeImage& pe, uint64_t field) {
    return read_le32(pe.bytes + pe.optional + field);
}

// --- the stub --------------------------------------------------------------------

// The reader's header checks in the writer's words. The machine and the
// PE32+ form, which the reader does not ask for, are checked where a reader
// of the file meets them: the machine right after the signature, the form
// before the section table.
bool check_stub_headers(const std::vector<uint8_t>& stub, PeImage* pe, std::string* error) {
    std::string why;
    const bool sound = read_pe_image(stub.data(), stub.size(), pe, &why);
    switch (pe->fault) {
        case PeImageFault::PE_NO_MZ:
            return refuse(error, NOT_PE, "no \"MZ\" header");
        case PeImageFault::PE_DOS_HEADER_CUT:
            return refuse(error, TRUNCATED, "the DOS header is cut short");
        case PeImageFault::PE_SIGNATURE_PAST_END:
            return refuse(error, TRUNCATED,
                          "the PE header at " + hex_text(pe->coff - PE_SIGNATURE_BYTES) +
                              " lies past the end of the file");
        case PeImageFault::PE_NO_SIGNATURE:
            return refuse(error, NOT_PE, "no PE signature where the DOS header points");
        default:
            break;
    }
    const uint16_t machine = read_le16(stub.data() + pe->coff + PE_COFF_MACHINE);
    if (machine != PE_MACHINE_AMD64) {
        return refuse(error, NOT_PE, "machine " + hex_text(machine) + ", not x64 (0x8664)");
    }
    if (pe->fault == PeImageFault::PE_OPTIONAL_PAST_END) {
        return refuse(error, TRUNCATED, "the optional header runs past the end of the file");
    }
    if (pe->optional_size < PE_OPT_DIRECTORIES ||
        read_le16(stub.data() + pe->optional) != PE_MAGIC_PE32_PLUS) {
        return refuse(error, NOT_PE, "the optional header is not a PE32+ one");
    }
    if (pe->fault == PeImageFault::PE_SECTIONS_PAST_END) {
        return refuse(error, TRUNCATED, "the section table runs past the end of the file");
    }
    return sound || refuse(error, NOT_PE, why);
}

// The section table of a stub whose headers passed: every section's data
// inside the file, the sections in ascending address order.
bool read_sections(const PeImage& pe, std::vector<Section>* sections, std::string* error) {
    sections->clear();
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const Section section = read_section(pe, i);
        if (!span_fits(section.raw_offset, section.raw_size, pe.size)) {
            return refuse(error, TRUNCATED,
                          "section " + escape_name(section.name) + " has " +
                              std::to_string(section.raw_size) + " bytes at " +
                              hex_text(section.raw_offset) + ", past the end of the " +
                              std::to_string(pe.size) + "-byte file");
        }
        if (!sections->empty() && section.virtual_address < section_end(sections->back())) {
            return refuse(error, NOT_PE, "sections not in ascending address order");
        }
        sections->push_back(section);
    }
    return true;
}

// What to do with a resource 201 that the image already carries.
enum class CarriedPayload { REFUSE, LEAVE_OUT };

// What the stub is and what it carries, in the order a reader of the file
// meets them; on true *pe, *sections and *items describe a whole unsigned
// PE32+ x64 image, and *items holds no resource 201: with REFUSE there was
// none, with LEAVE_OUT every one there was is left out.
bool check_stub(const std::vector<uint8_t>& stub, CarriedPayload carried, PeImage* pe,
                std::vector<Section>* sections, std::vector<ResourceItem>* items,
                std::string* error) {
    if (!check_stub_headers(stub, pe, error) || !read_sections(*pe, sections, error)) return false;
    uint32_t certificate_offset = 0;
    uint32_t certificate_size = 0;
    if (pe_directory(*pe, PE_CERTIFICATE_DIRECTORY, &certificate_offset, &certificate_size) &&
        certificate_size != 0) {
        return refuse(error, "the stub is signed",
                      "it carries a certificate table; add the payload to an unsigned stub "
                      "and sign the result");
    }
    std::string why;
    if (!read_resources(*pe, items, &why)) {
        return refuse(error, "malformed resource directory", why);
    }
    const auto payload = std::find_if(items->begin(), items->end(), is_payload_resource);
    if (payload != items->end() && carried == CarriedPayload::REFUSE) {
        *error = "the stub already carries resource " + std::to_string(PAYLOAD_RESOURCE_ID) +
                 " (RT_RCDATA): it is a setup, not a stub";
        return false;
    }
    items->erase(std::remove_if(items->begin(), items->end(), is_payload_resource), items->end());
    return true;
}

// --- the resource section --------------------------------------------------------

bool key_equal(const ResourceKey& a, const ResourceKey& b) {
    return !resource_key_less(a, b) && !resource_key_less(b, a);
}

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

// Where every piece of a resource section goes, as offsets from its start:
// every directory, breadth first (root, types, names), then the data
// entries, then the string names, then the data, each piece of data on an
// 8-byte boundary.
struct ResourceLayout {
    std::vector<Range> types;               // runs of one type
    std::vector<std::vector<Range>> names;  // per type, runs of one name
    std::vector<uint64_t> type_directory;   // per type
    std::vector<std::vector<uint64_t>> name_directory;
    uint64_t data_entries;                           // the first data entry
    std::vector<uint64_t> type_string;               // per type, where its name goes
    std::vector<std::vector<uint64_t>> name_string;  // per name
    std::vector<uint64_t> data_at;                   // per item
    uint64_t size;
};

// The directories' and data entries' places, breadth first.
uint64_t lay_out_tables(const std::vector<ResourceItem>& items, ResourceLayout* layout) {
    uint64_t at = directory_bytes(layout->types.size());
    for (size_t t = 0; t < layout->types.size(); ++t) {
        layout->type_directory.push_back(at);
        at += directory_bytes(layout->names[t].size());
    }
    layout->name_directory.resize(layout->types.size());
    for (size_t t = 0; t < layout->types.size(); ++t) {
        for (const Range& name : layout->names[t]) {
            layout->name_directory[t].push_back(at);
            at += directory_bytes(name.count);
        }
    }
    layout->data_entries = at;
    return at + items.size() * PE_RESOURCE_DATA_ENTRY_SIZE;
}

// Layout pass: the places of every piece for sorted items.
ResourceLayout lay_out_resources(const std::vector<ResourceItem>& items) {
    ResourceLayout layout;
    layout.types = runs(items, {0, items.size()}, false);
    for (const Range& type : layout.types) layout.names.push_back(runs(items, type, true));
    uint64_t at = lay_out_tables(items, &layout);
    layout.type_string.resize(layout.types.size());
    layout.name_string.resize(layout.types.size());
    for (size_t t = 0; t < layout.types.size(); ++t) {
        layout.type_string[t] = at;
        at += string_bytes(items[layout.types[t].first].type);
        for (const Range& name : layout.names[t]) {
            layout.name_string[t].push_back(at);
            at += string_bytes(items[name.first].name);
        }
    }
    for (const ResourceItem& item : items) {
        at = align_up(at, RESOURCE_DATA_ALIGNMENT);
        layout.data_at.push_back(at);
        at += item.size;
    }
    layout.size = at;
    return layout;
}

// One name's directory: an entry per language, each to its data entry, and
// the data itself.
void write_languages(const std::vector<ResourceItem>& items, const ResourceLayout& layout,
                     uint64_t directory, Range range, uint32_t section_rva,
                     std::vector<uint8_t>* out) {
    put_directory_header(out, directory, 0, range.count);
    for (size_t l = 0; l < range.count; ++l) {
        const size_t k = range.first + l;
        const uint64_t entry = layout.data_entries + k * PE_RESOURCE_DATA_ENTRY_SIZE;
        put_entry(out, directory, l, items[k].language, static_cast<uint32_t>(entry));
        put_le32(out, entry, static_cast<uint32_t>(section_rva + layout.data_at[k]));
        put_le32(out, entry + 4, static_cast<uint32_t>(items[k].size));
        put_le32(out, entry + 8, items[k].code_page);
        if (items[k].size > 0) {
            std::copy_n(items[k].data, items[k].size, out->begin() + layout.data_at[k]);
        }
    }
}

// One type's directory: an entry per name, with its string when it has one.
void write_names(const std::vector<ResourceItem>& items, const ResourceLayout& layout, size_t t,
                 uint32_t section_rva, std::vector<uint8_t>* out) {
    const std::vector<Range>& names = layout.names[t];
    uint64_t named = 0;
    for (const Range& name : names) named += items[name.first].name.named;
    put_directory_header(out, layout.type_directory[t], named, names.size() - named);
    for (size_t n = 0; n < names.size(); ++n) {
        const ResourceKey& name = items[names[n].first].name;
        put_entry(out, layout.type_directory[t], n, key_field(name, layout.name_string[t][n]),
                  PE_RESOURCE_HIGH_BIT | static_cast<uint32_t>(layout.name_directory[t][n]));
        if (name.named) put_string(out, layout.name_string[t][n], name.text);
        write_languages(items, layout, layout.name_directory[t][n], names[n], section_rva, out);
    }
}

// Write pass: a whole resource section for sorted items, to be mapped at
// section_rva.
std::vector<uint8_t> build_resource_section(const std::vector<ResourceItem>& items,
                                            uint32_t section_rva) {
    const ResourceLayout layout = lay_out_resources(items);
    std::vector<uint8_t> out(layout.size, 0);
    uint64_t named_types = 0;
    for (const Range& type : layout.types) named_types += items[type.first].type.named;
    put_directory_header(&out, 0, named_types, layout.types.size() - named_types);
    for (size_t t = 0; t < layout.types.size(); ++t) {
        const ResourceKey& type = items[layout.types[t].first].type;
        put_entry(&out, 0, t, key_field(type, layout.type_string[t]),
                  PE_RESOURCE_HIGH_BIT | static_cast<uint32_t>(layout.type_directory[t]));
        if (type.named) put_string(&out, layout.type_string[t], type.text);
        write_names(items, layout, t, section_rva, &out);
    }
    return out;
}

// --- the image layout ------------------------------------------------------------

// Where the new resource section goes: its index in the section table, and
// whether it replaces a section there (the old resources) or is added.
// Everything from move_from on, in address order, must move behind it.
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

// The section's slot in the table: in place of the old resources, or a new
// one before the relocations or last, with room for its header. Only the
// relocations may follow it.
bool choose_slot(const PeImage& pe, const std::vector<Section>& sections, Plan* plan,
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
        return no_room(error, "section " + escape_name(sections[after].name) +
                                  " follows the resources and cannot move");
    }
    return true;
}

// The section's address and file offset. What moves must be the last data
// in the file, with nothing behind it.
bool place_section(const PeImage& pe, const std::vector<Section>& sections, Plan* plan,
                   std::string* error) {
    const size_t count = sections.size();
    const uint32_t section_alignment = optional_field(pe, PE_OPT_SECTION_ALIGNMENT);
    const uint32_t file_alignment = optional_field(pe, PE_OPT_FILE_ALIGNMENT);
    const uint64_t headers = optional_field(pe, PE_OPT_SIZE_OF_HEADERS);
    if (section_alignment == 0 || file_alignment == 0) {
        return refuse(error, NOT_PE, "an alignment of 0");
    }
    // The file grows by up to an alignment and starts its data after the
    // headers: a crafted stub could ask for gigabytes of padding. The format
    // wants a power of two from 512 to 64 KiB, and headers inside the file.
    if ((file_alignment & (file_alignment - 1)) != 0 || file_alignment < MIN_FILE_ALIGNMENT ||
        file_alignment > MAX_FILE_ALIGNMENT) {
        return refuse(error, NOT_PE, "a file alignment of " + hex_text(file_alignment));
    }
    if (headers > pe.size) {
        return refuse(error, TRUNCATED,
                      "headers of " + std::to_string(headers) + " bytes, past the end of the file");
    }
    if (plan->replaces || plan->has_tail) {
        // The old resources' place, or the relocations' that move behind it.
        plan->rva = sections[plan->index].virtual_address;
    } else {
        plan->rva = static_cast<uint32_t>(
            align_up(count == 0 ? headers : section_end(sections[count - 1]), section_alignment));
    }
    plan->move_from = plan->rva;
    uint64_t kept_end = 0;
    uint64_t data_end = headers;
    for (const Section& section : sections) {
        if (section.raw_size == 0) continue;
        const uint64_t end = uint64_t{section.raw_offset} + section.raw_size;
        data_end = std::max(data_end, end);
        if (section.virtual_address < plan->move_from) kept_end = std::max(kept_end, end);
    }
    if (data_end < pe.size) {
        return no_room(error, std::to_string(pe.size - data_end) +
                                  " bytes follow the last section (debug data or a symbol "
                                  "table?) and would have to move");
    }
    const bool has_data = plan->replaces && sections[plan->index].raw_size != 0;
    plan->raw_offset =
        has_data ? sections[plan->index].raw_offset
                 : static_cast<uint32_t>(align_up(std::max(kept_end, headers), file_alignment));
    if (kept_end > plan->raw_offset) {
        return no_room(error, "the resource section's data is not the last but one in the file");
    }
    return true;
}

bool plan_layout(const PeImage& pe, const std::vector<Section>& sections, Plan* plan,
                 std::string* error) {
    return choose_slot(pe, sections, plan, error) && place_section(pe, sections, plan, error);
}

// Data directories other than the resources, the relocations and the
// certificates (whose "address" is a file offset) must not point into what
// moves.
bool check_directories(const PeImage& pe, const Plan& plan, std::string* error) {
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
    return true;
}

// One base relocation block: no fix-up inside what moves, and no address
// the code holds that points into it.
bool check_relocation_block(const PeImage& pe, const Plan& plan, const uint8_t* header,
                            uint64_t block_size, std::string* error) {
    const uint64_t image_base = read_le64(pe.bytes + pe.optional + PE_OPT_IMAGE_BASE);
    const uint64_t image_size = optional_field(pe, PE_OPT_SIZE_OF_IMAGE);
    const uint64_t page = read_le32(header);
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
            return no_room(error, "a base relocation fixes up " + hex_text(target) +
                                      ", inside the sections that must move");
        }
        uint64_t file = 0;
        if (!pe_map_rva(pe, target, width, &file)) continue;  // zero-filled memory
        const uint64_t address =
            width == 8 ? read_le64(pe.bytes + file) : uint64_t{read_le32(pe.bytes + file)};
        // An address the code holds, as an offset into the image.
        const uint64_t points_at = address - image_base;
        if (address >= image_base && points_at >= plan.move_from && points_at < image_size) {
            return no_room(error, "an address at " + hex_text(target) +
                                      " points into the sections that must move");
        }
    }
    return true;
}

// Nothing but the resource and relocation directories may point into what
// moves: no other data directory, no relocation, and no address that a
// relocation fixes up.
bool check_nothing_points_into_moved(const PeImage& pe, const Plan& plan, std::string* error) {
    if (!check_directories(pe, plan, error)) return false;
    uint32_t rva = 0;
    uint32_t size = 0;
    if (!pe_directory(pe, PE_BASE_RELOCATION_DIRECTORY, &rva, &size) || size == 0) return true;
    uint64_t at = 0;
    if (!pe_map_rva(pe, rva, size, &at)) {
        return refuse(error, NOT_PE,
                      "the base relocations are not inside the file part of one section");
    }
    uint64_t block = 0;
    while (block + RELOCATION_BLOCK_HEADER <= size) {
        const uint8_t* header = pe.bytes + at + block;
        const uint64_t block_size = read_le32(header + 4);
        if (block_size < RELOCATION_BLOCK_HEADER || !span_fits(block, block_size, size)) {
            return refuse(error, NOT_PE, "a base relocation block runs over");
        }
        if (!check_relocation_block(pe, plan, header, block_size, error)) return false;
        block += block_size;
    }
    return true;
}

// --- the new image ---------------------------------------------------------------

// The new resource section and the section table around it.
struct Layout {
    Plan plan;
    std::vector<Section> sections;  // the new table
    std::vector<uint8_t> resources;
    uint64_t raw_size;      // of the resource section in the file
    uint64_t tail_old_rva;  // of the relocations that move, when plan.has_tail
    uint64_t tail_old_raw;
};

// The new section table: the resource section at plan.index, then the
// relocations moved behind it.
void place_sections(const PeImage& pe, Layout* layout) {
    const Plan& plan = layout->plan;
    const uint32_t section_alignment = optional_field(pe, PE_OPT_SECTION_ALIGNMENT);
    Section resource_section{0,
                             RESOURCE_SECTION_NAME,
                             static_cast<uint32_t>(layout->resources.size()),
                             plan.rva,
                             static_cast<uint32_t>(layout->raw_size),
                             plan.raw_offset,
                             RESOURCE_SECTION_FLAGS};
    std::vector<Section>& sections = layout->sections;
    if (plan.replaces) {
        const Section& old = sections[plan.index];
        resource_section.name = old.name;
        resource_section.characteristics = old.characteristics;
        sections[plan.index] = resource_section;
    } else {
        sections.insert(sections.begin() + static_cast<std::ptrdiff_t>(plan.index),
                        resource_section);
    }
    if (!plan.has_tail) return;
    Section& tail = sections[plan.index + 1];
    layout->tail_old_rva = tail.virtual_address;
    layout->tail_old_raw = tail.raw_offset;
    tail.virtual_address = static_cast<uint32_t>(
        align_up(uint64_t{plan.rva} + layout->resources.size(), section_alignment));
    tail.raw_offset = static_cast<uint32_t>(plan.raw_offset + layout->raw_size);
}

// Where everything goes: the plan, the resource section with the
// container in it as resource 201, and the new section table.
bool place_payload(const PeImage& pe, const std::vector<uint8_t>& container,
                   std::vector<ResourceItem> items, Layout* layout, std::string* error) {
    if (!plan_layout(pe, layout->sections, &layout->plan, error) ||
        !check_nothing_points_into_moved(pe, layout->plan, error)) {
        return false;
    }
    items.push_back({{false, PAYLOAD_RESOURCE_TYPE, {}},
                     {false, PAYLOAD_RESOURCE_ID, {}},
                     LANGUAGE_NEUTRAL,
                     0,
                     container.data(),
                     container.size()});
    // Items may share their bytes, so a small stub can list gigabytes.
    uint64_t listed = 0;
    for (const ResourceItem& item : items) listed += item.size;
    if (listed > UINT32_MAX) return no_room(error, "the image would pass 4 GiB");
    std::sort(items.begin(), items.end(), resource_item_less);
    layout->resources = build_resource_section(items, layout->plan.rva);
    const uint32_t section_alignment = optional_field(pe, PE_OPT_SECTION_ALIGNMENT);
    layout->raw_size =
        align_up(layout->resources.size(), optional_field(pe, PE_OPT_FILE_ALIGNMENT));
    if (layout->plan.rva + align_up(layout->resources.size(), section_alignment) + (1ull << 24) >
        UINT32_MAX) {
        return no_room(error, "the image would pass 4 GiB");
    }
    place_sections(pe, layout);
    return true;
}

// The file: everything before the resource section's data, the new
// resources, then the relocations' data.
void assemble(const std::vector<uint8_t>& stub, const Layout& layout, std::vector<uint8_t>* image) {
    const Plan& plan = layout.plan;
    image->assign(stub.begin(), stub.begin() + std::min<uint64_t>(plan.raw_offset, stub.size()));
    image->resize(plan.raw_offset, 0);
    image->insert(image->end(), layout.resources.begin(), layout.resources.end());
    image->resize(plan.raw_offset + layout.raw_size, 0);
    if (plan.has_tail) {
        const uint64_t from = layout.tail_old_raw;
        const uint64_t size = layout.sections[plan.index + 1].raw_size;
        image->insert(image->end(), stub.begin() + static_cast<std::ptrdiff_t>(from),
                      stub.begin() + static_cast<std::ptrdiff_t>(from + size));
    }
}

// Every header field that depends on the layout, the checksum last.
void patch_headers(const PeImage& pe, const Layout& layout, std::vector<uint8_t>* image) {
    const std::vector<Section>& sections = layout.sections;
    put_le16(image, pe.coff + PE_COFF_SECTION_COUNT, static_cast<uint32_t>(sections.size()));
    for (size_t i = 0; i < sections.size(); ++i) {
        put_section(image, pe.section_table + i * PE_SECTION_HEADER_SIZE, sections[i]);
    }
    // Linkers give the file size of every initialised-data section, summed.
    uint64_t initialized = 0;
    for (const Section& section : sections) {
        if (section.characteristics & PE_SECTION_INITIALIZED_DATA) initialized += section.raw_size;
    }
    put_le32(image, pe.optional + PE_OPT_SIZE_OF_INITIALIZED_DATA,
             static_cast<uint32_t>(initialized));
    put_le32(image, pe.optional + PE_OPT_SIZE_OF_IMAGE,
             static_cast<uint32_t>(align_up(section_end(sections.back()),
                                            optional_field(pe, PE_OPT_SECTION_ALIGNMENT))));
    const uint64_t resource_entry = pe.directories + PE_RESOURCE_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
    put_le32(image, resource_entry, layout.plan.rva);
    put_le32(image, resource_entry + 4, static_cast<uint32_t>(layout.resources.size()));
    if (layout.plan.has_tail) {
        const uint64_t relocation_entry =
            pe.directories + PE_BASE_RELOCATION_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
        const uint32_t old_rva = read_le32(pe.bytes + relocation_entry);
        const uint64_t new_rva = sections[layout.plan.index + 1].virtual_address;
        put_le32(image, relocation_entry,
                 static_cast<uint32_t>(old_rva - layout.tail_old_rva + new_rva));
    }
    const uint64_t checksum_at = pe_checksum_offset(pe.optional);
    put_le32(image, checksum_at, pe_checksum(*image, checksum_at));
}

bool write_image(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& container,
                 CarriedPayload carried, std::vector<uint8_t>* image, std::string* error) {
    PeImage pe;
    Layout layout{};
    std::vector<ResourceItem> items;
    if (!check_stub(stub, carried, &pe, &layout.sections, &items, error)) return false;
    // A setup's payload is never empty; only replace_payload may ask for an
    // empty resource.
    const bool empty_allowed = carried == CarriedPayload::LEAVE_OUT;
    if ((container.empty() && !empty_allowed) || container.size() > UINT32_MAX) {
        return no_room(error, std::string("a resource holds ") + (empty_allowed ? "0" : "1") +
                                  " to " + std::to_string(UINT32_MAX) + " bytes");
    }
    if (!place_payload(pe, container, std::move(items), &layout, error)) return false;
    assemble(stub, layout, image);
    patch_headers(pe, layout, image);
    return true;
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
    return write_image(stub, container, CarriedPayload::REFUSE, image, error);
}

bool replace_payload(const std::vector<uint8_t>& image, const std::vector<uint8_t>& container,
                     std::vector<uint8_t>* remade, std::string* error) {
    return write_image(image, container, CarriedPayload::LEAVE_OUT, remade, error);
}
