/*
 * Tests the bytes of a setup image against fixed rules and gathers one line of text for each
 * breach. setup_image_faults parses the image first and returns early when it is no readable PE32+
 * file, because the later checks read fixed PE32+ offsets. The checks then share one Checker,
 * which ties the parsed image to the fault list. They append to that list and return nothing to
 * stop the run, so one broken rule does not hide the breaches another check finds.
 */
#include "tools/common/pe_checks.h"

#include <algorithm>
#include <set>

#include "payload/payload_header.h"
#include "tools/common/hex_text.h"
#include "tools/common/pe_layout.h"
#include "tools/common/pe_reader.h"
#include "tools/common/pe_writer.h"

namespace {

constexpr uint16_t SUBSYSTEM_WINDOWS_GUI = 2;
constexpr uint16_t MINIMUM_WINDOWS_VERSION = 6;
constexpr uint16_t DLL_HIGH_ENTROPY_VA = 0x0020;
constexpr uint16_t DLL_DYNAMIC_BASE = 0x0040;
constexpr uint16_t DLL_NX_COMPAT = 0x0100;
constexpr uint16_t DLL_TERMINAL_SERVER_AWARE = 0x8000;
constexpr uint64_t RESERVE_BYTES = 0x100000;  // stack and heap
constexpr uint64_t COMMIT_BYTES = 0x1000;
// IMAGE_LOAD_CONFIG_DIRECTORY64 up to GuardMemcpyFunctionPointer, and the
// field that restricts where the loader looks for the imports' own DLLs.
constexpr uint32_t LOAD_CONFIG_SIZE = 0x140;
constexpr uint64_t DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E;
// With this flag the loader looks for the imported DLLs in System32 only, so a DLL of the same
// name beside the setup is not picked up.
constexpr uint16_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
// Import descriptors: 20 bytes, the DLL name's RVA at 12, a zero one last.
constexpr uint64_t IMPORT_DESCRIPTOR_SIZE = 20;
constexpr uint64_t IMPORT_NAME_FIELD = 12;
constexpr uint64_t MAX_DLL_NAME = 256;

// Holds a reference and a pointer, so the PeImage and the fault list must outlive it. The checks
// take it as const and can still append, since only the pointer is const, not the list.
struct Checker {
    const PeImage& pe;
    std::vector<std::string>* faults;

    // Both readers take an offset from the start of the optional header and test no bounds. They
    // rely on setup_image_faults having required PE_OPT_DIRECTORIES (112) bytes there; the
    // furthest field read, heap commit, ends at 72 + 24 + 8 = 104.
    uint16_t field16(uint64_t at) const { return read_le16(pe.bytes + pe.optional + at); }
    uint64_t field64(uint64_t at) const { return read_le64(pe.bytes + pe.optional + at); }

