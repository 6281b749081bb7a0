// Records behind the handles of the POSIX backend and their release.
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

// Turns a heap record into a handle and back: the address is the handle value, and the kind tag
// written at creation is what a later lookup compares before it gives the record out.
PosixHandle* posix_new_handle(PosixHandleKind kind) {
    PosixHandle* handle = static_cast<PosixHandle*>(calloc(1, sizeof(PosixHandle)));
    if (handle == nullptr) {
        posix_set_last_error(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->kind = kind;
    // The zero left by calloc is a valid descriptor, standard input, so -1 marks a record that has
    // no open file yet.
    handle->descriptor = -1;
    return handle;
}

PosixHandle* posix_handle_of(PlatformHandle handle, PosixHandleKind kind) {
    if (handle == 0 || handle == PLATFORM_INVALID_HANDLE) return nullptr;
    PosixHandle* record = reinterpret_cast<PosixHandle*>(handle);
    return record->kind == kind ? record : nullptr;
}

void platform_close_handle(PlatformHandle handle) {
    if (handle == 0 || handle == PLATFORM_INVALID_HANDLE) return;
    PosixHandle* record = reinterpret_cast<PosixHandle*>(handle);
    if (record->kind == POSIX_HANDLE_FILE) close(record->descriptor);
    record->kind = static_cast<PosixHandleKind>(0);
    free(record);
}
