#!/usr/bin/python3
"""windows/release (and through it quillmarsh-release) end to end.

A release of a folder with nested directories, long and non-ASCII names and
a few MiB of files must run under Wine, where the test installer of
tests/wine (packed as Quillmarsh.exe) records the files it sees: exactly the
folder's. The same folder released twice gives byte-identical executables,
signed ones too when SOURCE_DATE_EPOCH fixes the signing time. Every folder
or stub the release must refuse ends in exit status 1, a one-line reason
naming the cause and the output path untouched. `quillmarsh-pack inspect`
and `extract` read the released executable back to the folder. With no
cross compiler on PATH and a prebuilt stub, the demo folder releases.

Run by ctest in the host build (tests/release/CMakeLists.txt gives the
environment), with the release tools of the linux-tools build, as the Linux
bundle ships them, and the host build's sanitized quillmarsh-release for
signing and the refusals; `release_test.py create-prefix|remove-prefix`
manage the Wine prefix that the run shares. Exit status 77 (skipped) when
either build or the Windows build that holds the stub and the Wine helpers is
missing.
"""
import datetime
import hashlib
import os
import pathlib
import random
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tarfile
import threading
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "wine"))
sys.path.insert(0, str(HERE.parent / "common"))
import test_certificates  # noqa: E402
import timestamp_authority  # noqa: E402
import wine_harness  # noqa: E402

SKIPPED = 77
FIXED_EPOCH = "1700000000"
# Arguments given to every released setup; the test installer must receive
# them verbatim behind the bootstrapper's own.
SETUP_ARGUMENTS = '/S --lang en "C:\\Program Files\\Quillmarsh"'
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
# For releases whose subject is not the compression: liblzma's fastest
# preset takes a fraction of the default 9e's time on the folder's few MiB.
# The runs that show the default (the summary, a second release that must
# give the same bytes, the dates in the archive, the demo) keep it.
FAST = ["--preset", "0"]


def setting(name):
    return os.environ.get(name, "")


def stub_path():
    return setting("QUILLMARSH_STUB")


def minimal_program(dll=False):
    """The smallest file the folder check takes for a Windows program: "MZ",
    the offset of the PE signature at 0x3C, and a COFF header whose flags say
    executable image (and DLL when asked)."""
    image = bytearray(0x40 + 4 + 20)
    image[0:2] = b"MZ"
    image[0x3C] = 0x40
    image[0x40:0x44] = b"PE\0\0"
    image[0x44:0x46] = (0x8664).to_bytes(2, "little")
    flags = 0x0022 | (0x2000 if dll else 0)
    image[0x40 + 4 + 18:0x40 + 4 + 20] = flags.to_bytes(2, "little")
    return bytes(image)


def missing_prerequisites():
    """What this test needs and cannot find, as readable lines."""
    needed = {
        "windows/release": setting("QUILLMARSH_RELEASE_SCRIPT"),
        "quillmarsh-release (linux-tools build)": os.path.join(
            setting("QUILLMARSH_HOST_BUILD_DIR"), "quillmarsh-release"),
        "quillmarsh-release (host build)": os.path.join(
            setting("QUILLMARSH_SANITIZED_BUILD_DIR"), "quillmarsh-release"),
        "quillmarsh-pack": setting("QUILLMARSH_PACK"),
        "stub (windows build)": stub_path(),
        "runner.exe (windows build)": setting("QUILLMARSH_RUNNER"),
        "test_installer.exe (windows build)": setting("QUILLMARSH_TEST_INSTALLER"),
        "SoftHSM2's PKCS#11 module": SOFTHSM_MODULE,
    }
    missing = [f"{what}: {path or '(not set)'}" for what, path in needed.items()
               if not path or not os.path.exists(path)]
    for program in ("wine", "wineserver", "osslsigncode", "openssl", "wrestool",
                    "softhsm2-util"):
        if shutil.which(program) is None:
            missing.append(f"{program}: not on PATH")
    return missing


def skip_if_not_ready():
    missing = missing_prerequisites()
    if missing:
        print("release tests skipped: build the windows and linux-tools presets first; missing:")
        for line in missing:
            print("  " + line)
        sys.exit(SKIPPED)


# --- the folder --------------------------------------------------------------


def x86_like(size, seed):
    """Bytes dense in call/jump opcodes with near targets, as in real code."""
    generator = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = generator.randrange(4)
        if kind < 2:
            out.append(0xE8 if kind == 0 else 0xE9)
            out += generator.randrange(-32768, 32768).to_bytes(4, "little", signed=True)
        elif kind == 2:
            out += b"\x48\x89\xe5"
        else:
            out.append(generator.randrange(256))
    return bytes(out[:size])


def release_folder_files(installer):
    """relative path -> bytes (None for a directory) of the released folder.

    Paths are kept below about 180 UTF-16 units so that, under Wine's short
    temporary directory, the test installer's full paths stay below 260."""
    generator = random.Random(5)
    long_dir = "docs/" + "l" * 60 + "/" + "m" * 80
    return {
        "Quillmarsh.exe": installer,
        "data": None,
        "data/readme.txt": b"Quillmarsh release test\r\n",
        "data/empty.bin": b"",
        "empty dir": None,
        "lib": None,
        "lib/plugins": None,
        "lib/plugins/x64": None,
        "lib/plugins/x64/core.dll": x86_like(2_500_000, 1),
        "lib/noise.bin": generator.randbytes(1_200_000),
        "docs": None,
        "docs/" + "l" * 60: None,
        long_dir: None,
        # Over 155 bytes as an archive name, still split into ustar prefix and name.
        long_dir + "/notes.txt": b"long path\n",
        # A last component of over 100 bytes: only a pax path record holds it.
        "docs/" + "n" * 110 + ".txt": b"pax\n",
        "donn\u00e9es": None,
        "donn\u00e9es/\u00fcn\u00efc\u00f8d\u00e9 \u2603.txt": "snow\n".encode(),
        "donn\u00e9es/\u6587\u6863 \U0001f4e6.bin": bytes(range(256)) * 16,
    }


