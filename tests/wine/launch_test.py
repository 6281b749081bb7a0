#!/usr/bin/python3
"""The whole road under Wine: unpack, launch, wait, clean up, pass the code on.

Quillmarsh-Setup.exe carries a payload whose Quillmarsh.exe is the test
installer. The test installer records its command line, its current
directory and the files it sees; the tests compare them with the protocol
of the installer's command line:

  "<payload dir>\\Quillmarsh.exe" --setup --from-bootstrap --setup-exe "<setup>"
  --payload-dir "<payload dir>"[ <argument text, verbatim>]

where the payload dir is <temp>\\Quillmarsh-setup-<n>\\Quillmarsh, or the
staging directory itself when the installer is only at the top of the tree.
Every run must leave the temporary directory as it found it.
"""
import pathlib
import random
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

# Above the 1 MiB that the extractor writes per call, so a file takes two writes.
LARGE_FILE_BYTES = 1_300_000

# Argument texts passed after the setup's own path; each must reach the
# installer byte for byte behind exactly one space.
ARGUMENT_TEXTS = [
    ("empty", ""),
    ("one quiet switch", "/S"),
    ("quotes and backslashes", r'/DIR="C:\Program Files\Quillmarsh\\" a\"b c:\x\\'),
    ("several blanks between arguments", "--lang en    --log\t\tfull"),
    ("trailing blank", "--channel beta "),
    ("non-ASCII and a surrogate pair", '--name "Ünïcødé \u2603 \U0001d11e"'),
    ("switch-like text inside quotes", '"--setup-exe" "--payload-dir" -quiet'),
]

EXIT_CODES = [
    ("success", 0),
    ("restart required", 3010),
    ("crashed installer", 0xC0000005),
]


def installer_payload(installer_bytes, at_top):
    """The archive members: the installer in Quillmarsh\\ or at the top, and
    some data beside it, including a large file, an empty one, a nested
    directory and a non-ASCII name."""
    generator = random.Random(3010)
    base = "" if at_top else "Quillmarsh/"
    entries = [] if at_top else [Entry("Quillmarsh")]
    entries += [
        Entry(base + "Quillmarsh.exe", installer_bytes),
        Entry(base + "data"),
        Entry(base + "data/readme.txt", b"Quillmarsh test payload\r\n"),
        Entry(base + "data/empty.bin", b""),
        Entry(base + "data/deep"),
        Entry(base + "data/deep/\u00fcn\u00efc\u00f8d\u00e9 \u2603.txt", "snow\n".encode()),
        Entry(base + "large.bin", generator.randbytes(LARGE_FILE_BYTES)),
    ]
    if not at_top:
        # Outside the payload directory: extracted, but not the installer's business.
        entries.append(Entry("release-notes.txt", b"notes\n"))
    return entries


def expected_listing(entries, at_top):
    """What the installer should see below its own directory: {path: size or "dir"}."""
    base = "" if at_top else "Quillmarsh/"
    listing = {}
    for entry in entries:
        if not entry.name.startswith(base) or entry.name == base.rstrip("/"):
            continue
        relative = entry.name[len(base) :].replace("/", "\\")
        listing[relative] = "dir" if entry.data is None else str(len(entry.data))
    return listing


def parse_listing(text):
    listing = {}
    for line in text.splitlines():
        path, size = line.split("\t")
        listing[path] = size
    return listing


class LaunchTest(wine_harness.SessionTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        installer = cls.paths.test_installer.read_bytes()
        user = wine_harness.temp_directory(cls.paths).parent.name
        cls.temp = f"C:\\users\\{user}\\Temp\\"
        cls.layouts = {}
        # One payload archived by Python's tarfile (pax), the other by GNU tar
        # (GNU format): the reader must take both dialects.
        for name, at_top in [("installer in Quillmarsh", False), ("installer at the top", True)]:
            case = wine_harness.Case(cls.paths, "top" if at_top else "sub")
            entries = installer_payload(installer, at_top)
            tar = case.work / "payload.tar"
            if at_top:
                wine_harness.write_tar_gnu(entries, tar, case.work / "tree")
            else:
                wine_harness.write_tar_python(entries, tar)
            container = case.work / "payload.qmz"
            wine_harness.pack(cls.paths, tar, container)
            wine_harness.link_setup(cls.paths, container, case.setup_exe)
            cls.layouts[name] = (case, entries, at_top)

    def run_setup(self, case, argument_text, exit_code=0):
        before = wine_harness.temp_tree(self.paths)
        for stale in case.record.iterdir():
            stale.unlink()
        result = case.run(argument_text, exit_code)
        self.assertEqual(wine_harness.temp_tree(self.paths), before, "temporary directory changed")
        self.assertEqual(wine_harness.staging_directories(self.paths), [])
        return result, case.installer_record()

    def expected_command_line(self, case, payload_dir, argument_text):
        line = (
            f'"{payload_dir}\\Quillmarsh.exe" --setup --from-bootstrap '
            f'--setup-exe "{case.setup_exe_windows}" --payload-dir "{payload_dir}"'
        )
        return f"{line} {argument_text}" if argument_text else line

    def staging_pattern(self):
        return re.escape(self.temp + wine_harness.STAGING_PREFIX) + r"[0-9]+"

    def check_record(self, record, case, entries, at_top, argument_text):
        self.assertEqual(
            sorted(record),
            ["command_line", "current_directory", "files", "module_path"],
            "the test installer did not run or did not finish its record",
        )
        payload_dir = record["current_directory"]
        pattern = self.staging_pattern() + ("" if at_top else re.escape("\\Quillmarsh"))
        self.assertRegex(payload_dir, "^" + pattern + "$")
        self.assertEqual(record["module_path"], payload_dir + "\\Quillmarsh.exe")
        self.assertEqual(
            record["command_line"], self.expected_command_line(case, payload_dir, argument_text)
        )
        self.assertEqual(parse_listing(record["files"]), expected_listing(entries, at_top))

    def test_installer_gets_the_protocol_command_line_and_the_payload(self):
        for layout, (case, entries, at_top) in self.layouts.items():
            argument_text = "/lang=en-US --log \"C:\\logs dir\\\\\""
            with self.subTest(layout):
                exit_code, record = self.run_setup(case, argument_text)
                self.assertEqual(exit_code, 0)
                self.check_record(record, case, entries, at_top, argument_text)

    def test_argument_text_is_appended_verbatim(self):
        case, entries, at_top = self.layouts["installer in Quillmarsh"]
        for name, argument_text in ARGUMENT_TEXTS:
            with self.subTest(name):
                exit_code, record = self.run_setup(case, argument_text)
                self.assertEqual(exit_code, 0)
                self.check_record(record, case, entries, at_top, argument_text)

    def test_installer_exit_code_is_passed_through(self):
        case, _, _ = self.layouts["installer in Quillmarsh"]
        for name, code in EXIT_CODES:
            with self.subTest(name):
                exit_code, record = self.run_setup(case, "", code)
                self.assertIn("command_line", record, "the test installer did not run")
                self.assertEqual(exit_code, code)


if __name__ == "__main__":
    wine_harness.run_tests()
