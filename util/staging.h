// The private directory the installer is unpacked into: created new under
// the user's temporary directory, removed with everything in it at the end.
#pragma once

#include <stdint.h>

enum StagingResult {
    STAGING_CREATED,        // a new empty directory exists; staging_dir names it
    STAGING_NO_TEMP_DIR,    // no usable temporary directory
    STAGING_CREATE_FAILED,  // no staging directory could be created
};

constexpr uint32_t TEMP_DIR_CAPACITY = 260;
constexpr uint32_t STAGING_DIR_CAPACITY = 512;

// The temporary directory with its trailing backslash (1 to 195 units) and
// the staging directory without one (at most 232 units). Zero at start.
extern char16_t temp_dir[TEMP_DIR_CAPACITY];
extern char16_t staging_dir[STAGING_DIR_CAPACITY];

// Picks a fresh "Quillmarsh-setup-<number>" name and creates it. Only a
// directory that this call created is ever returned.
StagingResult create_staging_directory();

// Removes the directory at path (no trailing separator) and everything in
// it, as far as the platform allows. Never enters or follows a directory
// link: a link is removed itself and its target is left alone.
void remove_tree(const char16_t* path);
