#!/usr/bin/python3
"""An RFC 3161 time-stamping authority on loopback, for the signing tests.

    timestamp_authority.py --cert TSA.pem --key TSA-KEY.pem --dir DIR [--answers N]

Listens on 127.0.0.1 at a port the kernel picks and prints one line,
"http://127.0.0.1:PORT/", once it accepts connections. Each POST body is a
TimeStampReq that `openssl ts -reply` answers, signed with the given
certificate (which must carry the critical timeStamping extended key
usage). For each reply it appends the time it stamped, in seconds since
1970, as one line to DIR/issued, so that a test can compare what a signature
says with what the authority put in it; DIR also holds the serial number
file and each request's scratch files. With --answers N it answers the first
N requests and holds every later one open without a word, as a server that
hangs does.

It stops when its standard input closes, so that the test that started it
(which keeps the other end of that pipe) cannot leave it behind, whatever
way the test ends; SIGTERM stops it too. Python tests start it with
`with running(cert, key, directory) as authority:`.
"""
import argparse
import calendar
import http.server
import pathlib
import shutil
import subprocess
import sys
import threading
import time

# What openssl needs to answer a request; the signer and its key come on the
# command line. The policy is an arbitrary private OID: nothing checks it.
CONFIG = """\
[ tsa ]
default_tsa = loopback
[ loopback ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55738.1.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
# A request is a hash and a few fields: some dozen bytes.
REQUEST_MAX_BYTES = 64 * 1024
OPENSSL_TIMEOUT_SECONDS = 60


def stamped_time(reply_path):
    """The genTime of a reply, read back with openssl, in seconds since 1970."""
    text = subprocess.run(
        ["openssl", "ts", "-reply", "-in", str(reply_path), "-text"],
        check=True, capture_output=True, text=True, timeout=OPENSSL_TIMEOUT_SECONDS).stdout
    for line in text.splitlines():
        if line.startswith("Time stamp: "):
            # "Jan  5 05:30:00 2027 GMT"
            parsed = time.strptime(line[len("Time stamp: "):], "%b %d %H:%M:%S %Y GMT")
            return calendar.timegm(parsed)
    raise ValueError("openssl printed no time stamp: " + text)


class Authority:
    def __init__(self, cert, key, directory, answers):
        self.cert = cert
        self.key = key
        self.directory = pathlib.Path(directory)
        self.config = self.directory / "tsa.cnf"
        (self.directory / "serial").write_text("01\n")
        self.config.write_text(CONFIG.format(serial=self.directory / "serial"))
        self.lock = threading.Lock()
        self.count = 0
        self.answers = answers
        self.never = threading.Event()

    def hold(self):
        """True, after noting it in DIR/held, when this request gets no
        answer: it then waits until the server stops."""
        with self.lock:
            if self.answers is None or self.count < self.answers:
                return False
            with open(self.directory / "held", "a") as held:
                held.write("1\n")
        self.never.wait()
        return True

    def reply(self, request):
        """The DER reply to a DER request, or None when openssl refused it."""
        with self.lock:
            self.count += 1
            query = self.directory / f"request-{self.count}.tsq"
            answer = self.directory / f"reply-{self.count}.tsr"
            query.write_bytes(request)
            result = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(self.config), "-queryfile", str(query),
                 "-signer", self.cert, "-inkey", self.key, "-out", str(answer)],
                capture_output=True, text=True, timeout=OPENSSL_TIMEOUT_SECONDS)
            if result.returncode != 0 or not answer.is_file():
                sys.stderr.write("timestamp_authority: openssl ts -reply failed: " +
                                 result.stderr)
                return None
            with open(self.directory / "issued", "a") as issued:
                issued.write(f"{stamped_time(answer)}\n")
            return answer.read_bytes()


def handler_for(authority):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            if length <= 0 or length > REQUEST_MAX_BYTES:
                self.send_error(400, "a time-stamp request is a non-empty body")
                return
            request = self.rfile.read(length)
            if authority.hold():
                return
            reply = authority.reply(request)
            if reply is None:
                self.send_error(400, "not a time-stamp request")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, format, *args):
            sys.stderr.write("timestamp_authority: " + (format % args) + "\n")

    return Handler


class running:
    """This script as a child process for the length of a with block: .url
    is where it listens, .stamped() the times it has stamped so far."""

    def __init__(self, cert, key, directory, answers=None):
        self.directory = pathlib.Path(directory)
        # What an earlier run stamped or held is not this one's.
        shutil.rmtree(self.directory, ignore_errors=True)
        self.directory.mkdir(parents=True)
        self.log = open(self.directory / "authority.log", "w")
        more = [] if answers is None else ["--answers", str(answers)]
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--cert", str(cert), "--key", str(key),
             "--dir", str(self.directory), *more],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.__exit__()
            raise RuntimeError("the time-stamping authority did not start: " +
                               (self.directory / "authority.log").read_text())

    def held(self):
        """How many requests it holds open, unanswered."""
        held = self.directory / "held"
        return len(held.read_text().split()) if held.exists() else 0

    def stamped(self):
        issued = self.directory / "issued"
        return [int(line) for line in issued.read_text().split()] if issued.exists() else []

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.log.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--answers", type=int)
    options = parser.parse_args()
    authority = Authority(options.cert, options.key, options.dir, options.answers)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(authority))
    server.daemon_threads = True
    print(f"http://127.0.0.1:{server.server_address[1]}/", flush=True)
    # The parent closing our standard input, or dying, ends the server.
    threading.Thread(target=lambda: (sys.stdin.buffer.read(), server.shutdown()),
                     daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
