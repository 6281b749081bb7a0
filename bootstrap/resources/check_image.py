#!/usr/bin/python3
"""Checks the image settings of a linked Quillmarsh-Setup.exe.

Fails (exit status 1, one line per fault on stderr) unless the image is a
64-bit GUI executable for Windows 6.0 or later with ASLR (high-entropy),
DEP and terminal-server awareness, a 1 MiB stack and heap reserve with 4 KiB
committed, an entry point inside its code, no TLS callbacks that would run
before that entry, imports from KERNEL32.dll and USER32.dll only, and a
load configuration directory whose record (of the x64 size it declares)
sets DependentLoadFlags to LOAD_LIBRARY_SEARCH_SYSTEM32, in read-only data,
with a header checksum that matches the file.

GNU ld's defaults differ on several of these (stack reserve 2 MiB, OS
version 4.0, terminal-server awareness off), so a dropped link flag shows
up here rather than on a user's machine.

usage: check_image.py <image.exe>...
Needs pefile: run with Debian's /usr/bin/python3 (python3-pefile).
"""
import sys

import pefile

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
REQUIRED_DLL_CHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
    "TERMINAL_SERVER_AWARE": 0x8000,
}
EXPECTED_IMPORTS = {"KERNEL32.DLL", "USER32.DLL"}
STACK_RESERVE = HEAP_RESERVE = 0x100000  # bytes
STACK_COMMIT = HEAP_COMMIT = 0x1000  # bytes
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
# IMAGE_LOAD_CONFIG_DIRECTORY64 through GuardMemcpyFunctionPointer.
LOAD_CONFIG_SIZE = 0x140
DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800


def load_config_faults(pe):
    """How the load configuration directory and its record fall short."""
    index = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[index]
    if directory.VirtualAddress == 0:
        return ["no load configuration directory"]
    faults = []
    if directory.Size != LOAD_CONFIG_SIZE:
        faults.append(f"load configuration directory size is {directory.Size:#x}, "
                      f"expected {LOAD_CONFIG_SIZE:#x}")
    section = pe.get_section_by_rva(directory.VirtualAddress)
    if section is None:
        return faults + [f"load configuration {directory.VirtualAddress:#x} lies in no section"]
    if section.Characteristics & (IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE):
        faults.append("load configuration lies in a writable or executable section")
    record = pe.get_data(directory.VirtualAddress, LOAD_CONFIG_SIZE)
    if len(record) < LOAD_CONFIG_SIZE:
        return faults + ["load configuration record is cut short"]
    size = int.from_bytes(record[0:4], "little")
    flags = int.from_bytes(
        record[DEPENDENT_LOAD_FLAGS_OFFSET:DEPENDENT_LOAD_FLAGS_OFFSET + 2], "little")
    if size != LOAD_CONFIG_SIZE:
        faults.append(f"load configuration Size field is {size:#x}, "
                      f"expected {LOAD_CONFIG_SIZE:#x}")
    if flags != LOAD_LIBRARY_SEARCH_SYSTEM32:
        faults.append(f"DependentLoadFlags is {flags:#x}, "
                      f"expected {LOAD_LIBRARY_SEARCH_SYSTEM32:#x}")
    return faults


def image_faults(path):
    """Every way in which the image at path differs from the required settings."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_TLS"],
        ]
    )
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    faults = []

    def expect(name, actual, wanted):
        if actual != wanted:
            faults.append(f"{name} is {actual:#x}, expected {wanted:#x}")

    expect("machine", header.Machine, IMAGE_FILE_MACHINE_AMD64)
    expect("optional header magic", optional.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
    expect("subsystem", optional.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI)
    expect("major OS version", optional.MajorOperatingSystemVersion, 6)
    expect("minor OS version", optional.MinorOperatingSystemVersion, 0)
    expect("major subsystem version", optional.MajorSubsystemVersion, 6)
    expect("minor subsystem version", optional.MinorSubsystemVersion, 0)
    for name, bit in REQUIRED_DLL_CHARACTERISTICS.items():
        if not optional.DllCharacteristics & bit:
            faults.append(f"DllCharacteristics lacks {name}")
    expect("stack reserve", optional.SizeOfStackReserve, STACK_RESERVE)
    expect("stack commit", optional.SizeOfStackCommit, STACK_COMMIT)
    expect("heap reserve", optional.SizeOfHeapReserve, HEAP_RESERVE)
    expect("heap commit", optional.SizeOfHeapCommit, HEAP_COMMIT)

    entry = optional.AddressOfEntryPoint
    entry_section = pe.get_section_by_rva(entry) if entry else None
    if entry_section is None:
        faults.append(f"entry point {entry:#x} lies in no section")
    elif not entry_section.Characteristics & IMAGE_SCN_MEM_EXECUTE:
        faults.append(f"entry point {entry:#x} lies in a section that is not executable")

    if hasattr(pe, "DIRECTORY_ENTRY_TLS"):
        faults.append("image has a TLS directory: its callbacks would run before the entry")

    faults.extend(load_config_faults(pe))
    if optional.CheckSum != pe.generate_checksum():
        faults.append(f"header checksum {optional.CheckSum:#x} does not match the file")

    imports = {
        entry.dll.decode("ascii").upper() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    }
    if imports != EXPECTED_IMPORTS:
        faults.append(f"imports {sorted(imports)}, expected exactly {sorted(EXPECTED_IMPORTS)}")
    return faults


def main(paths):
    if not paths:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        for fault in image_faults(path):
            print(f"{path}: {fault}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
