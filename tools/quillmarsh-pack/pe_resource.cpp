#include "tools/quillmarsh-pack/pe_resource.h"

#include "payload/payload_header.h"

namespace {

// DOS header: "MZ" at 0, the file offset of the PE signature at 0x3C.
constexpr uint64_t DOS_HEADER_SIZE = 64;
constexpr uint64_t DOS_PE_OFFSET_FIELD = 0x3C;
constexpr uint64_t PE_SIGNATURE_SIZE = 4;

// COFF file header (20 bytes), right after the signature.
constexpr uint64_t COFF_HEADER_SIZE = 20;
constexpr uint64_t COFF_SECTION_COUNT = 2;
constexpr uint64_t COFF_OPTIONAL_SIZE = 16;

// Optional header: the magic tells where the data directories start.
constexpr uint16_t OPTIONAL_MAGIC_PE32 = 0x10B;
constexpr uint16_t OPTIONAL_MAGIC_PE32_PLUS = 0x20B;
constexpr uint64_t PE32_DIRECTORY_COUNT = 92;
constexpr uint64_t PE32_PLUS_DIRECTORY_COUNT = 108;
constexpr uint64_t DATA_DIRECTORY_SIZE = 8;  // RVA, size
constexpr uint32_t RESOURCE_DIRECTORY_INDEX = 2;

// Section header (40 bytes).
constexpr uint64_t SECTION_HEADER_SIZE = 40;
constexpr uint64_t SECTION_VIRTUAL_SIZE = 8;
constexpr uint64_t SECTION_VIRTUAL_ADDRESS = 12;
constexpr uint64_t SECTION_RAW_SIZE = 16;
constexpr uint64_t SECTION_RAW_OFFSET = 20;

// Resource tables. Offsets inside them count from the root directory's first
// byte; the top bit of an entry's name marks a string name, the top bit of
// its target marks a subdirectory (else a data entry).
constexpr uint64_t RESOURCE_DIRECTORY_SIZE = 16;
constexpr uint64_t RESOURCE_NAMED_COUNT = 12;
constexpr uint64_t RESOURCE_ID_COUNT = 14;
constexpr uint64_t RESOURCE_ENTRY_SIZE = 8;
constexpr uint64_t RESOURCE_DATA_ENTRY_SIZE = 16;  // data RVA, size, code page, reserved
constexpr uint32_t RESOURCE_HIGH_BIT = 0x80000000u;
constexpr uint16_t LANGUAGE_NEUTRAL = 0;

// The image's facts the resource walk needs, all checked against the file.
struct PeImage {
    const uint8_t* bytes;
    uint64_t size;
    uint64_t section_table;  // file offset of the first section header
    uint64_t section_count;
    uint32_t resource_rva;
    uint32_t resource_size;  // 0 when the image has no resource directory
};

// The resource directory as a view of the file: [start, start + size).
struct ResourceView {
    const uint8_t* bytes;
    uint64_t size;
};

// One directory of the tree: where it is in the view and how many entries
// follow its 16-byte header there.
struct ResourceDirectory {
    uint64_t offset;
    uint64_t entry_count;
};

uint16_t le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// [offset, offset + length) lies inside a buffer of `size` bytes; written so
// that no sum can wrap.
bool span_fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

std::string hex(uint64_t value) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

// Every refusal of a damaged image goes through here: false, and the reason.
bool refuse(std::string* error, const std::string& reason) {
    *error = "malformed executable: " + reason;
    return false;
}

PeResourceStatus malformed(std::string* error, const std::string& reason) {
    refuse(error, reason);
    return PeResourceStatus::PE_RESOURCE_MALFORMED;
}

PeResourceStatus missing(std::string* error) {
    *error = PAYLOAD_MISSING_MESSAGE;
    return PeResourceStatus::PE_RESOURCE_MISSING;
}

// File offset of the PE signature, when the DOS header leads to one.
bool pe_signature_offset(const uint8_t* bytes, uint64_t size, uint64_t* offset) {
    if (size < DOS_HEADER_SIZE || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    const uint64_t at = read_le32(bytes + DOS_PE_OFFSET_FIELD);
    if (!span_fits(at, PE_SIGNATURE_SIZE + COFF_HEADER_SIZE, size)) return false;
    const uint8_t* signature = bytes + at;
    if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
        return false;
    }
    *offset = at;
    return true;
}

// Reads the COFF and optional headers: the section table and the resource
// data directory. An image whose directory table stops before the resource
// entry has no resources (resource_size 0).
bool read_image_headers(const uint8_t* bytes, uint64_t size, PeImage* pe, std::string* error) {
    uint64_t signature = 0;
    if (!pe_signature_offset(bytes, size, &signature)) {
        return refuse(error, "not a PE image (no \"MZ\" header leading to a PE signature)");
    }
    const uint8_t* coff = bytes + signature + PE_SIGNATURE_SIZE;
    const uint64_t optional = signature + PE_SIGNATURE_SIZE + COFF_HEADER_SIZE;
    const uint64_t optional_size = le16(coff + COFF_OPTIONAL_SIZE);
    if (!span_fits(optional, optional_size, size)) {
        return refuse(error, "optional header of " + std::to_string(optional_size) + " bytes at " +
                                 hex(optional) + " runs past the end of the file");
    }
    if (optional_size < 2) return refuse(error, "no optional header");
    const uint16_t magic = le16(bytes + optional);
    uint64_t count_field = 0;
    if (magic == OPTIONAL_MAGIC_PE32) {
        count_field = PE32_DIRECTORY_COUNT;
    } else if (magic == OPTIONAL_MAGIC_PE32_PLUS) {
        count_field = PE32_PLUS_DIRECTORY_COUNT;
    } else {
        return refuse(error, "optional header magic " + hex(magic) + " is neither PE32 nor PE32+");
    }
    if (!span_fits(count_field, 4, optional_size)) {
        return refuse(error, "optional header of " + std::to_string(optional_size) +
                                 " bytes has no data directory count");
    }
    const uint64_t directory_count = read_le32(bytes + optional + count_field);
    const uint64_t directories = count_field + 4;

    pe->bytes = bytes;
    pe->size = size;
    pe->section_count = le16(coff + COFF_SECTION_COUNT);
    pe->section_table = optional + optional_size;
    pe->resource_rva = 0;
    pe->resource_size = 0;
    if (!span_fits(pe->section_table, pe->section_count * SECTION_HEADER_SIZE, size)) {
        return refuse(error, std::to_string(pe->section_count) + " section headers at " +
                                 hex(pe->section_table) + " run past the end of the file");
    }
    if (directory_count > RESOURCE_DIRECTORY_INDEX) {
        const uint64_t entry = directories + RESOURCE_DIRECTORY_INDEX * DATA_DIRECTORY_SIZE;
        if (!span_fits(entry, DATA_DIRECTORY_SIZE, optional_size)) {
            return refuse(error, "the resource data directory lies beyond the optional header");
        }
        pe->resource_rva = read_le32(bytes + optional + entry);
        pe->resource_size = read_le32(bytes + optional + entry + 4);
    }
    return true;
}

// File offset of the `length` bytes at `rva`, when one section holds all of
// them in the part that comes from the file. A section's file part is its raw
// size, cut to its virtual size when that is smaller: the loader maps no raw
// bytes beyond the virtual size and zero-fills beyond the raw size, so bytes
// outside both are not in the file as the program would see them.
bool map_rva(const PeImage& pe, uint64_t rva, uint64_t length, uint64_t* offset) {
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const uint8_t* section = pe.bytes + pe.section_table + i * SECTION_HEADER_SIZE;
        const uint64_t virtual_address = read_le32(section + SECTION_VIRTUAL_ADDRESS);
        const uint64_t virtual_size = read_le32(section + SECTION_VIRTUAL_SIZE);
        uint64_t backed = read_le32(section + SECTION_RAW_SIZE);
        if (virtual_size != 0 && virtual_size < backed) backed = virtual_size;
        if (rva < virtual_address || !span_fits(rva - virtual_address, length, backed)) continue;
        const uint64_t at = read_le32(section + SECTION_RAW_OFFSET) + (rva - virtual_address);
        if (!span_fits(at, length, pe.size)) return false;
        *offset = at;
        return true;
    }
    return false;
}

