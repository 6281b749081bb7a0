#!/usr/bin/python3
"""Shared pieces of the end-to-end tests of Quillmarsh-Setup.exe under Wine.

One throw-away Wine prefix serves a whole ctest run: the fixture test
`wine_prefix_create` makes it (`wine_harness.py create`), the tests reuse it,
and `wine_prefix_remove` stops its server and deletes it. A test module run
on its own makes a prefix for itself and removes it afterwards.

Wine traps handled here:
- `wine` gives the shell only the low 8 bits of an exit code, so every run
  goes through runner.exe, which writes the exact 32-bit code to a file.
- Wine's background processes keep inherited pipes open, so its output always
  goes to files, never to pipes.
- GetTempPathW under Wine is C:\\users\\<user>\\Temp\\ inside the prefix; Unix
  TMP and TEMP do not move it.
- Debian's wineserver ends with its last program; a test class keeps one
  server up for all its runs (start_session_server), or runs fail now and
  then for Wine's reasons alone.

A test that fails once in a while must say why the first time: every run of
a Wine program or a tool goes through this module (run_wine, start_logged,
Case.run, run_captured), which keeps what it printed, Wine's own error
lines, the dialogs read or found on the screen, and its exit code with what
that code means; run_tests, the main of every test module, prints the runs
of each failing test below its traceback (see "What each run did" below).

Paths come from the environment that CMake gives each test (QUILLMARSH_*).
"""
import functools
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time
import unittest

# The recipe of every Wine prefix of the project: its environment and how a
# prefix is made are written there once, for the scripts and for these tests.
WINE_PREFIX_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "wine-prefix.sh"
# Guards against a hung Wine process; no test measures time.
WINE_RUN_LIMIT_SECONDS = 300
# How often a wait for something Wine does looks again.
POLL_INTERVAL_SECONDS = 0.1
# Under the prefix's C: drive; the blank makes every path the bootstrapper
# quotes (its own, in --setup-exe) contain one.
CASES_FOLDER = "Quillmarsh Tests"
STAGING_PREFIX = "Quillmarsh-setup-"


def setting(name):
    value = os.environ.get(name)
    if value is None:
        sys.exit(f"error: {name} is not set; run the tests through ctest in the windows build")
    return value


class Paths:
    """Everything the tests use, from the environment that CMake sets."""

    def __init__(self):
        self.link_setup = pathlib.Path(setting("QUILLMARSH_LINK_SETUP"))
        self.runner = pathlib.Path(setting("QUILLMARSH_RUNNER"))
        self.test_installer = pathlib.Path(setting("QUILLMARSH_TEST_INSTALLER"))
        self.box_helper = pathlib.Path(setting("QUILLMARSH_BOX_HELPER"))
        self.host_pack = pathlib.Path(setting("QUILLMARSH_HOST_PACK"))
        self.prefix = pathlib.Path(setting("QUILLMARSH_WINE_PREFIX"))
        self.work = pathlib.Path(setting("QUILLMARSH_TEST_WORK"))
        self.logs = self.work / "logs"


def windows_path(unix_path):
    """The path Wine programs see for a Unix path: drive Z: maps to /."""
    return "Z:" + str(pathlib.Path(unix_path).resolve()).replace("/", "\\")


@functools.lru_cache(maxsize=None)
def prefix_variables(prefix):
    """The variables that point Wine at prefix, as the recipe sets them."""
    listing = subprocess.run(
        ["bash", str(WINE_PREFIX_SCRIPT), "environment", str(prefix)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True, text=True,
    ).stdout
    return dict(line.split("=", 1) for line in listing.splitlines())


# Wine's own complaints, kept on each program's standard error for the
# report of a failing test: the errors and "fixme" notes of every channel,
# and the warnings of the file channel, which name each file that could not
# be opened with its NTSTATUS (a dozen lines a run, for the DLL search).
# Starting with -all also keeps Debian's wine command from printing its hint
# about the missing 32-bit Wine on every run.
WINE_DEBUG = "-all,err+all,fixme+all,warn+file"


def wine_environment(paths, display=None, extra=None):
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("DISPLAY", "WAYLAND_DISPLAY")
    }
    env.update(prefix_variables(paths.prefix))
    env["WINEDEBUG"] = WINE_DEBUG
    if display:
        env["DISPLAY"] = display
    env.update(extra or {})
    return env


# --- what each run did, for the report of a failing test --------------------
#
# Every run is a Run in JOURNAL: its command, what it printed (a program's
# own lines apart from Wine's), the lines that Wine's background processes
# of the session printed meanwhile (they write to the session's log, not to
# the run's), the dialogs on the screen when a run was abandoned, and how it
# ended, with the meaning of its exit code. ReportingResult adds the runs of
# a failing test, subtest or class set-up to its report.

# Lines of standard error that Wine writes, not the program: its debug
# messages ("0024:err:module:import_dll ..."), the loader's and the server's
# complaints, and its note of an unhandled exception.
WINE_LINE = re.compile(
    r"^(?:[0-9a-f]{4,}:(?:err|fixme|warn|trace):|(?:err|fixme|warn):|wine: |wine client error"
    r"|wineserver: |Unhandled exception)")
# Wine's lines that every run has, left out of a report (the log keeps
# them): a file not found (the DLL search, the look before a directory is
# made) and the DOS attributes that this file system cannot keep.
ROUTINE_WINE_LINE = re.compile(
    r":warn:file:.* not found \(c00000(?:33|34|35|3a)\)$|:warn:file:.*user\.DOSATTRIB")
