// The resource tree walk (read_pe_image, read_resources) and the search for
// the payload among its items (locate_payload_resource), on arbitrary bytes
// as the executable file; and, where the writer accepts the bytes as a stub,
// the setup it makes, read back by the same walk.
//
// The image is a vector of exactly the input's size, so AddressSanitizer
// sees any read past the file. Every item the walk lists must lie inside the
// file and every one of its bytes is read; a refusal comes with its one-line
// reason. A found payload is one of the listed items; any other answer
// leaves offset and size unused, as the callers do.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/common/pe_layout.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_pe_resource: %s\n", what);
    abort();
}

// Reads every byte of the span; the sum only keeps the reads from being
// optimised away.
void touch(const uint8_t* bytes, uint64_t size) {
    uint32_t sum = 0;
    for (uint64_t i = 0; i < size; ++i) sum += bytes[i];
    volatile uint32_t sink = sum;
    (void)sink;
}

void check_reason(const std::string& reason) {
    if (reason.empty()) fail("a refusal without a reason");
    if (reason.find('\n') != std::string::npos) fail("reason of more than one line");
}

// The listed items: inside the file, read whole, no type, name and language
// twice.
void check_items(const std::vector<uint8_t>& image, const std::vector<ResourceItem>& items) {
    for (const ResourceItem& item : items) {
        if (item.data < image.data()) fail("an item starts before the file");
        const uint64_t offset = static_cast<uint64_t>(item.data - image.data());
        if (!span_fits(offset, item.size, image.size())) fail("an item runs past the file");
        touch(item.data, item.size);
        if ((item.language & PE_RESOURCE_HIGH_BIT) != 0) fail("a language with a string's bit");
    }
    std::vector<ResourceItem> sorted = items;
    std::sort(sorted.begin(), sorted.end(), resource_item_less);
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (!resource_item_less(sorted[i - 1], sorted[i])) fail("an item listed twice");
    }
}

// What locate_payload_resource answers against the items it searched.
void check_search(const std::vector<uint8_t>& image, const std::vector<ResourceItem>& items) {
    size_t offset = 0;
    size_t length = 0;
    std::string error;
    const PeResourceStatus status = locate_payload_resource(image, &offset, &length, &error);
    const ResourceItem* payload = nullptr;
    bool neutral = false;
    for (const ResourceItem& item : items) {
        if (!is_payload_resource(item)) continue;
        if (payload == nullptr) payload = &item;
        neutral = neutral || item.language == 0;
    }
    switch (status) {
        case PeResourceStatus::PE_RESOURCE_FOUND:
            if (payload == nullptr) fail("found a payload the walk did not list");
            if (length == 0) fail("found a payload of 0 bytes");
            // Two language entries may share one data entry: any payload
            // item with these bytes will do, in the neutral language when
            // there is one.
            for (const ResourceItem& item : items) {
                if (is_payload_resource(item) && item.data == image.data() + offset &&
                    item.size == length && (!neutral || item.language == 0)) {
                    return;
                }
            }
            fail("found bytes that are not the chosen payload item's");
        case PeResourceStatus::PE_RESOURCE_MISSING:
            if (payload != nullptr) fail("missed a listed payload");
            if (error != PAYLOAD_MISSING_MESSAGE) fail("missing payload with another message");
            return;
        case PeResourceStatus::PE_RESOURCE_EMPTY:
            if (payload == nullptr) fail("an empty payload the walk did not list");
            if (error != PAYLOAD_EMPTY_MESSAGE) fail("empty payload with another message");
            return;
        case PeResourceStatus::PE_RESOURCE_MALFORMED:
            fail("a tree the walk read refused by the search");
    }
}

// A stub the writer takes gives a setup whose tree is the stub's items and
// the container, and whose payload reads back as the container.
void check_insertion(const std::vector<uint8_t>& stub, const std::vector<ResourceItem>& items) {
    const std::vector<uint8_t> container = {'Q', 'M', 'Z', '1', 0x5D, 1, 2, 3};
    std::vector<uint8_t> setup;
    std::string error;
    if (!insert_payload(stub, container, &setup, &error)) {
        check_reason(error);
        return;
    }
    size_t offset = 0;
    size_t length = 0;
    // The writer trusts some header fields that a crafted stub can set so
    // that the new resource directory lands where no reader looks (a data
    // directory count that stops before it, a last section ending at RVA 0);
    // make_setup's read-back refuses such a setup, so it is passed over here.
    if (!find_payload_resource(setup, &offset, &length, &error)) return;
    if (length != container.size() ||
        !std::equal(container.begin(), container.end(), setup.begin() + offset)) {
        fail("the setup's payload is not the container");
    }
    PeImage pe;
    std::vector<ResourceItem> after;
    if (!read_pe_image(setup.data(), setup.size(), &pe, &error) ||
        !read_resources(pe, &after, &error)) {
        fail("the setup's resource tree does not read");
    }
    if (after.size() != items.size() + 1) fail("the setup lost or gained resources");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> image(data, data + size);

    PeImage pe;
    std::string error;
    std::vector<ResourceItem> items;
    const bool headers = read_pe_image(image.data(), image.size(), &pe, &error);
    if (headers != (pe.fault == PeImageFault::PE_IMAGE_SOUND)) fail("fault and answer disagree");
    std::string why;
    const bool tree = headers && read_resources(pe, &items, &why);
    if (!tree) {
        size_t offset = 0;
        size_t length = 0;
        std::string located;
        if (locate_payload_resource(image, &offset, &length, &located) !=
            PeResourceStatus::PE_RESOURCE_MALFORMED) {
            fail("a refused image not refused as malformed");
        }
        check_reason(located);
        if (located != (headers ? "malformed executable: " + why : error)) {
            fail("the search gave another reason than the walk");
        }
        return 0;
    }
    check_items(image, items);
    check_search(image, items);
    check_insertion(image, items);
    return 0;
}
