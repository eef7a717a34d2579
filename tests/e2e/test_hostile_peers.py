"""Peers that misbehave on purpose: each probe must end by its module's timeout with
its cause logged and ssl_probe_success 0, and the exporter must answer scrapes while
the probe is under way and after it."""

import os
import socket
import ssl
import struct
import threading
import time

import pytest
from cryptography import x509

from conftest import wait_for
from probe_peers import PKI, issue
from test_exporter_probes import probe, scrape, series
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
    """The exporter with the given ssl section, trusting the PKI's root and the long
    chain's."""
    trust = tmp_path / "trust.pem"
    trust.write_bytes(pki.root_a.pem + long_chain[0].pem)
    env = {"SSL_CERT_FILE": str(trust), "SSL_CERT_DIR": str(pki.empty_dir),
           # Under AddressSanitizer, freed memory would otherwise be held back and
           # read as growth.
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                  "quarantine_size_mb=0"]))}
    return lambda ssl_section: service({"ssl": "\n" + ssl_section}, env=env)


MODULES = f"""
  modules:
    tcp: {{prober: tcp, timeout: {TIMEOUT}s}}
    https: {{prober: https, timeout: {TIMEOUT}s}}
    smtp: {{prober: tcp, timeout: {TIMEOUT}s, tcp: {{starttls: smtp}}}}
"""


def proxied_module(proxy):
    return (f"    proxied: {{prober: https, timeout: {TIMEOUT}s,"
            f" https: {{proxy_url: {{scheme: http, host: '{proxy.target}'}}}}}}\n")


def rss_kib(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(status.split("VmRSS:")[1].split()[0])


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
]


@pytest.fixture
def contexts(good_context, huge_certificate):
    return {"good": good_context, "huge": huge_certificate}


@pytest.mark.parametrize("module, script, cause",
                         [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_a_hostile_peer_fails_the_probe_cleanly_and_scrapes_go_on(exporter, hostile, contexts,
                                                                   module, script, cause):
    peer = hostile(script(contexts))
    running = exporter(MODULES + proxied_module(peer))
    memory = rss_kib(running.process.pid)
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
    assert rss_kib(running.process.pid) - memory < 32768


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


def growth_over_repeats(running, repeat):
    """How much the exporter's RSS grows, in KiB, over 30 calls of `repeat` after 10
    that fill the allocator's arenas and OpenSSL's tables."""
    for _ in range(10):
        repeat()
    before = rss_kib(running.process.pid)
    for _ in range(30):
        repeat()
    return rss_kib(running.process.pid) - before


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
    print(f"RSS growth over 30 probes of a chain of 50: {growth} KiB")
    assert growth < 3072
    assert stopped_cleanly(running)


def test_a_certificate_of_1_mib_is_refused_without_growing(exporter, hostile, huge_certificate):
    peer = hostile(tls_server(huge_certificate))
    running = exporter(MODULES)

    def refused():
        assert probe(running.port, f"?module=tcp&target={peer.target}")[0].status == 200

    growth = growth_over_repeats(running, refused)
    print(f"RSS growth over 30 probes of a 1 MiB certificate: {growth} KiB")
    errors = [line for line in running.log if line.startswith("ERROR Probe error: ")]
    assert len(errors) == 40 and all("excessive message size" in line for line in errors)
    assert growth < 3072
    assert stopped_cleanly(running)
