/*
 * Turns an installer folder on disk into a sorted list of entries, refuses the first thing found
 * that the archive or Windows could not carry, and predicts the size of the tar.
 * scan_installer_folder drives it: walk_directory recurses with one shared Walk, and a name has to
 * pass the kind check, the name check and a case-folded comparison with its siblings before it is
 * recorded. Checks on the folder as a whole follow when the walk is complete. A refusal returns
 * false with one line in *error, and the scan may then hold partial results.
 */
#include "tools/quillmarsh-release/folder_scan.h"

#include <dirent.h>
#include <errno.h>
#include <locale.h>
#include <string.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "archive/entry_path.h"
#include "payload/payload_header.h"
#include "platform/platform.h"
#include "platform/posix/utf8.h"
#include "tools/quillmarsh-release/tar_writer.h"

namespace {

// A path as one printable line: bytes below 0x20 and 0x7F become \xNN, so
// that a name holding a newline cannot split the reason in two.
std::string shown(const std::string& path) {
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
    // test below and index HEX out of range.
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) {
            static const char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Splits at each '/': "a/b" gives "a" and "b", and a name without a slash gives itself. In the
// last round slash is npos, and substr cuts the oversized count at the end of the string.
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
    // Text that is not empty makes at least one unit, so 0 counts as a failure too.
    if (units <= 0) return -1;
    out->resize(static_cast<size_t>(units));
    return units;
}

// Counts from the lead bytes without converting, so the text has to be well-formed. An ASCII
// letter, a two-byte "é" and a four-byte emoji give 1 + 1 + 2 = 4.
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

// State shared by the levels of one walk_directory recursion; scan and error point at objects of
// scan_installer_folder's caller.
struct Walk {
    std::string root;
    FolderScan* scan;
    std::string* error;
    // Entries whose path, under a typical temporary directory, reaches
    // Windows' MAX_PATH; the longest of them.
    uint64_t long_paths = 0;
    uint64_t longest_units = 0;
    std::string longest;
};

bool fail(std::string* error, const std::string& relative, const std::string& why) {
    *error = shown(relative) + ": " + why;
    return false;
}

// Refuses what the archive cannot carry as a plain file or directory.
bool check_kind(const struct stat& own, const std::string& relative, std::string* error) {
    // Works only on what lstat returned; stat would have followed the link and described its
    // target.
    if (S_ISLNK(own.st_mode))
        return fail(error, relative, "symbolic link; copy the target in instead");
    if (S_ISFIFO(own.st_mode))
        return fail(error, relative,
                    "FIFO (named pipe); only files and directories can be shipped");
    if (S_ISSOCK(own.st_mode))
        return fail(error, relative, "socket; only files and directories can be shipped");
    if (S_ISCHR(own.st_mode) || S_ISBLK(own.st_mode)) {
        return fail(error, relative, "device node; only files and directories can be shipped");
    }
    // Directories are left out, as their link count is commonly above 1 through "." and the ".."
    // of their subdirectories.
    if (S_ISREG(own.st_mode) && own.st_nlink > 1) {
        return fail(error, relative,
                    "hard link (" + std::to_string(own.st_nlink) +
                        " names for one file); make it a copy of its own");
    }
    // Catches the kinds without a message of their own, so whatever passes is either a directory
    // or a regular file. walk_directory relies on that when it treats every non-directory as a
    // file.
    if (!S_ISREG(own.st_mode) && !S_ISDIR(own.st_mode)) {
        return fail(error, relative, "neither a file nor a directory");
    }
    return true;
}

// relative_dir is "" for the root and otherwise a path below it with '/' between names. The depth
// is bounded, because check_entry_name refuses an over-long path before the walk enters it.
bool walk_directory(Walk* walk, const std::string& relative_dir) {
    const std::string path = relative_dir.empty() ? walk->root : walk->root + "/" + relative_dir;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return fail(walk->error, relative_dir.empty() ? walk->root : relative_dir,
                    std::string("cannot read the directory: ") + strerror(errno));
    }
    // The names are collected and the handle closed before any recursion, so a single directory is
    // open at a time however deep the tree goes.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells the two apart. It
    // is cleared here and saved before closedir can change it.
    errno = 0;
    while (const struct dirent* next = readdir(directory)) {
        if (strcmp(next->d_name, ".") != 0 && strcmp(next->d_name, "..") != 0) {
            names.push_back(next->d_name);
        }
    }
    const int read_error = errno;
    closedir(directory);
    if (read_error != 0) {
        return fail(walk->error, relative_dir.empty() ? walk->root : relative_dir,
                    std::string("cannot read the directory: ") + strerror(read_error));
    }
    // The order from readdir depends on the file system; sorting makes the first refusal the same
    // from run to run.
    std::sort(names.begin(), names.end());

