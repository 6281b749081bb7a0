#include "util/staging.h"

#include "platform/platform.h"
#include "util/wide_string.h"

char16_t temp_dir[TEMP_DIR_CAPACITY];
char16_t staging_dir[STAGING_DIR_CAPACITY];

namespace {

// Longest temporary directory accepted, trailing backslash included, so that
// the staging path (+ 17-unit prefix + 20 digits) stays within 232 units.
constexpr uint32_t TEMP_DIR_MAX_LENGTH = 195;
constexpr int STAGING_ATTEMPTS = 32;
// Subtracted between attempts: the same as adding the 64-bit golden-ratio
// constant 0x9E3779B97F4A7C15, so 32 attempts never repeat a number.
constexpr uint64_t SEED_STEP = 0x61C8864680B583EB;

// Working buffers of one level of remove_tree: 1024 code units each, so no
// path deeper than 1023 units is ever composed.
constexpr uint64_t TREE_PATH_CAPACITY = 1024;

bool is_dot_or_dot_dot(const char16_t* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// Deletes one entry found in the enumeration of the directory at path.
// child is scratch room for the entry's full path.
void remove_entry(const char16_t* path, const PlatformFindData& entry, char16_t* child) {
    if (is_dot_or_dot_dot(entry.name)) return;
    child[0] = 0;
    if (!append_wide(child, TREE_PATH_CAPACITY, path) ||
        !append_wide(child, TREE_PATH_CAPACITY, u"\\") ||
        !append_wide(child, TREE_PATH_CAPACITY, entry.name)) {
        return;  // too long to name: it stays, and so does every directory above it
    }
    if ((entry.attributes & PLATFORM_ATTRIBUTE_DIRECTORY) == 0) {
        // Plain files and links to files; read-only would refuse the delete.
        platform_set_file_attributes(child, PLATFORM_ATTRIBUTE_NORMAL);
        platform_delete_file(child);
    } else if ((entry.attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A directory link or junction: removing it leaves its target alone;
        // entering it would delete what it points to.
        platform_remove_directory(child);
    } else {
        remove_tree(child);
    }
}

// Deletes everything inside the directory at path, as far as it can.
void remove_contents(const char16_t* path, char16_t* pattern, char16_t* child) {
    pattern[0] = 0;
    if (!append_wide(pattern, TREE_PATH_CAPACITY, path) ||
        !append_wide(pattern, TREE_PATH_CAPACITY, u"\\*")) {
        return;
    }
    PlatformFindData entry;
    const PlatformHandle find = platform_find_first(pattern, &entry);
    if (find == PLATFORM_INVALID_HANDLE) return;
    // The enumeration stays open while sub-directories are removed below it.
    do {
        remove_entry(path, entry, child);
    } while (platform_find_next(find, &entry));
    platform_find_close(find);
}

}  // namespace

StagingResult create_staging_directory() {
    const uint32_t length = platform_temp_path(temp_dir, TEMP_DIR_CAPACITY);
    // 0 is a failure; anything above the limit, the answer for a buffer that
    // is too small included, would make the staging path too long.
    if (length < 1 || length > TEMP_DIR_MAX_LENGTH) return STAGING_NO_TEMP_DIR;

    const uint64_t counter = platform_performance_counter();
    const uint64_t process = platform_process_id();
    const uint64_t ticks = platform_tick_count();
    uint64_t seed = ticks ^ (process << 32) ^ counter;

    for (int attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        staging_dir[0] = 0;
        // No separator in between: temp_dir ends in a backslash.
        if (!append_wide(staging_dir, STAGING_DIR_CAPACITY, temp_dir) ||
            !append_wide(staging_dir, STAGING_DIR_CAPACITY, u"Quillmarsh-setup-")) {
            return STAGING_CREATE_FAILED;
        }
        append_decimal(staging_dir, STAGING_DIR_CAPACITY, seed);
        // The creation itself decides uniqueness: whatever already stands
        // under this name, even a file or a link, is never reused.
        if (platform_create_directory(staging_dir)) return STAGING_CREATED;
        if (platform_last_error() != PLATFORM_ERROR_ALREADY_EXISTS) return STAGING_CREATE_FAILED;
        seed -= SEED_STEP;
    }
    return STAGING_CREATE_FAILED;
}

void remove_tree(const char16_t* path) {
    const uint32_t attributes = platform_file_attributes(path);
    if (attributes == PLATFORM_INVALID_ATTRIBUTES) return;
    if ((attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: removed itself, never entered, its attributes untouched.
        platform_remove_directory(path);
        return;
    }

    char16_t* pattern = static_cast<char16_t*>(
        platform_heap_allocate(TREE_PATH_CAPACITY * sizeof(char16_t), false));
    char16_t* child = static_cast<char16_t*>(
        platform_heap_allocate(TREE_PATH_CAPACITY * sizeof(char16_t), false));
    if (pattern == nullptr || child == nullptr) {
        if (pattern != nullptr) platform_heap_free(pattern);
        if (child != nullptr) platform_heap_free(child);
        return;
    }
    remove_contents(path, pattern, child);
    platform_heap_free(pattern);
    platform_heap_free(child);

    platform_set_file_attributes(path, PLATFORM_ATTRIBUTE_NORMAL);
    platform_remove_directory(path);
}
