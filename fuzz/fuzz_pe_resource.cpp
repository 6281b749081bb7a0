// locate_payload_resource and find_payload_resource on arbitrary bytes as
// the executable file.
//
// The image is a vector of exactly the input's size, so AddressSanitizer
// sees any read past the file. A found payload must lie inside the file and
// every one of its bytes is read; any other answer leaves offset and size
// unused, as the callers do, and must come with its one-line reason.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tools/common/pe_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_pe_resource: %s\n", what);
    abort();
}

// Reads every byte of the payload; the sum only keeps the reads from being
// optimised away.
void touch(const std::vector<uint8_t>& image, size_t offset, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum += image[offset + i];
    volatile uint32_t sink = sum;
    (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> image(data, data + size);

    size_t offset = 0;
    size_t length = 0;
    std::string error;
    const PeResourceStatus status = locate_payload_resource(image, &offset, &length, &error);

    size_t found_offset = 0;
    size_t found_length = 0;
    std::string found_error;
    const bool found = find_payload_resource(image, &found_offset, &found_length, &found_error);
    if (found != (status == PeResourceStatus::PE_RESOURCE_FOUND)) {
        fail("find_payload_resource and locate_payload_resource disagree");
    }

    switch (status) {
        case PeResourceStatus::PE_RESOURCE_FOUND:
            if (length == 0) fail("found a payload of 0 bytes");
            if (offset > image.size() || length > image.size() - offset) {
                fail("found payload runs past the end of the file");
            }
            if (found_offset != offset || found_length != length) {
                fail("find_payload_resource found other bytes");
            }
            touch(image, offset, length);
            if (!is_pe_image(image)) fail("found a payload in a file that is not a PE image");
            return 0;
        case PeResourceStatus::PE_RESOURCE_MISSING:
            if (error != PAYLOAD_MISSING_MESSAGE) fail("missing payload with another message");
            break;
        case PeResourceStatus::PE_RESOURCE_EMPTY:
            if (error != PAYLOAD_EMPTY_MESSAGE) fail("empty payload with another message");
            break;
        case PeResourceStatus::PE_RESOURCE_MALFORMED:
            if (error.empty()) fail("malformed image without a reason");
            if (error == PAYLOAD_MISSING_MESSAGE || error == PAYLOAD_EMPTY_MESSAGE) {
                fail("malformed image reported with the missing or empty message");
            }
            break;
    }
    if (error.find('\n') != std::string::npos) fail("reason of more than one line");
    if (found_error != error) fail("find_payload_resource gave another reason");
    if (status != PeResourceStatus::PE_RESOURCE_MALFORMED && !is_pe_image(image)) {
        fail("a file that is not a PE image was not refused as malformed");
    }
    return 0;
}
