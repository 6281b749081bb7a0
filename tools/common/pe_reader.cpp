/*
 * Parses the headers and the resource tree of a PE file held in memory, testing offsets against
 * the buffer before following them, and finds the payload resource in it. read_pe_image comes
 * first: it fills a PeImage with file offsets, and pe_directory, pe_map_rva and read_resources
 * rely on those without testing the header tables again. read_resources walks the tree into a flat
 * list, from which locate_payload_resource picks the payload. PeImage and the listed items point
 * into the caller's buffer, so it must stay alive and in place while they are used. Failures come
 * back as false or a status, with the reason in *error.
 */
#include "tools/common/pe_reader.h"

#include <algorithm>

#include "payload/payload_header.h"
#include "tools/common/hex_text.h"

namespace {

constexpr uint64_t DOS_HEADER_SIZE = 64;
// Offsets of the data directory count in the two optional header forms.
constexpr uint64_t PE32_DIRECTORY_COUNT = 92;
// The directories start right after this 4-byte count: 108 + 4 = 112, which is PE_OPT_DIRECTORIES.
constexpr uint64_t PE32_PLUS_DIRECTORY_COUNT = 108;

constexpr uint32_t LANGUAGE_NEUTRAL = 0;
// The tree has three levels: types (0), names (1), languages (2).
constexpr int LANGUAGE_LEVEL = 2;
// An executable's tree holds a handful of resources; these caps only keep a
// crafted tree whose directories share subdirectories from taking forever.
constexpr uint64_t MAX_RESOURCES = 65536;
// Needed beside the cap on resources because directories without entries cost visits but never add
// a resource.
constexpr uint64_t MAX_DIRECTORY_VISITS = 65536;

// Every refusal of a damaged image goes through here: false, and the reason.
bool refuse(std::string* error, const std::string& reason) {
    *error = "malformed executable: " + reason;
    return false;
}

// Records the kind of fault in pe beside the text, so that a caller can tell refusals apart
// without parsing the message.
bool refuse_image(PeImage* pe, PeImageFault fault, std::string* error, const std::string& reason) {
    pe->fault = fault;
    return refuse(error, reason);
}

// The DOS header and the PE signature it leads to; *at is the signature's
// file offset once it has been read.
PeImageFault signature_fault(const uint8_t* bytes, uint64_t size, uint64_t* at) {
    // The two letters are tested before the length, so a short file that begins with "MZ" counts
    // as a cut DOS header and not as a file of another kind.
    if (size < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return PeImageFault::PE_NO_MZ;
    // The signature's offset sits in the last four of these 64 bytes (0x3C to 0x3F), so the read
    // below needs this test.
    if (size < DOS_HEADER_SIZE) return PeImageFault::PE_DOS_HEADER_CUT;
    *at = read_le32(bytes + PE_DOS_SIGNATURE_FIELD);
    // Covers the signature and the COFF header together, 4 + 20 = 24 bytes. Callers can therefore
    // read any COFF field after success without another test.
    if (!span_fits(*at, PE_SIGNATURE_BYTES + PE_COFF_HEADER_SIZE, size)) {
        return PeImageFault::PE_SIGNATURE_PAST_END;
    }
    const uint8_t* signature = bytes + *at;
    if (signature[0] != 'P' || signature[1] != 'E' || signature[2] != 0 || signature[3] != 0) {
        return PeImageFault::PE_NO_SIGNATURE;
    }
    return PeImageFault::PE_IMAGE_SOUND;
}

// The optional header's extent, magic and data directories; *declared is
// the directory count as the header gives it.
bool read_optional_header(PeImage* pe, uint64_t* declared, std::string* error) {
    const uint8_t* coff = pe->bytes + pe->coff;
    pe->optional = pe->coff + PE_COFF_HEADER_SIZE;
    pe->optional_size = read_le16(coff + PE_COFF_OPTIONAL_SIZE);
    // Once the whole optional header is known to lie in the file, the fields inside it need
    // testing only against optional_size.
    if (!span_fits(pe->optional, pe->optional_size, pe->size)) {
        return refuse_image(pe, PeImageFault::PE_OPTIONAL_PAST_END, error,
                            "optional header of " + std::to_string(pe->optional_size) +
                                " bytes at " + hex_text(pe->optional) +
                                " runs past the end of the file");
    }
    // The magic takes the first two bytes, and it decides where the other fields lie.
    if (pe->optional_size < 2) {
        return refuse_image(pe, PeImageFault::PE_NO_OPTIONAL, error, "no optional header");
    }
    pe->magic = read_le16(pe->bytes + pe->optional);
    uint64_t count_field = 0;
    if (pe->magic == PE_MAGIC_PE32) {
        count_field = PE32_DIRECTORY_COUNT;
    } else if (pe->magic == PE_MAGIC_PE32_PLUS) {
        count_field = PE32_PLUS_DIRECTORY_COUNT;
    } else {
        return refuse_image(
            pe, PeImageFault::PE_UNKNOWN_MAGIC, error,
            "optional header magic " + hex_text(pe->magic) + " is neither PE32 nor PE32+");
    }
    // A PE32+ header must have at least 108 + 4 = 112 bytes to pass, a PE32 header 92 + 4 = 96.
    if (!span_fits(count_field, 4, pe->optional_size)) {
        return refuse_image(pe, PeImageFault::PE_NO_DIRECTORY_COUNT, error,
                            "optional header of " + std::to_string(pe->optional_size) +
                                " bytes has no data directory count");
    }
    *declared = read_le32(pe->bytes + pe->optional + count_field);
    const uint64_t first = count_field + 4;
    pe->directories = pe->optional + first;
    // Only the entries that lie inside the optional header count.
    const uint64_t room = pe->optional_size > first ? pe->optional_size - first : 0;
    // The header's count may claim more entries than there is room for. A 240-byte PE32+ header
    // has room for (240 - 112) / 8 = 16, so a declared 100 becomes 16; the division drops a
    // partial entry.
    pe->directory_count = std::min(*declared, room / PE_DATA_DIRECTORY_SIZE);
    return true;
}

// The section table's extent and the resource directory's entry.
bool read_tables(PeImage* pe, uint64_t declared, std::string* error) {
    pe->section_count = read_le16(pe->bytes + pe->coff + PE_COFF_SECTION_COUNT);
    pe->section_table = pe->optional + pe->optional_size;
    // The count is a 16-bit value, so the product cannot overflow. This one test covers the whole
    // table, which lets pe_map_rva walk the section headers without further tests.
    if (!span_fits(pe->section_table, pe->section_count * PE_SECTION_HEADER_SIZE, pe->size)) {
        return refuse_image(pe, PeImageFault::PE_SECTIONS_PAST_END, error,
                            std::to_string(pe->section_count) + " section headers at " +
                                hex_text(pe->section_table) + " run past the end of the file");
    }
    // Uses the declared count and not the clamped one, so that a header which claims a resource
    // entry but is too short to hold it is refused instead of passing as an image without
    // resources. With a declared count of 2 or less, the RVA and size stay unset and
    // read_resources returns an empty list.
    if (declared > PE_RESOURCE_DIRECTORY) {
        const uint64_t entry = pe->directories + PE_RESOURCE_DIRECTORY * PE_DATA_DIRECTORY_SIZE;
        if (!span_fits(entry, PE_DATA_DIRECTORY_SIZE, pe->optional + pe->optional_size)) {
            return refuse_image(pe, PeImageFault::PE_RESOURCE_ENTRY_OUTSIDE, error,
                                "the resource data directory lies beyond the optional header");
        }
        pe->resource_rva = read_le32(pe->bytes + entry);
        pe->resource_size = read_le32(pe->bytes + entry + 4);
    }
    return true;
}

}  // namespace

bool read_pe_image(const uint8_t* bytes, uint64_t size, PeImage* pe, std::string* error) {
    *pe = PeImage{};
    // The bytes are not copied; pe refers to the caller's buffer from here on.
    pe->bytes = bytes;
    pe->size = size;
    uint64_t signature = 0;
    pe->fault = signature_fault(bytes, size, &signature);
    pe->coff = signature + PE_SIGNATURE_BYTES;
    // The signature faults share one message; pe->fault tells them apart.
    if (pe->fault != PeImageFault::PE_IMAGE_SOUND) {
        return refuse(error, "not a PE image (no \"MZ\" header leading to a PE signature)");
    }
    uint64_t declared = 0;
    // The order matters: read_tables works from the optional header's offset and size and the
    // directories' offset, which read_optional_header sets.
    return read_optional_header(pe, &declared, error) && read_tables(pe, declared, error);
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
        // A virtual size of 0 leaves the raw size in force. With virtual size 0x1234 and raw size
        // 0x1400, only the first 0x1234 bytes count.
        if (virtual_size != 0 && virtual_size < backed) backed = virtual_size;
        // The whole range must fit in one section, so a range that crosses into the next one is
        // not mapped even when both are backed by the file.
        if (rva < virtual_address || !span_fits(rva - virtual_address, length, backed)) continue;
        const uint64_t at = read_le32(section + PE_SECTION_RAW_OFFSET) + (rva - virtual_address);
        // The first section that holds the range decides. If its raw data lies beyond the end of
        // the file, the lookup fails without trying later sections.
        if (!span_fits(at, length, pe.size)) return false;
        *offset = at;
        return true;
    }
    return false;
}