    // Windows keeps one of two names that differ only in case.
    std::map<std::string, std::string> folded;
    for (const std::string& name : names) {
        std::string relative = relative_dir;
        if (!relative.empty()) relative += '/';
        relative += name;
        std::string full = path;
        full += '/';
        full += name;
        struct stat own;
        // Not stat, so that a symbolic link is refused as a link instead of being followed out of
        // the folder.
        if (lstat(full.c_str(), &own) != 0) {
            return fail(walk->error, relative, std::string("cannot examine: ") + strerror(errno));
        }
        if (!check_kind(own, relative, walk->error)) return false;
        if (!check_entry_name(relative, S_ISDIR(own.st_mode), walk->error)) return false;
        // The map covers one directory, since equal names in different directories do not clash.
        // Of "Setup.txt" and "setup.txt" the sort puts the capital first, so the second is refused
        // and the message names both.
        const auto [at, added] = folded.emplace(fold_case(name), name);
        if (!added) {
            const std::string other =
                relative_dir.empty() ? at->second : relative_dir + "/" + at->second;
            *walk->error = shown(relative) + ": differs from " + shown(other) +
                           " only in letter case; Windows cannot keep both";
            return false;
        }
        FolderEntry entry{relative, S_ISDIR(own.st_mode),
                          S_ISDIR(own.st_mode) ? 0 : static_cast<uint64_t>(own.st_size)};
        walk->scan->entries.push_back(entry);
        if (entry.directory) {
            ++walk->scan->directories;
            if (!walk_directory(walk, relative)) return false;
        } else {
            ++walk->scan->files;
            walk->scan->file_bytes += entry.size;
        }
        const uint64_t units = TYPICAL_PAYLOAD_DIR_UNITS + utf16_length(relative);
        // Reaching the limit exactly already counts, because MAX_PATH includes the terminating
        // NUL.
        if (units >= WINDOWS_MAX_PATH) {
            ++walk->long_paths;
            // Strictly greater, so of several equally long paths the first one met is kept.
            if (units > walk->longest_units) {
                walk->longest_units = units;
                walk->longest = relative;
            }
        }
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
    // This loop only adds a hint, as the answer is already no. The walk has refused siblings that
    // differ only in case, so at most one entry can match.
    for (const FolderEntry& entry : scan.entries) {
        if (entry.relative.find('/') == std::string::npos &&
            fold_case(entry.relative) == fold_case(INSTALLER_FILE_NAME)) {
            *error += " (found " + shown(entry.relative) + "; the name must be written exactly so)";
        }
    }
    return false;
}

}  // namespace

// The trailing '/' makes a directory's name a prefix of the names inside it, so sorting by this
// name puts a directory ahead of its contents.
std::string archive_name(const FolderEntry& entry) {
    return std::string(ARCHIVE_TOP) + "/" + entry.relative + (entry.directory ? "/" : "");
}

// Accepts a base of at most 8 characters that ends in '~' and digits, with or without an extension
// of 1 to 3. "REPORT~1.TXT" and "PROGRA~1" match; "notes~" lacks the digits, and the extension of
// "file~12.html" is too long.
bool is_short_name_form(const std::string& component) {
    const size_t dot = component.find('.');
    const std::string base = component.substr(0, dot);
    if (dot != std::string::npos) {
        const std::string extension = component.substr(dot + 1);
        const uint64_t length = characters(extension);
        // A dot with nothing after it, or a second dot, also rules the form out.
        if (length < 1 || length > 3 || extension.find('.') != std::string::npos) return false;
    }
    // The last '~' decides, so "a~b~1" matches by the digit after its second one.
    const size_t tilde = base.rfind('~');
    if (tilde == std::string::npos || tilde + 1 == base.size()) return false;
    if (characters(base) > 8) return false;
    for (size_t i = tilde + 1; i < base.size(); ++i) {
        if (base[i] < '0' || base[i] > '9') return false;
    }
    return true;
}

// The result serves as a comparison key; messages keep the original spelling. One character in
// gives one character out, so a letter whose capital form takes two characters is not expanded.
std::string fold_case(const std::string& name) {
    // The C.UTF-8 locale's case table; without it only ASCII letters fold.
    static const locale_t UTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    size_t at = 0;
    while (at < name.size()) {
        // Names reach here well-formed; a stray byte would count as the
        // character of its value.
        const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
        char32_t c = utf8_decode_one(bytes, name.size(), &at);
        if (c == UTF8_INVALID) c = bytes[at++];
        if (UTF8 != static_cast<locale_t>(0)) {
            c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UTF8));
        } else if (c >= U'a' && c <= U'z') {
            c -= 0x20;
        }
        // Four bytes hold the longest UTF-8 sequence.
        uint8_t encoded[4];
        out.append(reinterpret_cast<const char*>(encoded), utf8_encode_one(c, encoded));
    }
    return out;
}

