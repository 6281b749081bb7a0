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

// ---- removal ----------------------------------------------------------------
//
// Every path the removal hands to the platform is in the prefix form
// ("\\?\C:\...", "\\?\UNC\server\share\..."), composed from the full path of
// the directory it was given. A plain path is read by Windows before it
// reaches the file system: "nul.txt", "con" or "aux" name devices (the
// attribute reset would open one), "trail." and "trail " lose their dots and
// spaces and name another entry, and 260 units is its limit; an installer
// can make all of these under its payload directory through the prefix form.

namespace {

// The longest path the prefix form takes, terminator aside: the only limit.
// What would need a longer path stays where it is.
constexpr uint32_t TREE_PATH_LIMIT = 32767;
// First sizes of the walk's two blocks; each doubles when it is full.
constexpr uint32_t TREE_PATH_FIRST_CAPACITY = 512;  // code units, terminator included
constexpr uint32_t TREE_LEVELS_FIRST_CAPACITY = 16;

// An open enumeration and the length of its directory's path.
struct TreeLevel {
    PlatformHandle find;
    uint32_t length;
};

// The state of a removal, all of it on the heap: the depth of a tree is
// bounded only by the path limit (over 16,000 levels of one-unit names),
// far more than the stack of a recursion would hold. levels[0] is the
// directory given; while levels[k] is open, path begins with its path.
struct TreeWalk {
    char16_t* path;  // NUL-terminated; null until the first append
    uint32_t length;
    uint32_t capacity;  // code units, terminator included
    TreeLevel* levels;
    uint32_t depth;
    uint32_t level_capacity;
};

// A new block of bytes bytes that starts with the first kept_bytes of old,
// which is released. Null, with old untouched, when the heap refuses.
void* grown_block(void* old, uint64_t kept_bytes, uint64_t bytes) {
    void* block = platform_heap_allocate(bytes, false);
    if (block == nullptr) return nullptr;
    if (old != nullptr) {
        byte_copy(block, old, kept_bytes);
        platform_heap_free(old);
    }
    return block;
}

// Appends text to the walk's path, growing its block as needed. False, with
// the path as it was, when the result would pass the limit or no larger
// block can be had.
bool append_path(TreeWalk* walk, const char16_t* text) {
    const uint64_t units = wide_length(text);
    const uint64_t needed = walk->length + units + 1;
    if (needed > TREE_PATH_LIMIT + 1) return false;
    if (needed > walk->capacity) {
        uint64_t capacity = walk->capacity == 0 ? TREE_PATH_FIRST_CAPACITY : walk->capacity;
        while (capacity < needed) capacity *= 2;
        if (capacity > TREE_PATH_LIMIT + 1) capacity = TREE_PATH_LIMIT + 1;
        void* block = grown_block(walk->path, (walk->length + 1) * sizeof(char16_t),
                                  capacity * sizeof(char16_t));
        if (block == nullptr) return false;
        walk->path = static_cast<char16_t*>(block);
        walk->capacity = static_cast<uint32_t>(capacity);
    }
    byte_copy(walk->path + walk->length, text, (units + 1) * sizeof(char16_t));
    walk->length += static_cast<uint32_t>(units);
    return true;
}

void cut_path(TreeWalk* walk, uint32_t length) {
    walk->length = length;
    walk->path[length] = 0;
}

bool starts_with(const char16_t* text, const char16_t* start) {
    for (; *start != 0; ++text, ++start) {
        if (*text != *start) return false;
    }
    return true;
}

// The walk's path: the prefix form of full, a full path as GetFullPathNameW
// gives it. A share (\\server\share) takes "\\?\UNC\" in place of its two
// backslashes; a device path (\\.\) becomes the same path in the prefix
// form.
bool start_prefixed_path(TreeWalk* walk, const char16_t* full) {
    if (starts_with(full, u"\\\\.\\"))
        return append_path(walk, u"\\\\?\\") && append_path(walk, full + 4);
    if (starts_with(full, u"\\\\"))
        return append_path(walk, u"\\\\?\\UNC\\") && append_path(walk, full + 2);
    return append_path(walk, u"\\\\?\\") && append_path(walk, full);
}

// Puts the prefix form of path's full path into the empty walk. The full
// path first: a temporary directory given with "/" or ".." (which creation
// accepted, reading it as a plain path) would otherwise name something else
// in the prefix form, which is taken as written. A path already in that
// form is meant as written and kept.
bool start_walk(TreeWalk* walk, const char16_t* path) {
    if (starts_with(path, u"\\\\?\\")) return append_path(walk, path);
    const uint32_t needed = platform_full_path(path, nullptr, 0);
    if (needed == 0 || needed > TREE_PATH_LIMIT + 1) return false;
    char16_t* full =
        static_cast<char16_t*>(platform_heap_allocate(needed * sizeof(char16_t), false));
    if (full == nullptr) return false;
    const uint32_t length = platform_full_path(path, full, needed);
    const bool started = length != 0 && length < needed && start_prefixed_path(walk, full);
    platform_heap_free(full);
    return started;
}

void end_walk(TreeWalk* walk) {
    if (walk->path != nullptr) platform_heap_free(walk->path);
    if (walk->levels != nullptr) platform_heap_free(walk->levels);
}

bool is_dot_or_dot_dot(const char16_t* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// The directory at the walk's path, emptied as far as it could be: read-only
// would refuse the removal.
void remove_emptied_directory(const TreeWalk* walk) {
    platform_set_file_attributes(walk->path, PLATFORM_ATTRIBUTE_NORMAL);
    platform_remove_directory(walk->path);
}

// Opens the enumeration of the directory at the walk's path as a new level,
// its first entry in *entry; true when it did. Without room for the level
// the directory is left alone. When the enumeration cannot be opened (or its
// pattern would pass the limit) the directory is removed if it is empty.
bool enter_directory(TreeWalk* walk, PlatformFindData* entry) {
    if (walk->depth == walk->level_capacity) {
        const uint32_t capacity =
            walk->level_capacity == 0 ? TREE_LEVELS_FIRST_CAPACITY : walk->level_capacity * 2;
        void* block = grown_block(walk->levels, walk->depth * sizeof(TreeLevel),
                                  uint64_t{capacity} * sizeof(TreeLevel));
        if (block == nullptr) return false;
        walk->levels = static_cast<TreeLevel*>(block);
        walk->level_capacity = capacity;
    }
    const uint32_t length = walk->length;
    PlatformHandle find = PLATFORM_INVALID_HANDLE;
    if (append_path(walk, u"\\*")) {
        find = platform_find_first(walk->path, entry);
        cut_path(walk, length);
    }
    if (find == PLATFORM_INVALID_HANDLE) {
        remove_emptied_directory(walk);
        return false;
    }
    walk->levels[walk->depth++] = TreeLevel{find, length};
    return true;
}

// Deletes one entry of the innermost open directory, or enters it when it
// is a directory; true when it entered, with the new level's first entry in
// *entry. The path is back at the directory's own unless it entered.
bool remove_entry(TreeWalk* walk, PlatformFindData* entry) {
    if (is_dot_or_dot_dot(entry->name)) return false;
    const uint32_t length = walk->length;
    if (!append_path(walk, u"\\") || !append_path(walk, entry->name)) {
        cut_path(walk, length);
        return false;  // too long to name: it stays, and so does every directory above it
    }
    bool entered = false;
    const bool directory = (entry->attributes & PLATFORM_ATTRIBUTE_DIRECTORY) != 0;
    if ((entry->attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link goes as it is. Its attributes are never set: on a link that
        // call reaches the target, which may lie outside the tree. Entering
        // a directory link would delete what it points to.
        if (directory) {
            platform_remove_directory(walk->path);
        } else {
            platform_delete_file(walk->path);
        }
    } else if (!directory) {
        // A plain file; read-only would refuse the delete.
        platform_set_file_attributes(walk->path, PLATFORM_ATTRIBUTE_NORMAL);
        platform_delete_file(walk->path);
    } else {
        // Read again: it may be gone, or a link, since the enumeration saw it.
        const uint32_t attributes = platform_file_attributes(walk->path);
        if (attributes == PLATFORM_INVALID_ATTRIBUTES) {
            // nothing to remove
        } else if ((attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
            platform_remove_directory(walk->path);
        } else {
            entered = enter_directory(walk, entry);
        }
    }
    if (!entered) cut_path(walk, length);
    return entered;
}

// Removes the tree at the walk's path, depth first, each directory's
// enumeration open while the directories below it are removed. The path is
// back at the tree's own at the end.
void remove_walk(TreeWalk* walk) {
    const uint32_t attributes = platform_file_attributes(walk->path);
    if (attributes == PLATFORM_INVALID_ATTRIBUTES) return;
    if ((attributes & PLATFORM_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: removed itself, never entered, its attributes untouched.
        platform_remove_directory(walk->path);
        return;
    }
    PlatformFindData entry;
    bool have_entry = enter_directory(walk, &entry);
    // walk->levels may move whenever a level is entered: no pointer into it
    // is kept across remove_entry.
    while (walk->depth > 0) {
        if (have_entry) {
            // After an entry that was entered, entry is the new level's first.
            if (!remove_entry(walk, &entry)) {
                have_entry = platform_find_next(walk->levels[walk->depth - 1].find, &entry);
            }
            continue;
        }
        // This directory's enumeration is over: it goes, then its parent's
        // enumeration goes on.
        platform_find_close(walk->levels[walk->depth - 1].find);
        remove_emptied_directory(walk);
        --walk->depth;
        if (walk->depth == 0) break;
        const TreeLevel& parent = walk->levels[walk->depth - 1];
        cut_path(walk, parent.length);
        have_entry = platform_find_next(parent.find, &entry);
    }
}

}  // namespace

void remove_tree(const char16_t* path) {
    TreeWalk walk = {nullptr, 0, 0, nullptr, 0, 0};
    if (start_walk(&walk, path)) remove_walk(&walk);
    end_walk(&walk);
}

void remove_staging_tree() {
    TreeWalk walk = {nullptr, 0, 0, nullptr, 0, 0};
    if (start_walk(&walk, staging_dir)) {
        remove_walk(&walk);
        for (int retry = 0; retry < STAGING_REMOVAL_RETRIES; ++retry) {
            if (platform_file_attributes(walk.path) == PLATFORM_INVALID_ATTRIBUTES) break;
            platform_sleep(STAGING_REMOVAL_PAUSE_MS);
            remove_walk(&walk);
        }
    }
    end_walk(&walk);
}