# What a report shows of one stream, from its end; the log files keep all.
REPORT_LINES = 30
# What a Run keeps of one stream, from its end.
KEPT_BYTES = 1024 * 1024
# The runs before a failing test's own that its report lists, one line each.
EARLIER_RUNS = 8
# Wine's line when a new process of it dies in its start-up, before any of
# the program ran: the page of the shared user data (0x7ffe0000) could not
# be mapped (c0000018, STATUS_CONFLICTING_ADDRESSES). Seen about once in
# some hundred process starts on a loaded machine, under Wine 8 as
# packaged by Debian 12; the process that started it gets ERROR_INTERNAL_ERROR
# (1359) from CreateProcessW, so runner.exe fails, or the setup reports
# that it could not launch the installer and ends with 1.
WINE_START_FAILURE = re.compile(r"failed to map the shared user data")
# How often run_wine runs a command whose process Wine could not start.
WINE_START_ATTEMPTS = 3

# The codes of a crashed Windows process, by name.
NTSTATUS_NAMES = {
    0x80000003: "STATUS_BREAKPOINT",
    0xC0000005: "STATUS_ACCESS_VIOLATION",
    0xC0000017: "STATUS_NO_MEMORY",
    0xC000001D: "STATUS_ILLEGAL_INSTRUCTION",
    0xC0000022: "STATUS_ACCESS_DENIED",
    0xC000007B: "STATUS_INVALID_IMAGE_FORMAT",
    0xC0000094: "STATUS_INTEGER_DIVIDE_BY_ZERO",
    0xC00000FD: "STATUS_STACK_OVERFLOW",
    0xC0000135: "STATUS_DLL_NOT_FOUND",
    0xC0000139: "STATUS_ENTRYPOINT_NOT_FOUND",
    0xC000013A: "STATUS_CONTROL_C_EXIT",
    0xC0000142: "STATUS_DLL_INIT_FAILED",
    0xC0000374: "STATUS_HEAP_CORRUPTION",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN",
    0xC0000417: "STATUS_INVALID_CRUNTIME_PARAMETER",
}
# Win32 error codes that runner.exe may report, by name.
WIN32_ERROR_NAMES = {
    2: "ERROR_FILE_NOT_FOUND",
    3: "ERROR_PATH_NOT_FOUND",
    5: "ERROR_ACCESS_DENIED",
    8: "ERROR_NOT_ENOUGH_MEMORY",
    32: "ERROR_SHARING_VIOLATION",
    87: "ERROR_INVALID_PARAMETER",
    193: "ERROR_BAD_EXE_FORMAT",
    206: "ERROR_FILENAME_EXCED_RANGE",
    1359: "ERROR_INTERNAL_ERROR",
}
# The test installer's code when it could not write its record.
TEST_INSTALLER_NO_RECORD = 97
# What the exit status of each kind of program means; a setup started
# through runner.exe is read apart (setup_code_meaning), with its whole code.
STATUS_MEANINGS = {
    # The exit codes of docs/USER-GUIDE.md, seen through the wine command.
    "setup": {0: "the installer ran and ended with 0, passed on by the setup",
              1: "the setup's own failure code (one error box, none with /S; the staging "
                 "tree removed), or an installer that ended with 1"},
    "runner": {0: "runner.exe ran the command line and wrote the exit code",
               1: "Wine could not start runner.exe (see its standard output)",
               2: "runner.exe could not run the command line; its reason is below"},
    "box_helper": {0: "the box was found and recorded",
                   2: "wrong arguments, or the record file could not be written",
                   3: "no such box was up within the helper's limit"},
    # quillmarsh-pack and quillmarsh-release, on either host.
    "tool": {0: "success",
             1: "the tool failed; its last line of standard error says why",
             2: "a wrong command line"},
    "wine": {0: "success"},
}


def hex_code(code):
    return f"{code} (0x{code & 0xFFFFFFFF:08X})"


def setup_code_meaning(code, asked=None):
    """What the setup's whole 32-bit exit code says; asked is the code the
    test installer was told to end with."""
    if code in NTSTATUS_NAMES:
        meaning = f"{NTSTATUS_NAMES[code]}: a process crashed"
        return meaning + ("; the test installer was told to end with it" if code == asked else
                          "; not a code the test asked for")
    if code == asked:
        return "the installer ran and ended with the code the test asked for, passed on"
    if code == 1:
        return ("the setup's own failure code: it failed before or while starting the "
                "installer (one error box, none with /S), or the installer ended with 1")
    if code == TEST_INSTALLER_NO_RECORD:
        return "the test installer's: it ran but could not write its record"
    return "neither 1 nor a code the test asked for: the installer's own, passed on"


def status_meaning(kind, status):
    """What a process's exit status means for a program of this kind."""
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"killed by {name}"
    known = STATUS_MEANINGS.get(kind, {})
    if status in known:
        return known[status]
    if kind in ("setup", "wine", "tool"):
        return "the low 8 bits of the program's exit code (the wine command passes no more)"
    return "not a status this program is known to give"


def tail_of(path):
    """The last KEPT_BYTES of a file as text, "" when it is missing."""
    try:
        with open(path, "rb") as file:
            file.seek(0, os.SEEK_END)
            file.seek(max(0, file.tell() - KEPT_BYTES))
            return file.read().decode("utf-8", "replace")
    except OSError:
        return ""


def split_wine_lines(text):
    """A program's standard error: (its own lines, Wine's lines)."""
    own, wine = [], []
    for line in text.splitlines():
        (wine if WINE_LINE.match(line) else own).append(line)
    return own, wine


def shown_lines(lines, limit=REPORT_LINES):
    """The lines for a report: repeats folded into one with a count, only
    the last `limit` kept."""
    folded = []
    for line in lines:
        if folded and folded[-1][0] == line:
            folded[-1][1] += 1
        else:
            folded.append([line, 1])
    shown = [line if count == 1 else f"{line}  (x{count})" for line, count in folded]
    if len(shown) > limit:
        shown = [f"... {len(shown) - limit} lines before these"] + shown[-limit:]
    return shown


