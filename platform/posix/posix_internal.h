// Shared pieces of the POSIX backend: the edge between the contract's UTF-16
// paths with "\" separators and the kernel's UTF-8 paths with "/", the
// last-error cell, and the records behind handles.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform/platform.h"

// The Windows error codes of platform.h are what this backend reports
// through platform_last_error. Errno values without a Windows counterpart
// keep their number under the customer bit (bit 29), which no system error
// code uses.
constexpr uint32_t POSIX_ERROR_CUSTOMER_BIT = 0x20000000;

void posix_set_last_error(uint32_t error);
// Maps errno to the Windows code a caller would see and stores it.
void posix_set_last_error_from_errno(int error_number);

// Longest POSIX path the backend handles, terminator included: the kernel's
// own limit (PATH_MAX) for a path given to a system call. A longer contract
// path is refused, whatever its form.
constexpr size_t POSIX_PATH_CAPACITY = 4096;

struct PosixPath {
    char bytes[POSIX_PATH_CAPACITY];
};

// Converts a contract path to the kernel's form: a "\\?\" prefix dropped,
// strict UTF-16 to UTF-8 and every "\" to "/". False (last error set) for
// an unpaired surrogate or a path that does not fit.
bool posix_path_from_wide(const char16_t* path, PosixPath* out);

// Converts a kernel path (UTF-8) to the contract's form: every "/" becomes
// "\". Returns the units written without the terminator, or -1 when the bytes
// are not valid UTF-8 or the text and a terminator do not fit capacity.
int64_t posix_wide_from_path(const char* path, char16_t* out, size_t capacity);

// What a PlatformHandle points to. The host builds open only files through
// the contract (launching is covered by the recording backend and the Wine
// tests); the kind tag lets platform_close_handle and the file calls refuse
// a value that is not one of these records.
enum PosixHandleKind : uint32_t {
    POSIX_HANDLE_FILE = 0x46494C45,  // "FILE"
};

struct PosixHandle {
    PosixHandleKind kind;
    int descriptor;
};

// A new record of the given kind from the C heap, or null (last error set).
PosixHandle* posix_new_handle(PosixHandleKind kind);
// The record behind a handle, or null when it is not one of ours of that kind.
PosixHandle* posix_handle_of(PlatformHandle handle, PosixHandleKind kind);