def expected_listing(files):
    """The test installer's view: Windows relative paths -> size or "dir"."""
    return {
        relative.replace("/", "\\"): "dir" if data is None else str(len(data))
        for relative, data in files.items()
    }


def tree_of(root):
    """relative path ('/'-separated) -> bytes, or None for a directory."""
    tree = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root).as_posix()
        tree[relative] = None if path.is_dir() else path.read_bytes()
    return tree


# --- running the release -----------------------------------------------------


class Release:
    def __init__(self, status, stdout, stderr, output):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr
        self.output = output

    @property
    def last_error_line(self):
        lines = self.stderr.strip().splitlines()
        return lines[-1] if lines else ""


# Which build's quillmarsh-release windows/release runs: the linux-tools
# build, as the Linux bundle ships it, or this host build's, under ASan and
# UBSan, for the paths that only these tests reach: sign commands, tokens,
# signers that fail, and the refusals before anything is written. The
# shipped one does the large releases at half the processor time.
SHIPPED = "QUILLMARSH_HOST_BUILD_DIR"
SANITIZED = "QUILLMARSH_SANITIZED_BUILD_DIR"


def run_release(folder, output, scratch, extra=(), epoch=None, env_extra=None, tools=SHIPPED):
    """Runs windows/release with TMPDIR in scratch (which must stay empty)."""
    scratch.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TMPDIR=str(scratch), QUILLMARSH_HOST_BUILD_DIR=setting(tools))
    env.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    env.update(env_extra or {})
    result = wine_harness.run_captured(
        "release " + output.name,
        [setting("QUILLMARSH_RELEASE_SCRIPT"), str(folder), "-o", str(output), *extra],
        stdin=subprocess.DEVNULL, env=env, timeout=600)
    return Release(result.returncode, result.stdout.decode("utf-8", "replace"),
                   result.stderr.decode("utf-8", "replace"), output)


def resource_201(executable):
    result = subprocess.run(
        ["wrestool", "-x", "-R", "--type=10", "--name=201", str(executable)],
        capture_output=True, check=True)
    return result.stdout


def decoded_archive(executable, work):
    container = work / "resource.qmz"
    container.write_bytes(resource_201(executable))
    archive = work / "archive.tar"
    subprocess.run([setting("QUILLMARSH_PACK"), "decode", str(container), "-o", str(archive)],
                   check=True, capture_output=True)
    return archive


def make_certificate(directory, name, subject="/CN=test"):
    """A throw-away self-signed certificate and its key, as PEM files."""
    key = directory / f"{name}-key.pem"
    cert = directory / f"{name}-cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
         "-days", "1", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True)
    return key, cert


def make_tsa_certificate(directory):
    """A throw-away time-stamping certificate: critical timeStamping usage."""
    key = directory / "tsa-key.pem"
    cert = directory / "tsa-cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test TSA",
         "-days", "1", "-keyout", str(key), "-out", str(cert),
         "-addext", "extendedKeyUsage=critical,timeStamping"],
        check=True, capture_output=True)
    return key, cert


def utc_text(seconds):
    """A time as the summary and inspect print it."""
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S UTC")


def osslsigncode_verify(executable, cert):
    return subprocess.run(
        ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(executable)],
        capture_output=True, text=True)


# A signer that records its own argument list and environment, one file per
# run, then becomes the real program.
RECORDING_SIGNER = """#!/bin/sh
record="{records}/$$"
printf '%s\\n' "$@" > "$record.args"
env > "$record.env"
exec {real} "$@"
"""