// The directory at `offset` in the view: its header and every entry must lie
// inside the view.
bool read_directory(const ResourceView& view, uint64_t offset, ResourceDirectory* directory) {
    if (!span_fits(offset, RESOURCE_DIRECTORY_SIZE, view.size)) return false;
    const uint8_t* header = view.bytes + offset;
    const uint64_t count = static_cast<uint64_t>(le16(header + RESOURCE_NAMED_COUNT)) +
                           le16(header + RESOURCE_ID_COUNT);
    if (!span_fits(offset + RESOURCE_DIRECTORY_SIZE, count * RESOURCE_ENTRY_SIZE, view.size)) {
        return false;
    }
    directory->offset = offset;
    directory->entry_count = count;
    return true;
}

// Target field of entry i; the directory has been read, so the entry fits.
uint32_t entry_target(const ResourceView& view, const ResourceDirectory& directory, uint64_t i) {
    const uint8_t* entry =
        view.bytes + directory.offset + RESOURCE_DIRECTORY_SIZE + i * RESOURCE_ENTRY_SIZE;
    return read_le32(entry + 4);
}

uint32_t entry_name(const ResourceView& view, const ResourceDirectory& directory, uint64_t i) {
    return read_le32(view.bytes + directory.offset + RESOURCE_DIRECTORY_SIZE +
                     i * RESOURCE_ENTRY_SIZE);
}

// The first entry with the integer identifier `id`. Entries named by a
// string are passed over without reading their string: an integer identifier
// never matches one.
bool find_id_entry(const ResourceView& view, const ResourceDirectory& directory, uint32_t id,
                   uint32_t* target) {
    for (uint64_t i = 0; i < directory.entry_count; ++i) {
        const uint32_t name = entry_name(view, directory, i);
        if ((name & RESOURCE_HIGH_BIT) == 0 && name == id) {
            *target = entry_target(view, directory, i);
            return true;
        }
    }
    return false;
}