// Tests against the clamped count, so an entry cut off by the optional header counts as absent. On
// false, *rva and *size are left untouched. True says only that the entry exists: its RVA may
// still be 0, which callers test for themselves.
bool pe_directory(const PeImage& pe, uint32_t index, uint32_t* rva, uint32_t* size) {
    if (index >= pe.directory_count) return false;
    const uint8_t* entry = pe.bytes + pe.directories + index * PE_DATA_DIRECTORY_SIZE;
    *rva = read_le32(entry);
    *size = read_le32(entry + 4);
    return true;
}

// Looks at the signature only, so read_pe_image may still refuse an image that passes here.
bool is_pe_image(const std::vector<uint8_t>& image) {
    uint64_t signature = 0;
    return signature_fault(image.data(), image.size(), &signature) == PeImageFault::PE_IMAGE_SOUND;
}

bool is_windows_program(const std::vector<uint8_t>& image, std::string* why) {
    uint64_t signature = 0;
    // Tested apart from signature_fault so that a file of another kind gets a message of its own.
    if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') {
        *why =
            "it does not start with \"MZ\" (a Git LFS pointer, a placeholder or another kind "
            "of file?)";
        return false;
    }
    if (signature_fault(image.data(), image.size(), &signature) != PeImageFault::PE_IMAGE_SOUND) {
        *why = "its \"MZ\" header leads to no PE header";
        return false;
    }
    // signature_fault has proved that the whole COFF header is in the buffer, and this field is
    // its last two bytes.
    const uint16_t flags =
        read_le16(image.data() + signature + PE_SIGNATURE_BYTES + PE_COFF_CHARACTERISTICS);
    // Tested before the executable flag because DLLs normally carry that flag too, so it cannot
    // tell them from programs.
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

