// The payload's tar archive (a strict ustar/pax/GNU long-name subset): one
// walk over its headers, and the extraction built on it. The host tools list
// and judge archives with the same walk, so they cannot disagree with the
// installer about what an archive holds or why it is refused.
#pragma once

#include <stdint.h>

#include "archive/entry_path.h"

// The format's block: headers and padded entry data come in these.
constexpr uint64_t TAR_BLOCK_SIZE = 512;

// The ustar header's fields (offset, width in bytes). The walk reads the
// name, size, type flag and prefix and ignores the rest on purpose, checksum
// and magic included; the host tools' writer fills every one of them.
constexpr uint64_t TAR_NAME_OFFSET = 0;
constexpr uint64_t TAR_NAME_WIDTH = 100;
constexpr uint64_t TAR_MODE_OFFSET = 100;
constexpr uint64_t TAR_UID_OFFSET = 108;
constexpr uint64_t TAR_GID_OFFSET = 116;
constexpr uint64_t TAR_ID_WIDTH = 8;  // also the mode's and the device numbers' width
constexpr uint64_t TAR_SIZE_OFFSET = 124;
constexpr uint64_t TAR_MTIME_OFFSET = 136;
constexpr uint64_t TAR_NUMBER_WIDTH = 12;  // the size's and the time's width
constexpr uint64_t TAR_CHECKSUM_OFFSET = 148;
constexpr uint64_t TAR_CHECKSUM_WIDTH = 8;
constexpr uint64_t TAR_TYPEFLAG_OFFSET = 156;
constexpr uint64_t TAR_MAGIC_OFFSET = 257;  // "ustar", NUL, then the version "00"
constexpr uint64_t TAR_DEVMAJOR_OFFSET = 329;
constexpr uint64_t TAR_DEVMINOR_OFFSET = 337;
constexpr uint64_t TAR_PREFIX_OFFSET = 345;
constexpr uint64_t TAR_PREFIX_WIDTH = 155;

// Type flags: the entries the walk takes and the metadata headers it reads.
constexpr uint8_t TAR_TYPE_FILE_OLD = 0x00;
constexpr uint8_t TAR_TYPE_FILE = '0';
constexpr uint8_t TAR_TYPE_DIRECTORY = '5';
constexpr uint8_t TAR_TYPE_LONG_NAME = 'L';
constexpr uint8_t TAR_TYPE_PAX = 'x';
constexpr uint8_t TAR_TYPE_PAX_GLOBAL = 'g';

// Largest entry size: its padding to whole blocks still fits 64 bits.
constexpr uint64_t TAR_MAX_ENTRY_SIZE = 0 - TAR_BLOCK_SIZE;

// Smallest multiple of the block size that is at least data_size, which is
// at most TAR_MAX_ENTRY_SIZE (so that the sum cannot wrap).
constexpr uint64_t tar_padded_size(uint64_t data_size) {
    return (data_size + (TAR_BLOCK_SIZE - 1)) & ~(TAR_BLOCK_SIZE - 1);
}
// Longest name the walk keeps, in bytes, from a GNU long name or a pax path;
// its buffers add a NUL.
constexpr uint64_t TAR_NAME_LIMIT = 511;
constexpr uint64_t TAR_NAME_BUFFER_BYTES = TAR_NAME_LIMIT + 1;
// UTF-16 units of the sanitized relative path and of root "\" path.
constexpr uint64_t TAR_RELATIVE_PATH_CAPACITY = 512;
constexpr uint64_t TAR_OUTPUT_PATH_CAPACITY = 1024;

