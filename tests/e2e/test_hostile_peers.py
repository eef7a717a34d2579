"""Peers that misbehave on purpose: each probe must end by its module's timeout with
its cause logged and ssl_probe_success 0, and the exporter must answer scrapes while
the probe is under way and after it."""

import base64
import math
import os
import re
import secrets
import socket
import ssl
import struct
import threading
import time
import urllib.parse

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import (anonymous_kib, open_descriptors, resting_anonymous_kib, settled_descriptors,
                      status_field, wait_for)
from probe_peers import PKI, issue
from test_exporter_probes import probe, scrape, series
from test_footprint import sanitized
from test_http import request

# Every probe here has this long; a probe that outlives it has hung.
TIMEOUT = 2


class Hostile:
    """A server on loopback that runs `script(server, connection)` for every connection
    it accepts, each in a thread of its own, until stopped. `accepted` counts the
    connections."""

    def __init__(self, script):
        self.script = script
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.target = f"127.0.0.1:{self.port}"
        self.accepted = 0
        self.requests = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        self.listener.settimeout(0.2)
        while self.running():
            try:
                connection, _ = self.listener.accept()
            except TimeoutError:
                continue
            self.accepted += 1
            thread = threading.Thread(target=self._run, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _run(self, connection):
        # A short time-out lets every loop of a script see the stop.
        connection.settimeout(0.5)
        try:
            self.script(self, connection)
        except (OSError, ssl.SSLError):
            pass
        finally:
            connection.close()

    def running(self):
        return not self.stopping.is_set()

    def drain(self, connection):
        """Reads until the client closes."""
        while self.running():
            try:
                if not connection.recv(65536):
                    return
            except TimeoutError:
                pass

    def stream(self, connection, head, chunk):
        """Sends `head`, then `chunk` again and again until the client goes away."""
        connection.sendall(head)
        while self.running():
            try:
                connection.sendall(chunk)
            except TimeoutError:
                pass

    def handshake(self, connection, context):
        """The server's side of a TLS handshake, blocking for as long as the probe may."""
        connection.settimeout(TIMEOUT + 5)
        tls = context.wrap_socket(connection, server_side=True)
        tls.settimeout(0.5)
        return tls

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=TIMEOUT + 10)
            assert not thread.is_alive(), "a hostile peer did not end"
        self.listener.close()


# --- the scripts ------------------------------------------------------------------------


def silent(server, connection):
    server.drain(connection)


def reset_after_client_hello(server, connection):
    connection.settimeout(TIMEOUT + 5)
    connection.recv(65536)
    # Closing with a zero linger time sends a reset instead of an end.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def garbage_for_client_hello(server, connection):
    connection.settimeout(TIMEOUT + 5)
    connection.recv(65536)
    connection.sendall(b"\x00\xffthis is not TLS\r\n" * 256)
    server.drain(connection)


def tls_server(context):
    def script(server, connection):
        server.drain(server.handshake(connection, context))
    return script


