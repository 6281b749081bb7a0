#!/usr/bin/python3
"""Names that only the prefix form reaches, left behind by the installer.

Any program may make, through "\\\\?\\" paths, files that a plain Win32 path
cannot name: `nul.txt`, `con` and `aux` are devices to a plain path, `trail.`
and `trail ` lose their dot and space, and a path past 260 units is too long.
The test installer makes all of them, read-only, inside its payload
directory, then exits 0; after the setup nothing may be left under the
temporary directory.

Under Wine as root a plain path reaches the host's devices (`\\??\\nul` is the
host's /dev/null, `aux` the first serial port), and the cleanup's attribute
reset opens what it names. So, as root, this test runs itself again in a
private mount namespace (`unshare --mount`) with a /dev of its own: a tmpfs
holding fresh null, zero, full, random and urandom nodes (made by mknod) and
no serial or parallel ports, with a copy of the run's Wine prefix whose
dosdevices com*/lpt* links are removed and whose wineserver is started
inside the namespace (the server opens the files). Afterwards the host's
/dev/null must still be the same character device, and inside, the scratch
null device must have kept its mode. Not as root, it runs as it is: the
host's devices then refuse changes.
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

# A blocked error box or a hung removal would show as a run that does not end.
RUN_LIMIT_SECONDS = 120
AWKWARD_NAMES = ["nul.txt", "con", "aux", "trail.", "trail "]
DEEPEST_UNITS = 300


class AwkwardNamesCase(wine_harness.Case):
    """A case whose test installer makes the awkward names first."""

    def installer_environment(self, exit_code=0):
        return {**super().installer_environment(exit_code), "QUILLMARSH_TEST_AWKWARD_NAMES": "1"}


class CleanupNamesTest(wine_harness.SessionTest):
    private_dev = True

    def test_names_only_the_prefix_form_reaches_are_removed(self):
        case = AwkwardNamesCase(self.paths, "awkward-names")
        tar = case.work / "payload.tar"
        wine_harness.write_tar_python(
            [Entry("Quillmarsh"),
             Entry("Quillmarsh/Quillmarsh.exe", self.paths.test_installer.read_bytes())], tar)
        container = case.work / "payload.qmz"
        wine_harness.pack(self.paths, tar, container)
        wine_harness.link_setup(self.paths, container, case.setup_exe)
        before = wine_harness.temp_tree(self.paths)

        self.assertEqual(case.run("/S", limit=RUN_LIMIT_SECONDS), 0)

        made = dict(line.split("\t") for line in case.installer_record()["made"].splitlines())
        self.assertEqual({name: made.get(name) for name in AWKWARD_NAMES},
                         {name: "ok" for name in AWKWARD_NAMES})
        self.assertEqual(sorted(set(made.values())), ["ok"], made)
        payload_dir = case.installer_record()["current_directory"]
        deepest = max(made, key=len)
        self.assertGreater(len(payload_dir) + 1 + len(deepest), DEEPEST_UNITS)
        # The cleanup opened no device: the scratch null kept its mode.
        self.assert_null_device_kept()
        if wine_harness.inside_private_dev():
            self.assertEqual(sorted(path.name for path in pathlib.Path("/dev").iterdir()),
                             sorted([name for name, _, _ in wine_harness.PRIVATE_DEVICE_NODES]
                                    + ["shm", "fd", "stdin", "stdout", "stderr"]))
        self.assertEqual(wine_harness.temp_tree(self.paths), before,
                         "left under the temporary directory")


if __name__ == "__main__":
    wine_harness.run_tests(private_dev=True)
