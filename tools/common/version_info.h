// The version block (VS_VERSIONINFO, resource type RT_VERSION) of a Windows
// image: the strings the shell shows as the file's details. Read from the
// file's bytes, which may come from anyone: every length is checked against
// the block and the block against the file before anything is read.
#pragma once

#include <stdint.h>

#include <string>

// Resource type of the version block.
constexpr uint32_t PE_RESOURCE_TYPE_VERSION = 16;

// The strings of the block's first string table, as UTF-8; empty when the
// table does not hold them.
struct VersionStrings {
    std::string product_name;
    std::string company_name;
    std::string file_version;
    std::string product_version;
};

// Reads a whole version block of size bytes: the root node "VS_VERSION_INFO",
// its child "StringFileInfo", that one's first string table and its strings.
// False when a node's length, key or value does not fit in its parent or
// the root is not a version block; *strings is then unspecified.
bool read_version_block(const uint8_t* block, uint64_t size, VersionStrings* strings);

// The version block of an image, when it has one that reads; false for
// anything else (not an image, no block, a damaged one), which callers
// treat as "no version details".
bool image_version_strings(const uint8_t* image, uint64_t size, VersionStrings* strings);

// The version a product states: ProductVersion, else FileVersion.
std::string stated_version(const VersionStrings& strings);