class Run:
    """One run of a program: its command, what it printed and how it ended."""

    def __init__(self, label, command, kind, env, out_path=None, err_path=None):
        self.label = label
        # The Paths of the prefix it ran in; None for a host program.
        self.paths = None
        self.command = [str(word) for word in command]
        self.kind = kind
        self.display = (env or {}).get("DISPLAY")
        asked = (env or {}).get("QUILLMARSH_TEST_EXIT_CODE")
        self.asked = int(asked, 0) if asked else None
        self.out_path = out_path
        self.err_path = err_path
        self.started = time.monotonic()
        self.seconds = None
        self.status = None
        self.timed_out = None
        self.finished = False
        self.process = None
        self.stdout = ""
        self.stderr = ""
        self.wine_lines = []
        self.background = []
        self.background_marks = JOURNAL.background_marks()
        # Set by Case for a setup started through runner.exe, and what the
        # exit file and the record folder held when it ended.
        self.command_line = None
        self.exit_file = None
        self.record_dir = None
        self.exit_text = ""
        self.record_made = []
        # Set for box_helper.exe: the file it writes what it read into.
        self.box_file = None
        self.box_lines = []
        # (heading, lines) added by the harness or a test.
        self.notes = []

    @property
    def live(self):
        return self.process is not None and self.process.poll() is None

    def finish(self, status):
        """Takes in what the run left: its output, Wine's lines, its code."""
        if self.finished:
            return
        self.status = status
        self.seconds = time.monotonic() - self.started
        self.snapshot()
        self.finished = True

    def snapshot(self):
        """What the run has left so far; the files it wrote to are read
        before a later run of the same case writes them again."""
        if self.finished:
            return
        if self.out_path:
            self.stdout = tail_of(self.out_path)
        if self.err_path:
            own, self.wine_lines = split_wine_lines(tail_of(self.err_path))
            self.stderr = "".join(line + "\n" for line in own)
        self.background = JOURNAL.background_since(self.background_marks)
        if self.exit_file is not None:
            self.exit_text = (self.exit_file.read_text(errors="replace").strip()
                              if self.exit_file.exists() else "")
        if self.record_dir is not None and self.record_dir.exists():
            self.record_made = sorted(path.stem for path in self.record_dir.iterdir())
        if self.box_file is not None and self.box_file.exists():
            self.box_lines = self.box_file.read_bytes().decode("utf-16-le", "replace").splitlines()

    def abandon(self, limit):
        """Ends a run that outlived limit, after noting what it showed."""
        self.timed_out = limit
        JOURNAL.capture_screen(self.paths, self.display)
        self.process.kill()
        self.process.wait()

    def exit_line(self):
        seconds = f"{self.seconds:.1f} s" if self.seconds is not None else "still running"
        if self.timed_out is not None:
            return (f"no exit: still running after {self.timed_out} s, ended by the test "
                    f"(a timeout on the Python side), {seconds}")
        if not self.finished:
            return "still running when the test failed"
        if self.status is None:
            return "not started"
        return f"status {self.status}: {status_meaning(self.kind, self.status)}, {seconds}"

    def setup_lines(self):
        """For a setup started through runner.exe: its whole exit code."""
        lines = []
        if self.command_line is not None:
            lines.append(f"the setup's command line: {self.command_line}")
        text = self.exit_text
        if text.isdigit():
            code = int(text)
            lines.append(f"the setup's exit code: {hex_code(code)}: "
                         f"{setup_code_meaning(code, self.asked)}")
        elif text:
            lines.append(f"runner.exe's reason: {describe_runner_reason(text)}")
        elif self.exit_file:
            lines.append("the setup's exit code: none written (runner.exe did not finish)")
        if self.record_dir is not None:
            lines.append("the test installer's record: " + (
                ", ".join(self.record_made) if self.record_made
                else "none: the installer did not run, or wrote nothing"))
        return lines

    def uneventful(self):
        """Ended with 0 and printed nothing of note: a line says it all."""
        return (self.finished and self.status == 0 and self.exit_file is None
                and not (self.stdout or self.stderr or self.notes or self.box_file)
                and not self.background
                and all(ROUTINE_WINE_LINE.search(line) for line in self.wine_lines))

    def describe(self, number=None):
        self.snapshot()
        head = f"[{number}] " if number is not None else ""
        if self.uneventful():
            return self.summary(number) if number is not None else self.exit_line()
        lines = [f"{head}{self.label} ({self.kind}): {self.exit_line()}",
                 f"    command: {subprocess.list2cmdline(self.command)}"]
        if self.display:
            lines.append(f"    display: {self.display}")
        lines += ["    " + line for line in self.setup_lines()]
        routine = [line for line in self.wine_lines if ROUTINE_WINE_LINE.search(line)]
        wine_lines = [line for line in self.wine_lines if not ROUTINE_WINE_LINE.search(line)]
        if routine:
            wine_lines.append(f"(and {len(routine)} notes of files not found or of DOS "
                              "attributes not kept, as every run has: the log holds them)")
        streams = [("standard output", self.stdout.splitlines()),
                   ("standard error", self.stderr.splitlines()),
                   ("Wine's lines on its standard error", wine_lines),
                   ("Wine's background processes meanwhile", self.background)]
        if self.box_file is not None:
            streams.append(("what box_helper.exe read", self.box_lines or ["(nothing)"]))
        for heading, text in streams + self.notes:
            if not text:
                if heading != "Wine's background processes meanwhile":
                    lines.append(f"    {heading}: (none)")
                continue
            lines.append(f"    {heading}:")
            lines += ["      | " + line for line in shown_lines(text)]
        return "\n".join(lines)

    def summary(self, number):
        return f"[{number}] {self.label} ({self.kind}): {self.exit_line()}"