    void expect(const std::string& name, uint64_t actual, uint64_t wanted) const {
        if (actual != wanted) {
            faults->push_back(name + " is " + hex_text(actual) + ", expected " + hex_text(wanted));
        }
    }
};

// The section whose memory holds rva, or -1.
int64_t section_of(const PeImage& pe, uint64_t rva) {
    for (uint64_t i = 0; i < pe.section_count; ++i) {
        const uint8_t* section = pe.bytes + pe.section_table + i * PE_SECTION_HEADER_SIZE;
        const uint64_t start = read_le32(section + PE_SECTION_VIRTUAL_ADDRESS);
        // The larger of the two sizes counts, so an address in the zero-filled tail of a section
        // still belongs to it. pe_map_rva is stricter and takes only bytes that come from the
        // file.
        const uint64_t size = std::max(read_le32(section + PE_SECTION_VIRTUAL_SIZE),
                                       read_le32(section + PE_SECTION_RAW_SIZE));
        // The first test keeps the subtraction from wrapping. With start 0x1000 and size 0x200,
        // 0x11FF is inside and 0x1200 is not.
        if (rva >= start && rva - start < size) return static_cast<int64_t>(i);
    }
    return -1;
}

// index must be a result of section_of that is not -1: the cast would turn -1 into a huge offset.
uint32_t section_flags(const PeImage& pe, int64_t index) {
    return read_le32(pe.bytes + pe.section_table +
                     static_cast<uint64_t>(index) * PE_SECTION_HEADER_SIZE +
                     PE_SECTION_CHARACTERISTICS);
}

void check_header_fields(const Checker& check) {
    const PeImage& pe = check.pe;
    check.expect("machine", read_le16(pe.bytes + pe.coff + PE_COFF_MACHINE), PE_MACHINE_AMD64);
    check.expect("optional header magic", pe.magic, PE_MAGIC_PE32_PLUS);
    check.expect("subsystem", check.field16(PE_OPT_SUBSYSTEM), SUBSYSTEM_WINDOWS_GUI);
    // expect tests for equality, so a higher version such as 6.1 is a fault just as a lower one
    // is.
    check.expect("major OS version", check.field16(PE_OPT_OS_VERSION), MINIMUM_WINDOWS_VERSION);
    check.expect("minor OS version", check.field16(PE_OPT_OS_VERSION + 2), 0);
    check.expect("major subsystem version", check.field16(PE_OPT_SUBSYSTEM_VERSION),
                 MINIMUM_WINDOWS_VERSION);
    check.expect("minor subsystem version", check.field16(PE_OPT_SUBSYSTEM_VERSION + 2), 0);
    const struct {
        const char* name;
        uint16_t bit;
    } required[] = {{"HIGH_ENTROPY_VA", DLL_HIGH_ENTROPY_VA},
                    {"DYNAMIC_BASE", DLL_DYNAMIC_BASE},
                    {"NX_COMPAT", DLL_NX_COMPAT},
                    {"TERMINAL_SERVER_AWARE", DLL_TERMINAL_SERVER_AWARE}};
    const uint16_t flags = check.field16(PE_OPT_DLL_CHARACTERISTICS);
    for (const auto& bit : required) {
        // Each bit is tested alone, so every missing one gets its own line and further bits that
        // happen to be set are no fault.
        if ((flags & bit.bit) == 0) {
            check.faults->push_back(std::string("DllCharacteristics lacks ") + bit.name);
        }
    }
    check.expect("stack reserve", check.field64(PE_OPT_STACK_RESERVE), RESERVE_BYTES);
    // The four sizes are neighbouring 8-byte fields, at 72, 80, 88 and 96.
    check.expect("stack commit", check.field64(PE_OPT_STACK_RESERVE + 8), COMMIT_BYTES);
    check.expect("heap reserve", check.field64(PE_OPT_STACK_RESERVE + 16), RESERVE_BYTES);
    check.expect("heap commit", check.field64(PE_OPT_STACK_RESERVE + 24), COMMIT_BYTES);
}

void check_entry_point(const Checker& check) {
    const uint32_t entry = read_le32(check.pe.bytes + check.pe.optional + PE_OPT_ENTRY_POINT);
    // An entry point of 0 means that the image has none, so it is reported as lying in no section
    // without a lookup.
    const int64_t section = entry == 0 ? -1 : section_of(check.pe, entry);
    if (section < 0) {
        check.faults->push_back("entry point " + hex_text(entry) + " lies in no section");
    } else if ((section_flags(check.pe, section) & PE_SECTION_EXECUTE) == 0) {
        check.faults->push_back("entry point " + hex_text(entry) +
                                " lies in a section that is not executable");
    }
}

void check_load_config(const Checker& check) {
    const PeImage& pe = check.pe;
    uint32_t rva = 0;
    uint32_t size = 0;
    if (!pe_directory(pe, PE_LOAD_CONFIG_DIRECTORY, &rva, &size) || rva == 0) {
        check.faults->push_back("no load configuration directory");
        return;
    }
    // The size is given twice, in the directory entry and in the record's first field, and both
    // must be 0x140. A mismatch here does not end the check.
    check.expect("load configuration directory size", size, LOAD_CONFIG_SIZE);
    const int64_t section = section_of(pe, rva);
    if (section < 0) {
        check.faults->push_back("load configuration " + hex_text(rva) + " lies in no section");
        return;
    }
    if (section_flags(pe, section) & (PE_SECTION_WRITE | PE_SECTION_EXECUTE)) {
        check.faults->push_back("load configuration lies in a writable or executable section");
    }
    uint64_t at = 0;
    // section_of also accepts addresses that have no bytes in the file. Mapping the whole record
    // proves that all 0x140 bytes are there, which the two reads below depend on.
    if (!pe_map_rva(pe, rva, LOAD_CONFIG_SIZE, &at)) {
        check.faults->push_back("load configuration record is cut short");
        return;
    }
    check.expect("load configuration Size field", read_le32(pe.bytes + at), LOAD_CONFIG_SIZE);
    check.expect("DependentLoadFlags", read_le16(pe.bytes + at + DEPENDENT_LOAD_FLAGS_OFFSET),
                 LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The DLL names of the import descriptors, upper case; false with a fault
// when the table cannot be read.
bool imported_dlls(const Checker& check, std::set<std::string>* dlls) {
    const PeImage& pe = check.pe;
    uint32_t rva = 0;
    uint32_t size = 0;
    // No import directory is not a read failure: the set stays empty, and check_imports then
    // reports it as differing from the expected one.
    if (!pe_directory(pe, PE_IMPORT_DIRECTORY, &rva, &size) || rva == 0) return true;
    // The loop takes no count from the directory's size. It ends at the all-zero descriptor, or
    // with a fault at the first descriptor that cannot be mapped.
    for (uint64_t i = 0;; ++i) {
        uint64_t at = 0;
        if (!pe_map_rva(pe, rva + i * IMPORT_DESCRIPTOR_SIZE, IMPORT_DESCRIPTOR_SIZE, &at)) {
            check.faults->push_back("the import table runs out of its section");
            return false;
        }
        const uint8_t* descriptor = pe.bytes + at;
        if (std::all_of(descriptor, descriptor + IMPORT_DESCRIPTOR_SIZE,
                        [](uint8_t byte) { return byte == 0; })) {
            return true;
        }
        const uint32_t name_rva = read_le32(descriptor + IMPORT_NAME_FIELD);
        std::string name;
        for (uint64_t k = 0; k < MAX_DLL_NAME; ++k) {
            uint64_t byte_at = 0;
            // The name's length is not known beforehand, so it is mapped byte by byte. Reading
            // stops at the terminator, at the first unmapped byte or after MAX_DLL_NAME bytes.
            if (!pe_map_rva(pe, uint64_t{name_rva} + k, 1, &byte_at)) break;
            const char c = static_cast<char>(pe.bytes[byte_at]);
            if (c == '\0') break;
            // DLL names are matched without regard to case, so "Kernel32.dll" becomes
            // "KERNEL32.DLL". Only ASCII letters change, whatever the locale.
            name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        dlls->insert(name);
    }
}

void check_imports(const Checker& check) {
    std::set<std::string> dlls;
    if (!imported_dlls(check, &dlls)) return;
    const std::set<std::string> expected = {"KERNEL32.DLL", "USER32.DLL"};
    // The sets must be equal, so a missing DLL is a fault as well as an extra one. The order of
    // the descriptors and repeated names make no difference.
    if (dlls != expected) {
        std::string list;
        for (const std::string& dll : dlls) list += (list.empty() ? "" : ", ") + dll;
        check.faults->push_back("imports [" + list +
                                "], expected exactly [KERNEL32.DLL, USER32.DLL]");
    }
}

}  // namespace

std::vector<std::string> setup_image_faults(const std::vector<uint8_t>& image) {
    std::vector<std::string> faults;
    PeImage pe;
    std::string error;
    if (!read_pe_image(image.data(), image.size(), &pe, &error)) return {error};
    // The size test is what allows field16, field64 and the entry point check to read without
    // bounds tests of their own.
    if (pe.magic != PE_MAGIC_PE32_PLUS || pe.optional_size < PE_OPT_DIRECTORIES) {
        return {"not a PE32+ image"};
    }
    const Checker check{pe, &faults};
    check_header_fields(check);
    check_entry_point(check);
    uint32_t tls_rva = 0;
    uint32_t tls_size = 0;
    // An image passes when its directory table is too short to have a TLS entry, and also when the
    // entry is there with an RVA of 0.
    if (pe_directory(pe, PE_TLS_DIRECTORY, &tls_rva, &tls_size) && tls_rva != 0) {
        faults.push_back("image has a TLS directory: its callbacks would run before the entry");
    }
    check_load_config(check);
    const uint64_t checksum_at = pe_checksum_offset(pe.optional);
    const uint32_t stored = read_le32(image.data() + checksum_at);
    const uint32_t computed = pe_checksum(image, checksum_at);
    // A stored checksum of 0 gets no exemption; it is compared like any other value.
    if (stored != computed) {
        faults.push_back("header checksum " + hex_text(stored) + " does not match the file (" +
                         hex_text(computed) + ")");
    }
    check_imports(check);
    return faults;
}
