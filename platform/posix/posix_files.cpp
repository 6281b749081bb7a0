// Files, directories, attributes and enumeration for the POSIX backend.
//
// Attributes: a directory is DIRECTORY; an entry without the owner's write
// bit is READONLY; anything else is NORMAL. A symbolic link is REPARSE_POINT,
// plus DIRECTORY when it leads to a directory, as Windows reports a
// directory link. Links are never followed by a change or a removal: a
// directory link is removed as the entry "is a reparse point, remove it"
// says, a link to anything else as a file, and in both cases only the link
// goes. Attribute changes skip links, so no chmod ever reaches a target.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/utf8.h"

namespace {

constexpr mode_t OWNER_WRITE_AND_SEARCH = S_IWUSR | S_IXUSR;

uint32_t attributes_from(const struct stat& own, int directory, const char* name) {
    if (S_ISLNK(own.st_mode)) {
        struct stat target;
        const bool to_directory =
            fstatat(directory, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        return PLATFORM_ATTRIBUTE_REPARSE_POINT | (to_directory ? PLATFORM_ATTRIBUTE_DIRECTORY : 0);
    }
    uint32_t attributes = 0;
    if (S_ISDIR(own.st_mode)) attributes |= PLATFORM_ATTRIBUTE_DIRECTORY;
    if ((own.st_mode & S_IWUSR) == 0) attributes |= PLATFORM_ATTRIBUTE_READONLY;
    return attributes == 0 ? PLATFORM_ATTRIBUTE_NORMAL : attributes;
}

// Windows deletes the entries of a read-only directory; POSIX refuses unless
// the containing directory grants write and search. After such a refusal the
// owner is given both on the containing directory (never through a link), so
// that the caller may try once more. False when that cannot help.
bool allow_deletion_in_parent(const char* path) {
    PosixPath parent;
    const size_t length = strlen(path);
    memcpy(parent.bytes, path, length + 1);
    char* slash = strrchr(parent.bytes, '/');
    if (slash == nullptr) {
        parent.bytes[0] = '.';
        parent.bytes[1] = 0;
    } else {
        slash[slash == parent.bytes ? 1 : 0] = 0;
    }
    struct stat own;
    if (lstat(parent.bytes, &own) != 0 || !S_ISDIR(own.st_mode)) return false;
    if ((own.st_mode & OWNER_WRITE_AND_SEARCH) == OWNER_WRITE_AND_SEARCH) return false;
    const mode_t mode = (own.st_mode & 07777) | OWNER_WRITE_AND_SEARCH;
    return fchmodat(AT_FDCWD, parent.bytes, mode, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs an unlink or rmdir, retrying once when only the containing
// directory's permission stood in the way.
bool remove_entry(const char* path, int (*remove)(const char*)) {
    if (remove(path) == 0) return true;
    int error = errno;
    if (error == EACCES && allow_deletion_in_parent(path)) {
        if (remove(path) == 0) return true;
        error = errno;
    }
    posix_set_last_error_from_errno(error);
    return false;
}

struct PosixFind {
    DIR* directory;
};

// Fills entry from one directory entry. Entries that the contract cannot
// name (not valid UTF-8, a "\" inside, longer than the name field) and
// entries gone since readdir are not reported: a "\" would be read back as a
// separator and could lead a caller to a different path.
bool describe_entry(DIR* directory, const char* name, PlatformFindData* entry) {
    const int32_t units = utf8_to_utf16_strict(reinterpret_cast<const uint8_t*>(name), strlen(name),
                                               entry->name, PLATFORM_FIND_NAME_CAPACITY - 1);
    if (units == 0) return false;
    for (int32_t i = 0; i < units; ++i) {
        if (entry->name[i] == u'\\') return false;
    }
    entry->name[units] = 0;
    struct stat own;
    if (fstatat(dirfd(directory), name, &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
    entry->attributes = attributes_from(own, dirfd(directory), name);
    return true;
}

// The full path of path as the kernel would reach it: every component but
// the last resolved, links included (realpath), the last one kept as given
// unless it is "." or "..", so that a link there stays the link itself.
// Windows works "..", "." and separators out from the text alone, which
// names the same entry as the kernel's walk only where no link lies on the
// way; here the answer has to name what mkdir and unlink reach.
bool resolve_full_path(const char* path, PosixPath* out) {
    PosixPath work;
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/') --length;
    memcpy(work.bytes, path, length);
    work.bytes[length] = 0;
    char* slash = strrchr(work.bytes, '/');
    const char* last = slash == nullptr ? work.bytes : slash + 1;
    const bool keep_last = last[0] != 0 && strcmp(last, ".") != 0 && strcmp(last, "..") != 0;
    if (!keep_last) {
        if (realpath(work.bytes, out->bytes) != nullptr) return true;
        posix_set_last_error_from_errno(errno);
        return false;
    }
    const char* directory = ".";
    if (slash == work.bytes) {
        directory = "/";
    } else if (slash != nullptr) {
        *slash = 0;
        directory = work.bytes;
    }
    PosixPath resolved;
    if (realpath(directory, resolved.bytes) == nullptr) {
        posix_set_last_error_from_errno(errno);
        return false;
    }
    const size_t head = strlen(resolved.bytes);
    const size_t separator = resolved.bytes[head - 1] == '/' ? 0 : 1;
    const size_t tail = strlen(last);
    if (head + separator + tail + 1 > POSIX_PATH_CAPACITY) {
        posix_set_last_error(PLATFORM_ERROR_FILENAME_TOO_LONG);
        return false;
    }
    memcpy(out->bytes, resolved.bytes, head);
    out->bytes[head] = '/';
    memcpy(out->bytes + head + separator, last, tail + 1);
    return true;
}

bool read_entry(PosixFind* find, PlatformFindData* entry) {
    for (;;) {
        const struct dirent* next = readdir(find->directory);
        if (next == nullptr) {
            posix_set_last_error(PLATFORM_ERROR_NO_MORE_FILES);
            return false;
        }
        if (describe_entry(find->directory, next->d_name, entry)) return true;
    }
}

}  // namespace

uint32_t platform_temp_path(char16_t* buffer, uint32_t capacity) {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || directory[0] == 0) directory = "/tmp";
    char16_t path[POSIX_PATH_CAPACITY];
    int64_t length = posix_wide_from_path(directory, path, POSIX_PATH_CAPACITY - 1);
    if (length <= 0) {
        posix_set_last_error(PLATFORM_ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // GetTempPathW always ends the path in a separator.
    if (path[length - 1] != u'\\') {
        path[length++] = u'\\';
        path[length] = 0;
    }
    const uint64_t needed = static_cast<uint64_t>(length) + 1;  // with the terminator
    if (needed > capacity) return static_cast<uint32_t>(needed);
    memcpy(buffer, path, needed * sizeof(char16_t));
    return static_cast<uint32_t>(length);
}

// No system DLL to look functions up in: the staging code takes the
// GetTempPathW route.
PlatformHandle platform_module_handle(const char16_t*) { return 0; }

PlatformFunction platform_function_address(PlatformHandle, const char*) { return 0; }

uint32_t platform_temp_path2(PlatformFunction, char16_t* buffer, uint32_t capacity) {
    return platform_temp_path(buffer, capacity);
}

// The descriptor's grants have no POSIX form; owner-only access comes
// nearest to what it allows.
bool platform_create_protected_directory(const char16_t* path, const uint8_t*) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return false;
    if (mkdir(posix.bytes, 0700) == 0) return true;
    posix_set_last_error_from_errno(errno);
    return false;
}

bool platform_create_directory(const char16_t* path) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return false;
    // mkdir fails with EEXIST for anything of that name, a dangling link too.
    if (mkdir(posix.bytes, 0777) == 0) return true;
    posix_set_last_error_from_errno(errno);
    return false;
}

bool platform_remove_directory(const char16_t* path) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return false;
    struct stat own;
    if (lstat(posix.bytes, &own) != 0) {
        posix_set_last_error_from_errno(errno);
        return false;
    }
    // A link goes as a link, whatever it points to; rmdir would refuse it.
    if (S_ISLNK(own.st_mode)) return remove_entry(posix.bytes, unlink);
    if (!S_ISDIR(own.st_mode)) {
        posix_set_last_error(PLATFORM_ERROR_DIRECTORY);
        return false;
    }
    return remove_entry(posix.bytes, rmdir);
}

bool platform_delete_file(const char16_t* path) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return false;
    struct stat own;
    if (lstat(posix.bytes, &own) != 0) {
        posix_set_last_error_from_errno(errno);
        return false;
    }
    if (S_ISDIR(own.st_mode)) {
        posix_set_last_error(PLATFORM_ERROR_ACCESS_DENIED);
        return false;
    }
    return remove_entry(posix.bytes, unlink);
}

PlatformHandle platform_create_file(const char16_t* path) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return PLATFORM_INVALID_HANDLE;
    PosixHandle* file = posix_new_handle(POSIX_HANDLE_FILE);
    if (file == nullptr) return PLATFORM_INVALID_HANDLE;
    // O_WRONLY makes open refuse a directory (EISDIR), as CREATE_ALWAYS does.
    file->descriptor = open(posix.bytes, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file->descriptor < 0) {
        posix_set_last_error_from_errno(errno);
        free(file);
        return PLATFORM_INVALID_HANDLE;
    }
    return reinterpret_cast<PlatformHandle>(file);
}

bool platform_write_file(PlatformHandle handle, const uint8_t* data, uint32_t count,
                         uint32_t* written) {
    *written = 0;
    const PosixHandle* file = posix_handle_of(handle, POSIX_HANDLE_FILE);
    if (file == nullptr) {
        posix_set_last_error(PLATFORM_ERROR_INVALID_HANDLE);
        return false;
    }
    // WriteFile on a file returns only when everything is written or an
    // error stops it; write may stop early, so it is repeated.
    uint32_t done = 0;
    while (done < count) {
        const ssize_t step = write(file->descriptor, data + done, count - done);
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) {
            if (step == 0) {
                posix_set_last_error(PLATFORM_ERROR_DISK_FULL);
            } else {
                posix_set_last_error_from_errno(errno);
            }
            *written = done;
            return false;
        }
        done += static_cast<uint32_t>(step);
    }
    *written = done;
    return true;
}