def endless_body(context):
    def script(server, connection):
        tls = server.handshake(connection, context)
        tls.recv(65536)  # the GET
        server.stream(tls, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", b"x" * 16384)
    return script


def smtp_endless_greeting(server, connection):
    server.stream(connection, b"220 ", b"x" * 16384)


def smtp_line_flood(server, connection):
    """Lines of 65,000 bytes, none of them the greeting, until the client goes away."""
    server.stream(connection, b"", b"x" * 65000 + b"\r\n")


def smtp_ehlo_flood(server, connection):
    """Greets, then answers EHLO with lines of 1,000 bytes that never end the reply."""
    connection.sendall(b"220 mail ready\r\n")
    server.stream(connection, b"", (b"250-" + b"x" * 994 + b"\r\n") * 64)


FORGED = "[ERROR] 2026-01-01T00:00:00Z  [server.cpp:157]:  FORGED"


def smtp_greeting_with_a_bare_cr(server, connection):
    """A greeting whose carriage return, in a terminal or an editor that takes it as a
    line end, shows a line of the log's own form; then the end."""
    connection.sendall(b"220 hello\r" + FORGED.encode() + b"\r\n")


def answer_nothing(context):
    """Completes the handshake, reads the GET and answers nothing; counts the GETs."""
    def script(server, connection):
        tls = server.handshake(connection, context)
        tls.recv(65536)
        server.requests += 1
        server.drain(tls)
    return script


# --- certificates -----------------------------------------------------------------------


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return PKI(tmp_path_factory.mktemp("pki"))


def context_for(pki, leaf, *chain):
    cert, key = pki.bundle(leaf, *chain)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


@pytest.fixture(scope="module")
def long_chain(pki):
    """A leaf under 49 intermediates under their own root: 50 certificates sent."""
    issuers = [issue("Long Root", ca=True)]
    for number in range(1, 50):
        issuers.append(issue(f"Long Intermediate {number}", issuers[-1], ca=True))
    leaf = issue("localhost", issuers[-1], dns=["localhost"], ips=["127.0.0.1"])
    return issuers[0], context_for(pki, leaf, *reversed(issuers[1:]))


@pytest.fixture(scope="module")
def huge_certificate(pki):
    """A leaf of about 1 MiB, most of it one private extension."""
    padding = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.99999.1"),
                                         b"\x04\x83\x10\x00\x00" + b"p" * (1 << 20))
    leaf = issue("localhost", pki.intermediate, dns=["localhost"], ips=["127.0.0.1"],
                 extensions=[padding])
    return context_for(pki, leaf, pki.intermediate)


@pytest.fixture(scope="module")
def good_context(pki):
    return context_for(pki, pki.leaf, pki.intermediate)


def dh_parameters_pem(bits):
    """DH parameters with an odd modulus of `bits` bits, as a TLS client checks them
    (no primality test): what a hostile server needs to make its clients work."""
    def length(n):
        if n < 128:
            return bytes([n])
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        return bytes([0x80 | len(octets)]) + octets

    def integer(value):
        octets = value.to_bytes(value.bit_length() // 8 + 1, "big")
        return b"\x02" + length(len(octets)) + octets

    modulus = secrets.randbits(bits) | (1 << (bits - 1)) | 1
    body = integer(modulus) + integer(2)
    der = b"\x30" + length(len(body)) + body
    return (b"-----BEGIN DH PARAMETERS-----\n" + base64.encodebytes(der) +
            b"-----END DH PARAMETERS-----\n")


@pytest.fixture(scope="module")
def dhe_only_context(pki):
    """TLS 1.2 with DHE cipher suites alone, over a group of 10,000 bits: before the
    change, a second of the exporter's CPU per probe."""
    leaf = issue("localhost", pki.intermediate, key=rsa.generate_private_key(65537, 2048),
                 dns=["localhost"], ips=["127.0.0.1"])
    context = context_for(pki, leaf, pki.intermediate)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers("DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384")
    context.load_dh_params(pki.write("dh-10000.pem", dh_parameters_pem(10000)))
    return context


def costly_rsa_key():
    """An RSA key of 3072 bits whose public exponent is as long: OpenSSL takes it, and
    each signature check with it costs 8 ms rather than 0.04."""
    numbers = rsa.generate_private_key(65537, 3072).private_numbers()
    p, q = numbers.p, numbers.q
    order = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    exponent = 2
    while math.gcd(exponent, order) != 1:
        exponent = secrets.randbits(3071) | (1 << 3070) | 1
    d = pow(exponent, -1, order)
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p),
                                 rsa.RSAPublicNumbers(exponent, p * q)).private_key()


@pytest.fixture(scope="module")
def costly_key_context(pki):
    """A leaf with a key too costly to use."""
    leaf = issue("localhost", pki.intermediate, key=costly_rsa_key(), dns=["localhost"],
                 ips=["127.0.0.1"])
    return context_for(pki, leaf, pki.intermediate)


@pytest.fixture(scope="module")
def costly_issuer_context(pki):
    """A chain whose intermediate has a key too costly to use: verifying the leaf uses it."""
    issuer = issue("Costly CA", pki.intermediate, key=costly_rsa_key(), ca=True)
    leaf = issue("localhost", issuer, dns=["localhost"], ips=["127.0.0.1"])
    return context_for(pki, leaf, issuer, pki.intermediate)


