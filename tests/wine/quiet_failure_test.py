#!/usr/bin/python3
"""Failures of Quillmarsh-Setup.exe in quiet mode (/S) under Wine.

Each row gives the setup a broken payload; every one must end with exit code
1, without starting the installer, without a window, and without leaving
anything behind: the temporary directory is as it was, and no file of the
archive appears outside the staging tree.

Run under Xvfb (ctest uses xvfb-run), so that an error box, had one been
shown in spite of /S, would wait for a click: the run would then not finish
and the test would fail, instead of the box returning at once as it does
without a display.
"""
import os
import pathlib
import struct
import sys

import pefile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

HEADER_BYTES = 17
UNPACKED_SIZE_OFFSET = 9
PAYLOAD_ID = 201
ESCAPE_NAME = "escape.txt"
# A blocked error box shows as a run that does not end; a healthy failing
# run takes well under a second.
RUN_LIMIT_SECONDS = 60


def good_entries(installer):
    return [
        Entry("Quillmarsh"),
        Entry("Quillmarsh/Quillmarsh.exe", installer),
        Entry("Quillmarsh/readme.txt", b"readme\n"),
    ]


# --- container damage: each takes the good container's bytes ----------------


def lower_case_magic(container):
    return b"qmz1" + container[4:]


def unpacked_size_zero(container):
    return container[:UNPACKED_SIZE_OFFSET] + struct.pack("<Q", 0) + container[HEADER_BYTES:]


def header_only_21_bytes(container):
    return container[:21]


def stream_first_byte_not_zero(container):
    return container[:HEADER_BYTES] + b"\x01" + container[HEADER_BYTES + 1 :]


def stream_cut_in_half(container):
    stream = len(container) - HEADER_BYTES
    return container[: HEADER_BYTES + stream // 2]


def declared_size_one_byte_larger(container):
    # The stream's end marker then comes one byte before the declared end.
    (size,) = struct.unpack_from("<Q", container, UNPACKED_SIZE_OFFSET)
    return (
        container[:UNPACKED_SIZE_OFFSET] + struct.pack("<Q", size + 1) + container[HEADER_BYTES:]
    )


# Rows: name, then either a damage applied to the good container, a list of
# archive members (packed as they are), or None for no payload at all.
CONTAINER_ROWS = [
    ("no payload resource", None),
    ("magic in lower case", lower_case_magic),
    ("unpacked size zero", unpacked_size_zero),
    ("container of 21 bytes", header_only_21_bytes),
    ("stream's first byte not zero", stream_first_byte_not_zero),
    ("stream cut in half", stream_cut_in_half),
    ("declared size one byte larger than the stream", declared_size_one_byte_larger),
]


def archive_rows(installer):
    # The refused entry comes after others were written: the partial tree
    # must go too.
    written_first = good_entries(installer) + [Entry("Quillmarsh/data/a.txt", b"a\n")]
    escaping = [
        ("entry climbing out of the root", "Quillmarsh/../../" + ESCAPE_NAME),
        ("entry naming a drive", "C:/" + ESCAPE_NAME),
        ("entry from the drive root", "/" + ESCAPE_NAME),
    ]
    rows = [(name, written_first + [Entry(path, b"x")]) for name, path in escaping]
    no_installer = [Entry("Quillmarsh"), Entry("Quillmarsh/readme.txt", b"r")]
    rows.append(("no installer in either place", no_installer))
    # A directory of the installer's name counts as present, so the installer
    # at the top must not be chosen instead.
    rows.append(
        (
            "directory in the installer's place",
            [Entry("Quillmarsh"), Entry("Quillmarsh/Quillmarsh.exe"),
             Entry("Quillmarsh.exe", installer)],
        )
    )
    return rows


def case_name(row_name):
    return "quiet-" + row_name.replace(" ", "-").replace("'", "")


def set_payload_size_zero(exe):
    """Rewrites the size of resource 201 in the image's resource table to 0.

    GNU ld cannot merge an empty RCDATA object with the other resources
    (".rsrc merge failure"), so an empty payload is made by linking a
    one-byte one and clearing its size afterwards.
    """
    pe = pefile.PE(str(exe))
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            if name.id == PAYLOAD_ID:
                for language in name.directory.entries:
                    language.data.struct.Size = 0
    data = pe.write()
    pe.close()
    exe.write_bytes(data)


class QuietFailureTest(wine_harness.SessionTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.installer = cls.paths.test_installer.read_bytes()
        case = wine_harness.Case(cls.paths, "quiet-good")
        tar = case.work / "good.tar"
        wine_harness.write_tar_python(good_entries(cls.installer), tar)
        cls.good_container = case.work / "good.qmz"
        wine_harness.pack(cls.paths, tar, cls.good_container)

    def run_quietly(self, case):
        drive_c = self.paths.prefix / "drive_c"
        before = wine_harness.temp_tree(self.paths)
        exit_code = case.run("/S", display=os.environ.get("DISPLAY"), limit=RUN_LIMIT_SECONDS)
        self.assertEqual(exit_code, 1)
        self.assertEqual(case.installer_record(), {}, "the installer was started")
        self.assertEqual(wine_harness.temp_tree(self.paths), before, "temporary directory changed")
        self.assertEqual(sorted(str(path) for path in drive_c.rglob(ESCAPE_NAME)), [])

    def test_broken_container_fails_quietly_with_nothing_left(self):
        good = self.good_container.read_bytes()
        for name, damage in CONTAINER_ROWS:
            with self.subTest(name):
                case = wine_harness.Case(self.paths, case_name(name))
                container = None
                if damage:
                    container = case.work / "payload.qmz"
                    container.write_bytes(damage(good))
                wine_harness.link_setup(self.paths, container, case.setup_exe)
                self.run_quietly(case)

    def test_empty_payload_resource_fails_quietly(self):
        case = wine_harness.Case(self.paths, "quiet-empty-resource")
        container = case.work / "payload.qmz"
        container.write_bytes(b"\0")
        wine_harness.link_setup(self.paths, container, case.setup_exe)
        set_payload_size_zero(case.setup_exe)
        self.run_quietly(case)

    def test_refused_archive_fails_quietly_with_nothing_left(self):
        for name, entries in archive_rows(self.installer):
            with self.subTest(name):
                case = wine_harness.Case(self.paths, case_name(name))
                tar = case.work / "payload.tar"
                wine_harness.write_tar_python(entries, tar)
                container = case.work / "payload.qmz"
                wine_harness.pack(self.paths, tar, container)
                wine_harness.link_setup(self.paths, container, case.setup_exe)
                self.run_quietly(case)


if __name__ == "__main__":
    wine_harness.run_tests()
