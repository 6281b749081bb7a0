#!/usr/bin/python3
"""Archive entries whose names Windows opens as devices, under Wine.

Windows drops the spaces at the end of a name's base before it looks for a
device, and knows CONIN$, CONOUT$ and COM or LPT with a superscript 1 to 3
as devices too: `NUL .txt` would send the entry's bytes to the null device
and `COM¹.txt` to a serial port, while the extraction reported success. Each
refused row puts such an entry behind files that were already written: the
setup must fail in quiet mode with exit code 1, start no installer, leave the
temporary directory as it was, and write the entry's bytes nowhere on the
prefix's C: drive. Look-alike names that are no devices extract and run as
usual, so that the refusals are seen to come from the names alone.

Were a refused name opened after all, as root it would reach a host device
(the null device, a serial port): as root the test runs in a private mount
namespace with a /dev of its own and a copy of the prefix without port
links (wine_harness.PrivateDevSession), whose null device must be left as
it was.
"""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

# Written into every device entry and looked for afterwards.
MARKER = b"device-entry-marker-5f3a9c\n"
# A blocked error box would show as a run that does not end.
RUN_LIMIT_SECONDS = 60
# Folders of the C: drive that the setup or its cases could write to; the
# Windows system folders are left out (large, and no test writes there).
SEARCHED_FOLDERS = ("users", wine_harness.CASES_FOLDER)

REFUSED = [
    ("space before the dot", "Quillmarsh/NUL .txt"),
    ("lower case and two spaces before the dot", "Quillmarsh/data/con  .log"),
    ("superscript one with an extension", "Quillmarsh/data/COM\u00b9.txt"),
    ("superscript three, lower case", "Quillmarsh/lpt\u00b3"),
    ("console output with an extension", "Quillmarsh/conout$.txt"),
]

# Names that only look like devices; the relative path the installer sees.
LOOK_ALIKES = [
    ("superscript one then a letter", "Quillmarsh/data/COM\u00b9x.txt", "data\\COM\u00b9x.txt"),
    ("letter after the space", "Quillmarsh/NUL x.txt", "NUL x.txt"),
    ("superscript four", "Quillmarsh/lpt\u2074", "lpt\u2074"),
]


def entries(installer, device_path):
    # The device entry comes last, after a file and a directory were written:
    # the partial tree has to go as well.
    return [
        Entry("Quillmarsh"),
        Entry("Quillmarsh/Quillmarsh.exe", installer),
        Entry("Quillmarsh/data"),
        Entry("Quillmarsh/data/a.txt", b"a\n"),
        Entry(device_path, MARKER),
    ]


def case_name(prefix, row_name):
    return prefix + "-" + row_name.replace(" ", "-").replace(",", "")


def files_holding_marker(drive_c):
    found = []
    for folder in SEARCHED_FOLDERS:
        for path in (drive_c / folder).rglob("*"):
            if path.is_file() and not path.is_symlink() and MARKER in path.read_bytes():
                found.append(str(path))
    return sorted(found)


class DeviceNameTest(wine_harness.SessionTest):
    private_dev = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.installer = cls.paths.test_installer.read_bytes()
        cls.drive_c = cls.paths.prefix / "drive_c"

    def setup_for(self, name, device_path):
        case = wine_harness.Case(self.paths, name)
        tar = case.work / "payload.tar"
        wine_harness.write_tar_python(entries(self.installer, device_path), tar)
        container = case.work / "payload.qmz"
        wine_harness.pack(self.paths, tar, container)
        wine_harness.link_setup(self.paths, container, case.setup_exe)
        return case

    def test_device_entries_fail_quietly_and_write_nothing(self):
        for name, device_path in REFUSED:
            with self.subTest(name):
                case = self.setup_for(case_name("device", name), device_path)
                before = wine_harness.temp_tree(self.paths)
                case_files = sorted(p.name for p in case.unix.iterdir())
                exit_code = case.run("/S", display=os.environ.get("DISPLAY"),
                                     limit=RUN_LIMIT_SECONDS)
                self.assertEqual(exit_code, 1)
                self.assertEqual(case.installer_record(), {}, "the installer was started")
                self.assertEqual(wine_harness.temp_tree(self.paths), before,
                                 "temporary directory changed")
                self.assertEqual(sorted(p.name for p in case.unix.iterdir()), case_files,
                                 "the setup's folder changed")
                self.assertEqual(files_holding_marker(self.drive_c), [])
                self.assert_null_device_kept()

    def test_look_alike_names_are_extracted(self):
        for name, entry_path, listed in LOOK_ALIKES:
            with self.subTest(name):
                case = self.setup_for(case_name("look-alike", name), entry_path)
                exit_code = case.run("/S", display=os.environ.get("DISPLAY"),
                                     limit=RUN_LIMIT_SECONDS)
                self.assertEqual(exit_code, 0)
                files = case.installer_record().get("files", "").splitlines()
                self.assertIn(f"{listed}\t{len(MARKER)}", files)


if __name__ == "__main__":
    wine_harness.run_tests(private_dev=True)
