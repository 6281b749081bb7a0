#!/usr/bin/python3
"""The harness's record of runs, without Wine: host commands stand in for
the Wine programs, so that what a failing test under Wine reports is itself
tested.

A run's own lines are told from Wine's on its standard error, its exit code
is named, a run that outlives its limit is ended and said to be, and the
report of a failing test, subtest or class set-up holds its own runs and
no run of another test in full.
"""
import io
import pathlib
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_harness  # noqa: E402

WINE_LINES = [
    ("a debug message of the err class", "0024:err:module:import_dll Library X not found", True),
    ("a fixme note", "00d4:fixme:imm:ImmReleaseContext (0001, 0002): stub", True),
    ("a warning of the file channel", '00d8:warn:file:NtCreateFile L"C:\\\\x" not found', True),
    ("the loader's complaint", "wine: Unhandled page fault on read access", True),
    ("a lost server connection", "wine client error:0: recvmsg: Connection reset by peer", True),
    ("a crash note", "Unhandled exception: page fault on read access to 0x0", True),
    ("the tool's own error", "quillmarsh-release: error: C:\\out: its directory does not exist",
     False),
    ("the signer's output", "signing /tmp/x.exe", False),
    ("text that only mentions err", "the err: prefix stands inside", False),
]

SETUP_CODES = [
    ("the code the test asked for", 3010, 3010, "the code the test asked for"),
    ("a crash asked for", 0xC0000005, 0xC0000005, "STATUS_ACCESS_VIOLATION"),
    ("a crash not asked for", 0xC0000409, 0, "STATUS_STACK_BUFFER_OVERRUN"),
    ("the setup's failure", 1, 0, "the setup's own failure code"),
    ("the test installer without its record", 97, 0, "could not write its record"),
    ("another installer's code", 5, 0, "the installer's own"),
]

STATUSES = [
    ("runner.exe's own failure", "runner", 2, "runner.exe could not run the command line"),
    ("a box found", "box_helper", 0, "the box was found"),
    ("no box in time", "box_helper", 3, "no such box was up"),
    ("a usage error of a tool", "tool", 2, "a wrong command line"),
    ("a setup's code seen through wine", "setup", 194, "the low 8 bits"),
    ("a killed process", "wine", -signal.SIGKILL, "killed by SIGKILL"),
]


class FakePaths:
    """Just what the harness needs of Paths for runs of host commands: no
    prefix, so that nothing asks Wine for the dialogs on screen."""

    def __init__(self, root):
        self.prefix = root / "no-prefix"
        self.logs = root / "logs"
        self.box_helper = root / "box_helper.exe"


def shell(paths, script, log_name, timeout=30, kind="tool"):
    return wine_harness.run_wine(paths, ["sh", "-c", script], log_name, {}, timeout=timeout,
                                 kind=kind)


class RunRecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.paths = FakePaths(pathlib.Path(cls.scratch.name))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_wine_lines_are_told_from_the_program_s(self):
        for name, line, wine in WINE_LINES:
            with self.subTest(name):
                own, wines = wine_harness.split_wine_lines(line + "\n")
                self.assertEqual((own, wines), ([], [line]) if wine else ([line], []))

    def test_setup_codes_are_named(self):
        for name, code, asked, meaning in SETUP_CODES:
            with self.subTest(name):
                self.assertIn(meaning, wine_harness.setup_code_meaning(code, asked))

    def test_statuses_are_named_for_their_program(self):
        for name, kind, status, meaning in STATUSES:
            with self.subTest(name):
                self.assertIn(meaning, wine_harness.status_meaning(kind, status))

    def test_a_run_keeps_its_output_apart_from_wine_s_lines(self):
        run = shell(self.paths, "echo summary; echo 0024:err:x:y broken >&2; echo own >&2; "
                    "exit 1", "apart")
        self.assertEqual(run.status, 1)
        self.assertEqual(run.stdout, "summary\n")
        self.assertEqual(run.stderr, "own\n")
        self.assertEqual(run.wine_lines, ["0024:err:x:y broken"])
        described = run.describe()
        self.assertIn("status 1: the tool failed", described)
        for line in ("| summary", "| own", "| 0024:err:x:y broken"):
            self.assertIn(line, described)

    def test_a_run_past_its_limit_is_ended_and_said_to_be(self):
        with self.assertRaises(subprocess.TimeoutExpired):
            shell(self.paths, "echo started; exec sleep 60", "hung", timeout=1)
        run = wine_harness.JOURNAL.runs[-1]
        self.assertEqual(run.label, "hung")
        self.assertFalse(run.live)
        self.assertIn("still running after 1 s, ended by the test", run.describe())
        self.assertIn("| started", run.describe())

    def test_a_setup_run_keeps_what_runner_exe_wrote_when_it_ended(self):
        # What runner.exe leaves in its exit file, and what the report says.
        rows = [
            ("a crash code", "3221225477", "3221225477 (0xC0000005): STATUS_ACCESS_VIOLATION"),
            ("runner.exe's own failure", "error: CreateProcessW failed, error 1359",
             "CreateProcessW failed, error 1359 (ERROR_INTERNAL_ERROR)"),
        ]
        for name, written, reported in rows:
            with self.subTest(name):
                work = pathlib.Path(self.scratch.name) / name.replace(" ", "-")
                record = work / "record"
                record.mkdir(parents=True)
                exit_file = work / "exit-code.txt"
                run = wine_harness.run_wine(
                    self.paths, ["sh", "-c", 'printf "%s\\n" "$1" > "$2"', "sh", written,
                                 str(exit_file)],
                    name, {"QUILLMARSH_TEST_EXIT_CODE": "0"}, kind="runner",
                    exit_file=exit_file, record_dir=record,
                    command_line='"C:\\Quillmarsh Tests\\x\\Quillmarsh-Setup.exe" /S')
                # A later run of the same case writes the same files again.
                exit_file.write_text("0\n")
                (record / "command_line.txt").write_bytes(b"")
                described = run.describe()
                self.assertIn(reported, described)
                self.assertIn("the test installer's record: none", described)
                self.assertIn('command line: "C:\\Quillmarsh Tests\\x\\Quillmarsh-Setup.exe" /S',
                              described)

    def test_a_run_whose_process_wine_could_not_start_is_run_again(self):
        # Wine's line on the first two attempts, none on the third.
        counter = pathlib.Path(self.scratch.name) / "attempts"
        counter.write_text("")
        script = (f'echo x >> "{counter}"; [ "$(wc -l < "{counter}")" -ge 3 ] && exit 0; '
                  "echo 'err:virtual:virtual_alloc_first_teb wine: failed to map the shared user "
                  "data: c0000018' >&2; exit 2")
        before = len(wine_harness.JOURNAL.runs)
        run = shell(self.paths, script, "start-failure", kind="runner")
        attempts = wine_harness.JOURNAL.runs[before:]
        self.assertEqual([attempt.status for attempt in attempts], [2, 2, 0])
        self.assertIs(run, attempts[-1])
        self.assertIn("attempt 2 of 3 follows", attempts[0].describe())
        self.assertIn("attempt 3 of 3 follows", attempts[1].describe())

    def test_a_run_that_fails_for_its_own_reasons_is_not_run_again(self):
        before = len(wine_harness.JOURNAL.runs)
        run = shell(self.paths, "echo '0024:err:module:import_dll lost' >&2; exit 2", "own-failure")
        self.assertEqual(wine_harness.JOURNAL.runs[before:], [run])
        self.assertEqual(run.status, 2)

    def test_a_background_run_is_taken_in_when_it_ends(self):
        process = wine_harness.start_logged(self.paths, ["sh", "-c", "echo done; exit 3"],
                                            "background", {})
        self.assertIn("still running", process.run.exit_line())
        process.wait(timeout=30)
        self.assertEqual(process.run.status, 3)
        self.assertEqual(process.run.stdout, "done\n")