def describe_runner_reason(text):
    """runner.exe's reason, with the Win32 error named."""
    found = re.search(r"error (\d+)", text)
    if found and int(found.group(1)) in WIN32_ERROR_NAMES:
        return f"{text} ({WIN32_ERROR_NAMES[int(found.group(1))]})"
    return text


class Journal:
    """Every run of this process, and where the report of a test begins."""

    def __init__(self):
        self.runs = []
        self.mark_at = 0
        # Logs that Wine's background processes write to: the session's.
        self.background_logs = []
        self.capturing = False

    def add(self, run):
        self.runs.append(run)
        return run

    def mark(self):
        """The runs from here on belong to the next report."""
        self.mark_at = len(self.runs)

    def watch(self, *paths):
        for path in paths:
            if path not in self.background_logs:
                self.background_logs.append(path)

    def background_marks(self):
        marks = {}
        for path in self.background_logs:
            try:
                marks[path] = path.stat().st_size
            except OSError:
                marks[path] = 0
        return marks

    def background_since(self, marks):
        """The lines written to the background logs since marks were taken."""
        lines = []
        for path, size in marks.items():
            try:
                with open(path, "rb") as file:
                    file.seek(size)
                    text = file.read(KEPT_BYTES).decode("utf-8", "replace")
            except OSError:
                continue
            lines += [f"{path.name}: {line}" for line in text.splitlines()
                      if not ROUTINE_WINE_LINE.search(line)]
        return lines

    def live_runs(self):
        return [run for run in self.runs if run.live]

    def capture_screen(self, paths, display):
        """Notes what is on the screen before a run in paths's prefix is
        abandoned: the visible X windows and, read through Wine's window
        tree, every dialog up."""
        if self.capturing or paths is None or not (paths.prefix / "system.reg").exists():
            return
        self.capturing = True
        try:
            record = paths.logs / "dialogs-on-screen.txt"
            record.unlink(missing_ok=True)
            run = run_wine(paths, ["wine", str(paths.box_helper), windows_path(record), "list"],
                           "dialogs-on-screen", wine_environment(paths, display=display),
                           timeout=60, kind="box_helper", box_file=record)
            if display:
                run.notes.append(("visible X windows", x_window_titles(display)))
        except (OSError, subprocess.SubprocessError) as error:
            self.runs.append(Run(f"dialogs-on-screen: {error}", [], "box_helper", {}))
        finally:
            self.capturing = False

    def report(self):
        """The runs since the mark, in full, after a line for each of the few before."""
        runs = self.runs[self.mark_at:]
        earlier = self.runs[max(0, self.mark_at - EARLIER_RUNS):self.mark_at]
        folders = sorted({str(run.out_path.parent) for run in runs if run.out_path})
        lines = ["", "==== the runs of this test under Wine (newest last)"
                     + (f"; their logs are in {', '.join(folders)}" if folders else "")
                     + " ===="]
        if earlier:
            lines.append("earlier runs, before this test:")
            first = self.mark_at - len(earlier) + 1
            lines += ["  " + run.summary(first + index) for index, run in enumerate(earlier)]
        if not runs:
            lines.append("this test ran no program")
        for index, run in enumerate(runs):
            lines.append(run.describe(self.mark_at + index + 1))
        lines.append("==== end of the runs ====")
        return "\n".join(lines) + "\n"


JOURNAL = Journal()


class LoggedProcess(subprocess.Popen):
    """A Wine program started in the background; its Run takes in what it
    left as soon as it is seen to have ended."""

    def __init__(self, run, *args, **kwargs):
        self.run = run
        run.process = self
        super().__init__(*args, **kwargs)

    def poll(self):
        status = super().poll()
        if status is not None:
            self.run.finish(status)
        return status

    def wait(self, timeout=None):
        status = super().wait(timeout)
        self.run.finish(status)
        return status


def start_run(paths, command, log_name, env, cwd=None, kind="wine", **fields):
    """Starts a program, its output in two log files; its Run."""
    paths.logs.mkdir(parents=True, exist_ok=True)
    out_path = paths.logs / f"{log_name}.out"
    err_path = paths.logs / f"{log_name}.err"
    run = Run(log_name, command, kind, env, out_path, err_path)
    run.paths = paths
    for name, value in fields.items():
        setattr(run, name, value)
    JOURNAL.add(run)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        try:
            LoggedProcess(run, command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                          env=env, cwd=cwd)
        except OSError as error:
            run.notes.append(("not started", [str(error)]))
            run.finish(None)
            raise
    return run


def run_wine(paths, command, log_name, env, timeout=WINE_RUN_LIMIT_SECONDS, cwd=None,
             kind="wine", **fields):
    """Runs a program to its end, its output in two log files; its Run. One
    that outlives timeout is ended, after what it showed is noted, and
    raises subprocess.TimeoutExpired. A run in which Wine could not start
    one of its processes (wine_start_failure) tested nothing and is run
    again, up to WINE_START_ATTEMPTS in all; each attempt stays in the
    journal, and standard error says that it was repeated."""
    for attempt in range(1, WINE_START_ATTEMPTS + 1):
        run = start_run(paths, command, log_name, env, cwd=cwd, kind=kind, **fields)
        try:
            run.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            run.abandon(timeout)
            raise
        failure = wine_start_failure(run)
        if failure is None or attempt == WINE_START_ATTEMPTS:
            return run
        run.notes.append(("run again", [f"Wine could not start a process ({failure}): "
                                        f"attempt {attempt + 1} of {WINE_START_ATTEMPTS} follows"]))
        print(f"wine_harness: {log_name}: Wine could not start a process ({failure}); "
              f"running it again, attempt {attempt + 1} of {WINE_START_ATTEMPTS}",
              file=sys.stderr, flush=True)
        if run.exit_file is not None:
            run.exit_file.unlink(missing_ok=True)
    return run


