"""Throw-away signing certificates for the Python signing tests, made by
openssl in a directory of the test's own (never a key kept anywhere else).

A release that fixes its signing time with SOURCE_DATE_EPOCH must find that
time within the certificate's validity, and `openssl req -x509` starts the
validity now; `openssl ca -selfsign` takes any start, so a certificate can
cover a fixed epoch in the past.
"""
import os
import pathlib
import shutil
import subprocess

# A self-signed "authority" that signs one request: what openssl ca needs.
CA_CONFIG = """\
[ ca ]
default_ca = throwaway
[ throwaway ]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
x509_extensions = usage
[ anything ]
commonName = optional
organizationName = optional
[ usage ]
basicConstraints = CA:FALSE
extendedKeyUsage = {usage}
"""


def make_certificate(directory, name, subject="/CN=test", valid_from=None,
                     valid_to="20991231000000Z", usage="codeSigning"):
    """(key, cert) as PEM files in directory. valid_from and valid_to are
    ASN.1 times ("20230101000000Z"); without valid_from the certificate is
    valid from now for a day."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    key = directory / f"{name}-key.pem"
    cert = directory / f"{name}-cert.pem"
    if valid_from is None:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
             "-days", "1", "-keyout", str(key), "-out", str(cert),
             "-addext", f"extendedKeyUsage={usage}"],
            check=True, capture_output=True)
        return key, cert
    ca = directory / f"{name}-ca"
    ca.mkdir(exist_ok=True)
    (ca / "index.txt").write_text("")
    (ca / "serial").write_text("01\n")
    (ca / "ca.cnf").write_text(CA_CONFIG.format(dir=ca, usage=usage))
    request = ca / "request.csr"
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
                    "-keyout", str(key), "-out", str(request)], check=True, capture_output=True)
    subprocess.run(["openssl", "ca", "-selfsign", "-batch", "-notext", "-config",
                    str(ca / "ca.cnf"), "-keyfile", str(key), "-startdate", valid_from,
                    "-enddate", valid_to, "-in", str(request), "-out", str(cert)],
                   check=True, capture_output=True)
    return key, cert


def make_token(directory, key, label, pin):
    """A SoftHSM2 token in directory holding key (id 01, label "signing");
    returns the environment that points SoftHSM2 at it."""
    if directory.exists():
        shutil.rmtree(directory)
    (directory / "tokens").mkdir(parents=True)
    conf = directory / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {directory / 'tokens'}\n"
                    "objectstore.backend = file\nlog.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=str(conf))
    key8 = directory / "key8.pem"
    for command in (
        ["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin,
         "--so-pin", "so-" + pin],
        ["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", str(key), "-out", str(key8)],
        ["softhsm2-util", "--import", str(key8), "--token", label, "--label", "signing",
         "--id", "01", "--pin", pin],
    ):
        subprocess.run(command, check=True, capture_output=True, env=env)
    key8.unlink()
    return {"SOFTHSM2_CONF": str(conf)}
