// Pages, heap blocks and the three staging inputs for the POSIX backend.
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

// munmap needs the length that VirtualFree does not pass, so every block
// starts one page early with a header page that holds the mapped length.
struct PageHeader {
    size_t mapped_bytes;
};

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

uint64_t monotonic_nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

void* platform_allocate_pages(uint64_t bytes) {
    const size_t page = page_size();
    // VirtualAlloc refuses a size of 0; a size near the top of the address
    // space cannot be mapped together with its header page.
    if (bytes == 0 || bytes > SIZE_MAX - 2 * page) {
        posix_set_last_error(POSIX_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const size_t mapped_bytes = static_cast<size_t>(bytes) + page;
    void* base =
        mmap(nullptr, mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        posix_set_last_error(POSIX_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    static_cast<PageHeader*>(base)->mapped_bytes = mapped_bytes;
    return static_cast<uint8_t*>(base) + page;
}

void platform_free_pages(void* block) {
    if (block == nullptr) return;
    void* base = static_cast<uint8_t*>(block) - page_size();
    munmap(base, static_cast<PageHeader*>(base)->mapped_bytes);
}

void* platform_heap_allocate(uint64_t bytes, bool zero_fill) {
    if (bytes > SIZE_MAX) return nullptr;
    // HeapAlloc gives a distinct block for 0 bytes; malloc(0) may give null.
    const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
    void* block = zero_fill ? calloc(1, size) : malloc(size);
    if (block == nullptr) posix_set_last_error(POSIX_ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

void platform_heap_free(void* block) { free(block); }

uint64_t platform_performance_counter() { return monotonic_nanoseconds(); }

uint32_t platform_process_id() { return static_cast<uint32_t>(getpid()); }

uint64_t platform_tick_count() { return monotonic_nanoseconds() / 1000000u; }

void platform_sleep(uint32_t milliseconds) {
    struct timespec pause;
    pause.tv_sec = static_cast<time_t>(milliseconds / 1000u);
    pause.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    nanosleep(&pause, nullptr);
}