// Why an archive was refused, or that it was not. The first rule broken,
// in archive order, gives the verdict.
enum TarVerdict : uint8_t {
    TAR_ACCEPTED,
    TAR_BAD_SIZE_FIELD,        // malformed, negative or too large size number
    TAR_SIZE_PAST_END,         // a header's data, padded to whole blocks, runs past the end
    TAR_EMPTY_LONG_NAME,       // a GNU long name of size 0 or of NULs only
    TAR_LONG_NAME_TOO_LONG,    // a GNU long name above 511 bytes once trailing NULs go
    TAR_BAD_PAX_RECORD,        // a pax record whose length, space or newline does not fit
    TAR_BAD_PAX_PATH,          // a pax "path" that is empty or above 511 bytes
    TAR_BAD_PAX_SIZE,          // a pax "size" that is empty, not all digits or above 2^64 - 1
    TAR_PAX_SIZE_PAST_END,     // an entry's data, by its pax size, runs past the end
    TAR_UNSUPPORTED_TYPE,      // a link, device, FIFO or other entry that is no file or directory
    TAR_NAME_TOO_LONG,         // prefix "/" name above 511 bytes
    TAR_NAME_REFUSED,          // the sanitizer refused the name; TarWalk::path_verdict says why
    TAR_METADATA_PENDING,      // a long name, pax path or pax size with no entry after it
    TAR_OUTPUT_PATH_TOO_LONG,  // extraction only: root "\" path above 1023 units
    TAR_WRITE_FAILED,          // extraction only: a file that could not be created or written
};

enum TarStep : uint8_t {
    TAR_STEP_ENTRY,    // *entry holds the next file or directory
    TAR_STEP_END,      // the end of the archive, nothing pending
    TAR_STEP_REFUSED,  // TarWalk::verdict and refusal_offset say why and where
};

// A file or directory entry as the walk yields it. name and path point into
// the walk's static buffers and stay valid until the next call.
struct TarEntry {
    uint64_t header_offset;  // of the entry's own header, after any 'L', 'x' or 'g' before it
    uint64_t data_offset;
    uint64_t size;         // the pax size when one was pending, else the header's
    uint8_t typeflag;      // NUL, '0' or '5'
    const uint8_t* name;   // the chosen name bytes: pax path, else long name, else header fields
    uint64_t name_length;  // not NUL-terminated
    const char16_t* path;  // sanitized, components joined by "\", NUL-terminated
};

// The walk's position and the metadata that 'L' and 'x' headers leave for
// the next entry. Invariant: next_offset <= size, and header_offset + 512 <=
// size whenever a header is read. Filled by tar_walk_start; the fields after
// size are for reading only.
struct TarWalk {
    const uint8_t* data;
    uint64_t size;
    uint64_t header_offset;
    uint64_t next_offset;
    uint64_t pax_path_length;   // 0 when no pax path is pending
    uint64_t long_name_length;  // 0 when no long name is pending
    uint64_t pax_size;
    bool has_pax_size;
    TarVerdict verdict;        // TAR_ACCEPTED until a refusal
    PathVerdict path_verdict;  // the sanitizer's reason when verdict is TAR_NAME_REFUSED
    uint64_t refusal_offset;   // of the header refused: the entry's own, or an 'L' or 'x'
                               // header; at the end, where the end was found
};

inline void tar_walk_start(TarWalk* walk, const uint8_t* data, uint64_t size) {
    walk->data = data;
    walk->size = size;
    walk->header_offset = 0;
    walk->pax_path_length = 0;
    walk->long_name_length = 0;
    walk->has_pax_size = false;
    walk->verdict = TAR_ACCEPTED;
}

// Reads headers up to the next file or directory entry. Once it has answered
// TAR_STEP_END or TAR_STEP_REFUSED it keeps answering the same. When the
// sanitizer refuses a name, *entry is still filled except for path.
TarStep tar_walk_next(TarWalk* walk, TarEntry* entry);

// Writes every entry the walk yields under root, as they come. True when
// the walk reached the end; false at its first refusal or at the first
// output path, file or write that does not fit, with walk->verdict saying
// which. What was written before a failure stays on disk.
bool extract_walk(TarWalk* walk, const char16_t* root);

// extract_walk over a fresh walk of the whole archive.
inline bool extract_tar(const uint8_t* data, uint64_t size, const char16_t* root) {
    TarWalk walk;
    tar_walk_start(&walk, data, size);
    return extract_walk(&walk, root);
}

// Numeric header field, octal or GNU base-256. False for a malformed,
// negative or too large number; value is then untouched.
bool parse_tar_number(const uint8_t* field, uint64_t length, uint64_t* value);

// Creates every ancestor directory of the path's last component, ignoring
// failures. Writes a NUL at each separator for a moment; the buffer is
// unchanged on return.
void create_parent_directories(char16_t* path);

// A short English reason for the host tools. Defined in tar_reader_text.cpp,
// which only host builds compile: the shipped program reports no reason.
const char* tar_verdict_text(TarVerdict verdict);
