// The image's load configuration: its one job here is DependentLoadFlags,
// which makes the loader look for the imports' own dependencies in System32
// only, never in the executable's folder. SetDefaultDllDirectories covers
// what the setup itself loads once it runs; this covers what the loader
// loads before.
//
// GNU ld does not point data directory 10 at this symbol: set_load_config.py
// does that after the link, finding the record by its exact content.
#include <stddef.h>
#include <stdint.h>

// IMAGE_LOAD_CONFIG_DIRECTORY64 as the PE format documents it for current
// Windows (through GuardMemcpyFunctionPointer, 0x140 bytes). Every field
// but the two below is 0: no security cookie, no guard tables.
constexpr uint32_t LOAD_CONFIG_SIZE = 0x140;
constexpr uint32_t DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E;
constexpr uint16_t LOAD_LIBRARY_SEARCH_SYSTEM32_FLAG = 0x800;

// Aligned like the linker's own record, which set_load_config.py expects
// at an 8-byte boundary.
struct alignas(8) LoadConfig64 {
    uint32_t size;
    uint8_t fields_before[DEPENDENT_LOAD_FLAGS_OFFSET - 4];
    uint16_t dependent_load_flags;
    uint8_t fields_after[LOAD_CONFIG_SIZE - DEPENDENT_LOAD_FLAGS_OFFSET - 2];
};
static_assert(sizeof(LoadConfig64) == LOAD_CONFIG_SIZE, "documented size");
static_assert(offsetof(LoadConfig64, dependent_load_flags) == DEPENDENT_LOAD_FLAGS_OFFSET,
              "documented offset");

// The name the loader's convention gives it; kept by --require-defined.
extern "C" const LoadConfig64 _load_config_used = {
    LOAD_CONFIG_SIZE, {}, LOAD_LIBRARY_SEARCH_SYSTEM32_FLAG, {}};