// --- the resource tree -------------------------------------------------------------

bool resource_key_less(const ResourceKey& a, const ResourceKey& b) {
    // Named keys come before numbered ones, the order in which a PE resource directory lists its
    // entries.
    if (a.named != b.named) return a.named;
    return a.named ? a.text < b.text : a.id < b.id;
}

// Orders by type, then name, then language; size, code page and data play no part. Two items of
// which neither is less therefore have the same keys, which listed_twice relies on.
bool resource_item_less(const ResourceItem& a, const ResourceItem& b) {
    if (resource_key_less(a.type, b.type)) return true;
    if (resource_key_less(b.type, a.type)) return false;
    if (resource_key_less(a.name, b.name)) return true;
    if (resource_key_less(b.name, a.name)) return false;
    return a.language < b.language;
}

// Both keys must be numbers, so a string name that spells the same number does not match. The
// language is ignored, so several items can match and locate_payload_resource has to choose.
bool is_payload_resource(const ResourceItem& item) {
    return !item.type.named && item.type.id == PAYLOAD_RESOURCE_TYPE && !item.name.named &&
           item.name.id == PAYLOAD_RESOURCE_ID;
}

namespace {

// One walk of the tree. view is the resource directory's bytes in the file;
// every offset inside the tree counts from its first byte. path holds the
// directories above the one being read, for the loop test.
struct TreeWalk {
    const PeImage* pe;
    const uint8_t* view;
    uint64_t size;
    // Counts every entry into a directory over the whole walk, so a directory shared by several
    // parents counts once for each time it is reached.
    uint64_t visits;
    // One slot for each level, 0 to 2. Only the slots down to the current level are meaningful;
    // deeper ones may be left over from a branch already finished.
    uint64_t path[LANGUAGE_LEVEL + 1];
    std::vector<ResourceItem>* items;
    std::string* error;
};

// Stores the bare reason. The "malformed executable: " prefix is added by locate_payload_resource,
// through refuse.
bool fail(TreeWalk* walk, const std::string& reason) {
    *walk->error = reason;
    return false;
}

std::string past_the_directory(const TreeWalk& walk) {
    return " runs past the resource directory (" + std::to_string(walk.size) + " bytes)";
}

// How a message names the entry that leads to a level: by its key, as far
// as that is a number.
std::string entry_label(const ResourceItem& item, int level) {
    if (level == 0) {
        if (item.type.named) return "a string-named type";
        if (item.type.id == PAYLOAD_RESOURCE_TYPE) return "RT_RCDATA type";
        return "type " + std::to_string(item.type.id);
    }
    return item.name.named ? "a string-named resource" : "resource " + std::to_string(item.name.id);
}

bool read_key(TreeWalk* walk, uint32_t field, ResourceKey* key) {
    if ((field & PE_RESOURCE_HIGH_BIT) == 0) {
        *key = {false, field, {}};
        return true;
    }
    const uint64_t at = field & ~PE_RESOURCE_HIGH_BIT;
    // The length field has to be inside the directory before the second test may read it. A name
    // of 3 units at 0x100 needs 2 + 6 bytes, so the directory must reach at least 0x108.
    if (!span_fits(at, 2, walk->size) ||
        !span_fits(at + 2, 2 * uint64_t{read_le16(walk->view + at)}, walk->size)) {
        return fail(walk, "a name at " + hex_text(at) + " runs past the directory");
    }
    const uint64_t units = read_le16(walk->view + at);
    *key = {true, 0, {}};
    for (uint64_t i = 0; i < units; ++i)
        key->text.push_back(read_le16(walk->view + at + 2 + 2 * i));
    return true;
}

// The data entry at offset: the item's bytes, mapped to the file.
bool add_leaf(TreeWalk* walk, uint64_t offset, ResourceItem item) {
    if (!span_fits(offset, PE_RESOURCE_DATA_ENTRY_SIZE, walk->size)) {
        return fail(walk, "data entry at " + hex_text(offset) + past_the_directory(*walk));
    }
    const uint8_t* entry = walk->view + offset;
    const uint32_t rva = read_le32(entry);
    item.size = read_le32(entry + 4);
    item.code_page = read_le32(entry + 8);
    uint64_t at = 0;
    // Unlike the other offsets in the tree, the data's address is an RVA of the image. It goes
    // through the section table and may lie outside the resource directory.
    if (!pe_map_rva(*walk->pe, rva, item.size, &at)) {
        const std::string what = is_payload_resource(item) ? "payload" : entry_label(item, 1);
        return fail(walk, what + " data of " + std::to_string(item.size) + " bytes at RVA " +
                              hex_text(rva) + " is not inside the file part of one section");
    }
    // Tested before the item is added, so the list never grows beyond MAX_RESOURCES.
    if (walk->items->size() >= MAX_RESOURCES) {
        return fail(walk, "more than " + std::to_string(MAX_RESOURCES) + " resources");
    }
    // Points into the image; nothing is copied.
    item.data = walk->pe->bytes + at;
    walk->items->push_back(item);
    return true;
}

// Declared ahead because descend and walk_directory call each other. Each round goes one level
// deeper and the language level does not descend, so the recursion is at most three directories
// deep.
bool walk_directory(TreeWalk* walk, uint64_t offset, int level, const ResourceItem& item);

// Follows an entry's target one level down, to a directory that is not
// already on the path.
bool descend(TreeWalk* walk, uint32_t target, int level, const ResourceItem& item) {
    const std::string label = entry_label(item, level);
    if ((target & PE_RESOURCE_HIGH_BIT) == 0) {
        return fail(walk, label + " entry points at data, not at a directory");
    }
    const uint64_t offset = target & ~PE_RESOURCE_HIGH_BIT;
    // Only the directories above the target are compared, so two entries may share a subdirectory
    // without being a loop. An entry at level 1 is compared with the root and with its own type
    // directory.
    for (int i = 0; i <= level; ++i) {
        if (walk->path[i] == offset) {
            return fail(walk, label + " entry loops back to the directory at " + hex_text(offset));
        }
    }
    // walk_directory reads its header without a test and relies on this one; for the root,
    // read_resources makes the same test.
    if (!span_fits(offset, PE_RESOURCE_DIRECTORY_SIZE, walk->size)) {
        return fail(walk, label + " directory at " + hex_text(offset) + past_the_directory(*walk));
    }
    return walk_directory(walk, offset, level + 1, item);
}

// The directory at offset, whose 16-byte header fits in the view; item
// carries the keys chosen above it.
bool walk_directory(TreeWalk* walk, uint64_t offset, int level, const ResourceItem& item) {
    if (++walk->visits > MAX_DIRECTORY_VISITS) {
        return fail(walk, "more than " + std::to_string(MAX_DIRECTORY_VISITS) + " directories");
    }
    const uint8_t* header = walk->view + offset;
    const uint64_t count = uint64_t{read_le16(header + PE_RESOURCE_NAMED_COUNT)} +
                           read_le16(header + PE_RESOURCE_ID_COUNT);
    const uint64_t entries = offset + PE_RESOURCE_DIRECTORY_SIZE;
    // Tests the whole entry array at once, so the loop below can read its entries directly.
    if (!span_fits(entries, count * PE_RESOURCE_ENTRY_SIZE, walk->size)) {
        const std::string label = level == 0 ? "root resource" : entry_label(item, level - 1);
        return fail(walk, label + " directory at " + hex_text(offset) + past_the_directory(*walk));
    }
    walk->path[level] = offset;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* entry = walk->view + entries + i * PE_RESOURCE_ENTRY_SIZE;
        const uint32_t name = read_le32(entry);
        const uint32_t target = read_le32(entry + 4);
        // Each entry starts from a fresh copy of the keys above it, so nothing read for one entry
        // carries over to its neighbour.
        ResourceItem below = item;
        if (level < LANGUAGE_LEVEL) {
            if (!read_key(walk, name, level == 0 ? &below.type : &below.name)) return false;
            if (!descend(walk, target, level, below)) return false;
            continue;
        }
        // On the language level the meaning of the top bit turns round: the target must be a data
        // entry, where the levels above demand a directory.
        if ((target & PE_RESOURCE_HIGH_BIT) != 0) {
            return fail(walk, "language entry points at a directory: a fourth level");
        }
        if ((name & PE_RESOURCE_HIGH_BIT) != 0) return fail(walk, "a language named by a string");
        below.language = name;
        if (!add_leaf(walk, target, below)) return false;
    }
    return true;
}