uint32_t platform_file_attributes(const char16_t* path) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return PLATFORM_INVALID_ATTRIBUTES;
    struct stat own;
    if (lstat(posix.bytes, &own) != 0) {
        posix_set_last_error_from_errno(errno);
        return PLATFORM_INVALID_ATTRIBUTES;
    }
    return attributes_from(own, AT_FDCWD, posix.bytes);
}

bool platform_set_file_attributes(const char16_t* path, uint32_t attributes) {
    PosixPath posix;
    if (!posix_path_from_wide(path, &posix)) return false;
    struct stat own;
    if (lstat(posix.bytes, &own) != 0) {
        posix_set_last_error_from_errno(errno);
        return false;
    }
    // A link's own mode is meaningless, and chmod would act on its target.
    if (S_ISLNK(own.st_mode)) return true;
    const mode_t old_mode = own.st_mode & 07777;
    mode_t mode = old_mode;
    if ((attributes & PLATFORM_ATTRIBUTE_READONLY) != 0) {
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    } else {
        // Whatever makes the entry itself readable, writable and deletable.
        mode |= S_ISDIR(own.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    }
    if (mode == old_mode) return true;
    // AT_SYMLINK_NOFOLLOW refuses a link swapped in since the lstat.
    if (fchmodat(AT_FDCWD, posix.bytes, mode, AT_SYMLINK_NOFOLLOW) != 0) {
        posix_set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

uint32_t platform_full_path(const char16_t* path, char16_t* buffer, uint32_t capacity) {
    PosixPath posix;
    PosixPath full;
    if (!posix_path_from_wide(path, &posix) || !resolve_full_path(posix.bytes, &full)) return 0;
    char16_t text[POSIX_PATH_CAPACITY];
    const int64_t length = posix_wide_from_path(full.bytes, text, POSIX_PATH_CAPACITY);
    if (length <= 0) {
        // A link on the way led to a name that is not UTF-8.
        posix_set_last_error(PLATFORM_ERROR_INVALID_NAME);
        return 0;
    }
    const uint64_t needed = static_cast<uint64_t>(length) + 1;  // with the terminator
    if (needed > capacity) return static_cast<uint32_t>(needed);
    memcpy(buffer, text, needed * sizeof(char16_t));
    return static_cast<uint32_t>(length);
}

PlatformHandle platform_find_first(const char16_t* pattern, PlatformFindData* entry) {
    PosixPath posix;
    if (!posix_path_from_wide(pattern, &posix)) return PLATFORM_INVALID_HANDLE;
    // Only the pattern "<directory>\*" is supported: every caller uses it.
    const size_t length = strlen(posix.bytes);
    if (length < 2 || posix.bytes[length - 1] != '*' || posix.bytes[length - 2] != '/') {
        posix_set_last_error(PLATFORM_ERROR_INVALID_NAME);
        return PLATFORM_INVALID_HANDLE;
    }
    posix.bytes[length - 1] = 0;  // "<directory>/"
    PosixFind* find = static_cast<PosixFind*>(malloc(sizeof(PosixFind)));
    if (find == nullptr) {
        posix_set_last_error(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
        return PLATFORM_INVALID_HANDLE;
    }
    find->directory = opendir(posix.bytes);
    if (find->directory == nullptr) {
        posix_set_last_error_from_errno(errno == ENOENT ? ENOTDIR : errno);
        free(find);
        return PLATFORM_INVALID_HANDLE;
    }
    if (!read_entry(find, entry)) {
        closedir(find->directory);
        free(find);
        posix_set_last_error(PLATFORM_ERROR_FILE_NOT_FOUND);
        return PLATFORM_INVALID_HANDLE;
    }
    return reinterpret_cast<PlatformHandle>(find);
}

bool platform_find_next(PlatformHandle handle, PlatformFindData* entry) {
    return read_entry(reinterpret_cast<PosixFind*>(handle), entry);
}

void platform_find_close(PlatformHandle handle) {
    PosixFind* find = reinterpret_cast<PosixFind*>(handle);
    closedir(find->directory);
    free(find);
}