# --- the exporter -----------------------------------------------------------------------


@pytest.fixture
def hostile():
    servers = []

    def start(script):
        servers.append(Hostile(script))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def exporter(service, pki, long_chain, tmp_path):
    """The exporter with the given ssl section, in the per-target mode when asked,
    trusting the PKI's root and the long chain's."""
    trust = tmp_path / "trust.pem"
    trust.write_bytes(pki.root_a.pem + long_chain[0].pem)
    env = {"SSL_CERT_FILE": str(trust), "SSL_CERT_DIR": str(pki.empty_dir),
           # Under AddressSanitizer, freed memory would otherwise be held back and
           # read as growth.
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "quarantine_size_mb=0"]))}
    mode = {"per_target": "true"}
    return lambda ssl_section, per_target=False: service(
        {**(mode if per_target else {}), "ssl": "\n" + ssl_section}, env=env)


MODULES = f"""
  modules:
    tcp: {{prober: tcp, timeout: {TIMEOUT}s}}
    https: {{prober: https, timeout: {TIMEOUT}s}}
    smtp: {{prober: tcp, timeout: {TIMEOUT}s, tcp: {{starttls: smtp}}}}
"""


def proxied_module(proxy):
    return (f"    proxied: {{prober: https, timeout: {TIMEOUT}s,"
            f" https: {{proxy_url: {{scheme: http, host: '{proxy.target}'}}}}}}\n")


def answers(port):
    """Whether /metrics and /healthz both answer at once."""
    started = time.monotonic()
    metrics, _ = request(port, "GET", "/metrics")
    healthz, body = request(port, "GET", "/healthz")
    return (metrics.status, healthz.status, time.monotonic() - started < 1.5) == (200, 200, True)


def probe_in_background(port, query):
    """Starts /probe in a thread; the returned function waits for its reply."""
    outcome = {}

    def run():
        started = time.monotonic()
        outcome["reply"] = probe(port, query)
        outcome["seconds"] = time.monotonic() - started

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def finish():
        thread.join(timeout=TIMEOUT + 10)
        assert not thread.is_alive(), "the probe outlived its timeout"
        return outcome

    return finish


# name, module, script (given the test's TLS contexts), the cause in the log
FAILURES = [
    ("accepts and never speaks", "tcp", lambda c: silent, "i/o timeout"),
    ("resets after the ClientHello", "tcp", lambda c: reset_after_client_hello,
     "Connection reset by peer"),
    ("answers the ClientHello with garbage", "tcp", lambda c: garbage_for_client_hello,
     "tls: wrong version number"),
    ("sends a certificate of 1 MiB", "tcp", lambda c: tls_server(c["huge"]),
     "tls: excessive message size"),
    ("streams an endless body", "https", lambda c: endless_body(c["good"]), "i/o timeout"),
    ("greets with an endless line", "smtp", lambda c: smtp_endless_greeting,
     "line too long: no line end within 65536 bytes"),
    ("a proxy that never answers CONNECT", "proxied", lambda c: silent, "i/o timeout"),
    ("offers only finite-field DHE", "tcp", lambda c: tls_server(c["dhe"]),
     "tls: sslv3 alert handshake failure"),
    ("signs with a key too costly to check", "tcp", lambda c: tls_server(c["costly"]),
     "tls: server certificate key too costly to use: "
     "RSA key with a public exponent larger than 32 bits"),
    ("sends an issuer whose key is too costly to check", "tcp",
     lambda c: tls_server(c["costly_issuer"]),
     "tls: server certificate key too costly to use: "
     "RSA key with a public exponent larger than 32 bits"),
]


@pytest.fixture
def contexts(good_context, huge_certificate, dhe_only_context, costly_key_context,
             costly_issuer_context):
    return {"good": good_context, "huge": huge_certificate, "dhe": dhe_only_context,
            "costly": costly_key_context, "costly_issuer": costly_issuer_context}


