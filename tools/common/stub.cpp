/*
 * Finds the stub beside the running program, and joins a stub and a container into a setup that is
 * checked before it counts as made. make_setup inserts the container and then runs
 * read_back_payload on its own result, so success means that the reader found the same bytes the
 * writer was given. Failures return false with a one-line reason in the caller's string.
 */
#include "tools/common/stub.h"

#include <algorithm>

#include "tools/common/host_files.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"

bool default_stub_path(std::string* path, std::string* error) {
    std::string own;
    if (!host_program_path(&own, error)) return false;
    // Beside the program, joined with the separator that its own path uses.
    const size_t separator = own.find_last_of(HOST_SEPARATORS);
    *path = separator == std::string::npos ? std::string(STUB_FILE_NAME)
                                           : own.substr(0, separator + 1) + STUB_FILE_NAME;
    return true;
}

ReadBack read_back_payload(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& container,
                           std::string* why) {
    size_t offset = 0;
    size_t size = 0;
    if (!find_payload_resource(setup, &offset, &size, why)) return ReadBack::READ_BACK_UNREADABLE;
    // The sizes are compared first because std::equal walks the length of the container and would
    // run past a shorter resource.
    const bool same = size == container.size() &&
                      std::equal(container.begin(), container.end(), setup.begin() + offset);
    return same ? ReadBack::READ_BACK_SAME : ReadBack::READ_BACK_OTHER;
}

bool make_setup(const std::vector<uint8_t>& stub, const std::vector<uint8_t>& container,
                std::vector<uint8_t>* setup, std::string* error) {
    if (!insert_payload(stub, container, setup, error)) return false;
    std::string why;
    switch (read_back_payload(*setup, container, &why)) {
        case ReadBack::READ_BACK_SAME:
            return true;
        case ReadBack::READ_BACK_UNREADABLE:
            *error = "the setup made from the stub does not read back: " + why;
            return false;
        // Leaves the switch for the message below; why holds no reason here, since the reader did
        // find a resource.
        case ReadBack::READ_BACK_OTHER:
            break;
    }
    *error = "resource 201 of the setup made from the stub is not the container";
    return false;
}
