"""One byte of an osslsigncode signature flipped in a signed executable, for
the tests of the tools' own check of a signature's mathematics.

The fields are found in osslsigncode's DER as it writes it: the signer's
SignerInfo comes last in the SignedData and its signature value last in it,
unless a timestamp follows as an unsigned attribute, whose token then ends
the DER with its own signer's signature value; the signing time's seconds
and the SHA-256 messageDigest follow their attribute's type and SET. The
header checksum is set right again, as a signer would have left it.
"""
import pefile

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# WIN_CERTIFICATE's header, then the DER: SEQUENCE with a two-byte length.
ENTRY_HEADER = 8
# An attribute's OBJECT IDENTIFIER under 1.2.840.113549.1.9, before its last arc.
PKCS9 = bytes.fromhex("06092a864886f70d0109")
SIGNING_TIME = PKCS9 + bytes.fromhex("05310f170d")  # then "YYMMDDhhmmssZ"
MESSAGE_DIGEST = PKCS9 + bytes.fromhex("0431220420")  # then 32 bytes

# What a test may flip, by name.
FIELDS = ("signature", "signing-time", "message-digest", "timestamp-signature")


def table_of(data):
    entry = pefile.PE(data=data, fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return entry.VirtualAddress, data[entry.VirtualAddress:entry.VirtualAddress + entry.Size]


def with_table(data, table):
    """data with its certificate table replaced (or one added), 8-byte aligned,
    and the checksum made right."""
    data = bytearray(data)
    entry = pefile.PE(data=bytes(data), fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    if entry.VirtualAddress:
        del data[entry.VirtualAddress:]
    data += bytes(-len(data) % 8)
    offset = len(data)
    data += table
    pe = pefile.PE(data=bytes(data), fast_load=True)
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].VirtualAddress = offset
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size = len(table)
    pe = pefile.PE(data=pe.write(), fast_load=True)
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    return pe.write()


def field_offset(table, field):
    """Where field's byte lies in the first entry of table."""
    if field in ("signature", "timestamp-signature"):
        if table[ENTRY_HEADER:ENTRY_HEADER + 2] != b"\x30\x82":
            raise ValueError("not a signature osslsigncode wrote")
        return ENTRY_HEADER + 4 + int.from_bytes(table[ENTRY_HEADER + 2:ENTRY_HEADER + 4], "big") - 1
    if field == "signing-time":
        # The seconds' last digit: the time stays a valid one.
        return table.index(SIGNING_TIME) + len(SIGNING_TIME) + 11
    if field == "message-digest":
        return table.index(MESSAGE_DIGEST) + len(MESSAGE_DIGEST)
    raise ValueError(f"no field {field}")


def flipped(data, field):
    """The signed executable data with one byte of field flipped."""
    _, table = table_of(data)
    table = bytearray(table)
    table[field_offset(table, field)] ^= 0x01
    return with_table(data, bytes(table))


if __name__ == "__main__":
    # signature_bytes.py FIELD FILE: flips FIELD's byte of FILE in place, as a
    # sign command that writes such a signature would.
    import sys

    target = sys.argv[2]
    with open(target, "rb") as source:
        data = source.read()
    with open(target, "wb") as out:
        out.write(flipped(data, sys.argv[1]))