def wine_start_failure(run):
    """Wine's line saying that it could not start a process of this run,
    or None."""
    return next((line for line in run.wine_lines if WINE_START_FAILURE.search(line)), None)


def run_logged(paths, command, log_name, env, timeout=WINE_RUN_LIMIT_SECONDS, cwd=None,
               kind="wine"):
    """Runs a Wine command with its output in two log files; its exit status."""
    return run_wine(paths, command, log_name, env, timeout=timeout, cwd=cwd, kind=kind).status


def start_logged(paths, command, log_name, env, cwd=None, kind="wine", **fields):
    """Starts a Wine command in the background, its output in two log files;
    the process (a LoggedProcess)."""
    return start_run(paths, command, log_name, env, cwd=cwd, kind=kind, **fields).process


def run_captured(label, command, kind="tool", **options):
    """subprocess.run with the output captured, for a host program whose
    output the test reads (no Wine: Wine's output never goes to a pipe);
    the run is kept in the journal like the others."""
    run = JOURNAL.add(Run(label, command, kind, options.get("env")))
    try:
        completed = subprocess.run(command, capture_output=True, **options)
    except subprocess.TimeoutExpired as timeout:
        run.timed_out = timeout.timeout
        run.finish(None)
        raise
    run.finish(completed.returncode)
    decode = (lambda data: data if isinstance(data, str) else
              (data or b"").decode("utf-8", "replace"))
    run.stdout = decode(completed.stdout)
    own, run.wine_lines = split_wine_lines(decode(completed.stderr))
    run.stderr = "".join(line + "\n" for line in own)
    return completed


def note(heading, lines):
    """Adds lines under heading to the report of the newest run."""
    if JOURNAL.runs:
        JOURNAL.runs[-1].notes.append((heading, list(lines)))


def error_with_runs(message, *runs):
    """A RuntimeError whose text has the runs that led to it."""
    return RuntimeError("\n".join([message] + [run.describe() for run in runs]))


class ReportingResult(unittest.TextTestResult):
    """unittest's report, with the runs of each failing test, subtest or
    class set-up (JOURNAL.report) below its traceback."""

    def startTest(self, test):
        JOURNAL.mark()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        JOURNAL.mark()

    def addError(self, test, err):
        super().addError(test, err)
        self.attach_runs(self.errors)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.attach_runs(self.failures)

    def addSubTest(self, test, subtest, err):
        counts = len(self.failures), len(self.errors)
        super().addSubTest(test, subtest, err)
        if len(self.failures) > counts[0]:
            self.attach_runs(self.failures)
        elif len(self.errors) > counts[1]:
            self.attach_runs(self.errors)
        JOURNAL.mark()

    @staticmethod
    def attach_runs(reports):
        test, text = reports[-1]
        reports[-1] = (test, text + JOURNAL.report())


class ReportingRunner(unittest.TextTestRunner):
    resultclass = ReportingResult


def run_tests(argv=None, verbosity=2, private_dev=False):
    """The main of every test module here: unittest.main, whose report
    shows what the runs of each failing test did. With private_dev, a run
    as root first starts the module again in a private mount namespace
    (see run_in_private_namespace) and ends with its status."""
    if private_dev and needs_private_dev():
        sys.exit(run_in_private_namespace(sys.modules["__main__"].__file__))
    unittest.main(argv=argv, testRunner=ReportingRunner, verbosity=verbosity)


# --- waiting for Wine -------------------------------------------------------


