#!/usr/bin/python3
"""scripts/apt-source.sh: the deb-src entries it writes into a private apt
directory for the sources a machine lists, in the one-line format (as the
Debian installer writes /etc/apt/sources.list) and in the deb822 format (as
Debian's images write debian.sources), beside third-party entries; and apt's
own reading of what it wrote (apt-get indextargets, which fetches nothing).

Each case is a fake apt configuration directory given to the helper through
QUILLMARSH_APT_ETC. Run by ctest in the host build; needs bash and apt-get.
"""
import os
import pathlib
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HELPER = ROOT / "scripts" / "apt-source.sh"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def stanza(uri, *suites):
    return (f"Types: deb-src\nURIs: {uri}\nSuites: {' '.join(suites)}\nComponents: main\n"
            f"Signed-By: {KEYRING}\n\n")


def written(entries):
    """The file the helper writes for [(uri, suites...)]."""
    return "".join(stanza(*entry) for entry in entries)


DEBIAN = "http://deb.debian.org/debian"
SECURITY = "http://deb.debian.org/debian-security"
# What a Debian 12 machine has, in each format.
DEBIAN_SOURCES = f"""Types: deb
URIs: {DEBIAN}
Suites: bookworm bookworm-updates
Components: main
Signed-By: {KEYRING}

Types: deb
URIs: {SECURITY}
Suites: bookworm-security
Components: main
Signed-By: {KEYRING}
"""
INSTALLER_SOURCES_LIST = """#deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 NETINST with firmware 20240210-11:27]/ bookworm contrib main non-free-firmware
deb cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1 with firmware 20240210-11:27]/ bookworm contrib main non-free-firmware
deb cdrom:[Debian12]/ bookworm main

deb http://ftp.de.debian.org/debian/ bookworm main non-free-firmware
deb-src http://ftp.de.debian.org/debian/ bookworm main non-free-firmware

deb http://security.debian.org/debian-security bookworm-security main non-free-firmware
deb-src http://security.debian.org/debian-security bookworm-security main non-free-firmware

# bookworm-updates, to get updates before a point release is made;
# see https://www.debian.org/doc/manuals/debian-reference/ch02.en.html#_updates_and_backports
deb http://ftp.de.debian.org/debian/ bookworm-updates main non-free-firmware
deb-src http://ftp.de.debian.org/debian/ bookworm-updates main non-free-firmware
"""
INSTALLER_ENTRIES = [("http://ftp.de.debian.org/debian", "bookworm", "bookworm-updates"),
                     ("http://security.debian.org/debian-security", "bookworm-security")]
DEBIAN_ENTRIES = [(DEBIAN, "bookworm", "bookworm-updates"), (SECURITY, "bookworm-security")]
# Entries of other repositories as their own instructions add them: their
# own keyring, suite or component; a Debian suite that is not wanted.
THIRD_PARTY = {
    "sources.list.d/nodesource.sources": """Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/nodesource.gpg
""",
    "sources.list.d/google-cloud-sdk.list":
        "deb [signed-by=/usr/share/keyrings/cloud.google.gpg] "
        "https://packages.cloud.google.com/apt cloud-sdk main\n",
    "sources.list.d/microsoft-prod.list":
        "deb [arch=amd64,arm64,armhf signed-by=/usr/share/keyrings/microsoft-prod.gpg] "
        "https://packages.microsoft.com/debian/12/prod bookworm main\n",
    "sources.list.d/docker.list":
        "deb [arch=amd64] https://download.docker.com/linux/debian bookworm stable\n",
    "sources.list.d/backports.list": f"deb {DEBIAN} bookworm-backports main\n",
    "sources.list.d/trixie.sources": f"Types: deb\nURIs: {DEBIAN}\nSuites: trixie\n"
                                      "Components: main\n",
    "sources.list.d/contrib.list": f"deb {DEBIAN} bookworm contrib non-free\n",
}
# Names apt does not read.
IGNORED = {
    "sources.list.d/nodesource.sources.disabled": f"Types: deb\nURIs: http://ignored/debian\n"
                                                  "Suites: bookworm\nComponents: main\n",
    "sources.list.d/debian.list.save": "deb http://ignored/debian bookworm main\n",
}


def prepare(tree, stale=None):
    """Runs apt_source_prepare over the fake configuration tree (as callers do,
    under set -euo pipefail); answers its result, what it wrote, apt's
    targets for it, and whether the tree was left as it was."""
    with tempfile.TemporaryDirectory() as work:
        etc, private = pathlib.Path(work) / "etc", pathlib.Path(work) / "private apt"
        (etc / "sources.list.d").mkdir(parents=True)
        for name, text in tree.items():
            (etc / name).write_text(text)
        if stale is not None:
            (private / "sources.list.d").mkdir(parents=True)
            (private / "sources.list.d" / "stale.sources").write_text(stale)
        result = subprocess.run(
            ["bash", "-c", 'set -euo pipefail; source "$0"; apt_source_prepare "$1"',
             HELPER, private], capture_output=True, text=True, timeout=60,
            env=dict(os.environ, QUILLMARSH_APT_ETC=str(etc)))
        written = private / "sources.list.d" / "debian-src.sources"
        parts = sorted(p.name for p in (private / "sources.list.d").iterdir()) \
            if private.exists() else []
        targets = None
        if written.exists():
            listing = subprocess.run(
                ["bash", "-c", 'source "$0"; apt_source_apt "$1" indextargets --no-release-info '
                 '--format "$2"', HELPER, private,
                 "$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)"],
                capture_output=True, text=True, timeout=60, check=True)
            targets = listing.stdout.split("\n")
        unchanged = all((etc / name).read_text() == text for name, text in tree.items())
        return {
            "status": result.returncode, "stdout": result.stdout, "stderr": result.stderr,
            "written": written.read_text() if written.exists() else None, "parts": parts,
            "targets": [t for t in targets if t] if targets is not None else None,
            "unchanged": unchanged,
        }


