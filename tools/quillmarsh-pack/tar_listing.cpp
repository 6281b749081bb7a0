/*
 * Walks a tar archive in memory, header by header, and records each file and directory entry, or
 * the reason why the walk had to stop. list_tar owns the loop; read_header checks the size field
 * against the archive and then picks the long-name, pax or entry code by type flag. 'L' and 'x'
 * headers only leave pending metadata in the shared ListingWalk, and the next file or directory
 * entry uses it up. fit_entry alone sets next_offset, so it has to succeed before the loop may
 * move on. A helper that fails writes the reason, and its false travels straight up to list_tar.
 */
#include "tools/quillmarsh-pack/tar_listing.h"

#include "archive/entry_path.h"
#include "archive/tar_reader.h"

namespace {

// Has to stay a power of two, because padded_size builds its mask from it.
constexpr uint64_t BLOCK_SIZE = 512;
// Positions and lengths, in bytes, of the ustar header fields read here. A text field may fill its
// whole length with no NUL, which is why the names go through field_text_length.
constexpr uint64_t NAME_OFFSET = 0;
constexpr uint64_t NAME_LENGTH = 100;
constexpr uint64_t SIZE_OFFSET = 124;
constexpr uint64_t SIZE_LENGTH = 12;
constexpr uint64_t TYPEFLAG_OFFSET = 156;
constexpr uint64_t PREFIX_OFFSET = 345;
constexpr uint64_t PREFIX_LENGTH = 155;

// The reader keeps names in 512-byte buffers: at most 511 bytes and a NUL.
constexpr uint64_t NAME_LIMIT_BYTES = 511;
constexpr uint64_t NAME_BUFFER_BYTES = 512;
constexpr uint64_t RELATIVE_PATH_CAPACITY = 512;  // UTF-16 units, as the reader passes
// Largest size whose padding to whole blocks still fits 64 bits.
constexpr uint64_t MAX_ENTRY_SIZE = 0xFFFFFFFFFFFFFE00ull;

// Position and pending metadata, as in the reader. An empty pax_path or
// long_name means none is pending: the walk refuses empty ones before
// storing them.
struct ListingWalk {
    // Borrowed from the caller of list_tar, not copied, so it has to outlive the walk.
    const uint8_t* data;
    uint64_t size;
    uint64_t header_offset;
    // Where the following header starts; written by fit_entry once the data of the current one is
    // known to fit.
    uint64_t next_offset;
    std::string pax_path;
    std::string long_name;
    // A flag of its own, since 0 is a valid pax size and cannot stand for "none pending".
    bool has_pax_size;
    uint64_t pax_size;
    TarListing* listing;
};

// Returns false in every case, so that a caller can record the reason and give up in one return
// statement.
bool fail(ListingWalk* walk, const std::string& reason) {
    walk->listing->reason = reason;
    return false;
}

std::string at_header(const ListingWalk* walk) {
    return "header at " + std::to_string(walk->header_offset) + ": ";
}

bool is_digit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

// Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024. The addition would
// wrap for s above MAX_ENTRY_SIZE, so fit_entry tests that bound before it calls this.
uint64_t padded_size(uint64_t s) { return (s + (BLOCK_SIZE - 1)) & ~(BLOCK_SIZE - 1); }

// The reader's four bounds, in its order; what_size names the number tested
// ("size" or "pax size").
bool fit_entry(ListingWalk* walk, uint64_t data_offset, uint64_t s, const char* what_size) {
    const std::string where = at_header(walk) + what_size + " " + std::to_string(s);
    const std::string archive = " (" + std::to_string(walk->size) + " bytes)";
    if (s > MAX_ENTRY_SIZE) return fail(walk, where + " is too large");
    if (s > walk->size) return fail(walk, where + " is larger than the archive" + archive);
    // The order of the tests keeps the subtractions from wrapping: s is at most the archive size
    // here, and passing this test puts data_offset at or below that size for the next one.
    if (data_offset > walk->size - s) {
        return fail(walk, where + ": data at offset " + std::to_string(data_offset) +
                              " runs past the end of the archive" + archive);
    }
    // Data can fit while its padding does not. In an archive of 1400 bytes with data at 512 and s
    // = 800, the test above passes (512 <= 600), but the padded 1024 bytes exceed the 888 that are
    // left.
    if (padded_size(s) > walk->size - data_offset) {
        return fail(walk, where + ": data at offset " + std::to_string(data_offset) +
                              ", padded to " + std::to_string(padded_size(s)) +
                              ", runs past the end of the archive" + archive);
    }
    // Never beyond the end of the archive, which list_tar relies on when it subtracts. An entry
    // with a pax size comes through here twice, and the second call replaces the offset derived
    // from the header's own size.
    walk->next_offset = data_offset + padded_size(s);
    return true;
}

// Only trailing NULs are cut; a NUL inside the name stays part of it. A second 'L' before the
// entry replaces the name from the first.
bool read_long_name(ListingWalk* walk, const uint8_t* data, uint64_t s) {
    if (s == 0) return fail(walk, at_header(walk) + "GNU long name of size 0");
    uint64_t n = s;
    while (n > 0 && data[n - 1] == 0) --n;
    if (n == 0) return fail(walk, at_header(walk) + "GNU long name is all NULs");
    if (n > NAME_LIMIT_BYTES) {
        return fail(
            walk, at_header(walk) + "GNU long name of " + std::to_string(n) + " bytes (limit 511)");
    }
    walk->long_name.assign(reinterpret_cast<const char*>(data), n);
    return true;
}

// Keeps a path or size for the next entry; a later record with the same keyword replaces the
// earlier one. The value is bounded by length, not by a NUL.
bool store_pax_value(ListingWalk* walk, const std::string& where, const std::string& keyword,
                     const uint8_t* value, uint64_t length) {
    if (keyword == "path") {
        if (length == 0 || length > NAME_LIMIT_BYTES) {
            return fail(walk, where + "pax path value of " + std::to_string(length) +
                                  " bytes (must be 1 to 511)");
        }
        walk->pax_path.assign(reinterpret_cast<const char*>(value), length);
        return true;
    }
    if (keyword == "size") {
        const std::string text(reinterpret_cast<const char*>(value), length);
        // Starts as false for an empty value, which the loop would otherwise let through as all
        // digits.
        bool digits_only = length != 0;
        for (uint64_t i = 0; i < length; ++i) digits_only = digits_only && is_digit(value[i]);
        if (!digits_only) {
            return fail(walk, where + "pax size value \"" + escape_name(text) +
                                  "\" is empty or not all digits");
        }
        uint64_t size = 0;
        bool overflow = false;
        for (uint64_t i = 0; i < length && !overflow; ++i) {
            const uint64_t digit = value[i] - '0';
            // Tested before multiplying, because unsigned arithmetic wraps silently. For
            // 18446744073709551616 the last digit is 6, the limit is 1844674407370955160 and size
            // is already 1844674407370955161, so the value is refused.
            overflow = size > (UINT64_MAX - digit) / 10;
            if (!overflow) size = size * 10 + digit;
        }
        if (overflow) return fail(walk, where + "pax size value " + text + " exceeds 2^64 - 1");
        walk->pax_size = size;
        walk->has_pax_size = true;
    }
    return true;  // every other keyword, compared case-sensitively, is ignored
}

// One record at data[p]; remaining = bytes from p to the end of the data.
bool read_pax_record(ListingWalk* walk, const uint8_t* record, uint64_t p, uint64_t remaining,
                     uint64_t* record_length) {
    const std::string where = "pax header at " + std::to_string(walk->header_offset) +
                              ": pax record at " + std::to_string(p) + ": ";
    // The number at the start counts the whole record: its own digits, the space, the text and the
    // newline. "12 path=a/b" plus a newline is 3 + 8 + 1 = 12 bytes.
    uint64_t length = 0;
    uint64_t digits = 0;
    while (digits < remaining && is_digit(record[digits])) {
        const uint64_t digit = record[digits] - '0';
        // Keeps length at or below remaining after each digit, so it cannot overflow however many
        // digits follow. With 20 bytes left, "30" fails at its second digit, as 3 > (20 - 0) / 10.
        if (remaining < digit || length > (remaining - digit) / 10) {
            return fail(walk, where + "length runs past the header's " + std::to_string(remaining) +
                                  " remaining bytes");
        }
        length = length * 10 + digit;
        ++digits;
    }
    if (digits == 0) return fail(walk, where + "does not start with a decimal length");
    // Without this test, the next line would read one byte past the data.
    if (digits == remaining) return fail(walk, where + "length digits run to the end of the data");
    if (record[digits] != ' ') return fail(walk, where + "no space after the length");
    // A record needs at least its digits, the space and the newline; with a smaller length,
    // area_length below would wrap.
    if (length < digits + 2 || length > remaining) {
        return fail(walk, where + "length " + std::to_string(length) +
                              " does not fit its digits, space and newline");
    }
    if (record[length - 1] != '\n') return fail(walk, where + "does not end with a newline");
    *record_length = length;

    // In the 12-byte record "12 path=a/b", digits is 2 and the area is the 8 bytes "path=a/b". The
    // first '=' is at 4, which leaves 8 - 4 - 1 = 3 bytes of value; any further '=' belongs to the
    // value.
    const uint8_t* area = record + digits + 1;
    const uint64_t area_length = length - digits - 2;
    uint64_t equals = 0;
    while (equals < area_length && area[equals] != '=') ++equals;
    if (equals == area_length) return true;  // empty, or no '=': skipped
    const std::string keyword(reinterpret_cast<const char*>(area), equals);
    return store_pax_value(walk, where, keyword, area + equals + 1, area_length - equals - 1);
}

// Records follow one another without gaps and have to fill the s bytes exactly; the block padding
// after them is not parsed. A record is at least 3 bytes long, so p moves forward each time. A
// header with no data is accepted and changes nothing that is pending.
bool read_pax_header(ListingWalk* walk, const uint8_t* data, uint64_t s) {
    uint64_t p = 0;
    while (p < s) {
        uint64_t record_length = 0;
        if (!read_pax_record(walk, data + p, p, s - p, &record_length)) return false;
        p += record_length;
    }
    return true;
}

// Stops at length when there is no NUL, where strlen would run on into the next header field.
uint64_t field_text_length(const uint8_t* field, uint64_t length) {
    uint64_t n = 0;
    while (n < length && field[n] != 0) ++n;
    return n;
}

// Pax path, else long name, else prefix "/" name (or the name alone); then
// all pending metadata is consumed, as the reader does.
bool choose_entry_name(ListingWalk* walk, const uint8_t* header, std::string* name) {
    if (!walk->pax_path.empty()) {
        *name = walk->pax_path;
    } else if (!walk->long_name.empty()) {
        *name = walk->long_name;
    } else {
        const char* prefix = reinterpret_cast<const char*>(header + PREFIX_OFFSET);
        const char* field = reinterpret_cast<const char*>(header + NAME_OFFSET);
        const uint64_t prefix_length = field_text_length(header + PREFIX_OFFSET, PREFIX_LENGTH);
        const uint64_t name_length = field_text_length(header + NAME_OFFSET, NAME_LENGTH);
        if (prefix_length == 0) {
            name->assign(field, name_length);
        } else {
            if (prefix_length + 1 + name_length >= NAME_BUFFER_BYTES) {
                return fail(walk, at_header(walk) + "prefix and name exceed 511 bytes");
            }
            *name = std::string(prefix, prefix_length) + "/" + std::string(field, name_length);
        }
    }
    // All three are cleared, even a long name that lost to a pax path, so that nothing carries
    // over to a later entry. list_entry therefore has to read pax_size before it calls this
    // function.
    walk->pax_path.clear();
    walk->long_name.clear();
    walk->has_pax_size = false;
    return true;
}

// Picks the sequence length by the size of the scalar. U+20AC takes three bytes: E2 from 20AC >>
// 12 = 2, then 82 and AC from the two lower groups of six bits. A surrogate would be encoded as it
// is, so path_text replaces lone ones beforehand.
void append_utf8(uint32_t scalar, std::string* out) {
    if (scalar < 0x80) {
        out->push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out->push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out->push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// The sanitizer's output back to UTF-8 with "/" between components. Its
// units come from a strict conversion, so surrogates arrive in pairs; a lone
// one would still print as U+FFFD rather than as broken bytes.
std::string path_text(const char16_t* path) {
    std::string out;
    for (uint64_t i = 0; path[i] != 0; ++i) {
        uint32_t unit = path[i];
        if (unit == u'\\') {
            out.push_back('/');
            continue;
        }
        // Reading path[i + 1] stays in bounds: path[i] is not 0, so the terminator can be there at
        // the earliest. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (path[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        append_utf8(unit, &out);
    }
    return out;
}

bool list_entry(ListingWalk* walk, const uint8_t* header, uint8_t typeflag, uint64_t data_offset,
                uint64_t s) {
    // NUL is the pre-POSIX mark for an ordinary file, '0' the ustar one, and '5' is a directory.
    // Links, devices and other types end the walk.
    if (typeflag != 0 && typeflag != '0' && typeflag != '5') {
        const bool printable = typeflag >= 0x20 && typeflag < 0x7F;
        const std::string shown = printable
                                      ? "'" + std::string(1, static_cast<char>(typeflag)) + "'"
                                      : "byte " + std::to_string(typeflag);
        return fail(walk, at_header(walk) + "unsupported type flag " + shown);
    }
    uint64_t e = s;
    if (walk->has_pax_size) {
        e = walk->pax_size;
        // The header's size has already passed in read_header; the pax size has to pass the same
        // bounds, since it now decides where the next header is.
        if (!fit_entry(walk, data_offset, e, "pax size")) return false;
    }
    TarListingEntry entry = {walk->header_offset, typeflag, std::string(), e, false, std::string()};
    if (!choose_entry_name(walk, header, &entry.name)) return false;

    char16_t relative_path[RELATIVE_PATH_CAPACITY];
    entry.path_accepted =
        sanitize_entry_path(reinterpret_cast<const uint8_t*>(entry.name.data()), entry.name.size(),
                            relative_path, RELATIVE_PATH_CAPACITY);
    if (entry.path_accepted) entry.path = path_text(relative_path);
    // Stored before a refusal is reported, so the listing then ends with the refused entry, its
    // path left empty.
    walk->listing->entries.push_back(entry);
    if (!entry.path_accepted) {
        return fail(walk, at_header(walk) + "name \"" + escape_name(entry.name) +
                              "\" refused by the path sanitizer");
    }
    return true;
}

// Needs a whole block at header_offset, which list_tar checks beforehand. The size is tested
// before the switch, so the data handed to the long-name and pax code lies inside the archive.
bool read_header(ListingWalk* walk) {
    const uint8_t* header = walk->data + walk->header_offset;
    uint64_t s = 0;
    if (!parse_tar_number(header + SIZE_OFFSET, SIZE_LENGTH, &s)) {
        const std::string field(reinterpret_cast<const char*>(header + SIZE_OFFSET), SIZE_LENGTH);
        return fail(walk,
                    at_header(walk) + "size field \"" + escape_name(field) + "\" is malformed");
    }
    const uint64_t data_offset = walk->header_offset + BLOCK_SIZE;
    if (!fit_entry(walk, data_offset, s, "size")) return false;

    const uint8_t typeflag = header[TYPEFLAG_OFFSET];
    const uint8_t* data = walk->data + data_offset;
    switch (typeflag) {
        case 'L':
            return read_long_name(walk, data, s);
        case 'x':
            return read_pax_header(walk, data, s);
        // Its data is passed over unread, since next_offset already points behind it. Metadata
        // pending from an earlier 'L' or 'x' stays pending.
        case 'g':
            return true;
        default:
            return list_entry(walk, header, typeflag, data_offset, s);
    }
}

bool is_zero_block(const uint8_t* block) {
    for (uint64_t i = 0; i < BLOCK_SIZE; ++i) {
        if (block[i] != 0) return false;
    }
    return true;
}

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
uint64_t utf8_sequence_length(const std::string& bytes, uint64_t i) {
    const uint8_t lead = static_cast<uint8_t>(bytes[i]);
    uint64_t length = 0;
    uint32_t low = 0x80;  // smallest second byte
    uint32_t high = 0xBF;
    // 80 to BF only continue a sequence, and C0 and C1 could only begin overlong forms of ASCII,
    // so none of them is taken as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrower ranges concern the second byte alone. E0 80 80 would be an overlong NUL, ED
        // A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - i < length) return 0;
    for (uint64_t k = 1; k < length; ++k) {
        const uint8_t byte = static_cast<uint8_t>(bytes[i + k]);
        const uint32_t min = k == 1 ? low : 0x80;
        const uint32_t max = k == 1 ? high : 0xBF;
        if (byte < min || byte > max) return 0;
    }
    return length;
}

}  // namespace

void list_tar(const uint8_t* data, uint64_t size, TarListing* listing) {
    listing->entries.clear();
    listing->reason.clear();
    listing->accepted = true;
    // Too short for a single header: accepted with no entries, and an empty archive likewise.
    if (size < BLOCK_SIZE) return;

    ListingWalk walk = {data, size, 0, 0, std::string(), std::string(), false, 0, listing};
    for (;;) {
        // One zero block is enough to end the archive; whatever follows it is not examined.
        if (is_zero_block(data + walk.header_offset)) break;
        if (!read_header(&walk)) {
            listing->accepted = false;
            return;
        }
        walk.header_offset = walk.next_offset;
        // A tail shorter than a block ends the walk without an error, and so does an archive that
        // stops with no zero block.
        if (size - walk.header_offset < BLOCK_SIZE) break;
    }
    // Both ways out of the loop lead here. Entries already listed are kept when leftover metadata
    // turns the result into a refusal.
    std::string pending;
    if (!walk.pax_path.empty()) pending += "pax path";
    if (!walk.long_name.empty()) pending += std::string(pending.empty() ? "" : ", ") + "long name";
    if (walk.has_pax_size) pending += std::string(pending.empty() ? "" : ", ") + "pax size";
    if (!pending.empty()) {
        listing->accepted = false;
        listing->reason =
            "end of archive with pending metadata (" + pending + ") and no entry after it";
    }
}

// Doubling a real backslash keeps it apart from the start of a \xNN escape, and escaping the quote
// lets callers put the result between quotes. The bytes C3 A9 pass unchanged, a lone C3 becomes
// \xc3 and a newline \x0a.
std::string escape_name(const std::string& bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    uint64_t i = 0;
    while (i < bytes.size()) {
        const uint8_t byte = static_cast<uint8_t>(bytes[i]);
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte >= 0x80 && utf8_sequence_length(bytes, i) != 0) {
            const uint64_t length = utf8_sequence_length(bytes, i);
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\\x";
            out.push_back(DIGITS[byte >> 4]);
            out.push_back(DIGITS[byte & 0xF]);
            ++i;
        }
    }
    return out;
}
