#!/usr/bin/python3
"""The bill of materials of a release, end to end.

quillmarsh-release --sbom on a folder with Windows images (one with a version
block full of awkward strings) and awkward file names; then the document is
read with Python's json and checked against the peers: the official
CycloneDX 1.6 JSON schema (kept in tests/data/cyclonedx as the CycloneDX
JavaScript library ships it, validated with Debian's python3-jsonschema, see
cyclonedx_schema.py), hashlib over the folder and the output, pefile over the
images' version blocks, tarfile over the decoded archive for the order. Two
releases with the same SOURCE_DATE_EPOCH give the same document;
quillmarsh-pack sbom gives it again from the setup alone.

`sbom_test.py schema` checks the stored schema itself: the files are the
ones the manifest lists, every reference resolves to one of them, a small
known-good document passes and known-bad ones fail where they break it.

Run by ctest in the host build (tests/release/CMakeLists.txt gives the
environment). Exit status 77 (skipped) when the Windows build that holds the
stub is missing; the schema check needs no build.
"""
import datetime
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import uuid

import jsonschema
import pefile

import cyclonedx_schema

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "wine"))
sys.path.insert(0, str(HERE.parent / "common"))
import test_certificates  # noqa: E402
import wine_harness  # noqa: E402

SKIPPED = 77
FIXED_EPOCH = 1700000000


def setting(name):
    return os.environ.get(name, "")


def stub_path():
    return pathlib.Path(setting("QUILLMARSH_STUB"))


def missing_prerequisites():
    needed = {
        "quillmarsh-release": setting("QUILLMARSH_RELEASE_TOOL"),
        "quillmarsh-pack": setting("QUILLMARSH_PACK"),
        "version sample": setting("QUILLMARSH_VERSION_SAMPLE"),
        "stub (windows build)": str(stub_path()),
    }
    missing = [f"{what}: {path or '(not set)'}" for what, path in needed.items()
               if not path or not os.path.exists(path)]
    for program in ("wrestool", "osslsigncode", "openssl"):
        if shutil.which(program) is None:
            missing.append(f"{program}: not on PATH")
    return missing


def run(command, env_extra=None):
    env = dict(os.environ)
    env.pop("SOURCE_DATE_EPOCH", None)
    env.update(env_extra or {})
    return subprocess.run([str(part) for part in command], capture_output=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=600)


def release(folder, output, sbom, epoch=FIXED_EPOCH, extra=()):
    return run([setting("QUILLMARSH_RELEASE_TOOL"), folder, "-o", output, "--stub", stub_path(),
                "--preset", "0", "--sbom", sbom, *extra],
               env_extra={"SOURCE_DATE_EPOCH": str(epoch)})


def pack_sbom(setup, output, stub):
    return run([setting("QUILLMARSH_PACK"), "sbom", setup, "-o", output, "--stub", stub])


def version_strings(data):
    """ProductName, CompanyName, FileVersion, ProductVersion as pefile reads
    them from a Windows image; None for a file that is none or has no block."""
    try:
        image = pefile.PE(data=data, fast_load=False)
    except pefile.PEFormatError:
        return None
    for info in getattr(image, "FileInfo", None) or []:
        for entry in info:
            if entry.Key == b"StringFileInfo":
                table = entry.StringTable[0].entries
                return {key.decode(): value.decode("utf-8") for key, value in table.items()}
    return None


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def inspected_bootstrapper(image):
    """The digest after "bootstrapper: sha256 " that inspect prints for a
    setup or a stub, or None."""
    result = run([setting("QUILLMARSH_PACK"), "inspect", image])
    for line in result.stdout.decode().splitlines():
        if line.startswith("bootstrapper: sha256 "):
            return line.removeprefix("bootstrapper: sha256 ")
    return None


def last_line(result):
    lines = result.stderr.decode("utf-8", "replace").strip().splitlines()
    return lines[-1] if lines else ""


class SbomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(setting("QUILLMARSH_TEST_WORK")) / "sbom"
        if cls.work.exists():
            shutil.rmtree(cls.work)
        cls.work.mkdir(parents=True)
        sample = pathlib.Path(setting("QUILLMARSH_VERSION_SAMPLE")).read_bytes()
        cls.files = {
            "Quillmarsh.exe": sample,
            "lib/bootstrapper copy.exe": stub_path().read_bytes(),
            "lib/empty.bin": b"",
            "donn\u00e9es/\u00fcn\u00efc\u00f8d\u00e9 \u2603.txt": "snow\n".encode(),
            "donn\u00e9es/it's & [x] {y} #1 %20 \U0001f4e6.txt": b"awkward\n",
            "empty dir": None,
        }
        cls.folder = cls.work / "folder \u00e9"
        wine_harness.write_tree(cls.folder, cls.files)
        cls.output = cls.work / "Quillmarsh-Setup.exe"
        cls.sbom = cls.work / "Quillmarsh-Setup.cdx.json"
        result = release(cls.folder, cls.output, cls.sbom)
        if result.returncode != 0:
            raise RuntimeError("the release failed: " + result.stderr.decode())
        cls.summary = result.stdout.decode()
        cls.text = cls.sbom.read_bytes()
        cls.document = json.loads(cls.text)

    def file_components(self):
        return [c for c in self.document["components"] if c["type"] == "file"]

    def test_the_document_validates_against_the_cyclonedx_1_6_schema(self):
        validator = cyclonedx_schema.validator()
        errors = [f"{list(error.absolute_path)}: {error.message}"
                  for error in validator.iter_errors(self.document)]
        self.assertEqual(errors, [])
        # A document the schema refuses is refused: the check is live.
        broken = dict(self.document, specVersion=1.6)
        self.assertFalse(validator.is_valid(broken))

    def test_every_file_of_the_folder_is_listed_with_its_digest_and_nothing_else(self):
        listed = {c["name"]: c["hashes"] for c in self.file_components()}
        expected = {"Quillmarsh/" + relative: [{"alg": "SHA-256", "content": sha256(data)}]
                    for relative, data in self.files.items() if data is not None}
        self.assertEqual(listed, expected)

    def test_files_come_in_archive_order(self):
        container = subprocess.run(
            ["wrestool", "-x", "-R", "--type=10", "--name=201", str(self.output)],
            capture_output=True, check=True).stdout
        (self.work / "payload.qmz").write_bytes(container)
        decoded = run([setting("QUILLMARSH_PACK"), "decode", self.work / "payload.qmz", "-o",
                       self.work / "payload.tar"])
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        with tarfile.open(self.work / "payload.tar") as archive:
            order = [m.name for m in archive.getmembers() if m.isfile()]
        self.assertEqual([c["name"] for c in self.file_components()], order)

    def test_the_main_component_is_the_output_with_its_installers_version(self):
        component = self.document["metadata"]["component"]
        self.assertEqual(component["name"], "Quillmarsh Setup")
        self.assertEqual(component["type"], "application")
        self.assertEqual(component["hashes"],
                         [{"alg": "SHA-256", "content": sha256(self.output.read_bytes())}])
        installer = version_strings(self.files["Quillmarsh.exe"])
        self.assertEqual(component["version"], installer["ProductVersion"])

    def test_the_bootstrapper_is_the_stub_with_its_version(self):
        bootstrapper = self.document["components"][0]
        stub = stub_path().read_bytes()
        self.assertEqual(bootstrapper["bom-ref"], "bootstrapper")
        self.assertEqual(bootstrapper["hashes"], [{"alg": "SHA-256", "content": sha256(stub)}])
        self.assertEqual(bootstrapper["version"], version_strings(stub)["ProductVersion"])
        # The digest that names the stub in any setup made from it: the stub
        # and this setup give the same, and it is no hash of either file.
        digest = inspected_bootstrapper(stub_path())
        self.assertRegex(digest or "", "^[0-9a-f]{64}$")
        self.assertEqual(inspected_bootstrapper(self.output), digest)
        self.assertNotIn(digest, (sha256(stub), sha256(self.output.read_bytes())))
        self.assertEqual(bootstrapper["properties"],
                         [{"name": "quillmarsh:bootstrapper-sha256", "value": digest}])

    def test_windows_images_carry_their_version_details_as_pefile_reads_them(self):
        images = 0
        for component in self.file_components():
            with self.subTest(component["name"]):
                data = self.files[component["name"].removeprefix("Quillmarsh/")]
                strings = version_strings(data)
                if strings is None:
                    for key in ("version", "publisher", "properties"):
                        self.assertNotIn(key, component)
                    continue
                images += 1
                self.assertEqual(component["version"], strings["FileVersion"])
                self.assertEqual(component["publisher"], strings["CompanyName"])
                self.assertEqual(component["properties"],
                                 [{"name": "quillmarsh:product-name",
                                   "value": strings["ProductName"]}])
        self.assertEqual(images, 2)

    def test_awkward_names_and_strings_round_trip_through_json(self):
        names = {c["name"] for c in self.file_components()}
        for relative, data in self.files.items():
            if data is not None:
                self.assertIn("Quillmarsh/" + relative, names)
        installer = next(c for c in self.file_components()
                         if c["name"] == "Quillmarsh/Quillmarsh.exe")
        self.assertEqual(installer["publisher"], 'Quote "q", back\\slash\tand tab')
        self.assertEqual(installer["properties"][0]["value"],
                         "\u00dcn\u00efc\u00f8d\u00e9 \u2603 Sample")
        # Non-ASCII stays UTF-8 in the text; a tab is escaped, never raw.
        self.assertIn("\u00fcn\u00efc\u00f8d\u00e9 \u2603.txt".encode(), self.text)
        self.assertIn(b'"Quote \\"q\\", back\\\\slash\\tand tab"', self.text)
        self.assertNotIn(b"\t", self.text)

    def test_the_setup_depends_on_the_bootstrapper_and_every_file(self):
        refs = ["bootstrapper"] + [c["bom-ref"] for c in self.file_components()]
        dependencies = self.document["dependencies"]
        self.assertEqual(dependencies[0], {"ref": "setup", "dependsOn": refs})
        self.assertEqual(dependencies[1:], [{"ref": ref, "dependsOn": []} for ref in refs])
        tools = self.document["metadata"]["tools"]["components"]
        self.assertEqual([(t["name"], t["version"]) for t in tools],
                         [("quillmarsh-release", version_strings(stub_path().read_bytes())
                           ["ProductVersion"])])

    def test_the_serial_number_and_the_timestamp_come_from_the_setup_and_the_epoch(self):
        serial = uuid.UUID(self.document["serialNumber"].removeprefix("urn:uuid:"))
        self.assertEqual(serial.version, 8)
        self.assertEqual(serial.variant, uuid.RFC_4122)
        digest = bytes.fromhex(sha256(self.output.read_bytes()))[:16]
        # Only the 4 version bits and 2 variant bits differ from the digest.
        mask = bytes([0xFF] * 6 + [0x0F, 0xFF, 0x3F] + [0xFF] * 7)
        self.assertEqual(bytes(a & m for a, m in zip(serial.bytes, mask)),
                         bytes(a & m for a, m in zip(digest, mask)))
        self.assertEqual(
            self.document["metadata"]["timestamp"],
            datetime.datetime.fromtimestamp(FIXED_EPOCH, datetime.timezone.utc)
            .strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertIn(f"sbom       {self.sbom} (CycloneDX 1.6, {len(self.text)} bytes)",
                      self.summary)

    def test_two_releases_with_the_same_epoch_give_the_same_document(self):
        again = release(self.folder, self.work / "again.exe", self.work / "again.cdx.json")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual((self.work / "again.cdx.json").read_bytes(), self.text)
        later = release(self.folder, self.work / "later.exe", self.work / "later.cdx.json",
                        epoch=FIXED_EPOCH + 86400)
        self.assertEqual(later.returncode, 0, later.stderr)
        document = json.loads((self.work / "later.cdx.json").read_bytes())
        self.assertEqual(document["metadata"]["timestamp"], "2023-11-15T22:13:20Z")
        self.assertEqual(document["components"], self.document["components"])

    def test_pack_sbom_of_the_setup_gives_the_release_document(self):
        target = self.work / "from-pack.cdx.json"
        result = pack_sbom(self.output, target, stub_path())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(target.read_bytes(), self.text)

    def test_a_signed_release_describes_the_signed_file(self):
        # Valid at the fixed epoch, which dates the signature too.
        key, cert = test_certificates.make_certificate(self.work, "sbom-signer",
                                                       valid_from="20230101000000Z")
        signing = ["--sign-cert", str(cert), "--sign-key", str(key)]
        documents = []
        for n in (1, 2):
            output, sbom = self.work / f"signed-{n}.exe", self.work / f"signed-{n}.cdx.json"
            result = release(self.folder, output, sbom, extra=signing)
            self.assertEqual(result.returncode, 0, result.stderr)
            documents.append(sbom.read_bytes())
        self.assertEqual(documents[0], documents[1])
        signed = json.loads(documents[0])
        output = (self.work / "signed-1.exe").read_bytes()
        self.assertNotEqual(output, self.output.read_bytes())
        self.assertEqual(signed["metadata"]["component"]["hashes"][0]["content"], sha256(output))
        self.assertEqual(signed["components"], self.document["components"])
        target = self.work / "signed-from-pack.cdx.json"
        result = pack_sbom(self.work / "signed-1.exe", target, stub_path())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(target.read_bytes(), documents[0])

    def test_verify_checks_that_the_document_describes_the_setup(self):
        changed = self.work / "changed.cdx.json"
        changed.write_bytes(self.text.replace(b'"Quillmarsh Setup"', b'"Quillmarsh Setub"', 1))
        pack = setting("QUILLMARSH_PACK")
        sample = setting("QUILLMARSH_VERSION_SAMPLE")
        rows = [
            ("the release's own document", self.sbom, stub_path(), 0, "",
             f"sbom:         {self.sbom} describes this setup"),
            ("one name changed", changed, stub_path(), 1,
             f"quillmarsh-pack: error: {changed}: the bill of materials does not describe this "
             "setup: line ",
             "not verified: the payload is exactly the folder, the stub made it, the bill of "
             "materials describes another setup"),
            # Made of the stub, the document cannot be checked without it.
            ("another stub", self.sbom, sample, 1,
             f"quillmarsh-pack: error: {self.output}: the stub differs (stub {sample}): ",
             "sbom:         not checked: it is made from the payload and the stub, which do not "
             "both match"),
        ]
        for name, document, stub, status, line, printed in rows:
            with self.subTest(name):
                result = run([pack, "verify", self.output, "--folder", self.folder, "--stub",
                              stub, "--sbom", document])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(printed + "\n", result.stdout.decode())
                if status != 0:
                    self.assertTrue(last_line(result).startswith(line), last_line(result))

    def test_pack_sbom_refusals_and_usage_errors(self):
        container = self.work / "payload-only.qmz"
        container.write_bytes(b"QMZ1" + bytes(40))
        target = self.work / "refused.cdx.json"
        sample = setting("QUILLMARSH_VERSION_SAMPLE")
        pack = setting("QUILLMARSH_PACK")
        rows = [
            ("another stub", [pack, "sbom", self.output, "-o", target, "--stub", sample], 1,
             f"quillmarsh-pack: error: {self.output}: the stub differs (stub {sample}): the "
             f"setup's bootstrapper is sha256 {inspected_bootstrapper(self.output)}, the stub's "),
            ("a setup without a payload",
             [pack, "sbom", stub_path(), "-o", target, "--stub", stub_path()], 1,
             f"quillmarsh-pack: error: {stub_path()}: "),
            ("no output", [pack, "sbom", self.output, "--stub", stub_path()], 2,
             "quillmarsh-pack: error: no output file given (-o <path>)"),
            ("no setup", [pack, "sbom", "-o", target], 2,
             "quillmarsh-pack: error: no input file given"),
            ("a missing stub", [pack, "sbom", self.output, "-o", target, "--stub",
                                self.work / "absent.exe"], 1, "quillmarsh-pack: error: "),
        ]
        for name, command, status, line in rows:
            with self.subTest(name):
                result = run(command)
                self.assertEqual(result.returncode, status, result.stderr)
                message = result.stderr.decode().splitlines()[0]
                self.assertTrue(message.startswith(line), message)
                self.assertFalse(target.exists())

    def test_release_refuses_a_bill_of_materials_path_it_cannot_use(self):
        output = self.work / "refused.exe"
        output.write_bytes(b"previous release")
        rows = [
            ("no path", ["--sbom"], 2, "option --sbom needs a value"),
            ("the output's own path", ["--sbom", output], 2,
             "cannot go to the same place"),
            ("inside the folder", ["--sbom", self.folder / "bom.json"], 1,
             "lies inside the installer folder"),
            ("a directory", ["--sbom", self.work], 1, "is a directory"),
        ]
        for name, extra, status, reason in rows:
            with self.subTest(name):
                result = run([setting("QUILLMARSH_RELEASE_TOOL"), self.folder, "-o", output,
                              "--stub", stub_path(), "--preset", "0", *extra])
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(reason, last_line(result) + result.stderr.decode())
                self.assertEqual(output.read_bytes(), b"previous release")
                self.assertFalse((self.folder / "bom.json").exists())

    def test_both_tools_state_the_version_the_setup_carries(self):
        version = version_strings(stub_path().read_bytes())["ProductVersion"]
        for tool, name in [(setting("QUILLMARSH_PACK"), "quillmarsh-pack"),
                           (setting("QUILLMARSH_RELEASE_TOOL"), "quillmarsh-release")]:
            with self.subTest(name):
                result = run([tool, "--version"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), f"{name} {version}\n")



# A small document that uses what the stored schema takes from the two it
# references: an SPDX licence identifier and a JSF signature.
GOOD_DOCUMENT = {
    "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
    "bomFormat": "CycloneDX",
    "specVersion": "1.6",
    "serialNumber": "urn:uuid:3e671687-395b-41f5-a30f-a58921a69b79",
    "version": 1,
    "metadata": {
        "timestamp": "2023-11-14T22:13:20Z",
        "component": {"type": "application", "bom-ref": "setup", "name": "Sample Setup",
                      "version": "1.0"},
    },
    "components": [{
        "type": "file", "bom-ref": "file-1", "name": "Sample/readme.txt",
        "hashes": [{"alg": "SHA-256", "content": "ba7816bf8f01cfea414140de5dae2223"
                                                 "b00361a396177a9cb410ff61f20015ad"}],
        "licenses": [{"license": {"id": "Apache-2.0"}}],
    }],
    "dependencies": [{"ref": "setup", "dependsOn": ["file-1"]}, {"ref": "file-1", "dependsOn": []}],
    "signature": {"algorithm": "ES256", "value": "c2lnbmF0dXJl"},
}


DELETE = object()


def changed(document, path, value):
    """A deep copy of the document with the value at path replaced (or,
    for DELETE, removed)."""
    copy = json.loads(json.dumps(document))
    *parents, last = path
    target = copy
    for key in parents:
        target = target[key]
    if value is DELETE:
        del target[last]
    else:
        target[last] = value
    return copy


def all_errors(errors):
    """Every error with the errors of the alternatives (oneOf, anyOf) under it."""
    for error in errors:
        yield error
        yield from all_errors(error.context)


class CycloneDxSchemaTest(unittest.TestCase):
    def test_the_stored_files_are_the_ones_the_manifest_lists(self):
        digests = cyclonedx_schema.manifest_digests()
        for name in cyclonedx_schema.FILES:
            with self.subTest(name):
                data = (cyclonedx_schema.DATA / name).read_bytes()
                self.assertEqual(hashlib.sha256(data).hexdigest(), digests[name])

    def test_a_changed_or_unlisted_schema_file_is_refused_naming_it(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        work = pathlib.Path(scratch.name)
        (work / "cyclonedx").mkdir()
        manifest = (cyclonedx_schema.DATA / "MANIFEST.tsv").read_text(encoding="utf-8")
        for name in cyclonedx_schema.FILES:
            shutil.copyfile(cyclonedx_schema.DATA / name, work / name)
        spdx = cyclonedx_schema.FILES[1]
        rows = [
            ("one byte changed", manifest,
             lambda data: data.replace(b'"Apache-2.0"', b'"Apache-2.1"', 1),
             f"{spdx}: sha256 differs"),
            ("no row", "".join(line for line in manifest.splitlines(keepends=True)
                               if not line.startswith(spdx + "\t")),
             lambda data: data, f"{spdx}: no row"),
        ]
        original = (cyclonedx_schema.DATA / spdx).read_bytes()
        for situation, listing, edit, message in rows:
            with self.subTest(situation):
                (work / "MANIFEST.tsv").write_text(listing, encoding="utf-8")
                (work / spdx).write_bytes(edit(original))
                with self.assertRaises(cyclonedx_schema.SchemaFileError) as caught:
                    cyclonedx_schema.validator(root=work)
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)

    def test_every_reference_resolves_to_a_stored_schema(self):
        resolver = cyclonedx_schema.validator().resolver
        references = 0

        def walk(node):
            nonlocal references
            if isinstance(node, dict):
                if isinstance(node.get("$ref"), str):
                    references += 1
                    resolver.resolve(node["$ref"])
                for value in node.values():
                    walk(value)
            elif isinstance(node, list):
                for value in node:
                    walk(value)

        for name in cyclonedx_schema.FILES:
            with self.subTest(name):
                schema = json.loads((cyclonedx_schema.DATA / name).read_text())
                resolver.push_scope(schema["$id"])
                try:
                    walk(schema)
                finally:
                    resolver.pop_scope()
        # The two references to the other files are among them.
        self.assertGreater(references, 300)

    def test_a_known_good_document_is_accepted(self):
        validator = cyclonedx_schema.validator()
        errors = [f"{list(error.absolute_path)}: {error.message}"
                  for error in validator.iter_errors(GOOD_DOCUMENT)]
        self.assertEqual(errors, [])

    def test_known_bad_documents_are_refused_where_they_break_the_schema(self):
        component = ("components", 0)
        rows = [
            # situation, path, new value, (path, keyword) of an error it must give
            ("a number for specVersion", ("specVersion",), 1.6, (("specVersion",), "type")),
            ("another format", ("bomFormat",), "SPDX", (("bomFormat",), "enum")),
            ("no bomFormat", ("bomFormat",), DELETE, ((), "required")),
            ("an unknown top-level member", ("bomVersion",), 1, ((), "additionalProperties")),
            ("a serial number that is no UUID URN", ("serialNumber",), "urn:uuid:setup",
             (("serialNumber",), "pattern")),
            ("a digest of 63 digits", component + ("hashes", 0, "content"), "a" * 63,
             (component + ("hashes", 0, "content"), "pattern")),
            ("an unknown component type", component + ("type",), "folder",
             (component + ("type",), "enum")),
            # From the SPDX schema: its list of licence identifiers.
            ("a licence identifier SPDX does not list",
             component + ("licenses", 0, "license", "id"), "Apache-2.1",
             (component + ("licenses", 0, "license", "id"), "enum")),
            # From the JSF schema: a signer's required members and algorithms.
            ("a signature without its value", ("signature", "value"), DELETE,
             (("signature",), "required")),
            ("a signature algorithm JSF does not name", ("signature", "algorithm"), "MD5",
             (("signature", "algorithm"), "enum")),
        ]
        validator = cyclonedx_schema.validator()
        for situation, path, value, (where, keyword) in rows:
            with self.subTest(situation):
                document = changed(GOOD_DOCUMENT, path, value)
                errors = list(all_errors(validator.iter_errors(document)))
                self.assertIn((where, keyword),
                              [(tuple(error.absolute_path), error.validator) for error in errors])

    def test_a_reference_to_a_schema_left_out_fails_instead_of_going_online(self):
        rows = [
            ("the SPDX list", cyclonedx_schema.FILES[1], "spdx.SNAPSHOT.schema.json"),
            ("the JSF schema", cyclonedx_schema.FILES[2], "jsf-0.82.SNAPSHOT.schema.json"),
        ]
        for situation, left_out, address in rows:
            with self.subTest(situation):
                files = [name for name in cyclonedx_schema.FILES if name != left_out]
                validator = cyclonedx_schema.validator(files=files)
                with self.assertRaises(jsonschema.RefResolutionError) as caught:
                    validator.is_valid(GOOD_DOCUMENT)
                self.assertIn(f"http://cyclonedx.org/schema/{address}: not one of the stored "
                              "schemas", str(caught.exception))


def main(argv):
    if argv[:1] == ["schema"]:
        unittest.main(argv=[sys.argv[0], "-v"] + argv[1:], defaultTest="CycloneDxSchemaTest")
    missing = missing_prerequisites()
    if missing:
        print("bill of materials tests skipped: build the windows preset first; missing:")
        for line in missing:
            print("  " + line)
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0], "-v"] + argv, defaultTest="SbomTest")


if __name__ == "__main__":
    main(sys.argv[1:])
