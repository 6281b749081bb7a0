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

// What the staging directory's name begins with; a decimal number follows.
constexpr char16_t STAGING_NAME_PREFIX[] = u"Quillmarsh-setup-";

// The staging directory's security descriptor, self-relative: a protected
// DACL (nothing inherited from the temporary directory above) that gives
// full control to SYSTEM, to the Administrators group and to the owner of
// each object (OWNER RIGHTS), every grant inherited by the files and
// folders created below; nobody else has any access. No owner, group or
// SACL: the creator's defaults apply.
constexpr uint32_t STAGING_SECURITY_DESCRIPTOR_SIZE = 92;
// The system reads it in 32-bit fields and refuses one that is not aligned.
alignas(4) extern const uint8_t STAGING_SECURITY_DESCRIPTOR[STAGING_SECURITY_DESCRIPTOR_SIZE];

// Picks a fresh "Quillmarsh-setup-<number>" name under the temporary
// directory (GetTempPath2W's where the system has it, else GetTempPathW's)
// and creates it with STAGING_SECURITY_DESCRIPTOR. Only a directory that
// this call created is ever returned.
StagingResult create_staging_directory();

// Removes the directory at path (no trailing separator) and everything in
// it, as far as the platform allows. Never enters or follows a directory
// link: a link is removed itself and its target is left alone. Works on the
// prefix form ("\\?\") of path's full path, so that every name in the tree
// is taken as it is (none read as a device, none losing trailing dots or
// spaces) and paths up to 32,767 units are reached; an entry whose path
// would be longer stays, and so does every directory above it.
void remove_tree(const char16_t* path);

// Pause between two removals of the staging tree, and how many removals
// follow the first one at most while the directory still stands: a process
// that has just ended, or a scanner reading a file, can hold the tree for a
// moment, so about two seconds in all are given before the rest is left.
constexpr uint32_t STAGING_REMOVAL_PAUSE_MS = 100;
constexpr int STAGING_REMOVAL_RETRIES = 20;

// remove_tree(staging_dir), repeated after a pause while the directory
// still exists, at most STAGING_REMOVAL_RETRIES more times; the prefix form
// is made once and serves every pass and look. Reports nothing.
void remove_staging_tree();