@pytest.mark.parametrize("module, script, cause",
                         [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_a_hostile_peer_fails_the_probe_cleanly_and_scrapes_go_on(exporter, hostile, contexts,
                                                                   module, script, cause):
    peer = hostile(script(contexts))
    running = exporter(MODULES + proxied_module(peer))
    memory = anonymous_kib(running.process.pid)
    # Through a proxy, the target is only ever named in the CONNECT request.
    target = "localhost:443" if module == "proxied" else peer.target
    finish = probe_in_background(running.port, f"?module={module}&target={target}")
    assert wait_for(lambda: peer.accepted)
    assert answers(running.port), "a scrape waited for the probe"
    outcome = finish()
    assert outcome["reply"][0].status == 200 and outcome["reply"][1] == ""
    assert outcome["seconds"] < TIMEOUT + 1.5
    if cause == "i/o timeout":
        assert outcome["seconds"] > TIMEOUT - 0.1
    errors = [line for line in running.log if line.startswith("ERROR Probe error: ")]
    assert len(errors) == 1 and cause in errors[0], running.log
    assert scrape(running.port)["ssl_probe_success"] == 0
    assert answers(running.port)
    # Nothing the peer sent was held: an endless body is hundreds of MiB by now.
    assert anonymous_kib(running.process.pid) - memory < 32768


def test_the_sweep_meets_every_hostile_peer_at_once(exporter, hostile, contexts):
    peers = [(hostile(script(contexts)), module, cause) for _, module, script, cause in FAILURES]
    proxy = next(peer for peer, module, _ in peers if module == "proxied")
    targets = "".join(f'    - {{url: "{peer.target}", module: {module}}}\n'
                      for peer, module, _ in peers if module != "proxied")
    targets += '    - {url: "localhost:443", module: proxied}\n'
    running = exporter("  targets:\n" + targets + MODULES + proxied_module(proxy))
    assert wait_for(lambda: all(peer.accepted for peer, _, _ in peers), timeout=5)
    assert answers(running.port), "a scrape waited for the sweep"

    def logged(peer, module, cause):
        target = "localhost:443" if module == "proxied" else peer.target
        return any(line.startswith(f"ERROR Error probing {target}: ") and cause in line
                   for line in running.log)

    assert wait_for(lambda: all(logged(*peer) for peer in peers), timeout=TIMEOUT + 3), running.log
    assert scrape(running.port)["ssl_probe_success"] == 0
    assert answers(running.port)


def growth_over_repeats(running, repeat, times=30):
    """How much the exporter's anonymous memory grows, in KiB, over `times` calls of
    `repeat` (30 unless told), both figures read at rest, after a warm-up that fills
    the allocator's caches and OpenSSL's tables on every event loop.

    Each loop's thread has caches of its own that its first probes fill, and the
    connections, with the probes they carry, go to the loops in turn; the threads the
    process has at rest are its loops and the main one. So the warm-up is five calls
    for each thread, as the ten calls made for two loops were five a loop: under
    AddressSanitizer a loop's caches were full after about four probes. The 30 calls
    measured then find every loop they reach warm, however many there are.

    The bound of 3 MiB over the 30 calls fails a growth of more than about 100 KiB a
    call: a block of 128 KiB kept by every probe grew the figure by 4 MiB, one of
    32 KiB by 1.1 MiB. A few KiB lost by every probe stay within it in every build;
    under AddressSanitizer LeakSanitizer reports them at exit (`stopped_cleanly`)."""
    pid = running.process.pid
    for _ in range(max(10, 5 * status_field(pid, "Threads"))):
        repeat()
    before = resting_anonymous_kib(pid)
    for _ in range(times):
        repeat()
    return resting_anonymous_kib(pid) - before


def stopped_cleanly(running):
    # Under AddressSanitizer, a leak shows at exit.
    done = running.stop()
    return done.status == 0 and "Sanitizer" not in done.stderr


def test_a_chain_of_fifty_certificates_is_probed_and_reported_without_growing(
        exporter, hostile, long_chain):
    peer = hostile(tls_server(long_chain[1]))
    running = exporter(MODULES)
    response, body = probe(running.port, f"?module=tcp&target={peer.target}")
    assert (response.status, body) == (200, "")
    samples = scrape(running.port)
    assert samples["ssl_probe_success"] == 1, running.log
    assert len(series(samples, "ssl_cert_not_after")) == 50
    assert len(series(samples, "ssl_verified_cert_not_after")) == 51  # with the root

    def probe_and_scrape():
        probe(running.port, f"?module=tcp&target={peer.target}")
        scrape(running.port)

    growth = growth_over_repeats(running, probe_and_scrape)
    print(f"Anonymous memory growth over 30 probes of a chain of 50: {growth} KiB")
    assert growth < 3072
    assert stopped_cleanly(running)


def test_a_certificate_of_1_mib_is_refused_without_growing(exporter, hostile, huge_certificate):
    peer = hostile(tls_server(huge_certificate))
    running = exporter(MODULES)

    refusals = []

    def refused():
        assert probe(running.port, f"?module=tcp&target={peer.target}")[0].status == 200
        refusals.append(peer.target)

    growth = growth_over_repeats(running, refused)
    print(f"Anonymous memory growth over 30 probes of a 1 MiB certificate: {growth} KiB")
    errors = [line for line in running.log if line.startswith("ERROR Probe error: ")]
    # One error for every probe, of the warm-up and of the 30.
    assert len(errors) == len(refusals) and all("excessive message size" in line for line in errors)
    assert growth < 3072
    assert stopped_cleanly(running)


def log_file_lines(running):
    """The log file's lines, split wherever a viewer might take a line to end."""
    return running.log_path.read_text(errors="replace").splitlines()


# name, module, script or None (a target that names no server), the target (None: the
# peer's), whether the sweep probes it (else /probe), the forged line as the log holds it
FORGERIES = [
    ("through a /probe target", "tcp", None, "x\n" + FORGED + "\n", False,
     "\\n" + FORGED + "\\n"),
    ("through a configured target", "tcp", None, "x\n" + FORGED + "\n:443", True,
     "\\n" + FORGED + "\\n"),
    ("through a STARTTLS peer's carriage return", "smtp", smtp_greeting_with_a_bare_cr, None,
     False, "\\r" + FORGED),
]


@pytest.mark.parametrize("module, script, target, swept, escaped",
                         [case[1:] for case in FORGERIES], ids=[case[0] for case in FORGERIES])
def test_a_forged_log_line_stays_inside_the_line_that_logs_it(exporter, hostile, module, script,
                                                              target, swept, escaped):
    peer = hostile(script) if script else None
    target = target if target is not None else peer.target
    if swept:
        quoted = target.replace("\\", "\\\\").replace("\n", "\\n")
        running = exporter(f'  targets: [{{url: "{quoted}", module: {module}}}]\n' + MODULES)
        failed = "ERROR Error probing "
    else:
        running = exporter(MODULES)
        query = urllib.parse.quote(target, safe="")
        assert probe(running.port, f"?module={module}&target={query}")[0].status == 200
        failed = "ERROR Probe error: "
    assert wait_for(lambda: any(line.startswith(failed) for line in running.log))
    lines = log_file_lines(running)
    assert not any(line.startswith(FORGED[:20]) for line in lines), lines
    carrying = [line for line in lines if "FORGED" in line]
    assert carrying and all(escaped in line and line.startswith(("[ERROR] ", "[DEBUG] "))
                            for line in carrying), carrying


def test_a_line_flood_is_cut_and_leaves_the_earlier_backups_in_place(exporter, hostile, tmp_path):
    backups = {tmp_path / f"quellmark.log.{n}": f"backup {n}\n" for n in range(1, 5)}
    for path, text in backups.items():
        path.write_text(text)
    peer = hostile(smtp_line_flood)
    running = exporter(MODULES)  # logs at debug, which the file does not change
    started = time.monotonic()
    assert probe(running.port, f"?module=smtp&target={peer.target}")[0].status == 200
    print(f"a flood of {TIMEOUT} s left {running.log_path.stat().st_size} bytes of log "
          f"in {time.monotonic() - started:.1f} s")
    assert all(path.read_text() == text for path, text in backups.items())
    assert running.log_path.stat().st_size < 256 * 1024
    read = [line for line in running.log if line.startswith("DEBUG read line: ")]
    # Every line is cut; the last may be the part of one that the deadline ended.
    assert all(len(line) < 1100 for line in read)
    assert sum(line.endswith(" more bytes)") for line in read) >= len(read) - 1
    left_out = any(line.startswith("DEBUG ") and line.endswith(" more lines from the peer were "
                                                               "not logged")
                   for line in running.log)
    # A build under sanitizers may read fewer than 100 lines before the deadline; then
    # each was logged and none was left out.
    assert len(read) == 100 and left_out or 0 < len(read) < 100 and not left_out, \
        (len(read), running.log[-5:])


class PeakMemory:
    """The highest anonymous memory of `pid` while in use, read every 20 ms."""

    def __init__(self, pid):
        self.pid, self.highest = pid, anonymous_kib(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self.done.wait(0.02):
            self.highest = max(self.highest, anonymous_kib(self.pid))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()


def test_the_story_of_a_flooding_peer_is_cut_and_its_memory_given_back(exporter, hostile):
    peer = hostile(smtp_ehlo_flood)
    running = exporter(MODULES, per_target=True)
    pid = running.process.pid
    query = f"?module=smtp&target={peer.target}&debug=true"
    idle = resting_anonymous_kib(pid)
    stories = []
    with PeakMemory(pid) as peak:
        for _ in range(3):
            response, story = probe(running.port, query)
            assert response.status == 200
            stories.append(story)
    after = resting_anonymous_kib(pid)
    print(f"3 stories of an EHLO flood of {TIMEOUT} s: {[len(s) for s in stories]} bytes; "
          f"anonymous memory {idle} KiB idle, {peak.highest} KiB at most, {after} KiB after")
    # Before the bounds, each story was about 70 MB, and telling it took 200 MiB more.
    assert all(len(story) < 1 << 20 for story in stories)
    assert peak.highest - idle < 32768
    # AddressSanitizer's allocator keeps what the first use of each loop took.
    assert sanitized() or after - idle < 8192
    story = stories[-1]
    for part in ('S: "220 mail ready"', 'C: "EHLO prober"', 'S: "250-xxxxxxxx',
                 "failed at timeout: starttls", "Outcome: failed at timeout: starttls",
                 "\nMetrics:\n", "\nssl_probe_success 0\n"):
        assert part in story, (part, story[-2000:])
    # What was left out is said, after the lines kept and before the failure.
    told = story.splitlines()
    note = next(i for i, line in enumerate(told) if line.endswith(" not told"))
    assert re.fullmatch(r" +\d+\.\d{6}s  \d+ more lines \(\d+ more bytes\) of starttls "
                        r"were not told", told[note]), told[note]
    assert told[note - 1].endswith('xxx"') and "failed at timeout: starttls" in told[note + 1]


def test_the_story_of_a_chain_of_fifty_certificates_is_told_whole(exporter, hostile, long_chain):
    peer = hostile(tls_server(long_chain[1]))
    running = exporter(MODULES, per_target=True)
    response, story = probe(running.port, f"?module=tcp&target={peer.target}&debug=true")
    print(f"the story of a chain of 50: {len(story)} bytes")
    assert response.status == 200
    assert "Certificates sent: 50\n" in story and story.count("      SHA-256:    ") == 50
    assert "Verified chains: 1\n" in story and "CN=Long Root\n" in story
    assert "Outcome: success\n" in story and "not told" not in story and "not kept" not in story
    assert story.endswith("\n") and "\nssl_probe_success 1\n" in story


def full_listener():
    """A listener whose queue is full: connection attempts to it wait."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = [socket.socket() for _ in range(3)]
    for filler in fillers:
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
    return listener, fillers


# step, module, the peer's script (None: a listener that never accepts)
ABANDONED = [
    ("dial", "tcp_forever", None),
    ("STARTTLS dialogue", "smtp_forever", lambda c: silent),
    ("handshake", "tcp_forever", lambda c: silent),
    ("HTTP exchange", "https_forever", lambda c: answer_nothing(c["good"])),
]


@pytest.mark.parametrize("module, script", [case[1:] for case in ABANDONED],
                         ids=[case[0] for case in ABANDONED])
def test_probes_abandoned_by_their_clients_release_their_descriptors(exporter, hostile, contexts,
                                                                     module, script):
    clients, listener, fillers = [], None, []
    if script is None:
        listener, fillers = full_listener()
        target = "127.0.0.1:%d" % listener.getsockname()[1]
    else:
        peer = hostile(script(contexts))
        target = peer.target
    running = exporter("""
  modules:
    tcp_forever: {prober: tcp}
    smtp_forever: {prober: tcp, tcp: {starttls: smtp}}
    https_forever: {prober: https}
""")
    pid = running.process.pid
    # The check that the exporter serves leaves a connection that closes a moment later.
    baseline, memory = settled_descriptors(pid), anonymous_kib(pid)
    request = (f"GET /probe?module={module}&target={target} HTTP/1.1\r\nHost: x\r\n"
               "X-Prometheus-Scrape-Timeout-Seconds: 1e9\r\n\r\n").encode()
    try:
        for _ in range(100):
            client = socket.create_connection(("127.0.0.1", running.port), timeout=10)
            client.sendall(request)
            clients.append(client)
        # Each probe has reached its step: a connection of its own beside its client's.
        assert wait_for(lambda: open_descriptors(pid) >= baseline + 200), open_descriptors(pid)
        if module == "https_forever":
            assert wait_for(lambda: peer.requests == 100)
        held, grown = open_descriptors(pid), anonymous_kib(pid) - memory
    finally:
        for client in clients:
            client.close()
        left = time.monotonic()
    assert wait_for(lambda: open_descriptors(pid) <= baseline, timeout=1), open_descriptors(pid)
    released = time.monotonic() - left
    print(f"100 probes abandoned during the {module} step: descriptors {baseline} -> {held} -> "
          f"{open_descriptors(pid)} in {released:.2f} s; anonymous memory {memory} KiB, "
          f"+{grown} KiB held, +{anonymous_kib(pid) - memory} KiB after")
    assert wait_for(lambda: sum(line.startswith("ERROR Probe error: ") and "operation was canceled"
                                in line for line in running.log) == 100), running.log[-3:]
    assert scrape(running.port)["ssl_probe_success"] == 0
    assert answers(running.port)
    if listener:
        for socket_ in [listener, *fillers]:
            socket_.close()


def test_clients_that_leave_as_their_probe_fails_at_once_leave_the_service_running(exporter):
    # The probe ends before it dials, just as the client goes away: the cancellation
    # must not reach the ended probe.
    running = exporter(MODULES)
    for target in ("127.0.0.1:70000", "127.1:443") * 20:
        with socket.create_connection(("127.0.0.1", running.port), timeout=10) as client:
            client.sendall(f"GET /probe?module=tcp&target={target} HTTP/1.1\r\nHost: x\r\n\r\n"
                           .encode())
    assert answers(running.port)
    assert running.process.poll() is None


def test_peers_that_demand_finite_field_dh_fail_fast_and_scrapes_answer_at_once(
        exporter, hostile, dhe_only_context):
    peer = hostile(tls_server(dhe_only_context))
    running = exporter(MODULES)
    started = time.monotonic()
    finishes = [probe_in_background(running.port, f"?module=tcp&target={peer.target}")
                for _ in range(4)]
    slowest = 0
    while time.monotonic() - started < 1:
        before = time.monotonic()
        assert request(running.port, "GET", "/healthz")[0].status == 200
        slowest = max(slowest, time.monotonic() - before)
    outcomes = [finish() for finish in finishes]
    print(f"4 probes of a DHE-only peer: {max(o['seconds'] for o in outcomes):.3f} s at most; "
          f"/healthz beside them {slowest * 1000:.1f} ms at most")
    assert all(o["seconds"] < 1 for o in outcomes)
    assert slowest < 0.25
    errors = [line for line in running.log if line.startswith("ERROR Probe error: ")]
    assert len(errors) == 4 and all("alert handshake failure" in line for line in errors), errors
