/*
 * Turns a walk over a tar archive in memory into a listing, or into files below a root, and words
 * the reason when the archive is refused. Listing and extraction each start their own walk, and a
 * refused extraction runs the listing to get its reason. Names from the archive are escaped for
 * messages, while accepted paths are shown as UTF-8 with forward slashes.
 */
#include "tools/common/archive_report.h"

#include "platform/posix/utf8.h"
#include "tools/common/hex_text.h"

ArchiveListing list_archive(const uint8_t* data, uint64_t size) {
    ArchiveListing listing;
    TarWalk walk;
    tar_walk_start(&walk, data, size);
    TarEntry entry;
    TarStep step;
    // One entry object is reused for each step, so its name and path are copied into strings
    // before the next call.
    while ((step = tar_walk_next(&walk, &entry)) == TAR_STEP_ENTRY) {
        listing.entries.push_back(
            {entry.header_offset, entry.typeflag, entry.size,
             std::string(reinterpret_cast<const char*>(entry.name), entry.name_length), true,
             path_text(entry.path)});
    }
    listing.accepted = step == TAR_STEP_END;
    if (!listing.accepted) {
        // A refused name is still listed, last, with its raw bytes, a false flag and no path.
        // Other refusals add no entry.
        if (walk.verdict == TAR_NAME_REFUSED) {
            listing.entries.push_back(
                {entry.header_offset, entry.typeflag, entry.size,
                 std::string(reinterpret_cast<const char*>(entry.name), entry.name_length), false,
                 std::string()});
        }
        listing.reason = tar_refusal_reason(walk, entry);
    }
    return listing;
}

EntryCounts count_entries(const ArchiveListing& listing) {
    EntryCounts counts;
    // Goes by type flag alone, so a refused last entry counts too, and whatever is not a directory
    // counts as a file.
    for (const ListedEntry& entry : listing.entries) {
        if (entry.typeflag == TAR_TYPE_DIRECTORY) {
            ++counts.directories;
        } else {
            ++counts.files;
            counts.file_bytes += entry.size;
        }
    }
    return counts;
}

std::string counted(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// On success neither reason nor disk_failed is touched, so the caller must set disk_failed
// beforehand if it reads it regardless.
bool extract_archive(const uint8_t* data, uint64_t size, const char16_t* root, std::string* reason,
                     bool* disk_failed) {
    TarWalk walk;
    tar_walk_start(&walk, data, size);
    if (extract_walk(&walk, root)) return true;
    *disk_failed = walk.verdict == TAR_WRITE_FAILED || walk.verdict == TAR_OUTPUT_PATH_TOO_LONG;
    // These failures arise only while writing, so a listing walk would not meet them and the
    // reason must come from this walk.
    if (*disk_failed) {
        *reason = "header at " + std::to_string(walk.refusal_offset) + ": " +
                  tar_verdict_text(walk.verdict);
    } else {
        // The entry of a refused name stayed inside extract_walk; the same
        // walk again, writing nothing, gives its name bytes.
        *reason = list_archive(data, size).reason;
    }
    return false;
}

// Needs a walk that has ended in a refusal. The entry is read only for a refused name, and the
// archive bytes must still be there for an unsupported type.
std::string tar_refusal_reason(const TarWalk& walk, const TarEntry& entry) {
    const char* where = "header at ";
    if (walk.verdict == TAR_METADATA_PENDING) where = "end of archive at ";
    if (walk.verdict == TAR_BAD_PAX_RECORD || walk.verdict == TAR_BAD_PAX_PATH ||
        walk.verdict == TAR_BAD_PAX_SIZE) {
        where = "pax header at ";
    }
    std::string reason =
        where + std::to_string(walk.refusal_offset) + ": " + tar_verdict_text(walk.verdict);
    if (walk.verdict == TAR_NAME_REFUSED) {
        reason += " \"" + escape_name(entry.name, entry.name_length) +
                  "\": " + path_verdict_text(walk.path_verdict);
    }
    if (walk.verdict == TAR_UNSUPPORTED_TYPE) {
        // Only for the words: the walk has judged the header already.
        const uint8_t flag = walk.data[walk.refusal_offset + TAR_TYPEFLAG_OFFSET];
        // Printable flags are quoted, others given as a number: 0x37 becomes '7', 0x01 becomes
        // byte 1.
        reason += flag >= 0x20 && flag < 0x7F
                      ? " (type flag '" + std::string(1, static_cast<char>(flag)) + "')"
                      : " (type flag byte " + std::to_string(flag) + ")";
    }
    return reason;
}

// Quotes and backslashes get a backslash, valid UTF-8 passes unchanged, and other bytes become
// hex: 0x17 gives \x17. An invalid sequence costs one byte, and decoding resumes at the next.
std::string escape_name(const uint8_t* bytes, uint64_t length) {
    std::string out;
    size_t i = 0;
    while (i < length) {
        const uint8_t byte = bytes[i];
        size_t next = i;
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte >= 0x80 && utf8_decode_one(bytes, length, &next) != UTF8_INVALID) {
            out.append(reinterpret_cast<const char*>(bytes + i), next - i);
            i = next;
        } else {
            out += "\\x" + hex_digits(byte, 2);
            ++i;
        }
    }
    return out;
}

std::string escape_name(const std::string& bytes) {
    return escape_name(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string path_text(const char16_t* path) {
    // The sanitizer's units come from a strict conversion, so surrogates
    // arrive in pairs; a lone one would still print as U+FFFD rather than
    // as broken bytes. Each unit takes at most three bytes.
    size_t units = 0;
    while (path[units] != 0) ++units;
    std::string out(3 * units + 1, '\0');
    const int64_t length = utf16_to_utf8(path, out.data(), out.size(), true);
    // Cuts the buffer to the bytes written; a failed conversion gives an empty string.
    out.resize(length < 0 ? 0 : static_cast<size_t>(length));
    // Replacing single bytes is sound here because UTF-8 uses no byte below 0x80 inside a longer
    // sequence.
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}
