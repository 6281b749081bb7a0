#!/usr/bin/python3
"""Signing when things go wrong, end to end through windows/release.

Interrupted at any moment (during the compression, the trial signature, a
token signature that waits on a timestamp server that never answers, a sign
command that sleeps before it signs), the release ends its signer, removes
its scratch directory, leaves the output as it was, says "interrupted:
nothing was written" and ends as the signal would have ended it; no signer
signs anything afterwards. Every way a token signature can fail is refused
before the compression, each with its own line, and a wrong PIN costs the
token one failed login (pkcs11-spy's record), not two. The PIN reaches
osslsigncode on no command line, in no environment and in no file, and a
key URI that carries one is refused.

Run by ctest in the host build with the environment of release_script;
exit status 77 (skipped) when the builds it needs are missing.
"""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "common"))
import release_test  # noqa: E402
import test_certificates  # noqa: E402
import timestamp_authority  # noqa: E402
import wine_harness  # noqa: E402

from release_test import SANITIZED, SOFTHSM_MODULE, setting  # noqa: E402

SPY_MODULE = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"
TOKEN_URI = "pkcs11:token=release;object=signing"
PIN = "pin-5f3a9c-\u00e9"
INTERRUPTED_LINE = "windows/release: interrupted: nothing was written"
# Generous: the sanitized tool on a loaded machine.
EVENT_TIMEOUT = 120

# A stand-in for osslsigncode that records its process, arguments,
# environment and the files beside its input while it runs, then becomes the
# real program (same process: exec).
RECORDING_OSSLSIGNCODE = """#!/bin/sh
record="{records}/$$"
printf '%s\\n' "$@" > "$record.args"
env > "$record.env"
for word in "$@"; do
  case $word in */unsigned.exe) ls -la "$(dirname "$word")" > "$record.files"
    cat "$(dirname "$word")"/* > "$record.contents" 2>/dev/null ;;
  esac
done
exec {real} "$@"
"""

# A sign command that notes its process, sleeps, notes that it woke, and
# only then signs its file in place.
SLEEPING_SIGNER = """#!/bin/sh
echo $$ > "{marks}/pid"
sleep {seconds}
touch "{marks}/woke"
osslsigncode sign -certs "{cert}" -key "{key}" -h sha256 -in "$1" -out "$1.new" &&
  mv "$1.new" "$1" && touch "{marks}/signed"
"""


