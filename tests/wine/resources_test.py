#!/usr/bin/python3
"""The resources of Quillmarsh-Setup.exe as the shell and the loader read them.

Checked on the executable that the build made and on variants that
link-setup.sh makes from the same objects (no payload; an odd-sized payload):
the resource directory (types, identifiers, languages; pefile and wrestool
must agree), the icon group and its PNG image, the version block field by
field and in order, the manifest's byte-order mark and settings, and the
payload resource 201, present exactly when a container was given and then
holding its bytes unchanged.
"""
import os
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402

RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 10, 14, 16, 24
LANG_EN_US = 0x0409
LANG_NEUTRAL = 0
PAYLOAD_ID = 201
FIXED_RESOURCES = {
    (RT_ICON, 1, LANG_EN_US),
    (RT_GROUP_ICON, 101, LANG_EN_US),
    (RT_VERSION, 1, LANG_EN_US),
    (RT_MANIFEST, 1, LANG_EN_US),
}
VERSION_STRINGS = [
    ("CompanyName", "Quillmarsh"),
    ("FileDescription", "Quillmarsh Setup"),
    ("FileVersion", "1.1.0"),
    ("InternalName", "Quillmarsh.Setup"),
    ("LegalCopyright", "Copyright \u00a9 2026 Quillmarsh"),
    ("OriginalFilename", "Quillmarsh-Setup.exe"),
    ("ProductName", "Quillmarsh"),
    ("ProductVersion", "1.1.0"),
]
# VS_FIXEDFILEINFO after its signature and structure version, in order.
FIXED_FILE_INFO = {
    "file version (high, low)": (0x00010001, 0x00000000),
    "product version (high, low)": (0x00010001, 0x00000000),
    "flags mask": 0x3F,
    "flags": 0,
    "operating system": 0x00040004,
    "file type": 1,
    "file subtype": 0,
    "file date (high, low)": (0, 0),
}
UTF8_BOM = b"\xef\xbb\xbf"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
COMPATIBILITY_V1 = "{urn:schemas-microsoft-com:compatibility.v1}"


def resource_table(path):
    """{(type, id, language): bytes} for every resource of the image."""
    pe = pefile.PE(str(path), fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    )
    table = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                table[(kind.id, name.id, language.id)] = pe.get_data(
                    data.OffsetToData, data.Size
                )
    return table


def wrestool_listing(path):
    """The same keys as icoutils' wrestool lists them."""
    output = subprocess.run(
        ["wrestool", "-l", str(path)], check=True, capture_output=True, text=True
    ).stdout
    keys = set()
    for line in output.splitlines():
        fields = dict(
            item[2:].split("=", 1) for item in line.split() if item.startswith("--")
        )
        keys.add((int(fields["type"]), int(fields["name"]), int(fields["language"])))
    return keys


def version_node(data, offset):
    """One node of a version block: (key, value, children, offset after it).

    Every node is wLength, wValueLength, wType, a NUL-terminated UTF-16 key,
    padding to 4 bytes, the value (wValueLength UTF-16 units when wType is 1,
    else bytes), padding to 4 bytes, then child nodes up to wLength.
    """
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6 : key_end].decode("utf-16-le")
    at = (key_end + 2 + 3) & ~3
    if value_type == 1:
        value = data[at : at + 2 * value_length].decode("utf-16-le").rstrip("\0")
        at += 2 * value_length
    else:
        value = data[at : at + value_length]
        at += value_length
    at = (at + 3) & ~3
    children = []
    while at < end:
        child = version_node(data, at)
        children.append(child)
        at = (child[3] + 3) & ~3
    return key, value, children, end


class Variant:
    def __init__(self, name, exe, container):
        self.name = name
        self.exe = exe
        self.container = container
        self.table = resource_table(exe)


class ExecutableResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paths = wine_harness.Paths()
        cls.resource_dir = pathlib.Path(os.environ["QUILLMARSH_RESOURCE_DIR"])
        cls.built = pathlib.Path(os.environ["QUILLMARSH_SETUP_EXE"])
        configured = os.environ.get("QUILLMARSH_CONFIGURED_PAYLOAD") or None
        cls.configured_payload = pathlib.Path(configured) if configured else None
        cls.scratch = tempfile.TemporaryDirectory()
        scratch = pathlib.Path(cls.scratch.name)

        # 1001 bytes: a size that is no multiple of the 4- or 8-byte alignment
        # of resource data, so padding would show.
        odd_payload = scratch / "odd.qmz"
        odd_payload.write_bytes(random.Random(201).randbytes(1001))
        cls.variants = [Variant("built", cls.built, cls.configured_payload)]
        for name, container in [("no payload", None), ("odd-sized payload", odd_payload)]:
            exe = scratch / f"{name}.exe"
            wine_harness.link_setup(cls.paths, container, exe)
            cls.variants.append(Variant(name, exe, container))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_resource_directory_holds_exactly_the_expected_entries(self):
        for variant in self.variants:
            with self.subTest(variant.name):
                expected = set(FIXED_RESOURCES)
                if variant.container:
                    expected.add((RT_RCDATA, PAYLOAD_ID, LANG_NEUTRAL))
                self.assertEqual(set(variant.table), expected)
                self.assertEqual(wrestool_listing(variant.exe), expected)

    def test_payload_resource_is_the_container_unchanged(self):
        for variant in self.variants:
            if not variant.container:
                continue
            with self.subTest(variant.name):
                self.assertEqual(
                    variant.table[(RT_RCDATA, PAYLOAD_ID, LANG_NEUTRAL)],
                    variant.container.read_bytes(),
                )

    def test_icon_group_points_at_one_256_pixel_palette_png(self):
        png = (self.resource_dir / "quillmarsh.png").read_bytes()
        for variant in self.variants:
            with self.subTest(variant.name):
                group = variant.table[(RT_GROUP_ICON, 101, LANG_EN_US)]
                image = variant.table[(RT_ICON, 1, LANG_EN_US)]
                self.assertEqual(struct.unpack("<HHH", group[:6]), (0, 1, 1))
                # width, height (0 means 256), colour count, reserved, planes,
                # bits per pixel, bytes in the image, icon identifier.
                self.assertEqual(
                    struct.unpack("<BBBBHHIH", group[6:]), (0, 0, 0, 0, 1, 32, len(image), 1)
                )
                self.assertEqual(image, png)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        width, height, depth, colour_type = struct.unpack(">IIBB", png[16:26])
        self.assertEqual((width, height, depth, colour_type), (256, 256, 8, 3))

    def test_committed_ico_wraps_the_committed_png(self):
        ico = (self.resource_dir / "quillmarsh.ico").read_bytes()
        png = (self.resource_dir / "quillmarsh.png").read_bytes()
        self.assertEqual(struct.unpack("<HHH", ico[:6]), (0, 1, 1))
        self.assertEqual(
            struct.unpack("<BBBBHHII", ico[6:22]), (0, 0, 0, 0, 1, 32, len(png), 22)
        )
        self.assertEqual(ico[22:], png)

    def test_version_block_fields_and_strings_in_order(self):
        for variant in self.variants:
            with self.subTest(variant.name):
                key, fixed, children, _ = version_node(
                    variant.table[(RT_VERSION, 1, LANG_EN_US)], 0
                )
                self.assertEqual(key, "VS_VERSION_INFO")
                fields = struct.unpack("<13I", fixed)
                self.assertEqual(fields[:2], (0xFEEF04BD, 0x00010000))
                actual = {
                    "file version (high, low)": fields[2:4],
                    "product version (high, low)": fields[4:6],
                    "flags mask": fields[6],
                    "flags": fields[7],
                    "operating system": fields[8],
                    "file type": fields[9],
                    "file subtype": fields[10],
                    "file date (high, low)": fields[11:13],
                }
                self.assertEqual(actual, FIXED_FILE_INFO)

                self.assertEqual(
                    [child[0] for child in children], ["StringFileInfo", "VarFileInfo"]
                )
                tables = children[0][2]
                self.assertEqual([table[0] for table in tables], ["040904b0"])
                strings = [(node[0], node[1]) for node in tables[0][2]]
                self.assertEqual(strings, VERSION_STRINGS)
                variables = children[1][2]
                self.assertEqual(
                    [(node[0], node[1]) for node in variables],
                    [("Translation", struct.pack("<HH", 0x0409, 0x04B0))],
                )

    def test_manifest_has_bom_and_the_settings(self):
        committed = (self.resource_dir / "quillmarsh.manifest").read_bytes()
        for variant in self.variants:
            with self.subTest(variant.name):
                manifest = variant.table[(RT_MANIFEST, 1, LANG_EN_US)]
                self.assertEqual(manifest, committed)
                self.assertTrue(manifest.startswith(UTF8_BOM))
                root = ElementTree.fromstring(manifest[len(UTF8_BOM) :].decode("utf-8"))
                self.assertEqual(root.tag, ASM_V1 + "assembly")
                self.assertEqual(
                    root.find(ASM_V1 + "assemblyIdentity").attrib,
                    {"name": "Quillmarsh.Setup", "version": "1.0.0.0", "type": "win32",
                     "processorArchitecture": "*"},
                )
                dependencies = root.findall(
                    f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity"
                )
                self.assertEqual(
                    [dependency.attrib for dependency in dependencies],
                    [{"name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                      "type": "win32", "processorArchitecture": "*", "language": "*",
                      "publicKeyToken": "6595b64144ccf1df"}],
                )
                levels = root.findall(
                    f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                    f"{ASM_V3}requestedExecutionLevel"
                )
                self.assertEqual(
                    [level.attrib for level in levels],
                    [{"level": "asInvoker", "uiAccess": "false"}],
                )
                awareness = root.findall(
                    f"{ASM_V3}application/{ASM_V3}windowsSettings/"
                    f"{WINDOWS_SETTINGS_2016}dpiAwareness"
                )
                self.assertEqual([element.text for element in awareness], ["PerMonitorV2"])
                compatibility = root.find(
                    f"{COMPATIBILITY_V1}compatibility/{COMPATIBILITY_V1}application"
                )

                def ids(tag):
                    found = compatibility.findall(COMPATIBILITY_V1 + tag)
                    return [item.get("Id") for item in found]

                self.assertEqual(ids("supportedOS"), ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
                self.assertEqual(ids("maxversiontested"), ["10.0.26100.0"])

    def test_link_script_reproduces_the_built_executable(self):
        relinked = pathlib.Path(self.scratch.name) / "relinked.exe"
        wine_harness.link_setup(self.paths, self.configured_payload, relinked)
        self.assertEqual(relinked.read_bytes(), self.built.read_bytes())

    def test_image_check_rejects_an_image_with_a_runtime(self):
        # runner.exe is an ordinary console program with the C runtime: the
        # check that guards every link must refuse it, naming the reasons.
        result = subprocess.run(
            [sys.executable, str(self.resource_dir / "check_image.py"), str(self.paths.runner)],
            capture_output=True, text=True,
        )
        self.assertEqual(result.returncode, 1)
        self.assertIn("subsystem", result.stderr)
        self.assertIn("imports", result.stderr)
        self.assertIn("stack reserve", result.stderr)

    def test_load_configuration_is_set_after_the_link_and_checked(self):
        # The built image with data directory 10 cleared, as GNU ld leaves
        # it: the check refuses it, and the link step's fix-up gives back
        # the built image byte for byte.
        cleared = pathlib.Path(self.scratch.name) / "cleared.exe"
        pe = pefile.PE(str(self.built), fast_load=True)
        directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG"]]
        self.assertNotEqual(directory.VirtualAddress, 0)
        record = pe.get_data(directory.VirtualAddress, directory.Size)
        self.assertEqual(struct.unpack_from("<I", record, 0)[0], 0x140)
        self.assertEqual(struct.unpack_from("<H", record, 0x4E)[0], 0x800)  # DependentLoadFlags
        directory.VirtualAddress = 0
        directory.Size = 0
        cleared.write_bytes(pe.write())
        pe.close()

        check = [sys.executable, str(self.resource_dir / "check_image.py"), str(cleared)]
        result = subprocess.run(check, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no load configuration directory", result.stderr)

        fix = [sys.executable, str(self.resource_dir / "set_load_config.py"), str(cleared)]
        self.assertEqual(subprocess.run(fix).returncode, 0)
        self.assertEqual(cleared.read_bytes(), self.built.read_bytes())
        self.assertEqual(subprocess.run(check).returncode, 0)

    def test_load_configuration_fix_up_needs_exactly_one_record(self):
        # runner.exe has the C runtime's own load configuration, not ours.
        copy = pathlib.Path(self.scratch.name) / "runner.exe"
        copy.write_bytes(self.paths.runner.read_bytes())
        fix = [sys.executable, str(self.resource_dir / "set_load_config.py"), str(copy)]
        result = subprocess.run(fix, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("expected one load configuration record, found 0", result.stderr)
        self.assertEqual(copy.read_bytes(), self.paths.runner.read_bytes())


if __name__ == "__main__":
    unittest.main(verbosity=2)