def wait_until(condition, limit):
    """Looks at condition until it holds or limit seconds have passed; its
    last value. Wine under load takes many times its usual time, so a test
    waits for the event itself, never for a fixed time."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL_INTERVAL_SECONDS)


def x_tool(display, *arguments):
    """Runs an X client on the test display; its status and standard output."""
    result = subprocess.run(list(arguments), env=dict(os.environ, DISPLAY=display),
                            capture_output=True, text=True, timeout=30)
    return result.returncode, result.stdout


def x_window_titles(display):
    """The visible X windows of the display, each with its title."""
    _, output = x_tool(display, "xdotool", "search", "--onlyvisible", "--name", ".")
    titles = []
    for window in output.split():
        _, name = x_tool(display, "xdotool", "getwindowname", window)
        titles.append(f"window {window}: {name.strip()!r}")
    return titles or ["(none)"]


def find_window(display, title, limit, while_running=None):
    """The X window id of the first window named title, once one is there
    (None when limit seconds pass first, or while_running, a process, ends)."""
    def found():
        if while_running is not None and while_running.poll() is not None:
            return "ended"
        status, output = x_tool(display, "xdotool", "search", "--name", title)
        return output.split()[0] if status == 0 and output.split() else None
    window = wait_until(found, limit)
    return None if window == "ended" else window


def dismiss_box(display, window, process, attempts=3, limit_seconds=20):
    """Presses Return in the box `window` until `process` ends; whether it
    did. A key sent while the box is still coming up can be lost under load,
    so it is sent again."""
    for _ in range(attempts):
        # Without a window manager nothing gives the box the keyboard focus;
        # a key sent before focusing it goes nowhere.
        for command in (["xdotool", "windowfocus", "--sync", window], ["xdotool", "key", "Return"]):
            x_tool(display, *command)
        try:
            process.wait(timeout=limit_seconds)
            return True
        except subprocess.TimeoutExpired:
            continue
    note("pressing Return", [f"the process did not end after {attempts} presses, "
                             f"{limit_seconds} s apart"])
    return False


def run_box_helper(paths, record, mode, display, log_name="box-helper", background=False,
                   timeout_ms=None):
    """box_helper.exe reading (and with press, pressing) the setup's box into
    record; its Run, or its process when started in the background."""
    command = ["wine", str(paths.box_helper), windows_path(record), mode]
    if timeout_ms is not None:
        command.append(str(timeout_ms))
    record.unlink(missing_ok=True)
    env = wine_environment(paths, display=display)
    if background:
        return start_logged(paths, command, log_name, env, kind="box_helper", box_file=record)
    return run_wine(paths, command, log_name, env, kind="box_helper", box_file=record)


# --- the prefix and its server ----------------------------------------------


def create_prefix(paths):
    remove_prefix(paths)
    run = run_wine(paths, ["bash", str(WINE_PREFIX_SCRIPT), "create", str(paths.prefix)],
                   "wineboot", wine_environment(paths))
    if run.status != 0:
        raise error_with_runs(f"making the Wine prefix failed; see {paths.logs}", run)
    temp_directory(paths)


def stop_server(paths):
    """Ends the prefix's wineserver and every Wine process of the prefix, and
    waits until the server is gone. A run still going is one a test gives up
    on: what it shows is noted first."""
    live = [run for run in JOURNAL.live_runs()
            if run.paths is not None and run.paths.prefix == paths.prefix]
    if live:
        JOURNAL.capture_screen(paths, live[-1].display)
    env = wine_environment(paths)
    run_logged(paths, ["wineserver", "-k"], "wineserver-kill", env)
    run_logged(paths, ["wineserver", "-w"], "wineserver-wait", env)
    for run in live:
        if run.process.poll() is None:
            run.process.wait(timeout=WINE_RUN_LIMIT_SECONDS)


# The display of each prefix whose session server is meant to be up, by the
# prefix's path: end_live_runs starts the server again after a test gave up
# on a run.
SESSION_DISPLAYS = {}


def end_live_runs(paths):
    """Ends the Wine processes of the prefix that a test gives up on (what
    they show is noted first), then starts the session's server again, so
    that the later runs of the class do not run without it (see
    start_session_server)."""
    stop_server(paths)
    key = str(paths.prefix)
    if key in SESSION_DISPLAYS:
        start_session_server(paths, SESSION_DISPLAYS[key])


def start_session_server(paths, display=None):
    """Starts the prefix's server to stay until stop_server, and waits until
    Wine's session in it is set up.

    Debian's wineserver ends the moment its last program does (-p0), so
    without this every run starts a server and a session of its own. Runs
    then failed now and then for Wine's reasons alone: a program that
    connected as the previous server closed had its connection reset ("wine
    client error:0: recvmsg: Connection reset by peer"), and runner.exe in a
    fresh session sometimes could not start its child (CreateProcessW error
    1359). One server that stays serves every run of a test class instead.

    The session's background processes (explorer, services) keep the
    standard error of the run that started them: the journal watches those
    logs and gives each later run the lines added while it ran.

    A server left by an earlier class is ended first: one that stays (-p)
    would make `wineserver -w` wait for ever. And when the session cannot
    be set up, the server started here is ended before the error, since
    no class cleanup will end it."""
    env = wine_environment(paths, display=display)
    stop_server(paths)
    server = run_wine(paths, ["wineserver", "-p"], "wineserver-start", env)
    if server.status != 0:
        stop_server(paths)
        raise error_with_runs(f"starting the prefix's wineserver failed; see {paths.logs}",
                              server)
    JOURNAL.watch(paths.logs / "wineserver-start.err")
    session = run_wine(paths, ["wine", "cmd", "/c", "exit"], "session-start", env)
    JOURNAL.watch(paths.logs / "session-start.out", paths.logs / "session-start.err")
    if session.status != 0:
        stop_server(paths)
        raise error_with_runs(f"setting up Wine's session failed; see {paths.logs}", session)
    SESSION_DISPLAYS[str(paths.prefix)] = display


def remove_prefix(paths):
    SESSION_DISPLAYS.pop(str(paths.prefix), None)
    if paths.prefix.exists():
        stop_server(paths)
        shutil.rmtree(paths.prefix)


def temp_directory(paths):
    """The Unix path of GetTempPathW's directory inside the prefix."""
    found = sorted((paths.prefix / "drive_c" / "users").glob("*/Temp"))
    if len(found) != 1:
        raise RuntimeError(f"expected one temporary directory in the prefix, found {found}")
    return found[0]


def temp_tree(paths):
    """Every path under the temporary directory, relative to it."""
    root = temp_directory(paths)
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def staging_directories(paths):
    return sorted(path.name for path in temp_directory(paths).glob(STAGING_PREFIX + "*"))


class PrefixSession:
    """Uses the run's prefix, or makes one for a module run on its own; its
    server stays up until close."""

    def __init__(self, display=None):
        self.paths = Paths()
        self.owned = not self.paths.prefix.exists()
        if self.owned:
            create_prefix(self.paths)
        start_session_server(self.paths, display)

    def close(self):
        SESSION_DISPLAYS.pop(str(self.paths.prefix), None)
        if self.owned:
            remove_prefix(self.paths)
        else:
            stop_server(self.paths)


class PrivateDevSession(PrefixSession):
    """A session inside a private mount namespace (run_tests with
    private_dev): a /dev of its own, and a copy of the run's prefix (or a
    new one) without the links of the serial and parallel ports, whose
    server starts in the namespace, since the server opens the files.
    null_before is the identity of the private null device at the start."""

    def __init__(self, display=None, name="prefix-private-dev"):
        make_private_dev()
        self.null_before = device_identity("/dev/null")
        shared = Paths()
        self.paths = Paths()
        self.paths.prefix = shared.work / name
        if self.paths.prefix.exists():
            shutil.rmtree(self.paths.prefix)
        if shared.prefix.exists():
            subprocess.run(["cp", "-a", str(shared.prefix), str(self.paths.prefix)], check=True)
        else:
            create_prefix(self.paths)
        remove_port_links(self.paths.prefix)
        self.owned = True
        start_session_server(self.paths, display)


class SessionTest(unittest.TestCase):
    """A test class over one prefix session, its server up for the whole
    class. With needs_display set, it refuses to run without an X display,
    where an error box that should not appear would return at once instead
    of blocking the run. With private_dev set, its module runs through
    run_tests(private_dev=True), and as root the session is a
    PrivateDevSession."""

    needs_display = False
    private_dev = False

    @classmethod
    def setUpClass(cls):
        cls.display = os.environ.get("DISPLAY")
        if cls.needs_display and not cls.display:
            raise RuntimeError("no X display: run this test under xvfb-run -a")
        if cls.private_dev and needs_private_dev():
            raise RuntimeError("as root, this test runs in a private mount namespace: "
                               "start it through run_tests(private_dev=True)")
        if cls.private_dev and inside_private_dev():
            cls.session = PrivateDevSession(cls.display, f"prefix-private-dev-{cls.__name__}")
        else:
            cls.session = PrefixSession(cls.display)
        # Also when a subclass's own set-up fails: the server would stay.
        cls.addClassCleanup(cls.session.close)
        cls.paths = cls.session.paths

    def assert_null_device_kept(self):
        """In the private namespace: the null device is the one made there,
        with the mode it was given (an attribute reset that reached it
        would have changed that)."""
        if isinstance(self.session, PrivateDevSession):
            self.assertEqual(device_identity("/dev/null"), self.session.null_before,
                             "the run reached the null device")


# --- a private /dev, for runs as root that make device names ---------------
#
# Under Wine as root a plain path reaches the host's devices (`\\??\\nul` is
# the host's /dev/null, `aux` the first serial port). A test that makes such
# names runs itself again in a private mount namespace (`unshare --mount`)
# with a /dev of its own: a tmpfs holding fresh null, zero, full, random and
# urandom nodes (made by mknod) and no serial or parallel ports, and a Wine
# prefix whose dosdevices com*/lpt* links are removed and whose wineserver is
# started inside the namespace (the server opens the files). Afterwards the
# host's /dev/null must still be the same character device. Not as root, a
# test runs as it is: the host's devices then refuse changes.

# Set in the environment of the run inside the namespace.
INSIDE_PRIVATE_DEV = "QUILLMARSH_PRIVATE_DEV"
# The device nodes of the private /dev: name, major, minor.
PRIVATE_DEVICE_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                        ("urandom", 1, 9)]


