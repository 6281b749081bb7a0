#!/usr/bin/python3
"""Points data directory 10 (load configuration) of a linked image at its
_load_config_used record, as a step of the link.

GNU ld 2.40 links the record into .rdata but leaves the directory empty and
the image is stripped, so the record is found by its exact content: the
Size field (0x140), DependentLoadFlags LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800)
and zeros everywhere else. Exactly one match in the image's sections is
required. The directory gets the record's RVA and size, and the header
checksum is computed again; the same input always gives the same output.

usage: set_load_config.py <image.exe>
Needs pefile: run with Debian's /usr/bin/python3 (python3-pefile).
"""
import struct
import sys

import pefile

LOAD_CONFIG_SIZE = 0x140
DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E
LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
LOAD_CONFIG_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]


def expected_record():
    record = bytearray(LOAD_CONFIG_SIZE)
    struct.pack_into("<I", record, 0, LOAD_CONFIG_SIZE)
    struct.pack_into("<H", record, DEPENDENT_LOAD_FLAGS_OFFSET, LOAD_LIBRARY_SEARCH_SYSTEM32)
    return bytes(record)


def record_rvas(pe):
    """The RVA of every copy of the record in the sections' file data."""
    record = expected_record()
    found = []
    for section in pe.sections:
        data = section.get_data()
        at = data.find(record)
        while at != -1:
            # A record's fields are naturally aligned; so is the linker's copy.
            if at % 8 == 0 and at + LOAD_CONFIG_SIZE <= section.Misc_VirtualSize:
                found.append(section.VirtualAddress + at)
            at = data.find(record, at + 1)
    return found


def main(paths):
    if len(paths) != 1:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    path = paths[0]
    pe = pefile.PE(path, fast_load=True)
    found = record_rvas(pe)
    if len(found) != 1:
        print(f"{path}: expected one load configuration record, found {len(found)}",
              file=sys.stderr)
        return 1
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[LOAD_CONFIG_DIRECTORY]
    directory.VirtualAddress = found[0]
    directory.Size = LOAD_CONFIG_SIZE
    data = pe.write()
    pe.close()
    # The checksum covers the header just changed: computed over the new bytes.
    pe = pefile.PE(data=bytes(data), fast_load=True)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    data = pe.write()
    pe.close()
    with open(path, "wb") as image:
        image.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
