#!/usr/bin/python3
"""The Windows tools bundle as a newcomer uses it, under Wine, against the
Linux bundle.

From the unpacked windows-x64 zip: `quillmarsh-pack.exe extract` writes a
setup's files into a Windows path with backslashes and non-ASCII names on a
D: drive (a dosdevices link of the test's prefix to a scratch directory),
and they are the files the Linux tool extracts, with the same line saying
what was written; a folder holding a name that Windows opens as a device is
refused in the Linux tool's words, before the name is ever opened; a
release without SOURCE_DATE_EPOCH says so in its summary and gives the Linux
tool's bytes; and the four tools (two per host) name one version.

As root, the test runs itself in a private mount namespace with a /dev of
its own (see wine_harness.make_private_dev): were a device name opened, it
would reach no host device.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import unittest
import zipfile

sys.path.insert(0, os.environ.get("QUILLMARSH_WINE_HARNESS_DIR", ""))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from release_bundle_test import only  # noqa: E402

# Where the zip is unpacked under C:, and where D: points inside the work
# directory.
TOOLS_FOLDER = "Outils é"
D_DRIVE = "drive-d"
EXTRACT_INTO = "D:\\out\\extrait é 日本語"
# The folder released: nested and empty directories, non-ASCII names.
FOLDER_FILES = {
    "docs": None,
    "docs/lisez-moi é.txt": "é 日本語\n".encode("utf-8"),
    "empty": None,
    "lib": None,
    "lib/données.bin": bytes(range(256)) * 64,
}
# Names Windows opens as devices, each in a folder of its own; on Linux they
# are ordinary files.
DEVICE_NAMES = [
    ("the console, in a subdirectory", "docs/con.txt"),
    ("a serial port, at the top", "aux"),
    ("the null device, a space before the dot", "lib/NUL .txt"),
]


def tree_of(root):
    """relative path ('/'-separated) -> bytes, or None for a directory."""
    return {
        path.relative_to(root).as_posix(): None if path.is_dir() else path.read_bytes()
        for path in sorted(root.rglob("*"))
    }


class WindowsBundleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.paths = paths = wine_harness.Paths()
        cls.private = wine_harness.inside_private_dev()
        if cls.private:
            wine_harness.make_private_dev()
            cls.null_before = wine_harness.device_identity("/dev/null")
        cls.work = paths.work / "windows-bundle"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir(parents=True)
        # A prefix of the test's own, made here: inside the namespace its
        # server must start there, and D: is added before it starts.
        wine_harness.create_prefix(paths)
        cls.addClassCleanup(wine_harness.remove_prefix, paths)
        if cls.private:
            wine_harness.remove_port_links(paths.prefix)
        wine_harness.stop_server(paths)
        cls.drive_d = cls.work / D_DRIVE
        cls.drive_d.mkdir()
        (paths.prefix / "dosdevices" / "d:").symlink_to(cls.drive_d)
        wine_harness.start_session_server(paths)

        dist = pathlib.Path(wine_harness.setting("QUILLMARSH_DIST"))
        cls.windows_zip = only("quillmarsh-tools-*-windows-x64.zip", dist)
        drive_c = paths.prefix / "drive_c"
        with zipfile.ZipFile(cls.windows_zip) as archive:
            archive.extractall(drive_c / TOOLS_FOLDER)
        cls.windows_pack = only("*/quillmarsh-pack.exe", drive_c / TOOLS_FOLDER)
        cls.windows_release = only("*/quillmarsh-release.exe", drive_c / TOOLS_FOLDER)
        with tarfile.open(only("quillmarsh-tools-*-linux-x86_64.tar.gz", dist)) as archive:
            archive.extractall(cls.work / "linux")
        cls.linux_pack = only("*/quillmarsh-pack", cls.work / "linux")
        cls.linux_release = only("*/quillmarsh-release", cls.work / "linux")

        cls.installer = paths.test_installer.read_bytes()
        cls.folder = drive_c / "dossier à publier"
        wine_harness.write_tree(cls.folder, {"Quillmarsh.exe": cls.installer, **FOLDER_FILES})

    def windows(self, command, log_name, epoch=None):
        """A Windows tool under Wine: its status, stdout and stderr as text."""
        env = wine_harness.wine_environment(self.paths)
        env.pop("SOURCE_DATE_EPOCH", None)
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        words = [wine_harness.Case.windows(command[0], self.paths)] + command[1:]
        run = wine_harness.run_wine(self.paths, ["wine", *words], log_name, env, kind="tool")
        # Its standard error without Wine's own lines.
        return (run.status, (self.paths.logs / f"{log_name}.out").read_bytes().decode("utf-8"),
                run.stderr)

    def linux(self, command):
        env = dict(os.environ)
        env.pop("SOURCE_DATE_EPOCH", None)
        words = [str(word) for word in command]
        result = wine_harness.run_captured(pathlib.Path(words[0]).name, words, env=env,
                                           stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")

    def c_path(self, unix_path):
        return wine_harness.Case.windows(unix_path, self.paths)

    def test_a_release_without_source_date_epoch_says_so_and_matches_linux(self):
        windows_setup = self.paths.prefix / "drive_c" / "sans date.exe"
        linux_setup = self.work / "undated-linux.exe"
        status, out, err = self.windows(
            [self.windows_release, self.c_path(self.folder), "-o", self.c_path(windows_setup)],
            "release-undated")
        self.assertEqual(status, 0, err)
        linux_status, linux_out, linux_err = self.linux(
            [self.linux_release, self.folder, "-o", linux_setup])
        self.assertEqual(linux_status, 0, linux_err)
        dates = ("  dates      SOURCE_DATE_EPOCH not set: files dated 0 (1970-01-01); "
                 "reproducible while unsigned\n")
        self.assertIn(dates, out)
        self.assertIn(dates, linux_out)
        # What the line claims: the other host's tool gives the same bytes.
        self.assertEqual(windows_setup.read_bytes(), linux_setup.read_bytes())
        # Paths in the host's own form, never a '/' in a Windows path.
        for name in ("payload of", "  stub", "  output"):
            line = next(line for line in out.splitlines() if line.startswith(name))
            self.assertNotIn("/", line)

    def test_extract_into_a_d_path_with_backslashes_gives_the_linux_files(self):
        setup = self.work / "for-extract.exe"
        status, _, err = self.linux([self.linux_release, self.folder, "-o", setup])
        self.assertEqual(status, 0, err)
        linux_out_dir = self.work / "extract-linux"
        linux_status, linux_out, linux_err = self.linux(
            [self.linux_pack, "extract", setup, linux_out_dir])
        self.assertEqual(linux_status, 0, linux_err)

        status, out, err = self.windows(
            [self.windows_pack, "extract", wine_harness.windows_path(setup), EXTRACT_INTO],
            "extract-d")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")
        written = self.drive_d / EXTRACT_INTO[3:].replace("\\", "/")
        self.assertEqual(tree_of(written), tree_of(linux_out_dir))
        self.assertEqual(tree_of(written / "Quillmarsh"),
                         {"Quillmarsh.exe": self.installer, **FOLDER_FILES})
        # One line, the same counts on both hosts, each naming its directory.
        self.assertEqual(out, linux_out.replace(str(linux_out_dir), EXTRACT_INTO))
        self.assertRegex(out, r"^extracted \d+ files and \d+ directories into ")

    def test_a_device_name_in_the_folder_is_refused_in_the_linux_words(self):
        for row_name, device_path in DEVICE_NAMES:
            with self.subTest(row_name):
                folder = self.paths.prefix / "drive_c" / "avec appareil"
                wine_harness.write_tree(folder, {
                    "Quillmarsh.exe": self.installer, "docs": None, "lib": None,
                    device_path: b"device-entry-marker\n"})
                output = folder.parent / "appareil.exe"
                status, out, err = self.windows(
                    [self.windows_release, self.c_path(folder), "-o", self.c_path(output)],
                    "release-device")
                linux_status, _, linux_err = self.linux(
                    [self.linux_release, folder, "-o", self.work / "device.exe"])
                self.assertEqual((status, linux_status), (1, 1), err + linux_err)
                linux_line = linux_err.splitlines()[-1]
                self.assertTrue(linux_line.endswith(": a component names a device"), linux_line)
                self.assertEqual(err.splitlines()[-1], linux_line.replace("/", "\\"))
                self.assertEqual(out, "")
                self.assertFalse(output.exists())
        if self.private:
            self.assertEqual(wine_harness.device_identity("/dev/null"), self.null_before,
                             "a device name reached the null device")

    def test_the_four_tools_name_one_version(self):
        bundle_version = re.fullmatch(r"quillmarsh-tools-(.+)-windows-x64\.zip",
                                      self.windows_zip.name).group(1)
        for tool, command in [
            ("quillmarsh-pack", lambda: self.windows([self.windows_pack, "--version"], "v-pack")),
            ("quillmarsh-release",
             lambda: self.windows([self.windows_release, "--version"], "v-release")),
            ("quillmarsh-pack", lambda: self.linux([self.linux_pack, "--version"])),
            ("quillmarsh-release", lambda: self.linux([self.linux_release, "--version"])),
        ]:
            status, out, err = command()
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(out, f"{tool} {bundle_version}\n")


if __name__ == "__main__":
    if wine_harness.needs_private_dev():
        sys.exit(wine_harness.run_in_private_namespace(__file__))
    wine_harness.run_tests()