// Follows an entry's target to a subdirectory one level down. The tree is
// walked a fixed three levels, so a loop cannot run forever; still, a target
// that is a directory already on the path is refused rather than read twice.
bool descend(const ResourceView& view, uint32_t target, const char* level, const uint64_t* path,
             uint64_t path_length, ResourceDirectory* directory, std::string* error) {
    if ((target & RESOURCE_HIGH_BIT) == 0) {
        return refuse(error, std::string(level) + " entry points at data, not at a directory");
    }
    const uint64_t offset = target & ~RESOURCE_HIGH_BIT;
    for (uint64_t i = 0; i < path_length; ++i) {
        if (path[i] == offset) {
            return refuse(
                error, std::string(level) + " entry loops back to the directory at " + hex(offset));
        }
    }
    if (!read_directory(view, offset, directory)) {
        return refuse(error, std::string(level) + " directory at " + hex(offset) +
                                 " runs past the resource directory (" + std::to_string(view.size) +
                                 " bytes)");
    }
    return true;
}

// Index of the neutral-language entry, else 0; the directory is not empty.
uint64_t choose_language(const ResourceView& view, const ResourceDirectory& directory) {
    for (uint64_t i = 0; i < directory.entry_count; ++i) {
        if (entry_name(view, directory, i) == LANGUAGE_NEUTRAL) return i;
    }
    return 0;
}

// The data entry at the language level: its RVA and size mapped to the file.
PeResourceStatus read_data_entry(const PeImage& pe, const ResourceView& view, uint32_t target,
                                 size_t* offset, size_t* size, std::string* error) {
    if ((target & RESOURCE_HIGH_BIT) != 0) {
        refuse(error, "language entry points at a directory: a fourth level");
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    if (!span_fits(target, RESOURCE_DATA_ENTRY_SIZE, view.size)) {
        refuse(error, "data entry at " + hex(target) + " runs past the resource directory (" +
                          std::to_string(view.size) + " bytes)");
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    const uint64_t data_rva = read_le32(view.bytes + target);
    const uint64_t data_size = read_le32(view.bytes + target + 4);
    if (data_size == 0) {
        *error = PAYLOAD_EMPTY_MESSAGE;
        return PeResourceStatus::PE_RESOURCE_EMPTY;
    }
    uint64_t at = 0;
    if (!map_rva(pe, data_rva, data_size, &at)) {
        refuse(error, "payload data of " + std::to_string(data_size) + " bytes at RVA " +
                          hex(data_rva) + " is not inside the file part of one section");
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    *offset = static_cast<size_t>(at);
    *size = static_cast<size_t>(data_size);
    return PeResourceStatus::PE_RESOURCE_FOUND;
}

}  // namespace

bool is_pe_image(const std::vector<uint8_t>& image) {
    uint64_t signature = 0;
    return pe_signature_offset(image.data(), image.size(), &signature);
}

PeResourceStatus locate_payload_resource(const std::vector<uint8_t>& image, size_t* offset,
                                         size_t* size, std::string* error) {
    PeImage pe;
    if (!read_image_headers(image.data(), image.size(), &pe, error)) {
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    if (pe.resource_rva == 0 || pe.resource_size == 0) return missing(error);

    uint64_t root = 0;
    if (!map_rva(pe, pe.resource_rva, pe.resource_size, &root)) {
        return malformed(error, "resource directory of " + std::to_string(pe.resource_size) +
                                    " bytes at RVA " + hex(pe.resource_rva) +
                                    " is not inside the file part of one section");
    }
    const ResourceView view = {image.data() + root, pe.resource_size};

    // Directories on the path from the root, for the loop test.
    uint64_t path[2] = {0, 0};
    ResourceDirectory types;
    if (!read_directory(view, 0, &types)) {
        return malformed(error, "root resource directory runs past the resource directory (" +
                                    std::to_string(view.size) + " bytes)");
    }
    uint32_t target = 0;
    if (!find_id_entry(view, types, PAYLOAD_RESOURCE_TYPE, &target)) return missing(error);
    ResourceDirectory names;
    if (!descend(view, target, "RT_RCDATA type", path, 1, &names, error)) {
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    path[1] = names.offset;

    if (!find_id_entry(view, names, PAYLOAD_RESOURCE_ID, &target)) return missing(error);
    ResourceDirectory languages;
    const std::string payload_label = "resource " + std::to_string(PAYLOAD_RESOURCE_ID);
    if (!descend(view, target, payload_label.c_str(), path, 2, &languages, error)) {
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    if (languages.entry_count == 0) return missing(error);

    target = entry_target(view, languages, choose_language(view, languages));
    return read_data_entry(pe, view, target, offset, size, error);
}

bool find_payload_resource(const std::vector<uint8_t>& image, size_t* offset, size_t* size,
                           std::string* error) {
    return locate_payload_resource(image, offset, size, error) ==
           PeResourceStatus::PE_RESOURCE_FOUND;
}
