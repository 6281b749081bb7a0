// The payload resource for the POSIX backend: resource 201 is the file
// "<own executable path>.payload", mapped read-only for the rest of the run.
// No other resource exists.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "payload/payload_header.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

constexpr char PAYLOAD_SUFFIX[] = ".payload";

// What FindResourceW found: the file and its size at that moment. Its
// address is the found handle.
struct PosixResource {
    PosixPath path;
    uint64_t size;
    const uint8_t* bytes;  // after a successful load
};

PosixResource resource;

// Stands in for the bytes of an empty resource, which mmap cannot map.
const uint8_t empty_resource[1] = {0};

bool payload_path(PosixPath* path) {
    const ssize_t length = readlink("/proc/self/exe", path->bytes, POSIX_PATH_CAPACITY);
    if (length <= 0 || static_cast<size_t>(length) + sizeof PAYLOAD_SUFFIX > POSIX_PATH_CAPACITY) {
        return false;
    }
    memcpy(path->bytes + length, PAYLOAD_SUFFIX, sizeof PAYLOAD_SUFFIX);
    return true;
}

}  // namespace

PlatformHandle platform_find_resource(uint32_t identifier) {
    struct stat file;
    if (identifier != PAYLOAD_RESOURCE_ID || !payload_path(&resource.path) ||
        stat(resource.path.bytes, &file) != 0 || !S_ISREG(file.st_mode)) {
        posix_set_last_error(POSIX_ERROR_RESOURCE_NOT_FOUND);
        return 0;
    }
    resource.size = static_cast<uint64_t>(file.st_size);
    resource.bytes = nullptr;
    return reinterpret_cast<PlatformHandle>(&resource);
}

PlatformHandle platform_load_resource(PlatformHandle found) {
    if (found != reinterpret_cast<PlatformHandle>(&resource)) return 0;
    if (resource.bytes != nullptr) return reinterpret_cast<PlatformHandle>(resource.bytes);
    if (resource.size == 0) {
        resource.bytes = empty_resource;
        return reinterpret_cast<PlatformHandle>(resource.bytes);
    }
    const int file = open(resource.path.bytes, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    struct stat now;
    void* bytes = MAP_FAILED;
    // A file that changed size since it was found is refused, not mapped
    // short (reading past its end would raise SIGBUS).
    if (fstat(file, &now) == 0 && static_cast<uint64_t>(now.st_size) == resource.size) {
        bytes = mmap(nullptr, resource.size, PROT_READ, MAP_PRIVATE, file, 0);
    }
    close(file);
    if (bytes == MAP_FAILED) return 0;
    resource.bytes = static_cast<const uint8_t*>(bytes);
    return reinterpret_cast<PlatformHandle>(resource.bytes);
}

uint32_t platform_resource_size(PlatformHandle found) {
    // A resource cannot be 4 GiB or larger; such a file counts as a failure.
    if (found != reinterpret_cast<PlatformHandle>(&resource) || resource.size > 0xFFFFFFFFu) {
        return 0;
    }
    return static_cast<uint32_t>(resource.size);
}

const uint8_t* platform_lock_resource(PlatformHandle loaded) {
    return loaded == 0 ? nullptr : reinterpret_cast<const uint8_t*>(loaded);
}