// The order of the checks matters. The byte limit comes first and bounds the conversions after it,
// and a backslash is refused before '/' is turned into one below, so the two cannot be confused in
// the comparison.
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
        // utf16_units sizes its buffer from the name itself, so success means that the bytes
        // converted and the length is worth reporting. For bytes that do not convert, the
        // verdict's own text stands alone.
        if (verdict == PATH_BAD_UTF8 && utf16_units(name, &wide) > 0) {
            why += " (the archive name " + std::string(ARCHIVE_TOP) + "/... is " +
                   std::to_string(wide.size()) + " UTF-16 units)";
        }
        return fail(error, relative, why);
    }
    // The buffer was filled with NULs to its full capacity, and a u16string compares its whole
    // length, so it is cut at the terminator first.
    sanitized.resize(sanitized.find(u'\0'));
    std::u16string expected;
    // Built from path and not from name: an accepted directory has to come back without its
    // trailing separator.
    utf16_units(path, &expected);
    std::replace(expected.begin(), expected.end(), u'/', u'\\');
    if (sanitized != expected) {
        return fail(error, relative, "the bootstrapper would extract it under another name");
    }
    // Looks at the parents as well as the last component, so the answer does not depend on the
    // caller having checked them earlier.
    for (const std::string& component : components_of(relative)) {
        if (is_short_name_form(component)) {
            return fail(error, relative,
                        "'" + shown(component) +
                            "' has the form of a Windows short (8.3) name, which can stand for "
                            "another file of its directory; rename it");
        }
    }
    return true;
}

bool scan_installer_folder(const std::string& folder, FolderScan* scan, std::string* error) {
    *scan = FolderScan();
    struct stat own;
    // stat, unlike the lstat inside the walk: the folder itself may be given as a symbolic link to
    // a directory.
    if (stat(folder.c_str(), &own) != 0) {
        *error = shown(folder) + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(own.st_mode)) {
        *error = shown(folder) + ": not a directory";
        return false;
    }
    Walk walk{folder, scan, error, 0, 0, {}};
    if (!walk_directory(&walk, "")) return false;
    // A warning does not refuse the folder. It is stored before the remaining checks, so it is
    // there even when one of them fails.
    if (walk.long_paths > 0) {
        scan->warnings.push_back(
            std::to_string(walk.long_paths) + " path(s) reach " + std::to_string(WINDOWS_MAX_PATH) +
            " UTF-16 units once extracted under a typical temporary directory "
            "(C:\\Users\\<name>\\AppData\\Local\\Temp\\Quillmarsh-setup-<n>\\Quillmarsh\\, " +
            std::to_string(TYPICAL_PAYLOAD_DIR_UNITS) +
            " units), where an installer without long-path support cannot open them; the "
            "longest, " +
            std::to_string(walk.longest_units) + " units: " + shown(walk.longest));
    }
    if (!check_installer(*scan, error)) return false;

    // The walk's own order differs: it visits "a" before "a-b", but as archive names "a-b" comes
    // before the directory "a/", because '-' (2D) is below '/' (2F).
    std::sort(scan->entries.begin(), scan->entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) {
                  return archive_name(a) < archive_name(b);
              });
    // The top directory has an entry of its own without data, which the walk does not list, and
    // the end of the archive takes space too.
    scan->tar_bytes = tar_entry_bytes(std::string(ARCHIVE_TOP) + "/", 0) + TAR_END_BYTES;
    for (const FolderEntry& entry : scan->entries) {
        scan->tar_bytes += tar_entry_bytes(archive_name(entry), entry.size);
    }
    // The limit applies to the whole tar, headers included, so many small files can exceed it
    // while file_bytes is still below. The message gives both numbers for that reason. A tar of
    // exactly the limit is accepted.
    if (scan->tar_bytes > PAYLOAD_MAX_UNPACKED) {
        *error = shown(folder) + ": the archive would be " + std::to_string(scan->tar_bytes) +
                 " bytes (" + std::to_string(scan->file_bytes) +
                 " in files); a payload holds at most " + std::to_string(PAYLOAD_MAX_UNPACKED);
        return false;
    }
    return true;
}
