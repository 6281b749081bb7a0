#!/usr/bin/python3
"""Cleanup that finishes and never reaches outside, and the command-line
limit, under Wine (ctest runs this under xvfb-run).

- A console installer that exits at once: under Wine its console host still
  holds the payload directory for a moment after it ended. Started directly
  with `wine`, as a user would (through runner.exe the race hides), the
  setup must leave nothing under the temporary directory, run after run.
- A directory link planted in the staging tree while the installer waits,
  pointing at a read-only folder outside: the cleanup removes the link and
  leaves the folder, its file and their permissions as they were.
- The installer's command line at 32,766 units (32,767 with the terminator)
  reaches the installer whole; one unit more is "Installer command line is
  too long.", shown while the tree is still there, then exit 1 and the tree
  removed.
"""
import os
import pathlib
import stat
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402
from wine_harness import Entry  # noqa: E402

QUICK_INSTALLER_RUNS = 20
COMMAND_LINE_UNITS = 32766  # the most Windows starts a process with, terminator aside
TOO_LONG_MESSAGE = "Installer command line is too long."
ATTEMPTS = 8  # the staging number's digit count may change between runs
POLL_LIMIT_SECONDS = 60


class CleanupTest(wine_harness.SessionTest):
    needs_display = True

    def setup_with_installer(self, case, installer):
        tar = case.work / "payload.tar"
        wine_harness.write_tar_python(
            [Entry("Quillmarsh"), Entry("Quillmarsh/Quillmarsh.exe", installer.read_bytes()),
             Entry("Quillmarsh/readme.txt", b"payload\n")], tar)
        container = case.work / "payload.qmz"
        wine_harness.pack(self.paths, tar, container)
        wine_harness.link_setup(self.paths, container, case.setup_exe)

    def test_console_installer_that_exits_at_once_leaves_nothing(self):
        case = wine_harness.Case(self.paths, "quick-console-installer")
        console = pathlib.Path(wine_harness.setting("QUILLMARSH_TEST_INSTALLER_CONSOLE"))
        self.setup_with_installer(case, console)
        before = wine_harness.temp_tree(self.paths)
        env = wine_harness.wine_environment(self.paths, extra=case.installer_environment(0))
        left = []
        for run in range(QUICK_INSTALLER_RUNS):
            status = wine_harness.run_logged(self.paths, ["wine", str(case.setup_exe)],
                                             f"{case.name}-{run}", env, cwd=case.unix,
                                             kind="setup")
            self.assertEqual(status, 0, f"run {run}")
            self.assertIn("command_line", case.installer_record(), f"run {run}")
            if wine_harness.temp_tree(self.paths) != before:
                left.append(run)
        self.assertEqual(left, [], "runs that left something under the temporary directory")

    def test_directory_link_planted_during_the_run_is_removed_and_its_target_kept(self):
        case = wine_harness.Case(self.paths, "planted-directory-link")
        self.setup_with_installer(case, self.paths.test_installer)
        outside = case.work / "outside"
        outside.mkdir()
        (outside / "keep.txt").write_bytes(b"outside the tree\n")
        (outside / "keep.txt").chmod(0o444)
        outside.chmod(0o555)
        go = case.unix / "go"
        before = wine_harness.temp_tree(self.paths)

        env_extra = {"QUILLMARSH_TEST_WAIT_FOR": case.windows(go, self.paths)}
        process, exit_file = self.start_with(case, env_extra)
        try:
            self.assertTrue(wine_harness.wait_until(lambda: (case.record / "files.txt").exists(),
                                                    POLL_LIMIT_SECONDS),
                            "the installer did not start")
            staging = wine_harness.staging_directories(self.paths)
            self.assertEqual(len(staging), 1)
            link = wine_harness.temp_directory(self.paths) / staging[0] / "Quillmarsh" / "link"
            link.symlink_to(outside, target_is_directory=True)
            go.write_bytes(b"")
            process.wait(timeout=POLL_LIMIT_SECONDS)
        finally:
            if process.poll() is None:
                wine_harness.end_live_runs(self.paths)
                process.wait()
        self.assertEqual(wine_harness.read_exit_code(exit_file, process.returncode), 0)
        self.assertEqual(sorted(path.name for path in outside.iterdir()), ["keep.txt"])
        self.assertEqual((outside / "keep.txt").read_bytes(), b"outside the tree\n")
        self.assertEqual(stat.S_IMODE((outside / "keep.txt").stat().st_mode), 0o444)
        self.assertEqual(stat.S_IMODE(outside.stat().st_mode), 0o555)
        # Wine 8 cannot remove a Unix link to a non-empty directory with
        # RemoveDirectoryW (it answers failure and leaves it), so the link and
        # the directories above it stay after the setup's bounded retries;
        # on Windows the link goes. Only the link and its parents may be left.
        if os.path.lexists(link):
            staging_root = link.parent.parent
            self.assertEqual(sorted(str(path.relative_to(staging_root))
                                    for path in staging_root.rglob("*")),
                             ["Quillmarsh", "Quillmarsh/link"])
            link.unlink()
            link.parent.rmdir()
            staging_root.rmdir()
        self.assertEqual(wine_harness.temp_tree(self.paths), before)
        outside.chmod(0o755)

    def start_with(self, case, env_extra, argument_text=""):
        return case.start(argument_text, self.display, extra=env_extra)

    def composed_units(self, case, payload_dir, argument_text):
        """The installer's command line length (no terminator) for this
        payload directory: three quoted paths, the fixed texts, one space."""
        installer = payload_dir + "\\Quillmarsh.exe"
        fixed = (f'"{installer}" --setup --from-bootstrap --setup-exe "{case.setup_exe_windows}"'
                 f' --payload-dir "{payload_dir}" ')
        return len(fixed.encode("utf-16-le")) // 2 + len(argument_text)

    def arguments_for(self, case, payload_dir, units):
        return "a" * (units - self.composed_units(case, payload_dir, ""))

    def test_command_line_at_the_limit_arrives_whole_and_one_more_is_too_long(self):
        case = wine_harness.Case(self.paths, "command-line-limit")
        self.setup_with_installer(case, self.paths.test_installer)
        before = wine_harness.temp_tree(self.paths)
        self.assertEqual(case.run("--learn"), 0)
        payload_dir = case.installer_record()["current_directory"]

        # Aimed at the limit with the last payload directory seen. A run whose
        # number came out longer goes past the limit and fails, quietly (the
        # arguments carry /S); the next run aims one unit lower until a run
        # gets through and shows the directory it had.
        shortfall = 0
        for _ in range(ATTEMPTS):
            for stale in case.record.iterdir():
                stale.unlink()
            units = COMMAND_LINE_UNITS - shortfall
            arguments = "/S " + self.arguments_for(case, payload_dir, units)[3:]
            if case.run(arguments) != 0:
                self.assertEqual(case.installer_record(), {})
                shortfall += 1
                continue
            shortfall = 0
            record = case.installer_record()
            payload_dir = record["current_directory"]
            if self.composed_units(case, payload_dir, arguments) == COMMAND_LINE_UNITS:
                break
        line = record["command_line"]
        self.assertEqual(len(line.encode("utf-16-le")) // 2, COMMAND_LINE_UNITS)
        self.assertTrue(line.endswith('" ' + arguments))
        self.assertEqual(wine_harness.temp_tree(self.paths), before)

        # One unit over, aimed the same way. A run whose number came out
        # shorter fits after all: no box, the installer runs and tells its
        # directory, and the next run aims from that.
        found = None
        for _ in range(ATTEMPTS):
            for stale in case.record.iterdir():
                stale.unlink()
            arguments = self.arguments_for(case, payload_dir, COMMAND_LINE_UNITS + 1)
            box, at_box = self.run_with_box(case, arguments)
            if at_box is None:
                self.assertEqual(box["lines"], [], "no staging tree while the box was up")
                ran = case.installer_record()
                self.assertIn("current_directory", ran, "neither a box nor an installer run")
                payload_dir = ran["current_directory"]
                continue
            payload_dir = at_box
            if self.composed_units(case, at_box, arguments) == COMMAND_LINE_UNITS + 1:
                found = at_box
                break
        self.assertIsNotNone(found, "no run was exactly one unit over the limit")
        self.assertEqual(box["exit"], 1)
        self.assertIn(f"text={TOO_LONG_MESSAGE}", box["lines"])
        self.assertEqual(case.installer_record(), {})
        self.assertEqual(wine_harness.temp_tree(self.paths), before)

        # Quiet: the same failure without a box. Well past the limit, so that
        # a shorter staging number cannot bring it back under.
        for stale in case.record.iterdir():
            stale.unlink()
        quiet = "/S " + self.arguments_for(case, payload_dir, COMMAND_LINE_UNITS + 64)[3:]
        self.assertEqual(case.run(quiet, limit=120), 1)
        self.assertEqual(case.installer_record(), {})
        self.assertEqual(wine_harness.temp_tree(self.paths), before)

    def run_with_box(self, case, arguments):
        """Runs the setup, reads and presses its box; the box's lines and the
        exit code, and the payload directory that the tree had meanwhile
        (None, and no lines, when the setup ended without a box)."""
        process, exit_file = self.start_with(case, {}, arguments)
        record = case.work / "box.txt"
        at_box = None
        try:
            # The helper looks for the box as long as this test waits for
            # anything; its own default (30 s) is less than a loaded
            # machine may take to extract the payload and show it.
            helper = wine_harness.run_box_helper(self.paths, record, "leave", self.display,
                                                 "box-helper-limit", background=True,
                                                 timeout_ms=POLL_LIMIT_SECONDS * 1000)
            # A setup that ends without a box (its line fitted) will show
            # none: the helper need not wait out its own limit.
            self.assertTrue(wine_harness.wait_until(lambda: helper.poll() is not None
                                                    or process.poll() is not None,
                                                    2 * POLL_LIMIT_SECONDS),
                            "neither the box helper nor the setup ended")
            if helper.poll() is None:
                helper.kill()
                helper.wait()
            staging = wine_harness.staging_directories(self.paths)
            if helper.returncode == 0 and len(staging) == 1:
                temp = wine_harness.temp_directory(self.paths)
                windows_temp = case.windows(temp, self.paths) if str(temp).startswith(
                    str(self.paths.prefix / "drive_c")) else None
                at_box = f"{windows_temp}\\{staging[0]}\\Quillmarsh"
            if helper.returncode != 0:
                process.wait(timeout=POLL_LIMIT_SECONDS)
                return {"lines": [], "exit": wine_harness.read_exit_code(
                    exit_file, process.returncode)}, None
            press = wine_harness.run_box_helper(self.paths, case.work / "box-press.txt", "press",
                                                self.display, "box-helper-press",
                                                background=True)
            press.wait(timeout=POLL_LIMIT_SECONDS)
            process.wait(timeout=POLL_LIMIT_SECONDS)
        finally:
            if process.poll() is None:
                wine_harness.end_live_runs(self.paths)
                process.wait()
        lines = record.read_bytes().decode("utf-16-le").splitlines() if record.exists() else []
        exit_code = wine_harness.read_exit_code(exit_file, process.returncode)
        return {"lines": lines, "exit": exit_code}, at_box


if __name__ == "__main__":
    wine_harness.run_tests()
