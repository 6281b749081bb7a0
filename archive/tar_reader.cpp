#include "archive/tar_reader.h"

#include "archive/entry_path.h"
#include "platform/platform.h"
#include "util/wide_string.h"

namespace {

// One write call per mebibyte; the count also has to fit a 32-bit parameter.
constexpr uint64_t WRITE_CHUNK_BYTES = 0x100000;

// parse_tar_number limits: one more shift by 8 (base 256) or 3 (octal) of a
// value above these would lose high bits.
constexpr uint64_t BASE256_SHIFT_LIMIT = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t OCTAL_SHIFT_LIMIT = 0x1FFFFFFFFFFFFFFFull;

}  // namespace

// Working buffers shared by every entry of the walk. The byte buffers hold
// UTF-8 names of at most 511 bytes; entry_name is not terminated, its length
// travels beside it.
static uint8_t pax_path[TAR_NAME_BUFFER_BYTES];
static uint8_t long_name[TAR_NAME_BUFFER_BYTES];
static uint8_t entry_name[TAR_NAME_BUFFER_BYTES];
static char16_t relative_path[TAR_RELATIVE_PATH_CAPACITY];
static char16_t output_path[TAR_OUTPUT_PATH_CAPACITY];

namespace {

// Records the first refusal; every step that refuses returns its result.
// The caller of the step notes where.
bool refuse(TarWalk* walk, TarVerdict verdict) {
    walk->verdict = verdict;
    return false;
}

void clear_pending_metadata(TarWalk* walk) {
    walk->pax_path_length = 0;
    walk->long_name_length = 0;
    walk->has_pax_size = false;
}

bool has_pending_metadata(const TarWalk* walk) {
    return walk->pax_path_length != 0 || walk->long_name_length != 0 || walk->has_pax_size;
}

bool is_zero_block(const uint8_t* block) {
    for (uint64_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

bool is_digit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

// The four bounds of an entry of data_size bytes whose data starts at data_offset,
// in an order where no subtraction can wrap: after data_size <= size and
// data_offset <= size - data_size, size - data_offset cannot go negative. On success
// *next_offset is where the following header starts, at most size.
bool fit_entry(uint64_t size, uint64_t data_offset, uint64_t data_size, uint64_t* next_offset) {
    if (data_size > TAR_MAX_ENTRY_SIZE) return false;
    if (data_size > size) return false;
    if (data_offset > size - data_size) return false;
    if (tar_padded_size(data_size) > size - data_offset) return false;
    *next_offset = data_offset + tar_padded_size(data_size);
    return true;
}

// Bytes of a header field up to its first NUL, or the whole field.
uint64_t field_text_length(const uint8_t* field, uint64_t length) {
    uint64_t n = 0;
    while (n < length && field[n] != 0) ++n;
    return n;
}

bool bytes_equal(const uint8_t* bytes, uint64_t length, const char* text, uint64_t text_length) {
    if (length != text_length) return false;
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
}

// 'L': the data is the next entry's name, padded with NULs by its writer.
// NULs inside the name stay and the sanitizer refuses them.
bool read_long_name(TarWalk* walk, const uint8_t* data, uint64_t data_size) {
    uint64_t n = data_size;
    while (n > 0 && data[n - 1] == 0) --n;
    if (n == 0) return refuse(walk, TAR_EMPTY_LONG_NAME);
    if (n > TAR_NAME_LIMIT) return refuse(walk, TAR_LONG_NAME_TOO_LONG);
    byte_copy(long_name, data, n);
    long_name[n] = 0;
    walk->long_name_length = n;
    return true;
}

// pax "path": 1 to 511 bytes, taken as they are (no NUL stripping).
bool store_pax_path(TarWalk* walk, const uint8_t* value, uint64_t length) {
    if (length == 0 || length > TAR_NAME_LIMIT) return false;
    byte_copy(pax_path, value, length);
    pax_path[length] = 0;
    walk->pax_path_length = length;
    return true;
}

// pax "size": unsigned decimal digits only, no sign or blank, below 2^64.
bool store_pax_size(TarWalk* walk, const uint8_t* value, uint64_t length) {
    if (length == 0) return false;
    uint64_t size = 0;
    for (uint64_t i = 0; i < length; ++i) {
        if (!is_digit(value[i])) return false;
        const uint64_t digit = value[i] - '0';
        if (size > (UINT64_MAX - digit) / 10) return false;
        size = size * 10 + digit;
    }
    walk->pax_size = size;
    walk->has_pax_size = true;
    return true;
}

// One pax record "<length> <keyword>=<value>\n" starting at record, where
// remaining = bytes from there to the end of the header's data. On success
// *record_length is the record's whole length, at most remaining, so the
// records tile the data exactly.
TarVerdict read_pax_record(TarWalk* walk, const uint8_t* record, uint64_t remaining,
                           uint64_t* record_length) {
    uint64_t length = 0;
    uint64_t digits = 0;
    while (digits < remaining && is_digit(record[digits])) {
        const uint64_t digit = record[digits] - '0';
        // length * 10 + digit > remaining, written so that it cannot wrap.
        if (remaining < digit || length > (remaining - digit) / 10) return TAR_BAD_PAX_RECORD;
        length = length * 10 + digit;
        ++digits;
    }
    if (digits == 0 || digits == remaining) return TAR_BAD_PAX_RECORD;
    if (record[digits] != ' ') return TAR_BAD_PAX_RECORD;
    if (length < digits + 2 || length > remaining) return TAR_BAD_PAX_RECORD;
    if (record[length - 1] != '\n') return TAR_BAD_PAX_RECORD;
    *record_length = length;

    // Keyword area: after the space, before the newline.
    const uint8_t* area = record + digits + 1;
    const uint64_t area_length = length - digits - 2;
    uint64_t equals = 0;
    while (equals < area_length && area[equals] != '=') ++equals;
    if (equals == area_length) return TAR_ACCEPTED;  // empty, or no '=': not a record we use

    const uint8_t* value = area + equals + 1;
    const uint64_t value_length = area_length - equals - 1;
    if (bytes_equal(area, equals, "path", 4) && !store_pax_path(walk, value, value_length)) {
        return TAR_BAD_PAX_PATH;
    }
    if (bytes_equal(area, equals, "size", 4) && !store_pax_size(walk, value, value_length)) {
        return TAR_BAD_PAX_SIZE;
    }
    return TAR_ACCEPTED;  // every other keyword, compared case-sensitively, is ignored
}

// 'x': records for the next entry; a later "path" or "size" replaces an
// earlier one.
bool read_pax_header(TarWalk* walk, uint64_t data_offset, uint64_t data_size) {
    uint64_t consumed = 0;
    while (consumed < data_size) {
        uint64_t record_length = 0;
        const TarVerdict verdict = read_pax_record(walk, walk->data + data_offset + consumed,
                                                   data_size - consumed, &record_length);
        if (verdict != TAR_ACCEPTED) return refuse(walk, verdict);
        consumed += record_length;
    }
    return true;
}

// The header's own name: prefix "/" name, or the name alone when the prefix
// is empty. Both fields may fill their width with no NUL.
bool copy_header_name(const uint8_t* header, uint64_t* count) {
    const uint8_t* prefix = header + TAR_PREFIX_OFFSET;
    const uint8_t* name = header + TAR_NAME_OFFSET;
    const uint64_t prefix_length = field_text_length(prefix, TAR_PREFIX_WIDTH);
    const uint64_t name_length = field_text_length(name, TAR_NAME_WIDTH);
    if (prefix_length == 0) {
        byte_copy(entry_name, name, name_length);
        *count = name_length;
        return true;
    }
    // At most 155 + 1 + 100 bytes with these field widths; kept as a check
    // so that the buffer bound does not rest on the field table alone.
    if (prefix_length + 1 + name_length >= TAR_NAME_BUFFER_BYTES) return false;
    byte_copy(entry_name, prefix, prefix_length);
    entry_name[prefix_length] = '/';
    byte_copy(entry_name + prefix_length + 1, name, name_length);
    *count = prefix_length + 1 + name_length;
    return true;
}

// Chooses the entry's name (pax path, then long name, then the header's
// fields) into entry_name, then consumes all pending metadata.
bool choose_entry_name(TarWalk* walk, const uint8_t* header, uint64_t* count) {
    if (walk->pax_path_length != 0) {
        byte_copy(entry_name, pax_path, walk->pax_path_length);
        *count = walk->pax_path_length;
    } else if (walk->long_name_length != 0) {
        byte_copy(entry_name, long_name, walk->long_name_length);
        *count = walk->long_name_length;
    } else if (!copy_header_name(header, count)) {
        return false;
    }
    clear_pending_metadata(walk);
    return true;
}

// A file or directory header: its size, its name, its sanitized path.
bool read_entry(TarWalk* walk, const uint8_t* header, uint8_t typeflag, uint64_t data_offset,
                uint64_t header_size, TarEntry* entry) {
    const uint64_t at = walk->header_offset;
    if (typeflag != TAR_TYPE_FILE_OLD && typeflag != TAR_TYPE_FILE &&
        typeflag != TAR_TYPE_DIRECTORY) {
        return refuse(walk, TAR_UNSUPPORTED_TYPE);
    }
    uint64_t data_size = header_size;
    if (walk->has_pax_size) {
        // The pax size decides both the bytes written and where the next
        // header starts; the header's own size has already passed its bounds.
        data_size = walk->pax_size;
        if (!fit_entry(walk->size, data_offset, data_size, &walk->next_offset)) {
            return refuse(walk, TAR_PAX_SIZE_PAST_END);
        }
    }
    uint64_t count = 0;
    if (!choose_entry_name(walk, header, &count)) return refuse(walk, TAR_NAME_TOO_LONG);
    *entry = {at, data_offset, data_size, typeflag, entry_name, count, relative_path};
    walk->path_verdict =
        check_entry_path(entry_name, count, relative_path, TAR_RELATIVE_PATH_CAPACITY);
    if (walk->path_verdict != PATH_ACCEPTED) return refuse(walk, TAR_NAME_REFUSED);
    return true;
}

// One header at walk->header_offset; sets walk->next_offset. True with
// *is_entry set when it was a file or directory.
bool read_header(TarWalk* walk, TarEntry* entry, bool* is_entry) {
    const uint8_t* header = walk->data + walk->header_offset;
    uint64_t header_size = 0;
    if (!parse_tar_number(header + TAR_SIZE_OFFSET, TAR_NUMBER_WIDTH, &header_size)) {
        return refuse(walk, TAR_BAD_SIZE_FIELD);
    }
    const uint64_t data_offset = walk->header_offset + TAR_BLOCK_SIZE;
    // Every header's size must fit, whatever its type, even when a pax size
    // will replace it.
    if (!fit_entry(walk->size, data_offset, header_size, &walk->next_offset)) {
        return refuse(walk, TAR_SIZE_PAST_END);
    }
    const uint8_t typeflag = header[TAR_TYPEFLAG_OFFSET];
    switch (typeflag) {
        case TAR_TYPE_LONG_NAME:
            return read_long_name(walk, walk->data + data_offset, header_size);
        case TAR_TYPE_PAX:
            return read_pax_header(walk, data_offset, header_size);
        case TAR_TYPE_PAX_GLOBAL:
            return true;  // global defaults are not applied; pending metadata is kept
        default:
            *is_entry = true;
            return read_entry(walk, header, typeflag, data_offset, header_size, entry);
    }
}

// output_path = root "\" relative_path.
bool build_output_path(const char16_t* root) {
    output_path[0] = 0;
    return append_wide(output_path, TAR_OUTPUT_PATH_CAPACITY, root) &&
           append_wide(output_path, TAR_OUTPUT_PATH_CAPACITY, u"\\") &&
           append_wide(output_path, TAR_OUTPUT_PATH_CAPACITY, relative_path);
}

// Writes the length bytes at contents, straight from the archive, into a new
// or truncated file.
// A short or failed write closes the handle and fails.
bool write_file(const uint8_t* contents, uint64_t length) {
    const PlatformHandle file = platform_create_file(output_path);
    if (file == PLATFORM_INVALID_HANDLE) return false;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t chunk =
            length - done <= WRITE_CHUNK_BYTES ? length - done : WRITE_CHUNK_BYTES;
        uint32_t written = 0;
        if (!platform_write_file(file, contents + done, static_cast<uint32_t>(chunk), &written) ||
            written != chunk) {
            platform_close_handle(file);
            return false;
        }
        done += written;
    }
    platform_close_handle(file);
    return true;
}

// The disk side of one entry: its parents, then the directory or the file.
bool extract_entry(TarWalk* walk, const TarEntry* entry, const char16_t* root) {
    if (!build_output_path(root)) {
        return refuse(walk, TAR_OUTPUT_PATH_TOO_LONG);
    }
    create_parent_directories(output_path);
    if (entry->typeflag == TAR_TYPE_DIRECTORY) {
        // Already there (for instance as an earlier entry's parent) is fine;
        // the directory's data, if any, is skipped.
        platform_create_directory(output_path);
        return true;
    }
    if (!write_file(walk->data + entry->data_offset, entry->size)) {
        return refuse(walk, TAR_WRITE_FAILED);
    }
    return true;
}

}  // namespace

TarStep tar_walk_next(TarWalk* walk, TarEntry* entry) {
    while (walk->verdict == TAR_ACCEPTED) {
        // Less than a block left is an end, not an error: archives shorter
        // than a block, archives without zero blocks, and stray bytes behind
        // the last entry are all read. The first zero block ends the archive
        // and what follows it is not read.
        const uint64_t at = walk->header_offset;
        walk->refusal_offset = at;
        if (walk->size - at < TAR_BLOCK_SIZE || is_zero_block(walk->data + at)) {
            walk->header_offset = walk->size;  // so that a later call ends at once
            // An 'L' or 'x' header with no entry after it.
            if (!has_pending_metadata(walk)) return TAR_STEP_END;
            refuse(walk, TAR_METADATA_PENDING);
            break;
        }
        bool is_entry = false;
        const bool read = read_header(walk, entry, &is_entry);
        walk->header_offset = walk->next_offset;
        if (read && is_entry) return TAR_STEP_ENTRY;
    }
    return TAR_STEP_REFUSED;
}

bool extract_walk(TarWalk* walk, const char16_t* root) {
    TarEntry entry;
    TarStep step;
    // A disk failure is a refusal too, with the entry's own header as the
    // refusal offset, so that the walk stops there.
    while ((step = tar_walk_next(walk, &entry)) == TAR_STEP_ENTRY) {
        if (!extract_entry(walk, &entry, root)) return false;
    }
    return step == TAR_STEP_END;
}

bool parse_tar_number(const uint8_t* field, uint64_t length, uint64_t* value) {
    if (length != 0 && (field[0] & 0x80) != 0) {
        // GNU base-256, big-endian; bit 0x40 of the first byte is the sign.
        if ((field[0] & 0x40) != 0) return false;
        uint64_t number = field[0] & 0x7F;
        for (uint64_t i = 1; i < length; ++i) {
            if (number > BASE256_SHIFT_LIMIT) return false;
            number = (number << 8) | field[i];
        }
        *value = number;
        return true;
    }

    uint64_t i = 0;
    // Leading NULs and spaces: the two bytes b with b & 0xDF == 0.
    while (i < length && (field[i] & 0xDF) == 0) ++i;
    uint64_t number = 0;
    for (; i < length; ++i) {
        const uint8_t byte = field[i];
        if (byte == ' ' || byte == 0) break;  // terminator; the rest is not examined
        if (byte < '0' || byte > '7') return false;
        if (number > OCTAL_SHIFT_LIMIT) return false;
        number = (number << 3) | static_cast<uint64_t>(byte - '0');
    }
    *value = number;
    return true;
}

void create_parent_directories(char16_t* path) {
    for (uint64_t i = 0; path[i] != 0; ++i) {
        const char16_t unit = path[i];
        if (unit != u'\\' && unit != u'/') continue;
        // A drive designator such as "C:" is not a directory to create.
        if (i > 0 && path[i - 1] == u':') continue;
        path[i] = 0;
        platform_create_directory(path);
        path[i] = unit;
    }
}
