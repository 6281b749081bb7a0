#include "bootstrap/bootstrap.h"

#include "archive/tar_reader.h"
#include "bootstrap/command_line.h"
#include "bootstrap/error_report.h"
#include "bootstrap/launch.h"
#include "bootstrap/texts.h"
#include "payload/lzma_decoder.h"
#include "payload/payload_header.h"
#include "platform/platform.h"
#include "util/staging.h"

char16_t module_path[MODULE_PATH_CAPACITY];

namespace {

// A failure before anything is held: message, then exit.
[[noreturn]] void fail(const char16_t* message, bool quiet) {
    show_error_box(message, quiet);
    platform_exit_process(1);
}

// A failure while the decoded archive is held (and no tree exists yet).
[[noreturn]] void fail_releasing(void* output, const char16_t* message, bool quiet) {
    platform_free_pages(output);
    fail(message, quiet);
}

struct Payload {
    const uint8_t* bytes;
    uint64_t size;
};

// Resource 201, loaded and locked. Both LoadResource and
// SizeofResource are asked before either answer is looked at.
Payload load_payload(bool quiet) {
    const PlatformHandle found = platform_find_resource(PAYLOAD_RESOURCE_ID);
    if (found == 0) fail(MESSAGE_PAYLOAD_MISSING, quiet);
    const PlatformHandle loaded = platform_load_resource(found);
    const uint32_t size = platform_resource_size(found);
    if (loaded == 0) fail(MESSAGE_PAYLOAD_NOT_LOADED, quiet);
    const uint8_t* bytes = platform_lock_resource(loaded);
    if (bytes == nullptr) fail(MESSAGE_PAYLOAD_NOT_LOADED, quiet);
    if (size == 0) fail(MESSAGE_PAYLOAD_NOT_LOADED, quiet);
    return Payload{bytes, size};
}

// Both buffers are requested before either is examined; the
// probability buffer goes back as soon as decoding is over, whatever the
// result. Returns the decoded archive.
uint8_t* decode_payload(const Payload& payload, const PayloadHeader& header, bool quiet) {
    void* output = platform_allocate_pages(header.unpacked_size);
    void* probabilities = platform_allocate_pages(header.probability_bytes);
    if (output == nullptr || probabilities == nullptr) {
        if (output != nullptr) platform_free_pages(output);
        if (probabilities != nullptr) platform_free_pages(probabilities);
        fail(MESSAGE_DECODE_OUT_OF_MEMORY, quiet);
    }
    const bool decoded = lzma_decode_payload(
        payload.bytes, payload.size, static_cast<uint8_t*>(output), header.unpacked_size,
        static_cast<uint16_t*>(probabilities), header.probability_bytes);
    platform_free_pages(probabilities);
    if (!decoded) fail_releasing(output, MESSAGE_DECODE_FAILED, quiet);
    return static_cast<uint8_t*>(output);
}

}  // namespace

extern "C" [[noreturn]] void bootstrap_main() {
    // Before anything can load a DLL: the error box pulls in DLLs beyond
    // the imports, and the executable's folder (often a downloads folder
    // that others write to) must not be where they are found.
    platform_restrict_dll_search();

    const char16_t* argument_text = skip_program_name(platform_command_line());
    const bool quiet = has_quiet_switch(argument_text);

    const uint32_t path_length = platform_module_path(module_path, MODULE_PATH_CAPACITY);
    // 0 is a failure and the full capacity means the path was cut.
    if (path_length == 0 || path_length >= MODULE_PATH_CAPACITY)
        fail(MESSAGE_NO_MODULE_PATH, quiet);

    const Payload payload = load_payload(quiet);
    PayloadHeader header;
    if (!parse_payload_header(payload.bytes, payload.size, &header))
        fail(MESSAGE_PAYLOAD_CORRUPTED, quiet);

    uint8_t* archive = decode_payload(payload, header, quiet);

    switch (create_staging_directory()) {
        case STAGING_CREATED:
            break;
        case STAGING_NO_TEMP_DIR:
            fail_releasing(archive, MESSAGE_NO_TEMP_DIR, quiet);
        case STAGING_CREATE_FAILED:
            fail_releasing(archive, MESSAGE_STAGING_FAILED, quiet);
    }

    // From here every path removes the staging tree before the process ends.
    // The size is the header's, not a count of bytes produced.
    const bool extracted = extract_tar(archive, header.unpacked_size, staging_dir);
    platform_free_pages(archive);
    if (!extracted) {
        remove_staging_tree();
        fail(MESSAGE_EXTRACT_FAILED, quiet);
    }

    launch_installer(argument_text, module_path, quiet);
}
