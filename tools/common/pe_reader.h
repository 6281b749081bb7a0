// Reading a Windows executable file as it lies on disk, without loading it:
// its headers, its resource tree and the payload, resource RT_RCDATA 201, in
// it. Every header field, table
// offset and size comes from the file and is checked against the file before
// it is used, so any byte string is a safe input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tools/common/bootstrap_texts.h"
#include "tools/common/pe_layout.h"

// How far read_pe_image got: the first check that failed, in the order the
// file is read.
enum class PeImageFault {
    PE_IMAGE_SOUND,
    PE_NO_MZ,                  // the file does not start with "MZ"
    PE_DOS_HEADER_CUT,         // it ends inside the 64-byte DOS header
    PE_SIGNATURE_PAST_END,     // the signature and COFF header do not fit in the file
    PE_NO_SIGNATURE,           // no "PE\0\0" where the DOS header points
    PE_OPTIONAL_PAST_END,      // the optional header runs past the end
    PE_NO_OPTIONAL,            // an optional header too short for its magic
    PE_UNKNOWN_MAGIC,          // neither PE32 nor PE32+
    PE_NO_DIRECTORY_COUNT,     // too short for the data directory count
    PE_SECTIONS_PAST_END,      // the section table runs past the end
    PE_RESOURCE_ENTRY_OUTSIDE  // a declared resource directory entry lies beyond the header
};

// An image's headers as read from the file. On success every offset below
// has been checked to lie inside it, the optional header and the section
// table whole. On failure the fields up to the failed check are set: coff
// from PE_NO_SIGNATURE on (the offset the DOS header gives, plus 4),
// optional and optional_size from PE_OPTIONAL_PAST_END on, magic from
// PE_NO_DIRECTORY_COUNT on.
struct PeImage {
    const uint8_t* bytes;
    uint64_t size;
    PeImageFault fault;
    uint64_t coff;             // file offset of the COFF file header
    uint64_t optional;         // file offset of the optional header
    uint64_t optional_size;    // its size as the COFF header gives it
    uint16_t magic;            // PE_MAGIC_PE32 or PE_MAGIC_PE32_PLUS
    uint64_t directories;      // file offset of data directory 0
    uint64_t directory_count;  // the declared count, cut to what the optional header holds
    uint64_t section_table;    // file offset of the first section header
    uint64_t section_count;
    uint32_t resource_rva;
    uint32_t resource_size;  // 0 when the image has no resource directory
};

// Reads and checks the DOS, COFF and optional headers and the section
// table's extent. On false, pe->fault says which check failed and *error
// holds "malformed executable: <why>".
bool read_pe_image(const uint8_t* bytes, uint64_t size, PeImage* pe, std::string* error);

// Data directory index: false when the image's table stops before it.
bool pe_directory(const PeImage& pe, uint32_t index, uint32_t* rva, uint32_t* size);

// File offset of the length bytes at rva, when one section holds all of them
// in the part of it that comes from the file.
bool pe_map_rva(const PeImage& pe, uint64_t rva, uint64_t length, uint64_t* offset);

// True for an image Windows can start as a process: "MZ", a PE signature, a
// COFF header that marks it executable and not a DLL. On false, *why says
// which of these is missing, in words for a release engineer.
bool is_windows_program(const std::vector<uint8_t>& image, std::string* why);

// True when the bytes start with "MZ" and the offset at 0x3C leads to a
// "PE\0\0" signature followed by a whole COFF file header inside the file.
bool is_pe_image(const std::vector<uint8_t>& image);

// --- the resource tree ---

// A resource type or name: a string, or an integer identifier.
struct ResourceKey {
    bool named;
    uint32_t id;          // when not named
    std::u16string text;  // when named
};

// One leaf of the tree: type, name, language, and its bytes where they lie
// in the file (or, for an item a caller adds, in its own buffer).
struct ResourceItem {
    ResourceKey type;
    ResourceKey name;
    uint32_t language;
    uint32_t code_page;
    const uint8_t* data;
    uint64_t size;
};

// The order the format requires inside a directory: string names first, by
// code unit, then identifiers in ascending order; items by type, name, then
// language.
bool resource_key_less(const ResourceKey& a, const ResourceKey& b);
bool resource_item_less(const ResourceItem& a, const ResourceItem& b);

// The payload's place in the tree: type RT_RCDATA, identifier 201, any
// language.
bool is_payload_resource(const ResourceItem& item);

// Every leaf of the image's resource tree (type, then name, then language: a
// fixed three levels), in the order its directories list them; none when the
// image has no resource directory. The whole tree must be sound: every
// directory, entry, string name and data entry inside the resource
// directory, every item's bytes inside the file part of one section, no
// entry looping back to a directory on its path, no type, name and
// language twice. On false *error holds the reason without a prefix, for
// the caller to put its own kind of refusal before it.
bool read_resources(const PeImage& pe, std::vector<ResourceItem>* items, std::string* error);

enum class PeResourceStatus {
    PE_RESOURCE_FOUND,
    PE_RESOURCE_MISSING,    // a sound image without RT_RCDATA 201 (no resources at all included)
    PE_RESOURCE_EMPTY,      // RT_RCDATA 201 exists and holds 0 bytes
    PE_RESOURCE_MALFORMED,  // not a PE image, or a header or table that does not fit or loops
};

// RT_RCDATA (type 10) identifier 201 among the items of read_resources: in
// the neutral language (0) when present, otherwise the first listed. On
// PE_RESOURCE_FOUND, *offset and *size give the payload's bytes in the file
// (size > 0). Otherwise *error holds a one-line reason: exactly
// PAYLOAD_MISSING_MESSAGE or PAYLOAD_EMPTY_MESSAGE for those two statuses,
// "malformed executable: <why>" for a damaged image.
PeResourceStatus locate_payload_resource(const std::vector<uint8_t>& image, size_t* offset,
                                         size_t* size, std::string* error);

// The same walk for callers that only need found or not.
bool find_payload_resource(const std::vector<uint8_t>& image, size_t* offset, size_t* size,
                           std::string* error);
