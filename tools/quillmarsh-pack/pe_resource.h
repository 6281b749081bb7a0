// Finding the payload, resource RT_RCDATA 201, inside a Windows executable
// file as it lies on disk, without loading it. Every header field, table
// offset and size comes from the file and is checked against the file before
// it is used, so any byte string is a safe input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "payload/payload_header.h"
#include "tools/bootstrap_texts.h"

enum class PeResourceStatus {
    PE_RESOURCE_FOUND,
    PE_RESOURCE_MISSING,    // a sound image without RT_RCDATA 201 (no resources at all included)
    PE_RESOURCE_EMPTY,      // RT_RCDATA 201 exists and holds 0 bytes
    PE_RESOURCE_MALFORMED,  // not a PE image, or a header or table that does not fit or loops
};

// True when the bytes start with "MZ" and the offset at 0x3C leads to a
// "PE\0\0" signature followed by a whole COFF file header inside the file.
bool is_pe_image(const std::vector<uint8_t>& image);

// Walks the resource directory (type, then name or identifier, then
// language; a fixed three levels, no recursion) for type 10, identifier 201.
// At the language level the neutral language (0) is taken when present,
// otherwise the first entry. On PE_RESOURCE_FOUND, *offset and *size give
// the payload's bytes in the file (size > 0). Otherwise *error holds a
// one-line reason: exactly PAYLOAD_MISSING_MESSAGE or PAYLOAD_EMPTY_MESSAGE
// for those two statuses.
PeResourceStatus locate_payload_resource(const std::vector<uint8_t>& image, size_t* offset,
                                         size_t* size, std::string* error);

// The same walk for callers that only need found or not.
bool find_payload_resource(const std::vector<uint8_t>& image, size_t* offset, size_t* size,
                           std::string* error);