def needs_private_dev():
    """True for a run as root that is not inside its private namespace yet."""
    return os.geteuid() == 0 and os.environ.get(INSIDE_PRIVATE_DEV) != "1"


def inside_private_dev():
    return os.environ.get(INSIDE_PRIVATE_DEV) == "1"


def device_identity(path):
    own = os.stat(path)
    return stat.S_ISCHR(own.st_mode), own.st_mode, own.st_rdev, own.st_ino, own.st_dev


def make_private_dev():
    """A /dev of this namespace's own, so that no name reaches a host device."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "quillmarsh-dev", "/dev"],
                   check=True)
    for name, major, minor in PRIVATE_DEVICE_NODES:
        path = f"/dev/{name}"
        os.mknod(path, stat.S_IFCHR, os.makedev(major, minor))
        os.chmod(path, 0o666)
    # Read-only: root writes to it all the same, and an attribute reset
    # that reached it would make it writable (measured with the removal's
    # old plain paths: 0444 became 0644), which shows.
    os.chmod("/dev/null", 0o444)
    os.mkdir("/dev/shm", 0o1777)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "quillmarsh-shm", "/dev/shm"],
                   check=True)
    for name, target in [("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")]:
        os.symlink(target, f"/dev/{name}")


def remove_port_links(prefix):
    dosdevices = prefix / "dosdevices"
    for link in list(dosdevices.glob("com*")) + list(dosdevices.glob("lpt*")):
        link.unlink()


def run_in_private_namespace(script):
    """Runs the test script again in a private mount namespace; its status,
    or 1 when the host's /dev/null changed."""
    before = device_identity("/dev/null")
    status = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, str(script)],
        env={**os.environ, INSIDE_PRIVATE_DEV: "1"}, stdin=subprocess.DEVNULL,
    ).returncode
    after = device_identity("/dev/null")
    still_device = subprocess.run(["test", "-c", "/dev/null"]).returncode == 0
    if not still_device or after != before:
        print(f"error: the host's /dev/null changed: {before} -> {after}", file=sys.stderr)
        return 1
    print("the host's /dev/null is the same character device as before")
    return status


# --- payloads ---------------------------------------------------------------


class Entry:
    """One archive member: a directory when data is None, else a file."""

    def __init__(self, name, data=None):
        self.name = name
        self.data = data


def write_tar_python(entries, path, tar_format=tarfile.PAX_FORMAT):
    """An archive with exactly these members, names written as given."""
    with tarfile.open(path, "w", format=tar_format) as archive:
        for entry in entries:
            info = tarfile.TarInfo(entry.name)
            info.mtime = 0
            if entry.data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                archive.addfile(info)
            else:
                info.size = len(entry.data)
                info.mode = 0o644
                archive.addfile(info, _BytesReader(entry.data))


class _BytesReader:
    def __init__(self, data):
        self.data = memoryview(data)
        self.at = 0

    def read(self, count=-1):
        end = len(self.data) if count < 0 else self.at + count
        chunk = self.data[self.at : end]
        self.at += len(chunk)
        return bytes(chunk)


def write_tree(root, files):
    """A fresh tree at root: relative path -> bytes for a file, None for a directory."""
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    for relative, data in files.items():
        target = root / relative
        if data is None:
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)


