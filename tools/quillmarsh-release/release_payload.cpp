/*
 * Packs an installer folder into a tar whose bytes depend only on the folder's names and contents
 * and on one given time, and proves that a compressed container unpacks to that folder again.
 * archive_time turns the SOURCE_DATE_EPOCH text into the time that build_archive stamps on every
 * entry, with permissions derived from names by archive_mode. verify_container then decodes the
 * container, compares it with the tar, extracts it into a scratch directory and compares that tree
 * with the folder on disk. Failures come back as false with the reason in *error.
 */
#include "tools/quillmarsh-release/release_payload.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "payload/payload_header.h"
#include "tools/quillmarsh-pack/archive_report.h"
#include "tools/quillmarsh-pack/file_io.h"
#include "tools/quillmarsh-pack/pack.h"
#include "tools/quillmarsh-release/tar_writer.h"

namespace {

// The suffix must be given in lower case, since only the name is folded: "Setup.EXE" matches
// ".exe". Folding covers just A to Z, so the result does not depend on the locale.
bool ends_with_folded(const std::string& name, const char* suffix) {
    const size_t length = strlen(suffix);
    // Without this the subtraction below would wrap around for a name shorter than the suffix.
    if (name.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = name[name.size() - length + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// The reader's root: a UTF-16 path with '\' separators, which the POSIX
// platform layer maps back to '/'. ASCII is all that mkdtemp under a
// sensible TMPDIR gives; anything else is refused rather than guessed.
bool reader_root(const std::string& path, std::u16string* root) {
    // "/tmp/x" becomes "\tmp\x". A backslash in the path is refused because it would turn into a
    // separator. The bytes are read as unsigned so that those from 0x80 up are caught where char
    // is signed.
    root->clear();
    for (const unsigned char c : path) {
        if (c >= 0x80 || c == '\\') return false;
        root->push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    }
    return true;
}

struct TreeEntry {
    std::string relative;
    bool directory;
    uint64_t size;
    // Used by std::mismatch in compare_tree. Contents are not part of it; they are compared
    // afterwards, file by file.
    bool operator==(const TreeEntry& other) const {
        return relative == other.relative && directory == other.directory && size == other.size;
    }
};

// Every entry below root, links not followed; false for anything that is
// neither a plain file nor a directory, or an unreadable directory.
bool list_tree(const std::string& root, const std::string& relative_dir,
               std::vector<TreeEntry>* entries, std::string* error) {
    const std::string path = relative_dir.empty() ? root : root + "/" + relative_dir;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        *error = "cannot read the directory " + path + ": " + strerror(errno);
        return false;
    }
    // The names are collected and the directory closed before descending, so a deep tree does not
    // hold one open handle per level. Leaving out "." and ".." keeps the recursion from running
    // forever.
    std::vector<std::string> names;
    while (const struct dirent* next = readdir(directory)) {
        if (strcmp(next->d_name, ".") != 0 && strcmp(next->d_name, "..") != 0) {
            names.push_back(next->d_name);
        }
    }
    closedir(directory);
    for (const std::string& name : names) {
        std::string relative = relative_dir;
        if (!relative.empty()) relative += '/';
        relative += name;
        std::string full = root;
        full += '/';
        full += relative;
        struct stat own;
        // lstat looks at a link itself, so a link is refused here instead of being followed out of
        // the tree or into a loop.
        if (lstat(full.c_str(), &own) != 0 || (!S_ISREG(own.st_mode) && !S_ISDIR(own.st_mode))) {
            *error = full + " is not a plain file or directory";
            return false;
        }
        // Directories count as size 0, because the size a file system reports for them may differ
        // between two equal trees.
        entries->push_back({relative, S_ISDIR(own.st_mode),
                            S_ISDIR(own.st_mode) ? 0 : static_cast<uint64_t>(own.st_size)});
        if (S_ISDIR(own.st_mode) && !list_tree(root, relative, entries, error)) return false;
    }
    return true;
}

// The extracted tree must hold the top directory and under it exactly what
// the folder holds now, byte for byte. The folder is listed afresh rather
// than taken from the scan, so that a file added or removed while the
// release ran is caught as well.
bool compare_tree(const std::string& extracted, const std::string& folder, std::string* error) {
    std::vector<TreeEntry> found;
    std::vector<TreeEntry> expected;
    if (!list_tree(extracted, "", &found, error)) return false;
    if (!list_tree(folder, "", &expected, error)) return false;
    // The archive puts everything under ARCHIVE_TOP, so the folder's "data/a.txt" is expected as
    // ARCHIVE_TOP/data/a.txt. The top directory itself is not in the folder's listing and is added
    // by hand.
    for (TreeEntry& entry : expected)
        entry.relative = std::string(ARCHIVE_TOP) + "/" + entry.relative;
    expected.push_back({ARCHIVE_TOP, true, 0});
    const auto by_name = [](const TreeEntry& a, const TreeEntry& b) {
        return a.relative < b.relative;
    };
    // readdir promises no order, so both lists are sorted before they are compared entry by entry.
    std::sort(found.begin(), found.end(), by_name);
    std::sort(expected.begin(), expected.end(), by_name);
    // This form stops at the end of the shorter list, so a missing or extra entry shows as one
    // iterator short of its end. The message takes the name from whichever list still has one.
    const auto mismatch =
        std::mismatch(found.begin(), found.end(), expected.begin(), expected.end());
    if (mismatch.first != found.end() || mismatch.second != expected.end()) {
        *error =
            "the extracted tree differs from the folder at " +
            (mismatch.first != found.end() ? mismatch.first->relative : mismatch.second->relative);
        return false;
    }
    for (const TreeEntry& entry : expected) {
        if (entry.directory) continue;
        // Cuts off ARCHIVE_TOP and its slash. The bare top entry would be too short for this and
        // make substr throw, but it is a directory and has been skipped.
        const std::string relative = entry.relative.substr(strlen(ARCHIVE_TOP) + 1);
        std::vector<uint8_t> original;
        std::vector<uint8_t> copy;
        std::string in_folder = folder;
        in_folder += '/';
        in_folder += relative;
        std::string in_extracted = extracted;
        in_extracted += '/';
        in_extracted += entry.relative;
        if (read_whole_file(in_folder, PAYLOAD_MAX_UNPACKED, &original, error) !=
                ReadStatus::READ_OK ||
            read_whole_file(in_extracted, PAYLOAD_MAX_UNPACKED, &copy, error) !=
                ReadStatus::READ_OK) {
            return false;
        }
        if (original != copy) {
            *error = "the extracted " + relative + " differs from the folder's";
            return false;
        }
    }
    return true;
}

}  // namespace

// The mode comes from the name and not from the disk, so the archive is the same whatever
// permissions the build machine gave the files. Directories are tested first, so one named "x.exe"
// still gets the directory mode.
uint32_t archive_mode(const FolderEntry& entry) {
    if (entry.directory) return DIRECTORY_MODE;
    if (ends_with_folded(entry.relative, ".exe") || ends_with_folded(entry.relative, ".dll")) {
        return PROGRAM_MODE;
    }
    return FILE_MODE;
}

bool archive_time(const char* source_date_epoch, uint64_t* mtime, std::string* error) {
    *mtime = 0;
    if (source_date_epoch == nullptr || *source_date_epoch == '\0') return true;
    uint64_t value = 0;
    for (const char* p = source_date_epoch; *p != '\0'; ++p) {
        // The limit is tested before each further digit, so the value stops growing at most one
        // digit past it, however long the text is.
        if (*p < '0' || *p > '9' || value > TAR_MAX_MTIME) {
            *error =
                std::string("SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to ") +
                std::to_string(TAR_MAX_MTIME) + " (got '" + source_date_epoch + "')";
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    // The loop tests the value only before adding a digit, so the result of the last digit is
    // tested here.
    if (value > TAR_MAX_MTIME) {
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
    // The top directory goes in first, ahead of everything that lies below it.
    if (!append_tar_entry({std::string(ARCHIVE_TOP) + "/", true, DIRECTORY_MODE, nullptr, 0}, mtime,
                          tar, error)) {
        return false;
    }
    std::vector<uint8_t> data;
    for (const FolderEntry& entry : scan.entries) {
        // The buffer is reused for each entry; clearing it gives a directory a size of 0 instead
        // of the previous file's data.
        data.clear();
        if (!entry.directory) {
            const std::string path = folder + "/" + entry.relative;
            if (read_whole_file(path, PAYLOAD_MAX_UNPACKED, &data, error) != ReadStatus::READ_OK) {
                return false;
            }
            // The scan's sizes went into the expected archive size, so a file that has grown or
            // shrunk since is reported by name here.
            if (data.size() != entry.size) {
                *error = entry.relative + ": changed while the release was running (" +
                         std::to_string(entry.size) + " bytes, now " + std::to_string(data.size()) +
                         ")";
                return false;
            }
        }
        // The member only points into the buffer, so it must be appended before the buffer is
        // cleared for the next entry.
        const TarMember member{archive_name(entry), entry.directory, archive_mode(entry),
                               data.data(), data.size()};
        if (!append_tar_entry(member, mtime, tar, error)) {
            *error = entry.relative + ": " + *error;
            return false;
        }
    }
    finish_tar(tar);
    // Checked after finish_tar, because the computed size covers the whole archive, its end
    // included.
    if (tar->size() != scan.tar_bytes) {
        *error = "the archive came out at " + std::to_string(tar->size()) + " bytes, not the " +
                 std::to_string(scan.tar_bytes) + " computed from the folder";
        return false;
    }
    return true;
}

bool verify_container(const std::vector<uint8_t>& container, const std::vector<uint8_t>& tar,
                      const std::string& folder, const std::string& scratch_parent,
                      std::string* error) {
    std::vector<uint8_t> decoded;
    if (!decode_container(container, &decoded, error)) {
        *error = "verification: the container does not decode: " + *error;
        return false;
    }
    if (decoded != tar) {
        // If 1000 decoded bytes match the start of a 1536-byte archive, the position reported is
        // 1000, the end of the shorter one.
        const auto at = std::mismatch(decoded.begin(), decoded.end(), tar.begin(), tar.end());
        *error = "verification: the decoded container differs from the archive at byte " +
                 std::to_string(at.first - decoded.begin()) + " (" +
                 std::to_string(decoded.size()) + " bytes decoded, " + std::to_string(tar.size()) +
                 " archived)";
        return false;
    }
    std::string scratch = scratch_parent + "/quillmarsh-release-XXXXXX";
    // mkdtemp replaces the X's in place, so scratch holds the real path from here on.
    if (mkdtemp(scratch.data()) == nullptr) {
        *error = "verification: cannot make a directory under " + scratch_parent + ": " +
                 strerror(errno);
        return false;
    }
    std::u16string root;
    bool disk_failed = false;
    bool ok = reader_root(scratch, &root);
    // Each step runs only if the one before succeeded, and no branch returns, so the scratch
    // directory is removed on every outcome. disk_failed separates trouble with the disk from an
    // archive the reader refuses.
    if (!ok) {
        *error = "verification: the scratch path " + scratch +
                 " is not plain ASCII; set TMPDIR to one that is";
    } else if (std::string reason; !extract_archive(decoded.data(), decoded.size(), root.c_str(),
                                                    &reason, &disk_failed)) {
        *error = disk_failed
                     ? "verification: extracting the archive failed: " + reason
                     : "verification: the bootstrapper's tar reader refuses the archive: " + reason;
        ok = false;
    } else if (!compare_tree(scratch, folder, error)) {
        *error = "verification: " + *error;
        ok = false;
    }
    std::error_code ignored;
    // The error_code form reports instead of throwing, and the code is ignored: a leftover
    // directory does not change whether the container was verified.
    std::filesystem::remove_all(scratch, ignored);
    return ok;
}