def alive(pid):
    """Whether a process with this pid still runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(condition, what):
    deadline = time.monotonic() + EVENT_TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class RunningRelease:
    """windows/release started in a session of its own (so that a signal to
    its process group stands for a terminal's Ctrl-C), its error stream read
    as it comes."""

    def __init__(self, folder, output, scratch, extra, env_extra=None, ignored=(),
                 stderr_reader=None):
        scratch.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, TMPDIR=str(scratch),
                   QUILLMARSH_HOST_BUILD_DIR=setting(SANITIZED))
        env.pop("SOURCE_DATE_EPOCH", None)
        env.update(env_extra or {})
        # Signals the release starts with ignored, as nohup leaves SIGHUP.
        def ignore():
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        self.process = subprocess.Popen(
            [setting("QUILLMARSH_RELEASE_SCRIPT"), str(folder), "-o", str(output), *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=stderr_reader or subprocess.PIPE, env=env, start_new_session=True,
            preexec_fn=ignore)
        self.lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        if stderr_reader is None:
            self.reader.start()

    def read(self):
        for line in self.process.stderr:
            self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def has_line(self, start):
        return any(line.startswith(start) for line in self.lines)

    def finish(self):
        status = self.process.wait(timeout=EVENT_TIMEOUT)
        if self.reader.is_alive():
            self.reader.join(timeout=EVENT_TIMEOUT)
        return status


class SilentServer:
    """A server that accepts connections and never answers: a timestamp
    server that hangs. .connected is set once a client has connected."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.url = f"http://127.0.0.1:{self.socket.getsockname()[1]}/"
        self.connected = threading.Event()
        self.clients = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        try:
            while True:
                client, _ = self.socket.accept()
                self.clients.append(client)
                self.connected.set()
        except OSError:
            pass

    def close(self):
        for client in self.clients:
            client.close()
        self.socket.close()


def refused_port():
    """A loopback port nothing listens on."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class SigningFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(setting("QUILLMARSH_TEST_WORK")) / "signing-faults"
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.work.mkdir(parents=True)
        # Over the size that shows the compression's progress, so that a
        # refusal before it shows by the absence of "compressing:"; x86-like
        # bytes take the default preset several seconds.
        cls.folder = cls.work / "folder"
        wine_harness.write_tree(cls.folder, {
            "Quillmarsh.exe": release_test.minimal_program(),
            "payload.bin": release_test.x86_like(12 << 20, 26),
        })
        cls.key, cls.cert = test_certificates.make_certificate(cls.work, "signer")
        cls.tsa_key, cls.tsa_cert = test_certificates.make_certificate(
            cls.work, "tsa", subject="/CN=test TSA", usage="critical,timeStamping")
        token_key, cls.token_cert = test_certificates.make_certificate(
            cls.work, "token", subject="/CN=Quillmarsh token test")
        cls.token_env = test_certificates.make_token(cls.work / "token", token_key, "release", PIN)
        token_key.unlink()

    def setUp(self):
        self.scratch = self.work / f"tmp-{self._testMethodName}"
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.output = self.work / "Quillmarsh-Setup.exe"
        self.output.write_bytes(b"the previous release")

    def pem(self, *more):
        return ["--sign-cert", str(self.cert), "--sign-key", str(self.key), *more]

    def token(self, *more, module=SOFTHSM_MODULE, key=TOKEN_URI, cert=None):
        return ["--sign-pkcs11-module", module, "--sign-key", key,
                "--sign-cert", str(cert or self.token_cert), *more]

    def token_env_with(self, pin=PIN, **more):
        env = dict(self.token_env, **more)
        if pin is not None:
            env["QUILLMARSH_SIGN_PIN"] = pin
        return env

    def recording_bin(self, records):
        """A PATH directory whose osslsigncode records each of its runs."""
        shutil.rmtree(records, ignore_errors=True)
        records.mkdir(parents=True)
        directory = records / "bin"
        directory.mkdir()
        stand_in = directory / "osslsigncode"
        stand_in.write_text(RECORDING_OSSLSIGNCODE.format(records=records,
                                                          real=shutil.which("osslsigncode")))
        stand_in.chmod(0o755)
        return f"{directory}:{os.environ['PATH']}"

    def assert_nothing_left(self, status, run, signal_number, signer_pids=()):
        self.assertEqual(status, -signal_number, run.lines)
        self.assertEqual(run.lines[-1:], [INTERRUPTED_LINE], run.lines)
        self.assertEqual(sorted(os.listdir(self.scratch)), [])
        self.assertEqual(self.output.read_bytes(), b"the previous release")
        for pid in signer_pids:
            self.assertFalse(alive(pid), f"signer {pid} outlived the release")

    def interrupt(self, run, signal_number):
        # SIGINT to the whole group, as a terminal's Ctrl-C; SIGTERM and
        # SIGHUP to the release alone, as kill and a closed terminal send.
        if signal_number == signal.SIGINT:
            os.killpg(run.process.pid, signal_number)
        else:
            run.process.send_signal(signal_number)

    def test_interrupted_during_the_compression(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signal_number).name):
                shutil.rmtree(self.scratch, ignore_errors=True)
                run = RunningRelease(self.folder, self.output, self.scratch, self.pem())
                wait_for(lambda: run.has_line("compressing:"), "the compression")
                self.interrupt(run, signal_number)
                self.assert_nothing_left(run.finish(), run, signal_number)

    def test_interrupted_while_a_signer_waits_on_a_timestamp_server(self):
        records = self.work / "records"
        for name, extra, env, answers in [
            ("the trial signature, PEM key", self.pem, {}, 0),
            ("the trial signature, token", self.token, self.token_env_with(), 0),
            ("the release's signature, token", self.token, self.token_env_with(), 1),
        ]:
            for signal_number in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(f"{name}, {signal.Signals(signal_number).name}"):
                    shutil.rmtree(self.scratch, ignore_errors=True)
                    path = self.recording_bin(records)
                    with timestamp_authority.running(self.tsa_cert, self.tsa_key,
                                                     self.work / "authority",
                                                     answers=answers) as tsa:
                        run = RunningRelease(self.folder, self.output, self.scratch,
                                             extra("--timestamp-url", tsa.url, "--preset", "0"),
                                             env_extra=dict(env, PATH=path))
                        wait_for(lambda: tsa.held() > 0, "osslsigncode's timestamp request")
                        self.interrupt(run, signal_number)
                        status = run.finish()
                    pids = [int(r.stem) for r in records.glob("*.args")]
                    self.assertTrue(pids)
                    self.assert_nothing_left(status, run, signal_number, pids)

    def test_interrupted_while_a_sign_command_sleeps_nothing_is_ever_signed(self):
        marks = self.work / "marks"
        seconds = 3
        signer = self.work / "sleeping-signer"
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signal_number).name):
                shutil.rmtree(self.scratch, ignore_errors=True)
                shutil.rmtree(marks, ignore_errors=True)
                marks.mkdir()
                signer.write_text(SLEEPING_SIGNER.format(marks=marks, seconds=seconds,
                                                         cert=self.cert, key=self.key))
                signer.chmod(0o755)
                run = RunningRelease(self.folder, self.output, self.scratch,
                                     ["--sign-command", f"{signer} {{file}}", "--preset", "0"])
                wait_for(lambda: (marks / "pid").exists(), "the sign command")
                self.interrupt(run, signal_number)
                status = run.finish()
                pid = int((marks / "pid").read_text())
                self.assert_nothing_left(status, run, signal_number, [pid])
                # Past the time it would have signed: it never woke.
                time.sleep(seconds + 2)
                self.assertEqual(sorted(p.name for p in marks.iterdir()), ["pid"])

    def test_a_signal_ignored_at_the_start_stays_ignored(self):
        # nohup: the release goes on when the terminal closes.
        run = RunningRelease(self.folder, self.output, self.scratch, self.pem("--preset", "1"),
                             ignored=(signal.SIGHUP,))
        wait_for(lambda: run.has_line("compressing:"), "the compression")
        run.process.send_signal(signal.SIGHUP)
        self.assertEqual(run.finish(), 0, run.lines)
        self.assertNotEqual(self.output.read_bytes(), b"the previous release")

    def test_a_reader_ended_by_the_same_ctrl_c_does_not_cut_the_cleanup_short(self):
        # windows/release ... 2>&1 | tee log: the Ctrl-C ends tee too, and the
        # sign command's output then goes to a pipe nobody reads.
        marks = self.work / "pipe-marks"
        shutil.rmtree(marks, ignore_errors=True)
        marks.mkdir()
        signer = self.work / "talking-signer"
        signer.write_text(f'#!/bin/sh\necho $$ > "{marks}/pid"\nwhile :; do echo signing; '
                          "sleep 0.2; done\n")
        signer.chmod(0o755)
        reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        run = RunningRelease(self.folder, self.output, self.scratch,
                             ["--sign-command", f"{signer} {{file}}", "--preset", "0"],
                             stderr_reader=reader.stdin)
        reader.stdin.close()
        wait_for(lambda: (marks / "pid").exists(), "the sign command")
        reader.kill()
        reader.wait()
        os.killpg(run.process.pid, signal.SIGINT)
        self.assertEqual(run.finish(), -signal.SIGINT)
        self.assertEqual(sorted(os.listdir(self.scratch)), [])
        self.assertEqual(self.output.read_bytes(), b"the previous release")
        self.assertFalse(alive(int((marks / "pid").read_text())))

    def release(self, extra, env_extra=None, epoch=None):
        shutil.rmtree(self.scratch, ignore_errors=True)
        return release_test.run_release(self.folder, self.output, self.scratch, extra=extra,
                                        epoch=epoch, env_extra=env_extra, tools=SANITIZED)

    def test_every_token_failure_is_refused_before_the_compression_with_its_line(self):
        refused = refused_port()
        rows = [
            ("a wrong PIN", self.token(), self.token_env_with("0000"), 1,
             "the token refused the PIN (CKR_PIN_INCORRECT): a token locks after a few wrong "
             "tries, so do not retry blind"),
            ("no PIN", self.token(), self.token_env_with(None), 1,
             "the token asks for a PIN and none was given: set QUILLMARSH_SIGN_PIN"),
            ("an empty PIN", self.token(), self.token_env_with(""), 2,
             "QUILLMARSH_SIGN_PIN is set but empty"),
            ("a token label that no token has",
             self.token(key="pkcs11:token=relaese;object=signing"), self.token_env_with(), 1,
             f"no token that {SOFTHSM_MODULE} reaches matches the key's URI "
             "pkcs11:token=relaese;object=signing"),
            ("a certificate that is not the key's", self.token(cert=self.cert),
             self.token_env_with(), 1, f"the certificate {self.cert} is not the key's"),
            ("a library that is not a PKCS#11 module",
             self.token(module="/lib/x86_64-linux-gnu/libz.so.1"), self.token_env_with(), 1,
             "/lib/x86_64-linux-gnu/libz.so.1 cannot be loaded as a PKCS#11 module: "),
            ("a file that is no library", self.token(module="/etc/passwd"),
             self.token_env_with(), 1, "/etc/passwd cannot be loaded as a PKCS#11 module: "),
            ("a timestamp server that refuses connections",
             self.token("--timestamp-url", f"http://127.0.0.1:{refused}/"),
             self.token_env_with(), 1,
             f"the timestamp server http://127.0.0.1:{refused}/ gave no timestamp"),
            ("a PIN in the key's URI",
             self.token(key=TOKEN_URI + "?pin-value=" + "1234"), self.token_env_with(), 2,
             "the key's pkcs11: URI carries the PIN (pin-value)"),
        ]
        for name, extra, env, status, reason in rows:
            with self.subTest(name):
                release = self.release(extra, env)
                self.assertEqual(release.status, status, release.stderr)
                # A usage error is followed by "Try 'windows/release --help'."
                lines = release.stderr.strip().splitlines()
                line = lines[-2] if status == 2 else lines[-1]
                self.assertTrue(line.startswith("windows/release: error: "), lines)
                self.assertIn(reason, line)
                self.assertNotIn("compressing:", release.stderr)
                self.assertNotIn("): Failed", line)
                self.assertEqual(self.output.read_bytes(), b"the previous release")
                self.assertEqual(os.listdir(self.scratch), [])

    def test_a_sign_command_signs_a_trial_first_only_when_asked(self):
        calls = self.work / "trial-calls"
        signer = self.work / "refusing-signer"
        signer.write_text(f'#!/bin/sh\necho "$1" >> "{calls}"\necho "no signing today" >&2\n'
                          "exit 3\n")
        signer.chmod(0o755)
        for name, extra, compressed in [("asked", ["--sign-trial"], False),
                                        ("not asked", [], True)]:
            with self.subTest(name):
                calls.unlink(missing_ok=True)
                release = self.release(["--sign-command", f"{signer} {{file}}", "--preset", "0",
                                        *extra])
                self.assertEqual(release.status, 1, release.stderr)
                self.assertTrue(release.last_error_line.endswith(
                    f"the sign command failed ({signer}, exit status 3): no signing today"),
                    release.last_error_line)
                self.assertEqual(("trial signature" in release.last_error_line), not compressed)
                self.assertEqual(("compressing:" in release.stderr), compressed)
                self.assertEqual(len(calls.read_text().splitlines()), 1)

    def test_a_signing_time_outside_the_certificate_is_refused_before_the_compression(self):
        for epoch, when in [("1700000000", "2023-11-14 22:13:20 UTC (SOURCE_DATE_EPOCH) is before"),
                            ("5000000000", "2128-06-11 08:53:20 UTC (SOURCE_DATE_EPOCH) is after")]:
            with self.subTest(epoch):
                release = self.release(self.pem(), epoch=epoch)
                self.assertEqual(release.status, 1, release.stderr)
                self.assertIn(f"the signing time {when} the certificate's validity, from ",
                              release.last_error_line)
                self.assertNotIn("compressing:", release.stderr)

    def test_a_wrong_pin_costs_the_token_one_failed_login(self):
        if not os.path.exists(SPY_MODULE):
            self.skipTest(f"no {SPY_MODULE} (Debian's opensc)")
        spy_log = self.work / "spy.log"
        spy_log.unlink(missing_ok=True)
        release = self.release(
            self.token(module=SPY_MODULE),
            self.token_env_with("0000", PKCS11SPY=SOFTHSM_MODULE, PKCS11SPY_OUTPUT=str(spy_log)))
        self.assertEqual(release.status, 1, release.stderr)
        self.assertIn("the token refused the PIN", release.last_error_line)
        self.assertEqual(spy_log.read_text(errors="replace").count("CKR_PIN_INCORRECT"), 1)

    def test_the_pin_is_in_no_argument_environment_or_file_of_the_signer(self):
        records = self.work / "pin-records"
        path = self.recording_bin(records)
        release = self.release(self.token("--preset", "0"),
                               self.token_env_with(PATH=path))
        self.assertEqual(release.status, 0, release.stderr)
        signs = [r for r in records.glob("*.args") if r.read_text().startswith("sign\n")]
        self.assertEqual(len(signs), 2, "the trial's and the release's")
        recorded = list(records.glob("*.args")) + list(records.glob("*.env")) + \
            list(records.glob("*.files")) + list(records.glob("*.contents"))
        self.assertTrue(list(records.glob("*.files")))
        for record in recorded:
            text = record.read_bytes()
            self.assertNotIn(PIN.encode(), text, record.name)
            self.assertNotIn(b"QUILLMARSH_SIGN_PIN", text, record.name)
        for text in (release.stdout, release.stderr):
            self.assertNotIn(PIN, text)


def main(argv):
    release_test.skip_if_not_ready()
    unittest.main(argv=[sys.argv[0], "-v"] + argv)


if __name__ == "__main__":
    main(sys.argv[1:])
