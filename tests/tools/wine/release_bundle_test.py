#!/usr/bin/python3
"""The Windows tools bundle, unpacked, releases a setup under Wine.

quillmarsh-release.exe runs from the unpacked windows-x64 zip, in a folder
whose path has blanks and non-ASCII characters, on an installer folder that
sits so deep on C: that some of its files' full paths pass 260 UTF-16 units,
while their paths inside the archive stay short. The folder holds nested and
empty directories, an empty file, a file of several MiB and names with é,
日本語, an emoji and blanks. The setup it writes must be byte for byte the
one that quillmarsh-release from the unpacked linux-x86_64 bundle writes for
the same folder and SOURCE_DATE_EPOCH. Then that setup runs under Wine: the test
installer inside must see exactly the folder's files, receive the arguments
given to the setup, and its exit code must come back out of the setup.

The Windows tool also signs: its --sign-command reaches a host script by its
Z:\\ path; the script turns the Windows path of the scratch copy it gets into
the host's (winepath -u) and signs it in place with osslsigncode. Wine starts
a Linux program without a process handle, so nothing on the Windows side can
wait for it: the sign command names a batch file, which starts the script
and waits for the marker the script leaves last. The signed setup must
verify, match its folder and stub (quillmarsh-pack verify) and run, with the
installer's exit code back.

The Windows tools check a signature's mathematics themselves, with no
osslsigncode on their PATH (Wine's PATH has none): quillmarsh-pack.exe
inspect and verify say "signature verified" of good signatures (a PEM key, a
key in a SoftHSM token through the Linux tool, an RFC 3161 timestamp from the
loopback authority, a nested signature) and refuse each fault in them (a
byte flipped in the signer's signature value, in the signing time, in the
messageDigest, in the timestamp token's signature) with its own line; the
release refuses a sign command's output with such a fault the same way.

Both release times are printed; they are measurements, not conditions.
"""
import hashlib
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

sys.path.insert(0, os.environ.get("QUILLMARSH_WINE_HARNESS_DIR", ""))
# The signing tests' helpers, beside the harness's folder.
COMMON = pathlib.Path(__file__).resolve().parents[2] / "common"
sys.path.insert(0, str(COMMON))
import signature_bytes  # noqa: E402
import test_certificates  # noqa: E402
import timestamp_authority  # noqa: E402
import wine_harness  # noqa: E402

SOURCE_DATE_EPOCH = "1767225600"  # 2026-01-01 00:00:00 UTC
# The large file of random bytes: across several of the tools' 1 MiB read
# and write pieces, the last one partly filled. Compressing it is most of a
# release's time, paid twice per run, so the test keeps it at a few MiB;
# bench/run_release_tools_bench.sh releases the same folder with the 30 MiB
# file it was measured with.
BIG_FILE_BYTES = 5 * 1024 * 1024 + 4321
BENCH_BIG_FILE_BYTES = 30 * 1024 * 1024
# Windows' classic path limit, terminator included: paths of this many
# units or more need the long form.
MAX_PATH = 260
# Where the bundle is unpacked and where the folder sits, under C:.
TOOLS_FOLDER = "Outils de publication é 日本語 🙂"
DEEP_BASE = "Quillmarsh Tests/release é 日本語"
# Each level is 21 UTF-16 units with its separator (the emoji takes two).
DEEP_LEVEL = "dossier é 日本語 🙂 {:02d}"
DEEP_LEVELS = 9
ARGUMENT_TEXT = '--lang "é 日本語 🙂" /S --dir "C:\\Program Files\\Quillmarsh\\\\"'
INSTALLER_EXIT_CODE = 3010


def units(text):
    """Length in UTF-16 code units, as Windows counts path lengths."""
    return len(text.encode("utf-16-le")) // 2


def folder_files(installer_bytes, big_file_bytes=BENCH_BIG_FILE_BYTES):
    """The installer folder: relative path -> bytes, or None for a directory."""
    big = random.Random(14).randbytes(big_file_bytes)
    return {
        "Quillmarsh.exe": installer_bytes,
        "zero.bin": b"",
        "big file.bin": big,
        "empty dir": None,
        "with space.txt": b"a file name with blanks\r\n",
        "données é": None,
        "données é/日本語": None,
        "données é/日本語/🙂 emoji file.txt": "é 日本語 🙂\n".encode("utf-8"),
        "nested": None,
        "nested/a": None,
        "nested/a/empty": None,
        "nested/a/b": None,
        "nested/a/b/c": None,
        "nested/a/b/c/leaf in the deep.txt": b"leaf\n",
    }