// The first pair of items with the same type, name and language, if any.
bool listed_twice(const std::vector<ResourceItem>& items) {
    // Sorts pointers, so the caller's list keeps the order in which the tree gave the items.
    std::vector<const ResourceItem*> sorted;
    for (const ResourceItem& item : items) sorted.push_back(&item);
    std::sort(sorted.begin(), sorted.end(), [](const ResourceItem* a, const ResourceItem* b) {
        return resource_item_less(*a, *b);
    });
    for (size_t i = 1; i < sorted.size(); ++i) {
        // After sorting, an item is never greater than the next one, so "not less" means equal
        // keys. For A, B, B the second comparison finds the pair.
        if (!resource_item_less(*sorted[i - 1], *sorted[i])) return true;
    }
    return false;
}

PeResourceStatus status_with(std::string* error, PeResourceStatus status, const char* message) {
    *error = message;
    return status;
}

}  // namespace

bool read_resources(const PeImage& pe, std::vector<ResourceItem>* items, std::string* error) {
    items->clear();
    // An image without resources is not an error: the list is empty and the result is true.
    if (pe.resource_rva == 0 || pe.resource_size == 0) return true;
    uint64_t root = 0;
    if (!pe_map_rva(pe, pe.resource_rva, pe.resource_size, &root)) {
        *error = "resource directory of " + std::to_string(pe.resource_size) + " bytes at RVA " +
                 hex_text(pe.resource_rva) + " is not inside the file part of one section";
        return false;
    }
    // The view is limited to the directory's declared size, and offsets in the tree are tested
    // against that, not against the size of the file.
    TreeWalk walk{&pe, pe.bytes + root, pe.resource_size, 0, {}, items, error};
    if (!span_fits(0, PE_RESOURCE_DIRECTORY_SIZE, walk.size)) {
        return fail(&walk, "root resource directory" + past_the_directory(walk));
    }
    // On failure the list may already hold the items read before the fault, so callers must not
    // use it.
    if (!walk_directory(&walk, 0, 0, ResourceItem{})) return false;
    // Items with identical keys would leave no way to tell which one is meant, so the tree is
    // refused.
    if (listed_twice(*items)) return fail(&walk, "one type, name and language listed twice");
    return true;
}

