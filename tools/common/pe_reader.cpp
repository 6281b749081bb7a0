#include "tools/common/pe_reader.h"

#include "payload/payload_header.h"

namespace {

constexpr uint64_t DOS_HEADER_SIZE = 64;
constexpr uint64_t PE32_DIRECTORY_COUNT = 92;
constexpr uint64_t PE32_PLUS_DIRECTORY_COUNT = 108;

constexpr uint16_t LANGUAGE_NEUTRAL = 0;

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
    const uint64_t at = read_le32(bytes + PE_DOS_SIGNATURE_FIELD);
    if (!span_fits(at, PE_SIGNATURE_BYTES + PE_COFF_HEADER_SIZE, size)) return false;
    const uint8_t* signature = bytes + at;
    if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
        return false;
    }
    *offset = at;
    return true;
}

}  // namespace

bool read_pe_image(const uint8_t* bytes, uint64_t size, PeImage* pe, std::string* error) {
    uint64_t signature = 0;
    if (!pe_signature_offset(bytes, size, &signature)) {
        return refuse(error, "not a PE image (no \"MZ\" header leading to a PE signature)");
    }
    const uint8_t* coff = bytes + signature + PE_SIGNATURE_BYTES;
    const uint64_t optional = signature + PE_SIGNATURE_BYTES + PE_COFF_HEADER_SIZE;
    const uint64_t optional_size = read_le16(coff + PE_COFF_OPTIONAL_SIZE);
    if (!span_fits(optional, optional_size, size)) {
        return refuse(error, "optional header of " + std::to_string(optional_size) + " bytes at " +
                                 pe_hex(optional) + " runs past the end of the file");
    }
    if (optional_size < 2) return refuse(error, "no optional header");
    const uint16_t magic = read_le16(bytes + optional);
    uint64_t count_field = 0;
    if (magic == PE_MAGIC_PE32) {
        count_field = PE32_DIRECTORY_COUNT;
    } else if (magic == PE_MAGIC_PE32_PLUS) {
        count_field = PE32_PLUS_DIRECTORY_COUNT;
    } else {
        return refuse(error,
                      "optional header magic " + pe_hex(magic) + " is neither PE32 nor PE32+");
    }
    if (!span_fits(count_field, 4, optional_size)) {
        return refuse(error, "optional header of " + std::to_string(optional_size) +
                                 " bytes has no data directory count");
    }
    const uint64_t directory_count = read_le32(bytes + optional + count_field);
    const uint64_t directories = count_field + 4;

    pe->bytes = bytes;
    pe->size = size;
    pe->coff = signature + PE_SIGNATURE_BYTES;
    pe->optional = optional;
    pe->optional_size = optional_size;
    pe->magic = magic;
    pe->directories = optional + directories;
    // Only the entries that lie inside the optional header count.
    const uint64_t room = optional_size > directories ? optional_size - directories : 0;
    pe->directory_count = directory_count < room / PE_DATA_DIRECTORY_SIZE
                              ? directory_count
                              : room / PE_DATA_DIRECTORY_SIZE;
    pe->section_count = read_le16(coff + PE_COFF_SECTION_COUNT);
    pe->section_table = optional + optional_size;
    pe->resource_rva = 0;
    pe->resource_size = 0;
    if (!span_fits(pe->section_table, pe->section_count * PE_SECTION_HEADER_SIZE, size)) {
        return refuse(error, std::to_string(pe->section_count) + " section headers at " +
                                 pe_hex(pe->section_table) + " run past the end of the file");
    }
    if (directory_count > PE_RESOURCE_DIRECTORY) {
        const uint64_t entry = directories + PE_RESOURCE_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
        if (!span_fits(entry, PE_DATA_DIRECTORY_SIZE, optional_size)) {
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
bool pe_map_rva(const PeImage& pe, uint64_t rva, uint64_t length, uint64_t* offset) {
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const uint8_t* section = pe.bytes + pe.section_table + i * PE_SECTION_HEADER_SIZE;
        const uint64_t virtual_address = read_le32(section + PE_SECTION_VIRTUAL_ADDRESS);
        const uint64_t virtual_size = read_le32(section + PE_SECTION_VIRTUAL_SIZE);
        uint64_t backed = read_le32(section + PE_SECTION_RAW_SIZE);
        if (virtual_size != 0 && virtual_size < backed) backed = virtual_size;
        if (rva < virtual_address || !span_fits(rva - virtual_address, length, backed)) continue;
        const uint64_t at = read_le32(section + PE_SECTION_RAW_OFFSET) + (rva - virtual_address);
        if (!span_fits(at, length, pe.size)) return false;
        *offset = at;
        return true;
    }
    return false;
}

bool pe_directory(const PeImage& pe, uint32_t index, uint32_t* rva, uint32_t* size) {
    if (index >= pe.directory_count) return false;
    const uint8_t* entry = pe.bytes + pe.directories + index * PE_DATA_DIRECTORY_SIZE;
    *rva = read_le32(entry);
    *size = read_le32(entry + 4);
    return true;
}

namespace {

// The directory at `offset` in the view: its header and every entry must lie
// inside the view.
bool read_directory(const ResourceView& view, uint64_t offset, ResourceDirectory* directory) {
    if (!span_fits(offset, PE_RESOURCE_DIRECTORY_SIZE, view.size)) return false;
    const uint8_t* header = view.bytes + offset;
    const uint64_t count = static_cast<uint64_t>(read_le16(header + PE_RESOURCE_NAMED_COUNT)) +
                           read_le16(header + PE_RESOURCE_ID_COUNT);
    if (!span_fits(offset + PE_RESOURCE_DIRECTORY_SIZE, count * PE_RESOURCE_ENTRY_SIZE,
                   view.size)) {
        return false;
    }
    directory->offset = offset;
    directory->entry_count = count;
    return true;
}

// Target field of entry i; the directory has been read, so the entry fits.
uint32_t entry_target(const ResourceView& view, const ResourceDirectory& directory, uint64_t i) {
    const uint8_t* entry =
        view.bytes + directory.offset + PE_RESOURCE_DIRECTORY_SIZE + i * PE_RESOURCE_ENTRY_SIZE;
    return read_le32(entry + 4);
}

uint32_t entry_name(const ResourceView& view, const ResourceDirectory& directory, uint64_t i) {
    return read_le32(view.bytes + directory.offset + PE_RESOURCE_DIRECTORY_SIZE +
                     i * PE_RESOURCE_ENTRY_SIZE);
}

// The first entry with the integer identifier `id`. Entries named by a
// string are passed over without reading their string: an integer identifier
// never matches one.
bool find_id_entry(const ResourceView& view, const ResourceDirectory& directory, uint32_t id,
                   uint32_t* target) {
    for (uint64_t i = 0; i < directory.entry_count; ++i) {
        const uint32_t name = entry_name(view, directory, i);
        if ((name & PE_RESOURCE_HIGH_BIT) == 0 && name == id) {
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
    if ((target & PE_RESOURCE_HIGH_BIT) == 0) {
        return refuse(error, std::string(level) + " entry points at data, not at a directory");
    }
    const uint64_t offset = target & ~PE_RESOURCE_HIGH_BIT;
    for (uint64_t i = 0; i < path_length; ++i) {
        if (path[i] == offset) {
            return refuse(error, std::string(level) + " entry loops back to the directory at " +
                                     pe_hex(offset));
        }
    }
    if (!read_directory(view, offset, directory)) {
        return refuse(error, std::string(level) + " directory at " + pe_hex(offset) +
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
    if ((target & PE_RESOURCE_HIGH_BIT) != 0) {
        refuse(error, "language entry points at a directory: a fourth level");
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    if (!span_fits(target, PE_RESOURCE_DATA_ENTRY_SIZE, view.size)) {
        refuse(error, "data entry at " + pe_hex(target) + " runs past the resource directory (" +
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
    if (!pe_map_rva(pe, data_rva, data_size, &at)) {
        refuse(error, "payload data of " + std::to_string(data_size) + " bytes at RVA " +
                          pe_hex(data_rva) + " is not inside the file part of one section");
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
    if (!read_pe_image(image.data(), image.size(), &pe, error)) {
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    if (pe.resource_rva == 0 || pe.resource_size == 0) return missing(error);

    uint64_t root = 0;
    if (!pe_map_rva(pe, pe.resource_rva, pe.resource_size, &root)) {
        return malformed(error, "resource directory of " + std::to_string(pe.resource_size) +
                                    " bytes at RVA " + pe_hex(pe.resource_rva) +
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

bool is_windows_program(const std::vector<uint8_t>& image, std::string* why) {
    uint64_t signature = 0;
    if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') {
        *why =
            "it does not start with \"MZ\" (a Git LFS pointer, a placeholder or another kind "
            "of file?)";
        return false;
    }
    if (!pe_signature_offset(image.data(), image.size(), &signature)) {
        *why = "its \"MZ\" header leads to no PE header";
        return false;
    }
    const uint16_t flags =
        read_le16(image.data() + signature + PE_SIGNATURE_BYTES + PE_COFF_CHARACTERISTICS);
    if ((flags & PE_FILE_DLL) != 0) {
        *why = "it is a DLL, not a program";
        return false;
    }
    if ((flags & PE_FILE_EXECUTABLE_IMAGE) == 0) {
        *why = "its PE header does not mark it as an executable image";
        return false;
    }
    return true;
}

std::string pe_hex(uint64_t value) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}
