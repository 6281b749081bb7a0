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

Paths come from the environment that CMake gives each test (QUILLMARSH_*).
"""
import functools
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tarfile
import unittest

# The recipe of every Wine prefix of the project: its environment and how a
# prefix is made are written there once, for the scripts and for these tests.
WINE_PREFIX_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "wine-prefix.sh"
# Guards against a hung Wine process; no test measures time.
WINE_RUN_LIMIT_SECONDS = 300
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


def wine_environment(paths, display=None, extra=None):
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("DISPLAY", "WAYLAND_DISPLAY")
    }
    env.update(prefix_variables(paths.prefix))
    if display:
        env["DISPLAY"] = display
    env.update(extra or {})
    return env


def run_logged(paths, command, log_name, env, timeout=WINE_RUN_LIMIT_SECONDS, cwd=None):
    """Runs a Wine command with its output in two log files; its exit status."""
    paths.logs.mkdir(parents=True, exist_ok=True)
    with open(paths.logs / f"{log_name}.out", "wb") as out, open(
        paths.logs / f"{log_name}.err", "wb"
    ) as err:
        return subprocess.run(
            command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env, timeout=timeout,
            cwd=cwd,
        ).returncode


def start_logged(paths, command, log_name, env, cwd=None):
    """Starts a Wine command in the background, its output in two log files."""
    paths.logs.mkdir(parents=True, exist_ok=True)
    out = open(paths.logs / f"{log_name}.out", "wb")
    err = open(paths.logs / f"{log_name}.err", "wb")
    process = subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env, cwd=cwd
    )
    out.close()
    err.close()
    return process


def dismiss_box(display, window, process, attempts=3, limit_seconds=20):
    """Presses Return in the box `window` until `process` ends; whether it
    did. A key sent while the box is still coming up can be lost under load,
    so it is sent again."""
    env = dict(os.environ, DISPLAY=display)
    for _ in range(attempts):
        # Without a window manager nothing gives the box the keyboard focus;
        # a key sent before focusing it goes nowhere.
        for command in (["xdotool", "windowfocus", "--sync", window], ["xdotool", "key", "Return"]):
            subprocess.run(command, env=env, capture_output=True, timeout=30)
        try:
            process.wait(timeout=limit_seconds)
            return True
        except subprocess.TimeoutExpired:
            continue
    return False


def create_prefix(paths):
    remove_prefix(paths)
    status = run_logged(
        paths, ["bash", str(WINE_PREFIX_SCRIPT), "create", str(paths.prefix)], "wineboot",
        wine_environment(paths),
    )
    if status != 0:
        raise RuntimeError(f"making the Wine prefix failed with status {status}; see {paths.logs}")
    temp_directory(paths)


def stop_server(paths):
    """Ends the prefix's wineserver and every Wine process of the prefix, and
    waits until the server is gone."""
    env = wine_environment(paths)
    run_logged(paths, ["wineserver", "-k"], "wineserver-kill", env)
    run_logged(paths, ["wineserver", "-w"], "wineserver-wait", env)


def start_session_server(paths, display=None):
    """Starts the prefix's server to stay until stop_server, and waits until
    Wine's session in it is set up.

    Debian's wineserver ends the moment its last program does (-p0), so
    without this every run starts a server and a session of its own. Runs
    then failed now and then for Wine's reasons alone: a program that
    connected as the previous server closed had its connection reset ("wine
    client error:0: recvmsg: Connection reset by peer"), and runner.exe in a
    fresh session sometimes could not start its child (CreateProcessW error
    1359). One server that stays serves every run of a test class instead."""
    env = wine_environment(paths, display=display)
    run_logged(paths, ["wineserver", "-w"], "wineserver-wait", env)
    if run_logged(paths, ["wineserver", "-p"], "wineserver-start", env) != 0:
        raise RuntimeError(f"starting the prefix's wineserver failed; see {paths.logs}")
    if run_logged(paths, ["wine", "cmd", "/c", "exit"], "session-start", env) != 0:
        raise RuntimeError(f"setting up Wine's session failed; see {paths.logs}")


def remove_prefix(paths):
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
        if self.owned:
            remove_prefix(self.paths)
        else:
            stop_server(self.paths)


class SessionTest(unittest.TestCase):
    """A test class over one prefix session, its server up for the whole
    class. With needs_display set, it refuses to run without an X display,
    where an error box that should not appear would return at once instead
    of blocking the run."""

    needs_display = False

    @classmethod
    def setUpClass(cls):
        cls.display = os.environ.get("DISPLAY")
        if cls.needs_display and not cls.display:
            raise RuntimeError("no X display: run this test under xvfb-run -a")
        cls.session = PrefixSession(cls.display)
        # Also when a subclass's own set-up fails: the server would stay.
        cls.addClassCleanup(cls.session.close)
        cls.paths = cls.session.paths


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
            status = run_logged(self.paths, command, self.name, env, timeout=limit, cwd=self.unix)
        except subprocess.TimeoutExpired:
            stop_server(self.paths)
            raise RuntimeError(
                f"{self.name}: the setup did not end within {limit} s; "
                "a message box may have been waiting for a click"
            ) from None
        return read_exit_code(exit_file, status)

    def start(self, argument_text, display):
        """Starts the setup through runner.exe without waiting for it."""
        command_file, exit_file = self.write_runner_files(argument_text)
        process = start_logged(
            self.paths,
            ["wine", str(self.paths.runner), windows_path(command_file), windows_path(exit_file)],
            self.name,
            wine_environment(self.paths, display=display, extra=self.installer_environment()),
            cwd=self.unix,
        )
        return process, exit_file

    def installer_record(self):
        """What the test installer wrote, or {} when it did not run."""
        record = {}
        for path in self.record.iterdir():
            record[path.stem] = path.read_bytes().decode("utf-16-le")
        return record


def read_exit_code(exit_file, runner_status):
    text = exit_file.read_text() if exit_file.exists() else ""
    if runner_status != 0 or not text.strip().isdigit():
        raise RuntimeError(f"runner.exe failed (status {runner_status}): {text.strip()!r}")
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
