// Text at the edge of the POSIX backend: the contract's strict UTF-8 to
// UTF-16 conversion, path conversions and the last-error cell.
#include <errno.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/utf8.h"

namespace {

uint32_t last_error = 0;

}  // namespace

void posix_set_last_error(uint32_t error) { last_error = error; }

void posix_set_last_error_from_errno(int error_number) {
    uint32_t error;
    switch (error_number) {
        case EEXIST:
            error = PLATFORM_ERROR_ALREADY_EXISTS;
            break;
        case ENOENT:
            error = PLATFORM_ERROR_FILE_NOT_FOUND;
            break;
        case ENOTDIR:
            error = PLATFORM_ERROR_PATH_NOT_FOUND;
            break;
        // CreateFileW and DeleteFileW on a directory are refused as access denied.
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            error = PLATFORM_ERROR_ACCESS_DENIED;
            break;
        case ENOTEMPTY:
            error = PLATFORM_ERROR_DIR_NOT_EMPTY;
            break;
        case ENAMETOOLONG:
            error = PLATFORM_ERROR_FILENAME_TOO_LONG;
            break;
        case ENOSPC:
            error = PLATFORM_ERROR_DISK_FULL;
            break;
        case ENOMEM:
            error = PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
            break;
        case EINVAL:
            error = PLATFORM_ERROR_INVALID_PARAMETER;
            break;
        default:
            error = POSIX_ERROR_CUSTOMER_BIT | static_cast<uint32_t>(error_number);
            break;
    }
    last_error = error;
}

uint32_t platform_last_error() { return last_error; }

bool posix_path_from_wide(const char16_t* path, PosixPath* out) {
    // The prefix form asks Windows to take the rest as written, which is
    // how the kernel takes every path.
    if (path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\') path += 4;
    if (utf16_to_utf8(path, out->bytes, POSIX_PATH_CAPACITY, false) < 0) {
        posix_set_last_error(PLATFORM_ERROR_INVALID_NAME);
        return false;
    }
    // 0x5C never occurs inside a multi-byte UTF-8 sequence.
    for (char* c = out->bytes; *c != 0; ++c) {
        if (*c == '\\') *c = '/';
    }
    return true;
}

int64_t posix_wide_from_path(const char* path, char16_t* out, size_t capacity) {
    size_t length = 0;
    while (path[length] != 0) ++length;
    if (capacity == 0) return -1;
    if (length == 0) {
        out[0] = 0;
        return 0;
    }
    const int32_t units =
        utf8_to_utf16_strict(reinterpret_cast<const uint8_t*>(path), length, out, capacity - 1);
    if (units == 0) return -1;
    for (int32_t i = 0; i < units; ++i) {
        if (out[i] == u'/') out[i] = u'\\';
    }
    out[units] = 0;
    return units;
}

int32_t platform_utf8_to_wide(const uint8_t* bytes, int32_t length, char16_t* output,
                              int32_t capacity) {
    // Windows reads a length of -1 as "up to a NUL"; no caller uses that, so
    // every length below 1 is refused here.
    if (bytes == nullptr || output == nullptr || length < 1 || capacity < 1) {
        posix_set_last_error(PLATFORM_ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int32_t units = utf8_to_utf16_strict(bytes, static_cast<size_t>(length), output,
                                               static_cast<size_t>(capacity));
    if (units == 0) posix_set_last_error(PLATFORM_ERROR_NO_UNICODE_TRANSLATION);
    return units;
}
