// The layout of a PE file as it lies on disk: the header fields, tables and
// flags that the reader, the writer and the image checks share (offsets and
// sizes in bytes), and the bounds test every read of them goes through.
#pragma once

#include <stdint.h>

constexpr uint64_t PE_DOS_SIGNATURE_FIELD = 0x3C;  // file offset of the "PE\0\0" signature
constexpr uint64_t PE_SIGNATURE_BYTES = 4;
// COFF file header, right after the signature.
constexpr uint64_t PE_COFF_HEADER_SIZE = 20;
constexpr uint64_t PE_COFF_MACHINE = 0;
constexpr uint64_t PE_COFF_SECTION_COUNT = 2;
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

inline uint16_t read_le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
