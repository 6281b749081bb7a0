"""The official CycloneDX 1.6 JSON schema, as tests/data keeps it, for
Debian's python3-jsonschema (4.10.3 in bookworm).

The schema and the two it references are stored byte for byte as the npm
package @cyclonedx/cyclonedx-library 10.3.0 ships them (res/schema/); each
file is checked against its sha256 in tests/data/MANIFEST.tsv when it is
read, and every reference resolves to one of them: a reference to anything
else fails instead of reaching the network.
"""
import csv
import hashlib
import json
import pathlib
import urllib.parse

import jsonschema

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
# The main schema first.
FILES = ["cyclonedx/bom-1.6.SNAPSHOT.schema.json", "cyclonedx/spdx.SNAPSHOT.schema.json",
         "cyclonedx/jsf-0.82.SNAPSHOT.schema.json"]


class SchemaFileError(Exception):
    pass


def manifest_digests(root=DATA):
    """file -> the sha256 column of the folder's MANIFEST.tsv."""
    with open(root / "MANIFEST.tsv", encoding="utf-8", newline="") as manifest:
        rows = csv.DictReader(manifest, delimiter="\t", quoting=csv.QUOTE_NONE)
        return {row["file"]: row["sha256"] for row in rows}


def read_checked(name, digests, root=DATA):
    data = (root / name).read_bytes()
    if name not in digests:
        raise SchemaFileError(f"{name}: no row in {root / 'MANIFEST.tsv'}")
    if hashlib.sha256(data).hexdigest() != digests[name]:
        raise SchemaFileError(f"{name}: sha256 differs from its row in {root / 'MANIFEST.tsv'}")
    return data


def refuse_remote(url):
    raise jsonschema.RefResolutionError(f"{url}: not one of the stored schemas; nothing is fetched")


def store_of(schemas):
    """The resolver's store: each schema under the address the main schema's
    references give it and under its own $id.

    The main schema names the others by file name, relative to its own $id
    (http://cyclonedx.org/schema/bom-1.6.schema.json), so a reference to
    spdx.SNAPSHOT.schema.json asks for http://cyclonedx.org/schema/spdx.SNAPSHOT.schema.json,
    which is not that schema's $id (.../spdx.schema.json). Under its $id, its
    own references (#/definitions/...) resolve for a resolver that enters it
    by that id.
    """
    main_id = schemas[0][1]["$id"]
    store = {}
    for name, schema in schemas:
        store[urllib.parse.urljoin(main_id, pathlib.PurePosixPath(name).name)] = schema
        store[schema["$id"]] = schema
    return store


def validator(files=FILES, root=DATA):
    """A Draft 7 validator of CycloneDX 1.6 documents over the stored files
    (a subset of them only to show what a missing one does)."""
    digests = manifest_digests(root)
    schemas = [(name, json.loads(read_checked(name, digests, root))) for name in files]
    main = schemas[0][1]
    resolver = jsonschema.RefResolver.from_schema(
        main, store=store_of(schemas), handlers={"http": refuse_remote, "https": refuse_remote})
    return jsonschema.Draft7Validator(main, resolver=resolver,
                                      format_checker=jsonschema.FormatChecker())