def installer_folder(drive_c):
    """Where the folder sits: deep below C:, a blank and an emoji in its name."""
    folder = drive_c / DEEP_BASE
    for level in range(DEEP_LEVELS):
        folder = folder / DEEP_LEVEL.format(level)
    return folder / "Installer folder 🙂"


def own_errors(log):
    """The lines a Windows tool wrote to its standard error, Wine's apart."""
    return wine_harness.split_wine_lines(log.read_bytes().decode("utf-8", "replace"))[0]


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def only(pattern, directory):
    found = sorted(directory.glob(pattern))
    if len(found) != 1:
        raise RuntimeError(
            f"expected one {pattern} in {directory}, found {[p.name for p in found]}: "
            "run bash scripts/package-tools.sh first"
        )
    return found[0]


# The host signer, started by its Z:\\ path: it gets a Windows path and
# signs the file there in place, then leaves a marker beside it. {after} is
# a command that changes the signed file, or true.
HOST_SIGNER = """#!/bin/sh
file=$(WINEPREFIX='{prefix}' winepath -u "$1")
echo "signing $file"
osslsigncode sign -certs '{cert}' -key '{key}' -h sha256 -in "$file" -out "$file.new" &&
mv "$file.new" "$file" && {after} "$file"
echo $? > "$file.done"
"""
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
TOKEN_PIN = "bundle-pin-7c1e"
# What the Windows tool starts: the host signer beside it (named through the
# batch file's own path, which cmd keeps in UTF-16 where the file's text
# would not be), then a wait for its marker.
WAITING_SIGNER = """@echo off\r
"%~dp0sign in place.sh" "%~1"\r
:wait\r
if not exist "%~1.done" goto wait\r
set /p status=<"%~1.done"\r
exit /b %status%\r
"""


