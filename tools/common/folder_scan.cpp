#include "tools/common/folder_scan.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "archive/entry_path.h"
#include "payload/payload_header.h"
#include "platform/platform.h"
#include "platform/posix/utf8.h"
#include "tools/common/archive_report.h"
#include "tools/common/folder_tree.h"
#include "tools/common/host_files.h"
#include "tools/common/pe_reader.h"
#include "tools/common/tar_writer.h"
#include "util/staging.h"

namespace {

// Path-length estimate of what comes before an entry's relative path once
// extracted: a typical temporary directory, "C:\Users\<name>\AppData\Local\Temp\"
// with a user name of 20 units (the longest a local account takes), then the
// staging directory's name with the largest number it can carry (a uint64_t
// in decimal) and its separator, then the archive's top directory and its
// separator. Windows' MAX_PATH of 260 units includes the NUL.
constexpr uint64_t TYPICAL_USER_NAME_UNITS = 20;
constexpr uint64_t TYPICAL_TEMP_DIR_UNITS = (std::size(u"C:\\Users\\") - 1) +
                                            TYPICAL_USER_NAME_UNITS +
                                            (std::size(u"\\AppData\\Local\\Temp\\") - 1);
constexpr uint64_t TYPICAL_PAYLOAD_DIR_UNITS =
    TYPICAL_TEMP_DIR_UNITS + (std::size(STAGING_NAME_PREFIX) - 1) +
    (std::numeric_limits<uint64_t>::digits10 + 1) + 1 + (std::size(ARCHIVE_TOP_TEXT.text) - 1) + 1;
constexpr uint64_t WINDOWS_MAX_PATH = 260;

std::vector<std::string> components_of(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

// Strict UTF-8 to UTF-16 through the platform layer the reader itself uses;
// -1 when the bytes are not well-formed or need more than capacity units.
int32_t utf16_units(const std::string& text, std::u16string* out) {
    out->assign(text.size() + 1, u'\0');  // UTF-16 never needs more units than UTF-8 has bytes
    if (text.empty()) return 0;
    const int32_t units = platform_utf8_to_wide(reinterpret_cast<const uint8_t*>(text.data()),
                                                static_cast<int32_t>(text.size()), out->data(),
                                                static_cast<int32_t>(out->size()));
    if (units <= 0) return -1;
    out->resize(static_cast<size_t>(units));
    return units;
}

uint64_t utf16_length(const std::string& text) {
    uint64_t units = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;  // a 4-byte sequence is a surrogate pair
    }
    return units;
}

// Code points in well-formed UTF-8: the bytes that do not continue a
// sequence.
uint64_t characters(const std::string& text) {
    uint64_t count = 0;
    for (const unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// A path inside the folder as the messages show it: every byte readable
// (escape_name), joined by the host's own separator. On Windows no
// component holds a backslash, so the separators stay unambiguous.
std::string shown(const std::string& relative) { return host_shown_path(escape_name(relative)); }

bool fail(std::string* error, const std::string& relative, const std::string& why) {
    *error = shown(relative) + ": " + why;
    return false;
}

// The checks on one entry name (a path relative to the folder, components
// separated by '/'; directory says whether the entry is one, which makes its
// archive name one byte longer).
bool check_entry_name(const std::string& relative, bool directory, std::string* error) {
    // Exactly the name the archive will carry: the reader converts and
    // sanitizes a directory's name with its trailing '/', which counts
    // against the limits as well.
    const std::string path = std::string(ARCHIVE_TOP) + "/" + relative;
    const std::string name = directory ? path + "/" : path;
    if (name.size() > TAR_NAME_LIMIT) {
        return fail(error, relative,
                    "the archive name " + std::string(ARCHIVE_TOP) + "/... is " +
                        std::to_string(name.size()) + " bytes; the bootstrapper takes at most " +
                        std::to_string(TAR_NAME_LIMIT));
    }
    // Linux takes a backslash as an ordinary character, Windows and the
    // sanitizer as a separator: the file would land in another directory.
    if (relative.find('\\') != std::string::npos) {
        return fail(error, relative,
                    "the name holds a backslash, which Windows reads as a directory separator");
    }
    // The bootstrapper's own check decides, and words the refusal; its
    // result must be the same path with Windows separators, or the name
    // would land somewhere else.
    std::u16string sanitized(TAR_RELATIVE_PATH_CAPACITY, u'\0');
    const PathVerdict verdict =
        check_entry_path(reinterpret_cast<const uint8_t*>(name.data()), name.size(),
                         sanitized.data(), TAR_RELATIVE_PATH_CAPACITY);
    if (verdict != PATH_ACCEPTED) {
        std::string why = path_verdict_text(verdict);
        // The limit applies to the archive name, which is longer than the
        // path in the folder: say how long that name is.
        std::u16string wide;
        if (verdict == PATH_BAD_UTF8 && utf16_units(name, &wide) > 0) {
            why += " (the archive name " + std::string(ARCHIVE_TOP) + "/... is " +
                   std::to_string(wide.size()) + " UTF-16 units)";
        }
        return fail(error, relative, why);
    }
    sanitized.resize(sanitized.find(u'\0'));
    std::u16string expected;
    utf16_units(path, &expected);
    std::replace(expected.begin(), expected.end(), u'/', u'\\');
    if (sanitized != expected) {
        return fail(error, relative, "the bootstrapper would extract it under another name");
    }
    for (const std::string& component : components_of(relative)) {
        if (is_short_name_form(component)) {
            return fail(error, relative,
                        "'" + escape_name(component) +
                            "' has the form of a Windows short (8.3) name, which can stand for "
                            "another file of its directory; rename it");
        }
    }
    return true;
}

// Refuses what the archive cannot carry as a plain file or directory.
bool check_kind(const TreeEntry& entry, std::string* error) {
    const std::string& relative = entry.relative;
    switch (entry.kind) {
        case HostFileKind::LINK:
            return fail(error, relative, "symbolic link; copy the target in instead");
        case HostFileKind::FIFO:
            return fail(error, relative,
                        "FIFO (named pipe); only files and directories can be shipped");
        case HostFileKind::SOCKET:
            return fail(error, relative, "socket; only files and directories can be shipped");
        case HostFileKind::DEVICE:
            return fail(error, relative, "device node; only files and directories can be shipped");
        case HostFileKind::REGULAR:
            if (entry.link_count > 1) {
                return fail(error, relative,
                            "hard link (" + std::to_string(entry.link_count) +
                                " names for one file); make it a copy of its own");
            }
            return true;
        case HostFileKind::DIRECTORY:
            return true;
        case HostFileKind::MISSING:
            return fail(error, relative, "vanished while the folder was read");
        case HostFileKind::OTHER:
            break;
    }
    return fail(error, relative, "neither a file nor a directory");
}

// Paths that, under a typical temporary directory, reach Windows' MAX_PATH:
// how many, and the longest of them.
struct LongPaths {
    uint64_t count = 0;
    uint64_t longest_units = 0;
    std::string longest;
};

void note_length(const std::string& relative, LongPaths* paths) {
    const uint64_t units = TYPICAL_PAYLOAD_DIR_UNITS + utf16_length(relative);
    if (units < WINDOWS_MAX_PATH) return;
    ++paths->count;
    if (units > paths->longest_units) {
        paths->longest_units = units;
        paths->longest = relative;
    }
}

// Every entry of the listing, in its order: its kind, its name, and whether
// Windows could keep it beside the names before it in its directory.
bool check_entries(const std::vector<TreeEntry>& listed, FolderScan* scan, LongPaths* paths,
                   std::string* error) {
    // (directory, name folded) -> the name first seen there.
    std::map<std::pair<std::string, std::string>, std::string> folded;
    for (const TreeEntry& entry : listed) {
        // The system was not asked about this one: its name alone decides.
        if (!entry.examined && !check_entry_name(entry.relative, false, error)) return false;
        if (!check_kind(entry, error)) return false;
        const bool directory = entry.kind == HostFileKind::DIRECTORY;
        if (!check_entry_name(entry.relative, directory, error)) return false;
        const std::string parent = tree_parent(entry.relative);
        const std::string name = tree_name(entry.relative);
        const auto [at, added] = folded.emplace(std::make_pair(parent, host_fold_case(name)), name);
        if (!added) {
            const std::string other = parent.empty() ? at->second : parent + "/" + at->second;
            *error = shown(entry.relative) + ": differs from " + shown(other) +
                     " only in letter case; Windows cannot keep both";
            return false;
        }
        scan->entries.push_back({entry.relative, directory, directory ? 0 : entry.size});
        if (directory) {
            ++scan->directories;
        } else {
            ++scan->files;
            scan->file_bytes += entry.size;
        }
        note_length(entry.relative, paths);
    }
    return true;
}

bool check_installer(const FolderScan& scan, std::string* error) {
    for (const FolderEntry& entry : scan.entries) {
        if (entry.relative == INSTALLER_FILE_NAME) {
            if (!entry.directory) return true;
            *error = std::string(INSTALLER_FILE_NAME) +
                     " is a directory; it must be the installer program";
            return false;
        }
    }
    *error = std::string("no ") + INSTALLER_FILE_NAME + " at the top of the folder";
    for (const FolderEntry& entry : scan.entries) {
        if (entry.relative.find('/') == std::string::npos &&
            host_fold_case(entry.relative) == host_fold_case(INSTALLER_FILE_NAME)) {
            *error += " (found " + shown(entry.relative) + "; the name must be written exactly so)";
        }
    }
    return false;
}

// The installer must be a program Windows can start: a folder released with
// a Git LFS pointer or an empty placeholder in its place would only fail on
// the user's machine, with "Could not launch Quillmarsh installer.".
bool check_installer_image(const std::string& folder, std::string* error) {
    std::vector<uint8_t> bytes;
    const std::string path = folder + "/" + INSTALLER_FILE_NAME;
    if (host_read_file(path, PAYLOAD_MAX_UNPACKED, &bytes, error) != ReadStatus::READ_OK) {
        return false;
    }
    std::string why;
    if (!is_windows_program(bytes, &why)) {
        *error = std::string(INSTALLER_FILE_NAME) + " is not a Windows program: " + why;
        return false;
    }
    return true;
}

}  // namespace

std::string archive_name(const FolderEntry& entry) {
    return std::string(ARCHIVE_TOP) + "/" + entry.relative + (entry.directory ? "/" : "");
}

bool is_short_name_form(const std::string& component) {
    const size_t dot = component.find('.');
    const std::string base = component.substr(0, dot);
    if (dot != std::string::npos) {
        const std::string extension = component.substr(dot + 1);
        const uint64_t length = characters(extension);
        if (length < 1 || length > 3 || extension.find('.') != std::string::npos) return false;
    }
    const size_t tilde = base.rfind('~');
    if (tilde == std::string::npos || tilde + 1 == base.size()) return false;
    if (characters(base) > 8) return false;
    for (size_t i = tilde + 1; i < base.size(); ++i) {
        if (base[i] < '0' || base[i] > '9') return false;
    }
    return true;
}

bool scan_installer_folder(const std::string& folder, FolderScan* scan, std::string* error) {
    *scan = FolderScan();
    HostFileInfo own;
    if (!host_file_info(folder, &own, error)) return false;
    if (own.kind == HostFileKind::LINK) {
        // The folder itself may be reached through a link; what it holds may not.
        std::vector<std::string> ignored;
        if (!host_list_directory(folder, &ignored, error)) return false;
    } else if (own.kind == HostFileKind::MISSING) {
        *error = folder + ": no such directory";
        return false;
    } else if (own.kind != HostFileKind::DIRECTORY) {
        *error = folder + ": not a directory";
        return false;
    }
    std::vector<TreeEntry> listed;
    if (!list_tree(folder, &listed, error)) return false;
    LongPaths paths;
    if (!check_entries(listed, scan, &paths, error)) return false;
    if (paths.count > 0) {
        scan->warnings.push_back(
            counted(paths.count, "path reaches ", "paths reach ") +
            std::to_string(WINDOWS_MAX_PATH) +
            " UTF-16 units once extracted under a typical temporary directory "
            "(C:\\Users\\<name>\\AppData\\Local\\Temp\\Quillmarsh-setup-<n>\\Quillmarsh\\, " +
            std::to_string(TYPICAL_PAYLOAD_DIR_UNITS) +
            " units), where an installer without long-path support cannot open " +
            (paths.count == 1 ? "it" : "them") + "; the longest, " +
            std::to_string(paths.longest_units) + " units: " + shown(paths.longest));
    }
    if (!check_installer(*scan, error)) return false;
    if (!check_installer_image(folder, error)) return false;

    std::sort(scan->entries.begin(), scan->entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) {
                  return archive_name(a) < archive_name(b);
              });
    scan->tar_bytes = tar_entry_bytes(std::string(ARCHIVE_TOP) + "/", 0) + TAR_END_BYTES;
    for (const FolderEntry& entry : scan->entries) {
        scan->tar_bytes += tar_entry_bytes(archive_name(entry), entry.size);
    }
    if (scan->tar_bytes > PAYLOAD_MAX_UNPACKED) {
        *error = folder + ": the archive would be " + std::to_string(scan->tar_bytes) + " bytes (" +
                 std::to_string(scan->file_bytes) + " in files); a payload holds at most " +
                 std::to_string(PAYLOAD_MAX_UNPACKED);
        return false;
    }
    return true;
}
