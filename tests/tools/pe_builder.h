// A small builder of PE32+ images with a resource section, for tests of the
// executable reader that must not depend on a cross toolchain. The layout is
// the one linkers write: DOS header, PE signature, COFF and optional headers,
// a section table, a code section, then ".rsrc" with its directories laid out
// breadth first (root, type directories, name directories, data entries) and
// the resource bytes behind them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace pe_test {

struct Resource {
    uint32_t type;             // integer type, unused when type_name is set
    std::u16string type_name;  // a type named by a string, as windres writes custom types
    uint32_t id;
    uint16_t language;
    std::string data;
};

// The image and the file offsets of its parts, so that a test can damage one
// field. Keys:
//   "pe"              the "PE\0\0" signature
//   "optional"        the optional header
//   "sections"        the section table; "rsrc header" the .rsrc section header
//   "resource dir"    the resource data directory (RVA, size) in the optional header
//   "root"            the root resource directory
//   "type T"          the root's entry for integer type T; "dir T" its directory
//   "name T/I"        the entry for identifier I under type T; "dir T/I" its directory
//   "lang T/I/L"      the language entry; "data T/I/L" its data entry;
//   "bytes T/I/L"     the resource's bytes
// Named types appear as "type #k" and "dir #k" for the k-th named type.
struct PeImage {
    std::vector<uint8_t> bytes;
    std::map<std::string, size_t> at;
    uint32_t rsrc_rva;
    size_t rsrc_offset;  // file offset of the section's first byte, the root
};

// With no resources the image has no .rsrc section and an empty resource
// data directory. With relocations, a ".reloc" section follows (the base
// relocation directory, one 64-bit fix-up of the address that .text holds at
// its offset 8, which points at .text itself), as linkers lay it out.
// Further keys then: "text" (the .text data), "reloc header", "reloc dir"
// (the base relocation data directory), "debug dir" (data directory 6).
PeImage build_pe(const std::vector<Resource>& resources, bool relocations = false);

// The image base every built image declares.
constexpr uint64_t IMAGE_BASE = 0x40000000;

void put_le16(std::vector<uint8_t>* bytes, size_t at, uint16_t value);
void put_le32(std::vector<uint8_t>* bytes, size_t at, uint32_t value);

// The smallest file the folder check takes for a Windows program: "MZ", the
// offset of "PE\0\0" at 0x3C, and a COFF header whose flags say executable
// image (0x0002), and DLL (0x2000) as well when asked.
std::vector<uint8_t> minimal_program(bool dll = false);

}  // namespace pe_test
