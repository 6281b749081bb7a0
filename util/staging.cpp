#include "util/staging.h"

#include "platform/platform.h"
#include "util/wide_string.h"

char16_t temp_dir[TEMP_DIR_CAPACITY];
char16_t staging_dir[STAGING_DIR_CAPACITY];

// Written out in the documented little-endian layouts so that no security
// API, and with it no further DLL, is needed to build it.
// FILE_ALL_ACCESS rather than GENERIC_ALL: an inheritable ACE with generic
// rights is split by the system into a mapped ACE and an inherit-only one
// in every child, while specific rights are copied as they are, mean the
// same for files and folders and read back exactly as written.
alignas(4) const uint8_t STAGING_SECURITY_DESCRIPTOR[STAGING_SECURITY_DESCRIPTOR_SIZE] = {
    // SECURITY_DESCRIPTOR_RELATIVE: revision 1; control SE_SELF_RELATIVE |
    // SE_DACL_PROTECTED | SE_DACL_PRESENT (0x9004); owner, group and SACL
    // absent (offset 0); the DACL right behind these 20 bytes.
    0x01, 0x00, 0x04, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x14, 0x00, 0x00, 0x00,
    // ACL: revision 2, size 72 bytes, 3 ACEs.
    0x02, 0x00, 0x48, 0x00, 0x03, 0x00, 0x00, 0x00,
    // ACCESS_ALLOWED_ACE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 20 bytes,
    // FILE_ALL_ACCESS (0x001F01FF), SID S-1-5-18 (SYSTEM).
    0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00,  //
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,
    // The same for S-1-5-32-544 (Administrators), 24 bytes.
    0x00, 0x03, 0x18, 0x00, 0xFF, 0x01, 0x1F, 0x00,  //
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,
    // The same for S-1-3-4 (OWNER RIGHTS), 20 bytes.
    0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00,  //
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00};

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

// GetTempPath2W where KERNEL32 has it (it is newer than the oldest system
// the setup runs on, hence looked up rather than imported); GetTempPathW
// elsewhere. Both answer in the same way.
uint32_t read_temp_path() {
    const PlatformHandle kernel32 = platform_module_handle(u"kernel32.dll");
    const PlatformFunction get_temp_path2 =
        kernel32 == 0 ? 0 : platform_function_address(kernel32, "GetTempPath2W");
    if (get_temp_path2 != 0)
        return platform_temp_path2(get_temp_path2, temp_dir, TEMP_DIR_CAPACITY);
    return platform_temp_path(temp_dir, TEMP_DIR_CAPACITY);
}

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
    const bool directory = (entry.attributes & PLATFORM_ATTRIBUTE_DIRECTORY) != 0;
    if ((entry.attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link goes as it is. Its attributes are never set: on a link that
        // call reaches the target, which may lie outside the tree. Entering
        // a directory link would delete what it points to.
        if (directory) {
            platform_remove_directory(child);
        } else {
            platform_delete_file(child);
        }
    } else if (!directory) {
        // A plain file; read-only would refuse the delete.
        platform_set_file_attributes(child, PLATFORM_ATTRIBUTE_NORMAL);
        platform_delete_file(child);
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
    const uint32_t length = read_temp_path();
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
            !append_wide(staging_dir, STAGING_DIR_CAPACITY, STAGING_NAME_PREFIX)) {
            return STAGING_CREATE_FAILED;
        }
        append_decimal(staging_dir, STAGING_DIR_CAPACITY, seed);
        // The creation itself decides uniqueness: whatever already stands
        // under this name, even a file or a link, is never reused. The
        // protection is there from the first moment, before anyone else
        // could open the directory.
        if (platform_create_protected_directory(staging_dir, STAGING_SECURITY_DESCRIPTOR))
            return STAGING_CREATED;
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

void remove_staging_tree() {
    remove_tree(staging_dir);
    for (int retry = 0; retry < STAGING_REMOVAL_RETRIES; ++retry) {
        if (platform_file_attributes(staging_dir) == PLATFORM_INVALID_ATTRIBUTES) return;
        platform_sleep(STAGING_REMOVAL_PAUSE_MS);
        remove_tree(staging_dir);
    }
}