PeResourceStatus locate_payload_resource(const std::vector<uint8_t>& image, size_t* offset,
                                         size_t* size, std::string* error) {
    PeImage pe;
    std::vector<ResourceItem> items;
    std::string why;
    if (!read_pe_image(image.data(), image.size(), &pe, error)) {
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    // read_resources gives a bare reason, so it goes into why and gets its prefix from refuse.
    // read_pe_image has already put the prefix into *error above.
    if (!read_resources(pe, &items, &why)) {
        refuse(error, why);
        return PeResourceStatus::PE_RESOURCE_MALFORMED;
    }
    const ResourceItem* chosen = nullptr;
    for (const ResourceItem& item : items) {
        if (!is_payload_resource(item)) continue;
        // The first match stands unless a language-neutral one follows. Languages 1033, 0, 1031
        // give the item with 0; 1033, 1031 give 1033.
        if (chosen == nullptr ||
            (item.language == LANGUAGE_NEUTRAL && chosen->language != LANGUAGE_NEUTRAL)) {
            chosen = &item;
        }
    }
    if (chosen == nullptr) {
        return status_with(error, PeResourceStatus::PE_RESOURCE_MISSING, PAYLOAD_MISSING_MESSAGE);
    }
    // Tested only after the choice, so an empty neutral payload is reported as empty even if
    // another language has data. *offset and *size are written only when the payload is found.
    if (chosen->size == 0) {
        return status_with(error, PeResourceStatus::PE_RESOURCE_EMPTY, PAYLOAD_EMPTY_MESSAGE);
    }
    *offset = static_cast<size_t>(chosen->data - image.data());
    *size = static_cast<size_t>(chosen->size);
    return PeResourceStatus::PE_RESOURCE_FOUND;
}

// Folds the missing, empty and malformed cases into false; a caller that must tell them apart
// needs locate_payload_resource.
bool find_payload_resource(const std::vector<uint8_t>& image, size_t* offset, size_t* size,
                           std::string* error) {
    return locate_payload_resource(image, offset, size, error) ==
           PeResourceStatus::PE_RESOURCE_FOUND;
}
