/*
 * Turns a scanned folder into a tar archive in memory and later proves that a container gives back
 * that archive and that the folder still matches it. Building trusts the scan only for names,
 * order and sizes, and reads file contents afresh. Checking goes inwards in steps: decode, compare
 * with the tar, walk the entries into a map sorted by path, then compare that map and the file
 * bytes with a new listing of the folder. Each step relies on the one before it, and the first
 * failure ends the work with false and a text in *error.
 */
#include "tools/common/release_archive.h"

#include <string.h>

#include <algorithm>
#include <map>

#include "archive/tar_reader.h"
#include "payload/payload_header.h"
#include "tools/common/archive_report.h"
#include "tools/common/folder_tree.h"
#include "tools/common/host_files.h"
#include "tools/common/pack.h"
#include "tools/common/tar_writer.h"

namespace {

// Modes written into the archive: fixed, whatever the folder's own are.
// Windows ignores them; they only make the archive read well elsewhere.
constexpr uint32_t DIRECTORY_MODE = 0755;
constexpr uint32_t PROGRAM_MODE = 0755;  // names ending in .exe or .dll, any case
constexpr uint32_t FILE_MODE = 0644;

// Only the name is folded, so the suffix must be given in lower case. Letters outside A to Z are
// compared as they are.
bool ends_with_folded(const std::string& name, const char* suffix) {
    const size_t length = strlen(suffix);
    if (name.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[name.size() - length + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

using Held = WalkedEntry;

}  // namespace

// The map must come in empty, since a path already in it would count as a duplicate. On false it
// keeps the entries gathered so far.
bool walk_archive(const std::vector<uint8_t>& archive, std::map<std::string, WalkedEntry>* walked,
                  std::string* error) {
    TarWalk walk;
    tar_walk_start(&walk, archive.data(), archive.size());
    TarEntry entry;
    TarStep step;
    while ((step = tar_walk_next(&walk, &entry)) == TAR_STEP_ENTRY) {
        const std::string path = path_text(entry.path);
        // The offset counts from the start of this archive vector, so the map is only of use
        // together with the same bytes.
        const Held held{entry.typeflag == TAR_TYPE_DIRECTORY, entry.data_offset, entry.size};
        if (!walked->emplace(path, held).second) {
            *error = "the archive holds " + escape_name(path) + " twice";
            return false;
        }
    }
    // The loop ends on a refusal as well as on the regular end, and only the last step tells them
    // apart.
    if (step != TAR_STEP_END) {
        *error =
            "the bootstrapper's tar reader refuses the archive: " + tar_refusal_reason(walk, entry);
        return false;
    }
    return true;
}

namespace {

// The folder as it is on disk now, under the archive's top directory. It is
// listed afresh rather than taken from the scan, so that a file added or
// removed while the release ran is caught as well.
bool list_folder(const std::string& folder, std::map<std::string, Held>* listed,
                 std::string* error) {
    std::vector<TreeEntry> entries;
    if (!list_tree(folder, &entries, error)) return false;
    listed->emplace(ARCHIVE_TOP, Held{true, 0, 0});
    for (const TreeEntry& entry : entries) {
        if (entry.kind != HostFileKind::REGULAR && entry.kind != HostFileKind::DIRECTORY) {
            *error =
                folder + "/" + escape_name(entry.relative) + " is not a plain file or directory";
            return false;
        }
        // Keys get the top directory as prefix so that they line up with the paths walked from the
        // archive.
        listed->emplace(std::string(ARCHIVE_TOP) + "/" + entry.relative,
                        Held{entry.kind == HostFileKind::DIRECTORY, 0, entry.size});
    }
    return true;
}

// The walked archive must hold the top directory and under it exactly what
// the folder holds now, byte for byte.
bool compare_with_folder(const std::vector<uint8_t>& archive,
                         const std::map<std::string, Held>& walked, const std::string& folder,
                         std::string* error) {
    std::map<std::string, Held> listed;
    if (!list_folder(folder, &listed, error)) return false;
    // Both maps are sorted by the same key, so walking them in step stops at the first path or
    // kind that differs. Sizes are left to the byte comparison below.
    auto in_archive = walked.begin();
    auto in_folder = listed.begin();
    for (; in_archive != walked.end() && in_folder != listed.end(); ++in_archive, ++in_folder) {
        if (in_archive->first != in_folder->first ||
            in_archive->second.directory != in_folder->second.directory) {
            break;
        }
    }
    if (in_archive != walked.end() || in_folder != listed.end()) {
        // The smaller path is the one the other side lacks. If the archive has a and c and the
        // folder a, b and c, the walk stops at c against b and reports b. When only the kind
        // differs, both paths are the same.
        const std::string& at = in_archive != walked.end() && (in_folder == listed.end() ||
                                                               in_archive->first < in_folder->first)
                                    ? in_archive->first
                                    : in_folder->first;
        *error = "the archive's tree differs from the folder at " + escape_name(at);
        return false;
    }
    std::vector<uint8_t> original;
    for (const auto& [path, held] : walked) {
        if (held.directory) continue;
        // Cutting the prefix relies on the tree comparison above: every file path now begins with
        // the top directory and a slash, and the top itself was skipped as a directory.
        const std::string relative = path.substr(strlen(ARCHIVE_TOP) + 1);
        if (host_read_file(folder + "/" + relative, PAYLOAD_MAX_UNPACKED, &original, error) !=
            ReadStatus::READ_OK) {
            return false;
        }
        // The size test must come first, because std::equal reads as many archive bytes as the
        // file on disk has.
        if (original.size() != held.size ||
            !std::equal(original.begin(), original.end(), archive.begin() + held.offset)) {
            *error = "the archive's " + escape_name(relative) + " differs from the folder's";
            return false;
        }
    }
    return true;
}

uint32_t archive_mode(const FolderEntry& entry) {
    if (entry.directory) return DIRECTORY_MODE;
    if (ends_with_folded(entry.relative, ".exe") || ends_with_folded(entry.relative, ".dll")) {
        return PROGRAM_MODE;
    }
    return FILE_MODE;
}

}  // namespace

bool archive_time(const char* source_date_epoch, uint64_t* mtime, std::string* error) {
    *mtime = 0;
    if (source_date_epoch == nullptr || *source_date_epoch == '\0') return true;
    uint64_t value = 0;
    const char* p = source_date_epoch;
    // Stops at the first digit that would pass the limit, before the value
    // could overflow.
    for (; *p >= '0' && *p <= '9' && value <= TAR_MAX_MTIME; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    // Both tests are needed. "12a" stops at the letter with value 12 and fails the first; a number
    // whose last digit passes the limit has reached the end of the text and fails only the second.
    if (*p != '\0' || value > TAR_MAX_MTIME) {
        *error = std::string("SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to ") +
                 std::to_string(TAR_MAX_MTIME) + " (got '" + source_date_epoch + "')";
        return false;
    }
    *mtime = value;
    return true;
}

bool build_archive(const std::string& folder, const FolderScan& scan, uint64_t mtime,
                   std::vector<uint8_t>* tar, std::string* error) {
    tar->clear();
    tar->reserve(scan.tar_bytes);
    if (!append_tar_entry({std::string(ARCHIVE_TOP) + "/", true, DIRECTORY_MODE, nullptr, 0}, mtime,
                          tar, error)) {
        return false;
    }
    std::vector<uint8_t> data;
    for (const FolderEntry& entry : scan.entries) {
        // The buffer is reused, so without this a directory would be archived with the bytes of
        // the file before it.
        data.clear();
        if (!entry.directory) {
            const std::string path = folder + "/" + entry.relative;
            if (host_read_file(path, PAYLOAD_MAX_UNPACKED, &data, error) != ReadStatus::READ_OK) {
                return false;
            }
            // An edit that keeps the size passes here, and the archive simply takes the bytes read
            // now.
            if (data.size() != entry.size) {
                *error = escape_name(entry.relative) + ": changed while the release was running (" +
                         std::to_string(entry.size) + " bytes, now " + std::to_string(data.size()) +
                         ")";
                return false;
            }
        }
        const TarMember member{archive_name(entry), entry.directory, archive_mode(entry),
                               data.data(), data.size()};
        if (!append_tar_entry(member, mtime, tar, error)) {
            *error = escape_name(entry.relative) + ": " + *error;
            return false;
        }
    }
    finish_tar(tar);
    // The scan's total includes the end of the archive, so this can only be compared after
    // finish_tar.
    if (tar->size() != scan.tar_bytes) {
        *error = "the archive came out at " + std::to_string(tar->size()) + " bytes, not the " +
                 std::to_string(scan.tar_bytes) + " computed from the folder";
        return false;
    }
    return true;
}

bool verify_container(const std::vector<uint8_t>& container, const std::vector<uint8_t>& tar,
                      const std::string& folder, std::string* error) {
    std::vector<uint8_t> decoded;
    if (!decode_container(container, &decoded, error)) {
        *error = "verification: the container does not decode: " + *error;
        return false;
    }
    if (decoded != tar) {
        // The mismatch search stops at the end of the shorter vector: if 1024 decoded bytes equal
        // the start of a 1536-byte archive, the message names byte 1024.
        const auto at = std::mismatch(decoded.begin(), decoded.end(), tar.begin(), tar.end());
        *error = "verification: the decoded container differs from the archive at byte " +
                 std::to_string(at.first - decoded.begin()) + " (" +
                 std::to_string(decoded.size()) + " bytes decoded, " + std::to_string(tar.size()) +
                 " archived)";
        return false;
    }
    std::map<std::string, Held> walked;
    // The comparison runs only after a complete walk, and gets the same decoded vector because the
    // map's offsets point into it.
    if (!walk_archive(decoded, &walked, error) ||
        !compare_with_folder(decoded, walked, folder, error)) {
        *error = "verification: " + *error;
        return false;
    }
    return true;
}
