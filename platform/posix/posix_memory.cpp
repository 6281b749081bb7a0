// Heap blocks and the three staging inputs for the POSIX backend. It has no
// pages: only the bootstrap allocates them, and its host tests run on the
// recording backend.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

uint64_t monotonic_nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

void* platform_heap_allocate(uint64_t bytes, bool zero_fill) {
    if (bytes > SIZE_MAX) return nullptr;
    // HeapAlloc gives a distinct block for 0 bytes; malloc(0) may give null.
    const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
    void* block = zero_fill ? calloc(1, size) : malloc(size);
    if (block == nullptr) posix_set_last_error(PLATFORM_ERROR_NOT_ENOUGH_MEMORY);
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
