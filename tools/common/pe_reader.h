// Finding the payload, resource RT_RCDATA 201, inside a Windows executable
// file as it lies on disk, without loading it. Every header field, table
// offset and size comes from the file and is checked against the file before
// it is used, so any byte string is a safe input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tools/common/bootstrap_texts.h"

// The layout of a PE file that the reader, the writer and the image checks
// share (offsets and sizes in bytes).
constexpr uint64_t PE_DOS_SIGNATURE_FIELD = 0x3C;  // file offset of the "PE\0\0" signature
constexpr uint64_t PE_SIGNATURE_BYTES = 4;
// COFF file header, right after the signature.
constexpr uint64_t PE_COFF_HEADER_SIZE = 20;
constexpr uint64_t PE_COFF_MACHINE = 0;
constexpr uint64_t PE_COFF_SECTION_COUNT = 2;
constexpr uint64_t PE_COFF_SYMBOL_TABLE = 8;
constexpr uint64_t PE_COFF_OPTIONAL_SIZE = 16;
constexpr uint64_t PE_COFF_CHARACTERISTICS = 18;
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE_FILE_EXECUTABLE_IMAGE = 0x0002;
constexpr uint16_t PE_FILE_DLL = 0x2000;
// Optional header.
constexpr uint16_t PE_MAGIC_PE32 = 0x10B;
constexpr uint16_t PE_MAGIC_PE32_PLUS = 0x20B;
constexpr uint64_t PE_DATA_DIRECTORY_SIZE = 8;  // RVA, size
// PE32+ optional header fields, offsets from its start.
constexpr uint64_t PE_OPT_SIZE_OF_INITIALIZED_DATA = 8;
constexpr uint64_t PE_OPT_ENTRY_POINT = 16;
constexpr uint64_t PE_OPT_IMAGE_BASE = 24;  // 8 bytes
constexpr uint64_t PE_OPT_SECTION_ALIGNMENT = 32;
constexpr uint64_t PE_OPT_FILE_ALIGNMENT = 36;
constexpr uint64_t PE_OPT_OS_VERSION = 40;         // major, minor: 2 bytes each
constexpr uint64_t PE_OPT_SUBSYSTEM_VERSION = 48;  // major, minor: 2 bytes each
constexpr uint64_t PE_OPT_SIZE_OF_IMAGE = 56;
constexpr uint64_t PE_OPT_SIZE_OF_HEADERS = 60;
constexpr uint64_t PE_OPT_CHECKSUM = 64;
constexpr uint64_t PE_OPT_SUBSYSTEM = 68;
constexpr uint64_t PE_OPT_DLL_CHARACTERISTICS = 70;
constexpr uint64_t PE_OPT_STACK_RESERVE = 72;  // then stack commit, heap reserve, heap commit,
                                               // 8 bytes each
constexpr uint64_t PE_OPT_DIRECTORIES = 112;   // the first data directory
// Data directory indexes.
constexpr uint32_t PE_IMPORT_DIRECTORY = 1;
constexpr uint32_t PE_RESOURCE_DIRECTORY = 2;
constexpr uint32_t PE_CERTIFICATE_DIRECTORY = 4;  // its "RVA" is a file offset
constexpr uint32_t PE_BASE_RELOCATION_DIRECTORY = 5;
constexpr uint32_t PE_TLS_DIRECTORY = 9;
constexpr uint32_t PE_LOAD_CONFIG_DIRECTORY = 10;
// Section header.
constexpr uint64_t PE_SECTION_HEADER_SIZE = 40;
constexpr uint64_t PE_SECTION_NAME_SIZE = 8;
constexpr uint64_t PE_SECTION_VIRTUAL_SIZE = 8;
constexpr uint64_t PE_SECTION_VIRTUAL_ADDRESS = 12;
constexpr uint64_t PE_SECTION_RAW_SIZE = 16;
constexpr uint64_t PE_SECTION_RAW_OFFSET = 20;
constexpr uint64_t PE_SECTION_CHARACTERISTICS = 36;
constexpr uint32_t PE_SECTION_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t PE_SECTION_EXECUTE = 0x20000000;
constexpr uint32_t PE_SECTION_READ = 0x40000000;
constexpr uint32_t PE_SECTION_WRITE = 0x80000000;

// Resource tables. Offsets inside them count from the root directory's first
// byte; the top bit of an entry's name marks a string name (the offset of a
// 16-bit length and that many UTF-16 units), the top bit of its target marks
// a subdirectory (else a data entry).
constexpr uint64_t PE_RESOURCE_DIRECTORY_SIZE = 16;
constexpr uint64_t PE_RESOURCE_NAMED_COUNT = 12;
constexpr uint64_t PE_RESOURCE_ID_COUNT = 14;
constexpr uint64_t PE_RESOURCE_ENTRY_SIZE = 8;
constexpr uint64_t PE_RESOURCE_DATA_ENTRY_SIZE = 16;  // data RVA, size, code page, reserved
constexpr uint32_t PE_RESOURCE_HIGH_BIT = 0x80000000u;

// [offset, offset + length) lies inside a buffer of `size` bytes; written so
// that no sum can wrap.
constexpr bool span_fits(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// An offset, size or field value as the tools' messages show it: "0x" and
// lower-case hex digits.
std::string pe_hex(uint64_t value);

inline uint16_t read_le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// An image's headers as read from the file: every offset below has been
// checked to lie inside it, the optional header and the section table whole.
struct PeImage {
    const uint8_t* bytes;
    uint64_t size;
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
// table's extent. On false, *error holds "malformed executable: <why>".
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

enum class PeResourceStatus {
    PE_RESOURCE_FOUND,
    PE_RESOURCE_MISSING,    // a sound image without RT_RCDATA 201 (no resources at all included)
    PE_RESOURCE_EMPTY,      // RT_RCDATA 201 exists and holds 0 bytes
    PE_RESOURCE_MALFORMED,  // not a PE image, or a header or table that does not fit or loops
};

// True when the bytes start with "MZ" and the offset at 0x3C leads to a
// "PE\0\0" signature followed by a whole COFF file header inside the file.
bool is_pe_image(const std::vector<uint8_t>& image);

// Walks the resource directory (type, then name or identifier, then
// language; a fixed three levels, no recursion) for type 10, identifier 201.
// At the language level the neutral language (0) is taken when present,
// otherwise the first entry. On PE_RESOURCE_FOUND, *offset and *size give
// the payload's bytes in the file (size > 0). Otherwise *error holds a
// one-line reason: exactly PAYLOAD_MISSING_MESSAGE or PAYLOAD_EMPTY_MESSAGE
// for those two statuses.
PeResourceStatus locate_payload_resource(const std::vector<uint8_t>& image, size_t* offset,
                                         size_t* size, std::string* error);

// The same walk for callers that only need found or not.
bool find_payload_resource(const std::vector<uint8_t>& image, size_t* offset, size_t* size,
                           std::string* error);