def write_tar_gnu(entries, path, scratch):
    """The same members archived by GNU tar from a tree on disk (GNU format)."""
    write_tree(scratch, {entry.name: entry.data for entry in entries})
    # --no-recursion with the names in order: exactly these members, no "./".
    subprocess.run(
        ["tar", "--format=gnu", "--no-recursion", "--owner=0", "--group=0", "--mtime=@0",
         "-C", str(scratch), "-cf", str(path), "--"] + [entry.name for entry in entries],
        check=True,
    )


def pack(paths, tar_path, container_path):
    if not paths.host_pack.exists():
        raise RuntimeError(
            f"no quillmarsh-pack at {paths.host_pack}: build the linux-tools preset first "
            "or set QUILLMARSH_HOST_PACK"
        )
    subprocess.run(
        [str(paths.host_pack), "pack", str(tar_path), "-o", str(container_path)],
        check=True, stdout=subprocess.DEVNULL,
    )


def link_setup(paths, container, output):
    """Quillmarsh-Setup.exe around container (None: no payload resource)."""
    output.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [str(paths.link_setup), str(container) if container else "--no-payload", str(output)],
        check=True,
    )


# --- runs -------------------------------------------------------------------


class Case:
    """A fresh folder C:\\Quillmarsh Tests\\<name> holding one setup executable
    and the record folder of the test installer. Runs start in that folder, so
    that whatever the setup might write relative to its current directory
    lands inside the prefix's C: drive, where the tests look."""

    def __init__(self, paths, name):
        self.paths = paths
        self.name = name
        self.unix = paths.prefix / "drive_c" / CASES_FOLDER / name
        if self.unix.exists():
            shutil.rmtree(self.unix)
        self.record = self.unix / "record"
        self.record.mkdir(parents=True)
        self.setup_exe = self.unix / "Quillmarsh-Setup.exe"
        self.work = paths.work / name
        if self.work.exists():
            shutil.rmtree(self.work)
        self.work.mkdir(parents=True)

    @staticmethod
    def windows(unix_path_in_drive_c, paths):
        relative = pathlib.Path(unix_path_in_drive_c).relative_to(paths.prefix / "drive_c")
        return "C:\\" + str(relative).replace("/", "\\")

    @property
    def setup_exe_windows(self):
        return self.windows(self.setup_exe, self.paths)

    @property
    def record_windows(self):
        return self.windows(self.record, self.paths)

    def command_line(self, argument_text):
        """The setup's own command line: quoted path, then the argument text."""
        line = f'"{self.setup_exe_windows}"'
        return f"{line} {argument_text}" if argument_text else line

    def installer_environment(self, exit_code=0):
        return {
            "QUILLMARSH_TEST_RECORD": self.record_windows,
            "QUILLMARSH_TEST_EXIT_CODE": str(exit_code),
        }

    def write_runner_files(self, argument_text):
        command_file = self.work / "command-line.txt"
        exit_file = self.work / "exit-code.txt"
        command_file.write_bytes(self.command_line(argument_text).encode("utf-8"))
        if exit_file.exists():
            exit_file.unlink()
        return command_file, exit_file

    def run(self, argument_text, exit_code=0, display=None, limit=WINE_RUN_LIMIT_SECONDS):
        """Runs the setup through runner.exe; its exact 32-bit exit code.

        A run that outlives limit (seconds) is ended by stopping the
        prefix's server, and fails."""
        command_file, exit_file = self.write_runner_files(argument_text)
        command = [
            "wine", str(self.paths.runner), windows_path(command_file), windows_path(exit_file)
        ]
        env = wine_environment(
            self.paths, display=display, extra=self.installer_environment(exit_code)
        )
        try:
            run = run_wine(self.paths, command, self.name, env, timeout=limit, cwd=self.unix,
                           **self.run_fields(argument_text, exit_file))
        except subprocess.TimeoutExpired:
            end_live_runs(self.paths)
            raise RuntimeError(
                f"{self.name}: the setup did not end within {limit} s; "
                "a message box may have been waiting for a click"
            ) from None
        return read_exit_code(exit_file, run.status)

    def start(self, argument_text, display, extra=None):
        """Starts the setup through runner.exe without waiting for it; the
        process and the file that runner.exe writes the exit code into.
        extra: more environment for the run."""
        command_file, exit_file = self.write_runner_files(argument_text)
        env = wine_environment(self.paths, display=display,
                               extra={**self.installer_environment(), **(extra or {})})
        process = start_logged(
            self.paths,
            ["wine", str(self.paths.runner), windows_path(command_file), windows_path(exit_file)],
            self.name, env, cwd=self.unix, **self.run_fields(argument_text, exit_file))
        return process, exit_file

    def run_fields(self, argument_text, exit_file):
        """What the journal keeps of a run of this case's setup."""
        return {"kind": "runner", "command_line": self.command_line(argument_text),
                "exit_file": exit_file, "record_dir": self.record}

    def installer_record(self):
        """What the test installer wrote, or {} when it did not run."""
        record = {}
        for path in self.record.iterdir():
            record[path.stem] = path.read_bytes().decode("utf-16-le")
        return record


def read_exit_code(exit_file, runner_status):
    text = exit_file.read_text() if exit_file.exists() else ""
    if runner_status != 0 or not text.strip().isdigit():
        reason = describe_runner_reason(text.strip()) if text.strip() else "no reason written"
        raise RuntimeError(f"runner.exe failed (status {runner_status}: "
                           f"{status_meaning('runner', runner_status)}): {reason}")
    return int(text)


def main(argv):
    paths = Paths()
    if argv == ["create"]:
        create_prefix(paths)
    elif argv == ["remove"]:
        remove_prefix(paths)
    else:
        sys.exit("usage: wine_harness.py create|remove")


if __name__ == "__main__":
    main(sys.argv[1:])