class ReleaseBundleTest(wine_harness.SessionTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        paths = cls.paths
        drive_c = paths.prefix / "drive_c"
        dist = pathlib.Path(wine_harness.setting("QUILLMARSH_DIST"))
        cls.work = paths.work / "release-bundle"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir(parents=True)

        # The bundles as a user gets them: unpacked from the archives.
        cls.windows_tools = drive_c / TOOLS_FOLDER
        shutil.rmtree(cls.windows_tools, ignore_errors=True)
        with zipfile.ZipFile(only("quillmarsh-tools-*-windows-x64.zip", dist)) as archive:
            archive.extractall(cls.windows_tools)
        cls.windows_release = only("*/quillmarsh-release.exe", cls.windows_tools)
        cls.windows_pack = only("*/quillmarsh-pack.exe", cls.windows_tools)
        linux_tools = cls.work / "linux bundle"
        with tarfile.open(only("quillmarsh-tools-*-linux-x86_64.tar.gz", dist)) as archive:
            archive.extractall(linux_tools)
        cls.linux_release = only("*/quillmarsh-release", linux_tools)
        cls.linux_pack = only("*/quillmarsh-pack", linux_tools)

        shutil.rmtree(drive_c / DEEP_BASE, ignore_errors=True)
        cls.folder = installer_folder(drive_c)
        cls.files = folder_files(paths.test_installer.read_bytes(), BIG_FILE_BYTES)
        wine_harness.write_tree(cls.folder, cls.files)
        cls.folder_windows = wine_harness.Case.windows(cls.folder, paths)

        cls.out_dir = drive_c / DEEP_BASE / "sortie é 日本語"
        cls.out_dir.mkdir(parents=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.paths.prefix / "drive_c" / DEEP_BASE, ignore_errors=True)
        shutil.rmtree(cls.windows_tools, ignore_errors=True)
        super().tearDownClass()

    def release_with_windows_tool(self, output, log_name="windows-release"):
        """quillmarsh-release.exe under Wine, from a command line in UTF-8 as a
        terminal gives it (Wine hands the program UTF-16); its Run and the
        seconds taken."""
        tool = wine_harness.Case.windows(self.windows_release, self.paths)
        output_windows = wine_harness.Case.windows(output, self.paths)
        env = wine_harness.wine_environment(
            self.paths, extra={"SOURCE_DATE_EPOCH": SOURCE_DATE_EPOCH}
        )
        command = ["wine", tool, self.folder_windows, "-o", output_windows]
        # The server is up already: the time is the tool's, not Wine's start.
        started = time.monotonic()
        run = wine_harness.run_wine(self.paths, command, log_name, env, kind="tool")
        return run, time.monotonic() - started

    def release_with_linux_tool(self, output):
        env = dict(os.environ, SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH)
        started = time.monotonic()
        run = wine_harness.run_wine(
            self.paths, [str(self.linux_release), str(self.folder), "-o", str(output)],
            "linux-release", env, kind="tool")
        return run, time.monotonic() - started

    def test_windows_tool_gives_the_linux_setup_and_it_installs(self):
        # The layout the test promises: some full paths on C: pass the limit,
        # every path inside the archive stays short.
        longest_host = max(units(self.folder_windows + "\\" + name) for name in self.files)
        longest_archive = max(units("Quillmarsh/" + name) for name in self.files)
        self.assertGreater(longest_host, MAX_PATH)
        self.assertLess(longest_archive, 100)
        self.assertLess(units(self.folder_windows), MAX_PATH)

        windows_setup = self.out_dir / "Quillmarsh-Setup Windows 🙂.exe"
        linux_setup = self.work / "Quillmarsh-Setup-linux.exe"
        windows, windows_seconds = self.release_with_windows_tool(windows_setup)
        linux, linux_seconds = self.release_with_linux_tool(linux_setup)
        print(
            f"release of {len(self.files)} entries, {BIG_FILE_BYTES} bytes in the large file: "
            f"Windows tool under Wine {windows_seconds:.2f} s, Linux tool {linux_seconds:.2f} s, "
            f"ratio {windows_seconds / linux_seconds:.2f}",
            flush=True,
        )
        self.assertEqual(windows.status, 0, windows.stderr)
        self.assertEqual(linux.status, 0, linux.stderr)
        self.assertEqual(sha256(windows_setup), sha256(linux_setup))
        # Its messages are UTF-8 and name the folder as the user wrote it.
        summary = (self.paths.logs / "windows-release.out").read_bytes().decode("utf-8")
        self.assertIn("payload of " + self.folder_windows + "\n", summary)
        # The stub beside the tool, named in the host's own form.
        stub_lines = [line for line in summary.splitlines() if line.split()[:1] == ["stub"]]
        self.assertEqual(len(stub_lines), 1, summary)
        stub_name = re.escape(pathlib.PurePath(os.environ["QUILLMARSH_STUB"]).name)
        self.assertRegex(stub_lines[0], r"^  stub +C:\\[^/]*\\" + stub_name + "$")

        # The setup runs: the installer sees the folder, gets the arguments,
        # and its code comes back.
        case = wine_harness.Case(self.paths, "bundle-release")
        shutil.copyfile(windows_setup, case.setup_exe)
        code = case.run(ARGUMENT_TEXT, exit_code=INSTALLER_EXIT_CODE)
        self.assertEqual(code, INSTALLER_EXIT_CODE)
        record = case.installer_record()
        self.assertTrue(
            record["command_line"].endswith(" " + ARGUMENT_TEXT), record["command_line"]
        )
        seen = sorted(line for line in record["files"].splitlines() if line)
        expected = sorted(
            name.replace("/", "\\") + "\t" + ("dir" if data is None else str(len(data)))
            for name, data in self.files.items()
        )
        self.assertEqual(seen, expected)
        self.assertEqual(wine_harness.staging_directories(self.paths), [])

    def test_windows_tool_signs_through_a_host_signer_and_the_setup_runs(self):
        signer_dir = self.work / "signer é 🙂"
        signer_dir.mkdir()
        key, cert = signer_dir / "key.pem", signer_dir / "cert.pem"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bundle",
             "-days", "1", "-keyout", str(key), "-out", str(cert)],
            check=True, capture_output=True)
        signer = signer_dir / "sign in place.sh"
        signer.write_text(
            HOST_SIGNER.format(prefix=self.paths.prefix, cert=cert, key=key, after="true"),
            encoding="utf-8")
        signer.chmod(0o755)
        waiting = signer_dir / "sign and wait.bat"
        waiting.write_text(WAITING_SIGNER, encoding="ascii")
        folder = self.paths.prefix / "drive_c" / DEEP_BASE / "signed folder é"
        files = {"Quillmarsh.exe": self.paths.test_installer.read_bytes(),
                 "données": None, "données/🙂.txt": b"signed\r\n"}
        wine_harness.write_tree(folder, files)
        output = self.out_dir / "Quillmarsh-Setup signé 🙂.exe"
        tool = wine_harness.Case.windows(self.windows_release, self.paths)
        command = f'"{wine_harness.windows_path(waiting)}" {{file}}'
        env = wine_harness.wine_environment(self.paths)
        release = wine_harness.run_wine(
            self.paths,
            ["wine", tool, wine_harness.Case.windows(folder, self.paths), "-o",
             wine_harness.Case.windows(output, self.paths), "--preset", "0",
             "--sign-command", command],
            "windows-signed-release", env, kind="tool")
        self.assertEqual(release.status, 0, release.stderr)
        self.assertIn("signing ", release.stderr)  # the signer's output, passed through
        summary = (self.paths.logs / "windows-signed-release.out").read_bytes().decode("utf-8")
        self.assertIn("  signature  SHA-256, covers this image\n", summary)
        self.assertIn("  verified   signature verified by this tool (libcrypto): ", summary)

        verify = wine_harness.run_captured(
            "osslsigncode-verify",
            ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(output)], text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        stub = only("*/" + pathlib.PurePath(os.environ["QUILLMARSH_STUB"]).name, self.windows_tools)
        checked = wine_harness.run_captured(
            "linux-pack-verify",
            [str(self.linux_pack), "verify", str(output), "--folder", str(folder),
             "--stub", str(stub)], text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        case = wine_harness.Case(self.paths, "bundle-signed")
        shutil.copyfile(output, case.setup_exe)
        self.assertEqual(case.run("/S", exit_code=INSTALLER_EXIT_CODE), INSTALLER_EXIT_CODE)
        seen = sorted(line for line in case.installer_record()["files"].splitlines() if line)
        expected = sorted(
            name.replace("/", "\\") + "\t" + ("dir" if data is None else str(len(data)))
            for name, data in files.items()
        )
        self.assertEqual(seen, expected)
        self.assertEqual(wine_harness.staging_directories(self.paths), [])

    def signature_lines(self, setup, folder, stub, log_name):
        """quillmarsh-pack.exe inspect and verify of setup under Wine: their
        statuses, inspect's output and verify's last error line."""
        tool = wine_harness.Case.windows(self.windows_pack, self.paths)
        env = wine_harness.wine_environment(self.paths)
        logs = self.paths.logs
        inspected = wine_harness.run_logged(
            self.paths, ["wine", tool, "inspect", wine_harness.Case.windows(setup, self.paths)],
            log_name + "-inspect", env)
        verified = wine_harness.run_logged(
            self.paths,
            ["wine", tool, "verify", wine_harness.Case.windows(setup, self.paths), "--folder",
             wine_harness.Case.windows(folder, self.paths), "--stub",
             wine_harness.Case.windows(stub, self.paths)],
            log_name + "-verify", env)
        errors = own_errors(logs / f"{log_name}-verify.err")
        return (inspected, (logs / f"{log_name}-inspect.out").read_bytes().decode("utf-8"),
                verified, (logs / f"{log_name}-verify.out").read_bytes().decode("utf-8"),
                errors[-1] if errors else "")

    def test_windows_tools_check_the_mathematics_without_osslsigncode(self):
        drive_c = self.paths.prefix / "drive_c"
        work = drive_c / DEEP_BASE / "mathématiques"
        keys = self.work / "mathematics keys"
        folder = work / "folder"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": self.paths.test_installer.read_bytes(),
                                         "a.txt": b"a\r\n"})
        stub = only("*/" + pathlib.PurePath(os.environ["QUILLMARSH_STUB"]).name,
                    self.windows_tools)
        key, cert = test_certificates.make_certificate(keys, "signer", "/CN=bundle/O=Tests")
        tsa_key, tsa_cert = test_certificates.make_certificate(
            keys, "tsa", "/CN=bundle TSA", usage="critical,timeStamping")
        plain = work / "plain.exe"
        # Signed at the current time, within the certificates' validity.
        env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
        subprocess.run([str(self.linux_release), str(folder), "-o", str(plain), "--preset", "0"],
                       check=True, capture_output=True, env=env)

        def osslsigncode(source, target, *options):
            subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key),
                            *options, "-in", str(source), "-out", str(target)],
                           check=True, capture_output=True)
            return target

        # The token's signature through the Linux tool's own PKCS#11 path.
        token_env = test_certificates.make_token(keys / "token", key, "bundle", TOKEN_PIN)
        token_signed = work / "token.exe"
        token_release = subprocess.run(
            [str(self.linux_release), str(folder), "-o", str(token_signed), "--preset", "0",
             "--sign-pkcs11-module", SOFTHSM_MODULE, "--sign-key",
             "pkcs11:token=bundle;object=signing", "--sign-cert", str(cert)],
            capture_output=True, text=True,
            env=dict(env, QUILLMARSH_SIGN_PIN=TOKEN_PIN, **token_env))
        self.assertEqual(token_release.returncode, 0, token_release.stderr)
        with timestamp_authority.running(tsa_cert, tsa_key, keys / "authority") as tsa:
            pem = osslsigncode(plain, work / "pem.exe", "-h", "sha256")
            stamped = osslsigncode(plain, work / "stamped.exe", "-h", "sha256", "-ts", tsa.url)
            nested = osslsigncode(stamped, work / "nested.exe", "-nest", "-h", "sha512", "-ts",
                                  tsa.url)

        def fault(source, field):
            target = work / f"{field}.exe"
            target.write_bytes(signature_bytes.flipped(source.read_bytes(), field))
            return target

        verified = "verified:     signature verified by this tool (libcrypto): "
        rows = [
            ("a PEM key", pem, "SHA-256, covers this image", None),
            ("a key in a token", token_signed, "SHA-256, covers this image", None),
            ("timestamped", stamped, "SHA-256, covers this image", None),
            ("with a timestamped nested signature", nested,
             "SHA-256, covers this image (2 signatures)", None),
            ("a byte flipped in the signer's signature", fault(pem, "signature"), None,
             "the signer's signature does not verify"),
            ("a byte flipped in the signing time", fault(pem, "signing-time"), None,
             "the signer's signature does not verify"),
            ("a byte flipped in the messageDigest", fault(pem, "message-digest"), None,
             "the signed message digest is not the digest of the signed content"),
            ("a byte flipped in the timestamp's signature",
             fault(stamped, "timestamp-signature"), None,
             "the timestamp's signature does not verify"),
        ]
        for number, (name, setup, good, reason) in enumerate(rows):
            with self.subTest(name):
                inspect_status, out, verify_status, verify_out, verify_error = (
                    self.signature_lines(setup, folder, stub, f"mathematics-{number}"))
                # No osslsigncode on the Windows PATH: no word from it.
                self.assertNotIn("\nosslsigncode:", out)
                if good is not None:
                    self.assertEqual(inspect_status, 0, out)
                    self.assertIn("\nsignature:    " + good + "\n", out)
                    self.assertIn("\n" + verified, out)
                    self.assertIn("\ntrust:        certificate chain: not checked (", out)
                    self.assertEqual(verify_status, 0, verify_error)
                    self.assertIn("signature:    covers this image (SHA-256)\n", verify_out)
                else:
                    self.assertEqual(inspect_status, 1, out)
                    self.assertIn("\nsignature:    SHA-256, " + reason + "\n", out)
                    self.assertNotIn(verified, out)
                    self.assertEqual(verify_status, 1, verify_out)
                    self.assertEqual(verify_error, "quillmarsh-pack: error: "
                                     + wine_harness.Case.windows(setup, self.paths) + ": " + reason)

        # The release after a sign command that writes a broken signature.
        signer = keys / "sign and break.sh"
        signer.write_text(HOST_SIGNER.format(
            prefix=self.paths.prefix, cert=cert, key=key,
            after=f"/usr/bin/python3 '{COMMON / 'signature_bytes.py'}' signature"),
            encoding="utf-8")
        signer.chmod(0o755)
        waiting = keys / "sign and wait.bat"
        waiting.write_text(WAITING_SIGNER.replace("sign in place.sh", "sign and break.sh"),
                           encoding="ascii")
        output = work / "refused.exe"
        status = wine_harness.run_logged(
            self.paths,
            ["wine", wine_harness.Case.windows(self.windows_release, self.paths),
             wine_harness.Case.windows(folder, self.paths), "-o",
             wine_harness.Case.windows(output, self.paths), "--preset", "0", "--sign-command",
             f'"{wine_harness.windows_path(waiting)}" {{file}}'],
            "mathematics-release", wine_harness.wine_environment(self.paths))
        errors = own_errors(self.paths.logs / "mathematics-release.err")
        self.assertEqual(status, 1, errors)
        self.assertEqual(errors[-1], "quillmarsh-release: error: after signing: "
                         "the signer's signature does not verify")
        self.assertFalse(output.exists())

    def test_windows_tool_interrupted_during_a_sign_command_signs_nothing(self):
        # A sign command that notes it started, waits, and would only then
        # sign; the tool is interrupted (Ctrl-C: Wine makes SIGINT a console
        # Ctrl-C event) or ended outright (SIGKILL, as TerminateProcess)
        # while it waits.
        drive_c = self.paths.prefix / "drive_c"
        marks = drive_c / "interrupt-marks"
        waiting = self.work / "wait then sign.bat"
        waiting.write_bytes(
            b"@echo off\r\necho started > C:\\interrupt-marks\\started.txt\r\n"
            b"ping -n 8 127.0.0.1 > nul\r\necho woke > C:\\interrupt-marks\\woke.txt\r\n")
        folder = drive_c / "interrupt folder"
        shutil.rmtree(folder, ignore_errors=True)
        wine_harness.write_tree(folder, {"Quillmarsh.exe": self.files["Quillmarsh.exe"]})
        output = self.out_dir / "interrupted.exe"
        tool = wine_harness.Case.windows(self.windows_release, self.paths)
        command = f'cmd /c "{wine_harness.windows_path(waiting)}" {{file}}'
        env = wine_harness.wine_environment(self.paths)
        for how, signal_number in [("Ctrl-C", 2), ("ended", 9)]:
            with self.subTest(how):
                shutil.rmtree(marks, ignore_errors=True)
                marks.mkdir()
                output.write_bytes(b"the previous release")
                scratch_before = set(drive_c.glob("users/*/Temp/quillmarsh-sign-*"))
                err_log = self.paths.logs / f"interrupted-{signal_number}.err"
                with open(err_log, "wb") as err:
                    process = subprocess.Popen(
                        ["wine", tool, wine_harness.Case.windows(folder, self.paths), "-o",
                         wine_harness.Case.windows(output, self.paths), "--preset", "0",
                         "--sign-command", command],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
                    deadline = time.monotonic() + wine_harness.WINE_RUN_LIMIT_SECONDS
                    while not (marks / "started.txt").exists():
                        self.assertIsNone(process.poll(), err_log.read_text(errors="replace"))
                        self.assertLess(time.monotonic(), deadline, "the sign command never ran")
                        time.sleep(0.1)
                    os.kill(process.pid, signal_number)
                    status = process.wait(timeout=wine_harness.WINE_RUN_LIMIT_SECONDS)
                errors = own_errors(err_log)
                left = set(drive_c.glob("users/*/Temp/quillmarsh-sign-*")) - scratch_before
                if signal_number == 2:
                    # STATUS_CONTROL_C_EXIT, as a POSIX status: its low byte.
                    self.assertEqual(status, 0xC000013A & 0xFF, errors)
                    self.assertEqual(errors[-1:],
                                     ["quillmarsh-release: interrupted: nothing was written"])
                    self.assertEqual(left, set())
                else:
                    # Ended, the tool runs no code: its job ends the signer,
                    # its scratch copy of the unsigned setup stays.
                    self.assertEqual(status, -9)
                    for directory in left:
                        shutil.rmtree(directory)
                self.assertEqual(output.read_bytes(), b"the previous release")
                # Past the time the sign command would have woken to sign.
                time.sleep(10)
                self.assertEqual(sorted(p.name for p in marks.iterdir()), ["started.txt"])

    def test_an_output_in_a_missing_directory_is_refused_before_any_work(self):
        output = self.out_dir / "pas là" / "Quillmarsh-Setup.exe"
        release, _ = self.release_with_windows_tool(output, "windows-release-missing")
        self.assertEqual(release.status, 1, release.stderr)
        self.assertEqual(
            release.stderr.splitlines()[-1],
            "quillmarsh-release: error: " + wine_harness.Case.windows(output, self.paths)
            + ": its directory does not exist",
        )
        # Refused before the folder was packed: no progress, no summary.
        self.assertEqual((self.paths.logs / "windows-release-missing.out").read_bytes(), b"")
        self.assertFalse(output.parent.exists())


if __name__ == "__main__":
    wine_harness.run_tests(verbosity=1)