def runs_in_full(report):
    """The labels of the runs that a report describes in full: their
    heading lines stand at the start of the line."""
    return [line.split("] ", 1)[1].split(" (")[0] for line in report.splitlines()
            if line.startswith("[")]


def earlier_runs(report):
    """The labels of the runs listed, one line each, before the test's own."""
    return [line.split("] ", 1)[1].split(" (")[0] for line in report.splitlines()
            if line.startswith("  [")]


class ReportTest(unittest.TestCase):
    """Runs a small suite through ReportingResult and reads its report."""

    def report_of(self, case_class):
        stream = io.StringIO()
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(case_class)
        result = wine_harness.ReportingRunner(stream=stream, verbosity=2).run(suite)
        return result, stream.getvalue()

    def test_each_failure_reports_its_own_runs(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        paths = FakePaths(pathlib.Path(scratch.name))

        class Sample(unittest.TestCase):
            def test_a_passes(self):
                shell(paths, "echo quiet-pass", "run-of-the-passing-test")

            def test_b_fails(self):
                run = shell(paths, "echo 0024:err:x:y lost >&2; exit 2", "run-of-the-failing-test")
                self.assertEqual(run.status, 0)

            def test_c_fails_in_one_subtest(self):
                for name in ("one", "two"):
                    with self.subTest(name):
                        run = shell(paths, f"exit {0 if name == 'one' else 1}", f"subtest-{name}")
                        self.assertEqual(run.status, 0)

        result, text = self.report_of(Sample)
        reports = {str(test): report for test, report in result.failures}
        self.assertEqual(len(reports), 2, list(reports))
        failed = next(report for name, report in reports.items() if "test_b_fails" in name)
        subtest = next(report for name, report in reports.items() if "[two]" in name)
        # Its own run in full, with its meaning and Wine's line; the run of
        # the test before it on one line among the earlier ones.
        self.assertEqual(runs_in_full(failed), ["run-of-the-failing-test"])
        self.assertIn("run-of-the-failing-test (tool): status 2: a wrong command line", failed)
        self.assertIn("| 0024:err:x:y lost", failed)
        self.assertIn("run-of-the-passing-test", earlier_runs(failed))
        # A subtest's report: its own run, the subtest before it as earlier.
        self.assertEqual(runs_in_full(subtest), ["subtest-two"])
        self.assertIn("subtest-two (tool): status 1: the tool failed", subtest)
        self.assertIn("subtest-one", earlier_runs(subtest))
        # The reports are what the runner prints.
        self.assertIn(failed, text)
        self.assertIn(subtest, text)

    def test_a_failing_class_set_up_reports_its_runs(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        paths = FakePaths(pathlib.Path(scratch.name))

        class BrokenSetUp(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                run = shell(paths, "echo no session >&2; exit 1", "set-up-run")
                raise wine_harness.error_with_runs("the set-up failed", run)

            def test_never_runs(self):
                pass

        result, _ = self.report_of(BrokenSetUp)
        self.assertEqual(len(result.errors), 1)
        report = result.errors[0][1]
        self.assertIn("RuntimeError: the set-up failed", report)
        self.assertEqual(runs_in_full(report), ["set-up-run"])
        self.assertIn("set-up-run (tool): status 1: the tool failed", report)
        self.assertIn("| no session", report)


if __name__ == "__main__":
    wine_harness.run_tests()