# Signers that go wrong in each way the release must catch. The last
# argument is the file to sign in place; the first names the way.
SIGNER_STAND_IN = """#!/usr/bin/python3
import os
import subprocess
import sys
import time

import pefile

sys.path.insert(0, {common!r})
import signature_bytes  # noqa: E402

KEY, CERT, OTHER = {key!r}, {cert!r}, {other!r}
SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
mode, path = sys.argv[1], sys.argv[-1]


def sign(digest="sha256", timestamp_url=None):
    stamp = ["-ts", timestamp_url] if timestamp_url else []
    subprocess.run(["osslsigncode", "sign", "-certs", CERT, "-key", KEY, "-h", digest, *stamp,
                    "-in", path, "-out", path + ".new"], check=True, capture_output=True)
    os.replace(path + ".new", path)


def table_of(file):
    data = open(file, "rb").read()
    entry = pefile.PE(data=data).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    return data[entry.VirtualAddress:entry.VirtualAddress + entry.Size]


def put_table(table):
    # Any table there is replaced; the header checksum is made right again.
    data = bytearray(open(path, "rb").read())
    entry = pefile.PE(data=bytes(data)).OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY]
    if entry.VirtualAddress:
        del data[entry.VirtualAddress:]
    data += bytes(-len(data) % 8)
    offset = len(data)
    data += table
    pe = pefile.PE(data=bytes(data))
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].VirtualAddress = offset
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY].Size = len(table)
    pe = pefile.PE(data=pe.write())
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    open(path, "wb").write(pe.write())


if mode == "exit3":
    print("the token is not present", flush=True)
    sys.exit(3)
elif mode == "sleep":
    print("waiting for the PIN", flush=True)
    time.sleep(120)
elif mode == "flip":
    pe = pefile.PE(path)
    text = next(s for s in pe.sections if s.Name.rstrip(b"\\0") == b".text")
    pe.close()
    data = bytearray(open(path, "rb").read())
    data[text.PointerToRawData + 64] ^= 0x01
    open(path, "wb").write(data)
    sign()
elif mode == "transplant":
    put_table(table_of(OTHER))
elif mode == "bad-length":
    sign()
    table = bytearray(table_of(path))
    table[0:4] = (int.from_bytes(table[0:4], "little") + 8).to_bytes(4, "little")
    put_table(bytes(table))
elif mode == "sha1":
    sign("sha1")
elif mode.startswith("flip-"):
    # One byte of the signature's mathematics: see signature_bytes.py.
    field = mode[len("flip-"):]
    sign(timestamp_url=sys.argv[2] if field == "timestamp-signature" else None)
    data = signature_bytes.flipped(open(path, "rb").read(), field)
    open(path, "wb").write(data)
"""


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = wine_harness.PrefixSession()
        cls.addClassCleanup(cls.session.close)
        cls.paths = cls.session.paths
        cls.work = cls.paths.work / "release-files"
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        cls.scratch = cls.work / "tmp"
        cls.files = release_folder_files(cls.paths.test_installer.read_bytes())
        cls.folder = cls.work / "folder"
        wine_harness.write_tree(cls.folder, cls.files)
        cls.first = run_release(cls.folder, cls.work / "first.exe", cls.scratch)
        if cls.first.status != 0:
            raise RuntimeError(f"the release failed:\n{cls.first.stdout}{cls.first.stderr}")

    def tearDown(self):
        left = sorted(p.name for p in self.scratch.iterdir()) if self.scratch.exists() else []
        self.assertEqual(left, [], "the release left files in TMPDIR")

    def run_under_wine(self, case_name, executable):
        case = wine_harness.Case(self.paths, case_name)
        shutil.copyfile(executable, case.setup_exe)
        before = wine_harness.temp_tree(self.paths)
        exit_code = case.run(SETUP_ARGUMENTS, exit_code=3010)
        self.assertEqual(wine_harness.temp_tree(self.paths), before, "temporary directory changed")
        return exit_code, case.installer_record()

    def check_installer_saw_the_folder(self, exit_code, record):
        self.assertEqual(exit_code, 3010, "the installer's exit code was not passed through")
        self.assertIn("files", record, "the test installer did not run")
        listing = {}
        for line in record["files"].splitlines():
            path, size = line.split("\t")
            listing[path] = size
        self.assertEqual(listing, expected_listing(self.files))
        self.assertTrue(record["command_line"].endswith(" " + SETUP_ARGUMENTS))
        self.assertRegex(record["current_directory"], r"\\Quillmarsh-setup-[0-9]+\\Quillmarsh$")

    def test_release_summary_names_sizes_and_checks(self):
        out = self.first.stdout
        size = self.first.output.stat().st_size
        self.assertIn(f"({size} bytes)", out)
        files = sum(data is not None for data in self.files.values())
        # The archive's top directory, Quillmarsh/, counts as one of them.
        directories = len(self.files) - files + 1
        self.assertRegex(out, rf"entries\s+{files} files, {directories} directories")
        # One count: inspect totals the same entries of the same setup.
        inspected = subprocess.run([setting("QUILLMARSH_PACK"), "inspect", str(self.first.output)],
                                   capture_output=True, text=True)
        self.assertIn(f"({directories} directories, {files} files;", inspected.stdout)
        version = subprocess.run(
            [os.path.join(setting("QUILLMARSH_HOST_BUILD_DIR"), "quillmarsh-release"), "--version"],
            capture_output=True, text=True, check=True).stdout.strip()
        self.assertRegex(version, r"^quillmarsh-release \d+\.\d+\.\d+$")
        self.assertIn(f"\n  tool       {version}\n", out)
        # Released without SOURCE_DATE_EPOCH and unsigned: the next test
        # shows that the same bytes come out again.
        self.assertIn("\n  dates      SOURCE_DATE_EPOCH not set: files dated 0 (1970-01-01); "
                      "reproducible while unsigned\n", out)
        self.assertIn("verified   decoded = archive; walked archive = folder", out)
        self.assertIn("checks     resource 201 = verified container; image checks passed", out)
        self.assertRegex(out, r"settings   lc 0 lp 0 pb 0, dictionary \d+ bytes, preset 9e")
        digest = hashlib.sha256(self.first.output.read_bytes()).hexdigest()
        self.assertIn(f"sha256     {digest}", out)
        self.assertRegex(out, r"total\s+[0-9.]+ s")

    def test_release_runs_under_wine_and_the_installer_sees_exactly_the_folder(self):
        self.check_installer_saw_the_folder(*self.run_under_wine("wine-unsigned", self.first.output))

    def test_a_second_release_is_byte_identical(self):
        second = run_release(self.folder, self.work / "second.exe", self.scratch)
        self.assertEqual(second.status, 0, second.stderr)
        self.assertEqual(second.output.read_bytes(), self.first.output.read_bytes())

    def test_source_date_epoch_fixes_every_time_in_the_archive(self):
        dated = run_release(self.folder, self.work / "dated.exe", self.scratch, epoch=FIXED_EPOCH)
        self.assertEqual(dated.status, 0, dated.stderr)
        self.assertNotEqual(dated.output.read_bytes(), self.first.output.read_bytes())
        for executable, expected in [(self.first.output, 0), (dated.output, int(FIXED_EPOCH))]:
            with self.subTest(executable=executable.name):
                with tarfile.open(decoded_archive(executable, self.work)) as archive:
                    members = archive.getmembers()
                    self.assertEqual({m.mtime for m in members}, {expected})
                    self.assertEqual({(m.uid, m.gid, m.uname, m.gname) for m in members},
                                     {(0, 0, "", "")})
                    names = [m.name + ("/" if m.isdir() else "") for m in members]
                    self.assertEqual(names, sorted(names, key=lambda n: n.encode()))

    def test_signed_release_verifies_runs_and_is_reproducible(self):
        # Valid at the fixed epoch, which dates the signature too.
        key, cert = test_certificates.make_certificate(self.work, "reproducible",
                                                       valid_from="20230101000000Z")
        signing = ["--sign-cert", str(cert), "--sign-key", str(key),
                   "--sign-description", "Quillmarsh Setup é", "--sign-url",
                   "https://quillmarsh.example/setup"]
        signed = [run_release(self.folder, self.work / f"signed-{n}.exe", self.scratch,
                              extra=signing + FAST, epoch=FIXED_EPOCH) for n in (1, 2)]
        for release in signed:
            self.assertEqual(release.status, 0, release.stderr)
        self.assertIn("signature  SHA-256, covers this image\n", signed[0].stdout)
        self.assertIn("signer     CN=test\n", signed[0].stdout)
        self.assertIn("verified   signature verified by this tool (libcrypto): ", signed[0].stdout)
        self.assertIn(f"trust      certificate chain: verified by osslsigncode against {cert}",
                      signed[0].stdout)
        self.assertIn("timestamp  none: warning: the signature stops being valid when the "
                      "certificate expires", signed[0].stdout)
        self.assertIn(f"dates      SOURCE_DATE_EPOCH {FIXED_EPOCH}: reproducible, the same folder "
                      "gives the same bytes", signed[0].stdout)
        # Without it, the signature records the current time.
        undated = run_release(self.folder, self.work / "signed-undated.exe", self.scratch,
                              extra=signing + FAST)
        self.assertEqual(undated.status, 0, undated.stderr)
        self.assertIn("dates      SOURCE_DATE_EPOCH not set: signed at the current time, so not "
                      "reproducible: two releases differ", undated.stdout)
        verify = subprocess.run(
            ["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(signed[0].output)],
            capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        # What signtool's /d and /du would have said, as osslsigncode reads it back.
        self.assertIn("Text description: Quillmarsh Setup é\n", verify.stdout)
        self.assertIn("URL description: https://quillmarsh.example/setup\n", verify.stdout)
        self.assertEqual(signed[0].output.read_bytes(), signed[1].output.read_bytes())
        unsigned = run_release(self.folder, self.work / "unsigned.exe", self.scratch,
                               extra=FAST, epoch=FIXED_EPOCH)
        self.assertGreater(signed[0].output.stat().st_size, unsigned.output.stat().st_size)
        inspected = subprocess.run([setting("QUILLMARSH_PACK"), "inspect", str(signed[0].output)],
                                   capture_output=True, text=True)
        self.assertEqual(inspected.returncode, 0, inspected.stderr)
        self.assertEqual(resource_201(signed[0].output), resource_201(unsigned.output))
        self.check_installer_saw_the_folder(*self.run_under_wine("wine-signed", signed[0].output))

    def test_a_signature_that_does_not_verify_leaves_no_output(self):
        key = self.work / "other-key.pem"
        cert = self.work / "other-cert.pem"
        other = self.work / "unrelated-cert.pem"
        for k, c in [(key, cert), (self.work / "unrelated-key.pem", other)]:
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test",
                 "-days", "1", "-keyout", str(k), "-out", str(c)],
                check=True, capture_output=True)
        release = run_release(
            self.folder, self.work / "unverified.exe", self.scratch,
            extra=["--sign-cert", str(cert), "--sign-key", str(key), "--verify-ca", str(other),
                   *FAST], tools=SANITIZED)
        self.assertNotEqual(release.status, 0)
        # Found by the trial signature, before the compression.
        self.assertIn("windows/release: error: the trial signature, before the folder is "
                      f"compressed: the signature does not verify against {other} "
                      "(osslsigncode verify, exit status 1): ", release.last_error_line)
        self.assertNotIn("compressing:", release.stderr)
        self.assertFalse(release.output.exists())

    def test_release_signed_in_a_token_keeps_the_pin_out_of_sight(self):
        key, cert = make_certificate(self.work, "token", "/CN=Quillmarsh token test/O=Tests")
        pin = "pin-5f3a9c-\u00e9"
        token_env = test_certificates.make_token(self.work / "token", key, "release", pin)
        key.unlink()  # the token holds the only copy now
        records = self.work / "signer-records"
        shutil.rmtree(records, ignore_errors=True)
        records.mkdir()
        recording_bin = self.work / "recording-bin"
        shutil.rmtree(recording_bin, ignore_errors=True)
        recording_bin.mkdir()
        stand_in = recording_bin / "osslsigncode"
        stand_in.write_text(RECORDING_SIGNER.format(records=records,
                                                    real=shutil.which("osslsigncode")))
        stand_in.chmod(0o755)
        # Timestamped by the loopback authority too: the path a release
        # engineer's token and time-stamping server take together.
        tsa_key, tsa_cert = make_tsa_certificate(self.work)
        with timestamp_authority.running(tsa_cert, tsa_key, self.work / "authority") as tsa:
            release = run_release(
                self.folder, self.work / "token-signed.exe", self.scratch,
                extra=["--sign-pkcs11-module", SOFTHSM_MODULE,
                       "--sign-key", "pkcs11:token=release;object=signing",
                       "--sign-cert", str(cert), "--timestamp-url", tsa.url, *FAST],
                env_extra={**token_env, "QUILLMARSH_SIGN_PIN": pin,
                           "PATH": f"{recording_bin}:{os.environ['PATH']}"}, tools=SANITIZED)
            # The trial signature's and the release's.
            stamps = tsa.stamped()
        self.assertEqual(release.status, 0, release.stderr)
        verify = osslsigncode_verify(release.output, cert)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        # The names of the subject in either order, as long as both are there.
        self.assertRegex(release.stdout, r"signer     (CN=Quillmarsh token test, O=Tests|"
                                         r"O=Tests, CN=Quillmarsh token test)\n")
        self.assertRegex(release.stdout, r"valid      from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC to "
                                         r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n")
        self.assertEqual(len(stamps), 2, release.stdout)
        self.assertIn(f"timestamp  {utc_text(stamps[-1])}\n", release.stdout)
        inspected = subprocess.run([setting("QUILLMARSH_PACK"), "inspect", str(release.output)],
                                   capture_output=True, text=True)
        self.assertIn(f"\ntimestamp:    {utc_text(stamps[-1])}\n", inspected.stdout)
        # The token's signature and the authority's token, verified by the tool.
        self.assertIn("\nverified:     signature verified by this tool (libcrypto): ",
                      inspected.stdout)
        self.assertIn("  verified   signature verified by this tool (libcrypto): ", release.stdout)
        # The stand-in ran (its version, sign and verify), and saw the PIN
        # nowhere.
        runs = sorted(records.glob("*.args"))
        arguments = [r.read_text(encoding="utf-8") for r in runs]
        self.assertEqual(sorted(a.split("\n")[0] for a in arguments),
                         ["--version", "sign", "sign", "verify", "verify"], arguments)
        self.assertTrue(any("-readpass" in a and "-pkcs11module" in a for a in arguments),
                        arguments)
        recorded = arguments + [r.read_text(encoding="utf-8", errors="replace")
                                for r in records.glob("*.env")]
        for text in recorded + [release.stdout, release.stderr]:
            self.assertNotIn(pin, text)
            self.assertNotIn("QUILLMARSH_SIGN_PIN", text)
        self.check_installer_saw_the_folder(*self.run_under_wine("wine-token", release.output))

    def test_sign_command_signs_in_place_across_blanks_and_non_ascii_paths(self):
        key, cert = make_certificate(self.work, "command")
        base = self.work / "sign\u00e9 \u65e5\u672c \U0001F642"
        shutil.rmtree(base, ignore_errors=True)
        folder = base / "installer folder"
        shutil.copytree(self.folder, folder)
        (base / "out dir").mkdir()
        output = base / "out dir" / "Quillmarsh Setup \u00e9.exe"
        script = base / "signer tools" / "sign in place.sh"
        script.parent.mkdir()
        script.write_text(
            '#!/bin/sh\n'
            'echo "signing $3"\n'
            'osslsigncode sign -certs "$1" -key "$2" -h sha256 -in "$3" -out "$3.new" &&\n'
            'mv "$3.new" "$3"\n', encoding="utf-8")
        script.chmod(0o755)
        command = " ".join(shlex.quote(str(p)) for p in (script, cert, key)) + " {file}"
        release = run_release(folder, output, self.scratch,
                              extra=["--sign-command", command, *FAST], tools=SANITIZED)
        self.assertEqual(release.status, 0, release.stderr)
        verify = osslsigncode_verify(output, cert)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("signature  SHA-256, covers this image\n", release.stdout)
        self.assertIn("verified   signature verified by this tool (libcrypto): ", release.stdout)
        self.assertIn("trust      certificate chain: not checked (whom to trust is the "
                      "platform's: signtool verify /pa or osslsigncode verify)", release.stdout)
        # The signer's output passed through, naming the scratch copy.
        self.assertRegex(release.stderr, rf"signing {re.escape(str(self.scratch))}/"
                                         r"quillmarsh-sign-[^/]+/Quillmarsh-Setup\.exe\n")
        self.check_installer_saw_the_folder(*self.run_under_wine("wine-command", output))

    def test_every_failing_signer_stops_the_release_and_keeps_the_output(self):
        key, cert = make_certificate(self.work, "failing")
        other = self.work / "other-signed.exe"
        signed_other = subprocess.run(
            ["osslsigncode", "sign", "-certs", str(cert), "-key", str(key), "-h", "sha256",
             "-in", str(self.first.output), "-out", str(other)], capture_output=True, text=True)
        self.assertEqual(signed_other.returncode, 0, signed_other.stderr)
        stand_in = self.work / "signer-stand-in.py"
        stand_in.write_text(SIGNER_STAND_IN.format(key=str(key), cert=str(cert), other=str(other),
                                                   common=str(HERE.parent / "common")))
        stand_in.chmod(0o755)
        folder = self.work / "small folder"
        shutil.rmtree(folder, ignore_errors=True)
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program(), "a.txt": b"a"})
        # name, the stand-in's mode (None: a program that is not there), more
        # options, the reason
        rows = [
            ("exits 3", "exit3", [], "the sign command failed ("),
            ("never starts", None, [], "cannot start"),
            ("sleeps past the time limit", "sleep", ["--sign-timeout", "2"],
             "the sign command did not finish within 2 s and was stopped: waiting for the PIN"),
            ("leaves the file unsigned", "unsigned", [], "after signing: not signed"),
            ("flips a byte in .text, then signs", "flip", [],
             "after signing: the signer changed the image outside the signature"),
            ("appends another image's signature", "transplant", [],
             "after signing: the signature covers another image"),
            ("writes a table of the wrong length", "bad-length", [],
             "after signing: the certificate table is malformed"),
            ("signs with SHA-1 only", "sha1", [], "after signing: signed with SHA-1 only"),
            # The mathematics, which no check but ours reads on Windows.
            ("writes a broken signature value", "flip-signature", [],
             "after signing: the signer's signature does not verify"),
            ("changes a signed attribute, the signing time", "flip-signing-time", [],
             "after signing: the signer's signature does not verify"),
            ("changes the signed message digest", "flip-message-digest", [],
             "after signing: the signed message digest is not the digest of the signed content"),
            ("writes a timestamp with a broken signature", "flip-timestamp-signature {url}", [],
             "after signing: the timestamp's signature does not verify"),
        ]
        tsa_key, tsa_cert = make_tsa_certificate(self.work)
        with timestamp_authority.running(tsa_cert, tsa_key, self.work / "failing-authority") as tsa:
            for name, mode, more, reason in rows:
                self.check_failing_signer(stand_in, folder, name, mode and mode.format(url=tsa.url),
                                          more, reason)

    def check_failing_signer(self, stand_in, folder, name, mode, more, reason):
        """One sign command that goes wrong: the release stops with reason and
        keeps the output and TMPDIR as they were."""
        with self.subTest(name):
            output = self.work / "kept.exe"
            output.write_bytes(b"previous release")
            program = str(self.work / "no-such-signer") if mode is None else str(stand_in)
            command = f"{shlex.quote(program)} {mode or ''} {{file}}"
            release = run_release(folder, output, self.scratch,
                                  extra=["--preset", "0", "--sign-command", command, *more],
                                  tools=SANITIZED)
            self.assertEqual(release.status, 1, release.stdout + release.stderr)
            self.assertTrue(release.last_error_line.startswith("windows/release: error: "),
                            release.stderr)
            self.assertIn(reason, release.last_error_line)
            self.assertEqual(output.read_bytes(), b"previous release")
            self.assertEqual(list(self.scratch.iterdir()), [], "the scratch copy is left")

    def test_demo_releases_without_a_cross_compiler_from_a_prebuilt_stub(self):
        demo = self.work / "demo"
        if demo.exists():
            shutil.rmtree(demo)
        source = pathlib.Path(setting("QUILLMARSH_RELEASE_SCRIPT")).parent.parent / "examples" / "demo"
        shutil.copytree(source, demo)
        shutil.copyfile(self.paths.test_installer, demo / "Quillmarsh.exe")
        stub = self.work / "prebuilt-stub.exe"
        shutil.copyfile(stub_path(), stub)
        path = bare_path(self.work / "bare-bin")
        self.assertIsNone(shutil.which("x86_64-w64-mingw32-gcc", path=path))
        self.assertIsNone(shutil.which("cmake", path=path))
        release = run_release(demo, self.work / "demo.exe", self.scratch,
                              extra=["--stub", str(stub)],
                              env_extra={"PATH": path, "QUILLMARSH_RELEASE_NO_BUILD": "1",
                                         "QUILLMARSH_WINDOWS_BUILD_DIR": str(self.work / "none")})
        self.assertEqual(release.status, 0, release.stderr)
        self.assertIn(f"stub       {stub}", release.stdout)
        exit_code, record = self.run_under_wine("wine-demo", release.output)
        self.assertEqual(exit_code, 3010)
        listing = dict(line.split("\t") for line in record["files"].splitlines())
        expected = {}
        for entry in demo.rglob("*"):
            relative = entry.relative_to(demo).as_posix().replace("/", "\\")
            expected[relative] = "dir" if entry.is_dir() else str(entry.stat().st_size)
        self.assertEqual(listing, expected)

    def test_outputs_onto_a_link_a_fifo_and_a_device_respect_them(self):
        regular = run_release(self.folder, self.work / "regular.exe", self.scratch,
                              extra=["--preset", "0"])
        self.assertEqual(regular.status, 0, regular.stderr)
        expected = regular.output.read_bytes()
        kinds = self.work / "kinds"
        if kinds.exists():
            shutil.rmtree(kinds)
        kinds.mkdir()

        (kinds / "target.exe").write_bytes(b"old")
        (kinds / "setup.exe").symlink_to("target.exe")
        release = run_release(self.folder, kinds / "setup.exe", self.scratch,
                              extra=["--preset", "0"])
        self.assertEqual(release.status, 0, release.stderr)
        self.assertTrue((kinds / "setup.exe").is_symlink())
        self.assertEqual((kinds / "target.exe").read_bytes(), expected)

        fifo = kinds / "pipe"
        os.mkfifo(fifo)
        received = bytearray()
        reader = threading.Thread(target=lambda: received.extend(fifo.read_bytes()))
        reader.start()
        release = run_release(self.folder, fifo, self.scratch, extra=["--preset", "0"])
        reader.join(timeout=60)
        self.assertEqual(release.status, 0, release.stderr)
        self.assertTrue(stat.S_ISFIFO(fifo.lstat().st_mode))
        self.assertEqual(bytes(received), expected)

        if os.geteuid() == 0:
            # A node of our own with the null device's numbers, never /dev/null.
            device = kinds / "null"
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            release = run_release(self.folder, device, self.scratch, extra=["--preset", "0"])
            self.assertEqual(release.status, 0, release.stderr)
            self.assertTrue(stat.S_ISCHR(device.lstat().st_mode))
            self.assertEqual(device.lstat().st_rdev, os.makedev(1, 3))
        self.assertEqual(sorted(p.name for p in kinds.iterdir()),
                         ["null", "pipe", "setup.exe", "target.exe"] if os.geteuid() == 0
                         else ["pipe", "setup.exe", "target.exe"])

    def test_help_names_the_subcommands_used_here(self):
        result = subprocess.run([setting("QUILLMARSH_PACK"), "--help"], capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for subcommand in ("decode", "inspect", "extract"):
            self.assertRegex(result.stdout, rf"(?m)^\s*quillmarsh-pack {subcommand}\b")

    def test_inspect_lists_the_folder(self):
        result = subprocess.run([setting("QUILLMARSH_PACK"), "inspect", str(self.first.output)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = {}
        # "<offset> <type> <size> "<sanitized path>"[  name "<raw name>"]"; a
        # sanitized path holds no quote.
        for match in re.finditer(r'^\s+\d+\s+(dir|file)\s+(\d+)\s+"([^"]*)"', result.stdout, re.M):
            kind, size, path = match.groups()
            listed[path.replace("\\", "/")] = "dir" if kind == "dir" else size
        expected = {"Quillmarsh/" + path: "dir" if data is None else str(len(data))
                    for path, data in self.files.items()}
        expected["Quillmarsh"] = "dir"
        self.assertEqual(listed, expected)
        container = resource_201(self.first.output)
        self.assertRegex(result.stdout, rf"container:\s+{len(container)} bytes")
        self.assertRegex(result.stdout, r"properties:\s+0x00 \(lc 0, lp 0, pb 0\)")
        # The default dictionary is the archive's own size.
        unpacked = re.search(r"unpacked:\s+(\d+) bytes", result.stdout).group(1)
        self.assertRegex(result.stdout, rf"dictionary:\s+{unpacked} bytes")

    def test_extract_gives_back_the_folder(self):
        target = self.work / "extracted"
        if target.exists():
            shutil.rmtree(target)
        result = subprocess.run(
            [setting("QUILLMARSH_PACK"), "extract", str(self.first.output), str(target)],
            capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        files = sum(data is not None for data in self.files.values())
        self.assertEqual(result.stdout, f"extracted {files} files and "
                         f"{len(self.files) - files + 1} directories into {target}\n")
        self.assertEqual(sorted(p.name for p in target.iterdir()), ["Quillmarsh"])
        self.assertEqual(tree_of(target / "Quillmarsh"), tree_of(self.folder))


# --- refusals ------------------------------------------------------------------


def bare_path(directory):
    """A PATH that holds only what windows/release itself calls: no cross
    compiler, no CMake, no signer."""
    if directory.exists():
        shutil.rmtree(directory)
    directory.mkdir(parents=True)
    for program in ("bash", "dirname", "sed"):
        (directory / program).symlink_to(shutil.which(program))
    return str(directory)


def sparse(path, size):
    path.touch()
    os.truncate(path, size)


# name, how to spoil a valid folder, what the one-line reason must contain
REFUSALS = [
    ("symbolic link", lambda root: (root / "alias.txt").symlink_to("data/readme.txt"),
     "alias.txt: symbolic link"),
    ("hard link", lambda root: os.link(root / "data" / "readme.txt", root / "copy.txt"),
     "copy.txt: hard link"),
    ("FIFO", lambda root: os.mkfifo(root / "data" / "pipe"), "data/pipe: FIFO"),
    ("case clash", lambda root: (root / "data" / "README.TXT").write_text("x"),
     "only in letter case"),
    ("bad name", lambda root: (root / "what?.txt").write_text("x"),
     "what?.txt: a component holds a control character or one of"),
    ("reserved device name", lambda root: (root / "data" / "nul.txt").write_text("x"),
     "data/nul.txt: a component names a device"),
    ("device name with a superscript digit", lambda root: (root / "COM\u00b2.log").write_text("x"),
     "COM\u00b2.log: a component names a device"),
    ("CONIN$", lambda root: (root / "data" / "conin$").write_text("x"),
     "data/conin$: a component names a device"),
    ("device name with a space before the dot",
     lambda root: (root / "data" / "NUL .txt").write_text("x"),
     "data/NUL .txt: a component names a device"),
    ("short-name form of the installer's name",
     lambda root: (root / "QUILLM~1.EXE").write_bytes(minimal_program()),
     "QUILLM~1.EXE: 'QUILLM~1.EXE' has the form of a Windows short (8.3) name"),
    ("no Quillmarsh.exe", lambda root: (root / "Quillmarsh.exe").unlink(),
     "no Quillmarsh.exe at the top of the folder"),
    ("too large", lambda root: sparse(root / "huge.bin", 200 * 1024 * 1024),
     "a payload holds at most 134217728"),
    ("installer is a Git LFS pointer",
     lambda root: (root / "Quillmarsh.exe").write_text(
         "version https://git-lfs.github.com/spec/v1\noid sha256:" + "0" * 64 + "\nsize 9\n"),
     "Quillmarsh.exe is not a Windows program: it does not start with \"MZ\""),
    ("installer is an empty placeholder", lambda root: (root / "Quillmarsh.exe").write_bytes(b""),
     "Quillmarsh.exe is not a Windows program"),
    ("installer is a DLL",
     lambda root: (root / "Quillmarsh.exe").write_bytes(minimal_program(dll=True)),
     "Quillmarsh.exe is not a Windows program: it is a DLL"),
]


class RefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(setting("QUILLMARSH_TEST_WORK")) / "refusals"
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        cls.scratch = cls.work / "tmp"

    def test_every_refusal_exits_non_zero_with_a_reason_and_no_output(self):
        for name, spoil, reason in REFUSALS:
            with self.subTest(name):
                folder = self.work / "folder"
                wine_harness.write_tree(
                    folder,
                    {"Quillmarsh.exe": minimal_program(), "data": None, "data/readme.txt": b"hello"},
                )
                spoil(folder)
                output = self.work / "Quillmarsh-Setup.exe"
                release = run_release(folder, output, self.scratch, tools=SANITIZED)
                self.assertEqual(release.status, 1, release.stderr)
                self.assertTrue(release.last_error_line.startswith("windows/release: error: "),
                                release.stderr)
                self.assertIn(reason, release.last_error_line)
                self.assertFalse(output.exists(), "an output file was written")
                self.assertEqual(sorted(self.work.glob(".Quillmarsh-Setup.exe*")), [])
                self.assertEqual(list(self.scratch.iterdir()), [], "TMPDIR not cleaned")

    def test_an_output_inside_the_folder_is_refused(self):
        folder = self.work / "inside"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program()})
        release = run_release(folder, folder / "Quillmarsh-Setup.exe", self.scratch,
                              tools=SANITIZED)
        self.assertEqual(release.status, 1)
        self.assertIn("lies inside the installer folder", release.last_error_line)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["Quillmarsh.exe"])

    def test_every_stub_that_cannot_take_the_payload_is_refused(self):
        folder = self.work / "stub-refusals"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program()})
        good = self.work / "good-setup.exe"
        release = run_release(folder, good, self.scratch, extra=["--preset", "0"], tools=SANITIZED)
        self.assertEqual(release.status, 0, release.stderr)
        not_an_image = self.work / "not-an-image.exe"
        not_an_image.write_text("version https://git-lfs.github.com/spec/v1\n")
        rows = [
            ("a setup, not a stub", good, "the stub already carries resource 201"),
            ("a text file", not_an_image, "not a PE32+ x64 image"),
            ("a missing file", self.work / "absent.exe", "cannot read the stub"),
        ]
        for name, stub, reason in rows:
            with self.subTest(name):
                output = self.work / "stub-refused.exe"
                output.write_bytes(b"previous release")
                release = run_release(folder, output, self.scratch,
                                      extra=["--stub", str(stub), "--preset", "0"],
                                      tools=SANITIZED)
                self.assertEqual(release.status, 1, release.stderr)
                self.assertTrue(release.last_error_line.startswith("windows/release: error: "))
                self.assertIn(reason, release.last_error_line)
                self.assertEqual(output.read_bytes(), b"previous release")
                self.assertEqual(sorted(self.work.glob(".stub-refused.exe*")), [])

    def test_signing_without_a_signer_says_how_to_sign_instead(self):
        folder = self.work / "unsigned-host"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program()})
        pem = self.work / "unused.pem"
        pem.write_text("not read\n")
        output = self.work / "unsignable.exe"
        release = run_release(
            folder, output, self.scratch,
            extra=["--sign-cert", str(pem), "--sign-key", str(pem), "--stub", stub_path()],
            env_extra={"PATH": bare_path(self.work / "no-signer-bin"),
                       "QUILLMARSH_RELEASE_NO_BUILD": "1"}, tools=SANITIZED)
        self.assertEqual(release.status, 1, release.stderr)
        self.assertIn("no osslsigncode to sign with", release.last_error_line)
        self.assertIn("platform's signing tool", release.last_error_line)
        self.assertIn("quillmarsh-pack inspect", release.last_error_line)
        self.assertFalse(output.exists())

    def test_an_osslsigncode_older_than_the_tools_support_is_refused_by_name(self):
        folder = self.work / "old-signer"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program()})
        key, cert = make_certificate(self.work, "old-signer")
        old_bin = self.work / "old-signer-bin"
        shutil.rmtree(old_bin, ignore_errors=True)
        old_bin.mkdir()
        # Ubuntu 22.04's release, which would sign nothing but a "Failed".
        stand_in = old_bin / "osslsigncode"
        stand_in.write_text('#!/bin/sh\n[ "$1" = --version ] && '
                            'printf "osslsigncode 2.2, using:\\n" && exit 0\n'
                            'echo Failed; exit 255\n')
        stand_in.chmod(0o755)
        env = {"PATH": f"{old_bin}:{os.environ['PATH']}"}
        output = self.work / "old-signer.exe"
        release = run_release(folder, output, self.scratch,
                              extra=["--sign-cert", str(cert), "--sign-key", str(key), *FAST],
                              env_extra=env, tools=SANITIZED)
        self.assertEqual(release.status, 1, release.stderr)
        self.assertEqual(release.last_error_line,
                         f"windows/release: error: {stand_in} is osslsigncode 2.2, older than "
                         "2.5, the oldest these tools support: install osslsigncode 2.5 or newer")
        self.assertFalse(output.exists())
        # inspect verifies the mathematics itself and only asks osslsigncode
        # about the chain: it says why it has no word on it.
        unsigned = run_release(folder, self.work / "old-signer-unsigned.exe", self.scratch,
                               extra=FAST)
        signed = self.work / "old-signer-signed.exe"
        subprocess.run(["osslsigncode", "sign", "-certs", str(cert), "-key", str(key),
                        "-in", str(unsigned.output), "-out", str(signed)],
                       check=True, capture_output=True)
        inspected = subprocess.run([setting("QUILLMARSH_PACK"), "inspect", str(signed)],
                                   capture_output=True, text=True, env=dict(os.environ, **env))
        self.assertEqual(inspected.returncode, 0, inspected.stderr)
        self.assertIn("\nverified:     signature verified by this tool", inspected.stdout)
        self.assertIn(f"\nosslsigncode: certificate chain not checked: {stand_in} is "
                      "osslsigncode 2.2, older than 2.5", inspected.stdout)

    def test_signing_options_that_cannot_work_are_usage_errors(self):
        folder = self.work / "sign-usage"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program()})
        pem = self.work / "usage.pem"
        pem.write_text("not read\n")
        uri = "pkcs11:token=release;object=signing"
        rows = [
            ("no {file}", ["--sign-command", "signtool sign /a"],
             "the sign command must name the file to sign as {file}"),
            ("a quote left open", ["--sign-command", "sign '{file}"],
             "the sign command: a single quote is not closed"),
            ("a pipe", ["--sign-command", "sign {file} | tee log"],
             "the sign command: '|' would need a shell"),
            ("an empty command", ["--sign-command", " "], "the sign command is empty"),
            ("a command and a key", ["--sign-command", "sign {file}", "--sign-key", str(pem)],
             "--sign-command signs on its own"),
            ("no time at all", ["--sign-command", "sign {file}", "--sign-timeout", "0"],
             "--sign-timeout must be 1 to 86400 seconds (got '0')"),
            ("a time limit without a signer", ["--sign-timeout", "5"], "need a way to sign"),
            ("a description without a signer", ["--sign-description", "x"],
             "need a way to sign"),
            ("a trial without a signer", ["--sign-trial"],
             "--sign-trial needs a way to sign: --sign-command"),
            ("a description for a sign command",
             ["--sign-command", "sign {file}", "--sign-url", "https://example"],
             "give the sign command the description and URL (signtool's /d and /du)"),
            ("a module with a key file",
             ["--sign-pkcs11-module", SOFTHSM_MODULE, "--sign-key", str(pem), "--sign-cert",
              str(pem)], "--sign-key names the key in the token by a pkcs11: URI"),
            ("a token key without its module", ["--sign-key", uri, "--sign-cert", str(pem)],
             "a pkcs11: key needs --sign-pkcs11-module"),
        ]
        for name, options, reason in rows:
            with self.subTest(name):
                output = self.work / "usage.exe"
                output.write_bytes(b"previous release")
                release = run_release(folder, output, self.scratch, extra=options,
                                      tools=SANITIZED)
                self.assertEqual(release.status, 2, release.stderr)
                lines = release.stderr.strip().splitlines()
                self.assertEqual(lines[-1], "Try 'windows/release --help'.")
                self.assertTrue(lines[-2].startswith("windows/release: error: "), lines)
                self.assertIn(reason, lines[-2])
                self.assertEqual(output.read_bytes(), b"previous release")

    def test_a_failed_release_leaves_an_existing_output_as_it_was(self):
        folder = self.work / "keep"
        wine_harness.write_tree(folder, {"Quillmarsh.exe": minimal_program(), "bad|name": b""})
        output = self.work / "existing.exe"
        output.write_bytes(b"previous release")
        release = run_release(folder, output, self.scratch, tools=SANITIZED)
        self.assertEqual(release.status, 1)
        self.assertEqual(output.read_bytes(), b"previous release")


def main(argv):
    skip_if_not_ready()
    if argv == ["create-prefix"]:
        wine_harness.create_prefix(wine_harness.Paths())
    elif argv == ["remove-prefix"]:
        wine_harness.remove_prefix(wine_harness.Paths())
    else:
        wine_harness.run_tests(argv=[sys.argv[0]] + argv)


if __name__ == "__main__":
    main(sys.argv[1:])