class AptSourceTest(unittest.TestCase):
    def test_the_deb_src_entries_written_for_each_layout(self):
        rows = [
            ("deb822, as Debian's images list them",
             {"sources.list.d/debian.sources": DEBIAN_SOURCES},
             DEBIAN_ENTRIES),
            ("one-line sources.list, as the Debian installer writes it",
             {"sources.list": INSTALLER_SOURCES_LIST}, INSTALLER_ENTRIES),
            ("one-line with option brackets, in sources.list.d",
             {"sources.list": "",
              "sources.list.d/mirror.list":
                  f"deb [arch=amd64 signed-by={KEYRING}] http://mirror.example.org/debian"
                  " bookworm main\n"
                  f"deb [ signed-by={KEYRING} ] http://mirror.example.org/debian/ bookworm-updates"
                  " main contrib\n"
                  "deb http://mirror.example.org/debian bookworm-security contrib # not main\n"
                  "deb [signed-by=/usr/share/keyrings/debian-archive-bookworm-security-automatic.gpg]"
                  " http://security.debian.org/debian-security bookworm-security main\n"},
             [("http://mirror.example.org/debian", "bookworm", "bookworm-updates"),
              ("http://security.debian.org/debian-security", "bookworm-security")]),
            ("third-party entries beside each format",
             {"sources.list": INSTALLER_SOURCES_LIST,
              "sources.list.d/debian.sources": DEBIAN_SOURCES, **THIRD_PARTY, **IGNORED},
             INSTALLER_ENTRIES + DEBIAN_ENTRIES),
            ("the same mirror in both formats, once",
             {"sources.list": f"deb {DEBIAN}/ bookworm main\ndeb-src {DEBIAN} bookworm main\n",
              "sources.list.d/debian.sources": DEBIAN_SOURCES},
             DEBIAN_ENTRIES),
            ("deb822 spelt otherwise: field case, continuation lines, comments, no final newline",
             {"sources.list.d/zz.sources":
                  "# a disabled stanza\n"
                  f"Types: deb\nURIs: http://disabled.example.org/debian\nSuites: bookworm\n"
                  "Components: main\nEnabled: no\n\n"
                  f"types: deb deb-src\nuris: {DEBIAN} http://mirror.example.org/debian\n"
                  "suites: bookworm\n bookworm-security\n# in between\n"
                  "  bookworm-updates\nCOMPONENTS: main non-free-firmware\n\n\n"
                  "Types: deb\nURIs: http://inline-key.example.org/debian\nSuites: bookworm\n"
                  "Components: main\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n"
                  " mDMEZ0000000000000000000000000000\n -----END PGP PUBLIC KEY BLOCK-----"},
             [(DEBIAN, "bookworm", "bookworm-security", "bookworm-updates"),
              ("http://mirror.example.org/debian", "bookworm", "bookworm-security",
               "bookworm-updates")]),
        ]
        for situation, tree, entries in rows:
            with self.subTest(situation):
                result = prepare(tree)
                self.assertEqual(result["status"], 0, result["stderr"])
                self.assertEqual(result["written"], written(entries))
                self.assertEqual(result["parts"], ["debian-src.sources"])
                self.assertTrue(result["unchanged"])
                # apt reads the same entries from it: source indexes only.
                self.assertEqual(result["targets"],
                                 [f"deb-src {uri}/ {suite} main"
                                  for uri, *suites in entries for suite in suites])
                self.assertEqual(result["stdout"].splitlines(),
                                 [f"apt-source: deb-src {uri} {' '.join(suites)} main"
                                  for uri, *suites in entries])

    def test_a_second_run_replaces_the_private_directory(self):
        result = prepare({"sources.list.d/debian.sources": DEBIAN_SOURCES},
                         stale=written([("http://stale.example.org/debian", "bookworm")]))
        self.assertEqual(result["status"], 0, result["stderr"])
        self.assertEqual(result["parts"], ["debian-src.sources"])

    def test_no_debian_entry_fails_saying_where_it_looked(self):
        rows = [
            ("no sources at all", {}),
            ("third-party entries only", THIRD_PARTY),
            ("names apt does not read", IGNORED),
        ]
        for situation, tree in rows:
            with self.subTest(situation):
                result = prepare(tree, stale="kept")
                self.assertEqual(result["status"], 1)
                self.assertIsNone(result["written"])
                self.assertEqual(result["parts"], ["stale.sources"])
                self.assertRegex(result["stderr"],
                                 r"^apt-source: no Debian entry with a bookworm suite and the "
                                 r"main component in \S+/etc/sources.list, "
                                 r"\S+/etc/sources.list.d/\*.list or \*.sources\n$")


if __name__ == "__main__":
    unittest.main(argv=[__file__, "-v"])
