"""The HTTPS prober against a real HTTPS server on loopback, which records what
each connection carried."""

import gzip
import socket
import ssl
import subprocess
import threading

import pytest

from conftest import free_port, wait_for
from probe_peers import PKI, described, run_probe

BODY = b"probe body " * 20000


def corrupt_gzip():
    data = bytearray(gzip.compress(BODY))
    data[len(data) // 2] ^= 0x55
    return bytes(data)


# What the server answers for each path: status line, extra headers, body, and
# whether the body stalls halfway.
ROUTES = {
    "/": (b"200 OK", b"", b"hello", False),
    "/moved": (b"301 Moved Permanently", b"Location: /elsewhere\r\n", b"", False),
    "/missing": (b"404 Not Found", b"", b"no such page", False),
    "/broken": (b"500 Internal Server Error", b"", b"oops", False),
    "/gzip": (b"200 OK", b"Content-Encoding: gzip\r\n", gzip.compress(BODY), False),
    "/corrupt-gzip": (b"200 OK", b"Content-Encoding: gzip\r\n", corrupt_gzip(), False),
    "/slow": (b"200 OK", b"", BODY, True),
}


class HTTPSServer:
    """Answers each connection's request by its path (ROUTES); records every
    connection as a dict: the request head, the server name asked for, the offered
    application protocols, and how the client ended the connection."""

    def __init__(self, pki):
        self.files = pki.bundle(pki.leaf, pki.intermediate)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.stall = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            record = {}
            self.connections.append(record)
            thread = threading.Thread(target=self._serve, args=(connection, record), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection, record):
        connection.settimeout(10)
        # A context per connection, so that each records its own server name.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.files)
        context.set_alpn_protocols(["h2", "http/1.1"])
        context.sni_callback = lambda sock, name, _ctx: record.__setitem__("sni", name)
        with connection, context.wrap_socket(connection, server_side=True,
                                             do_handshake_on_connect=False,
                                             suppress_ragged_eofs=False) as tls:
            try:
                tls.do_handshake()
                record["alpn"] = tls.selected_alpn_protocol()
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = tls.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                record["head"] = head.decode()
                path = head.split(b" ")[1].split(b"?")[0].decode()
                status, headers, body, stalls = ROUTES.get(path, ROUTES["/"])
                tls.sendall(b"HTTP/1.1 " + status + b"\r\n" + headers +
                            b"Content-Length: %d\r\n\r\n" % len(body))
                if stalls:
                    tls.sendall(body[:1000])
                    self.stall.wait(10)
                    return
                tls.sendall(body)
                record["end"] = "close_notify" if tls.recv(1) == b"" else "more data"
            except ssl.SSLEOFError:
                record["end"] = "no close_notify"
            except (OSError, ssl.SSLError) as error:
                record["end"] = f"error: {error}"

    @property
    def target(self):
        return f"localhost:{self.port}"

    def stop(self):
        self.stall.set()
        if self.listener.fileno() != -1:
            # Closing alone would not wake the blocked accept.
            self.listener.shutdown(socket.SHUT_RDWR)
            self.listener.close()
        self.acceptor.join(timeout=10)
        for thread in self.threads:
            thread.join(timeout=10)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return PKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def server(pki):
    running = HTTPSServer(pki)
    yield running
    running.stop()


def probe(pki, target, *options, timeout="5s"):
    return run_probe(target, "--prober=https", *options, trust=pki.trust(pki.root_a), pki=pki,
                     timeout=timeout)


def request_headers(head):
    lines = head.split("\r\n")
    return lines[0], [line for line in lines[1:] if line]


@pytest.mark.parametrize("path", ["/", "/moved", "/missing", "/broken", "/gzip"])
def test_any_status_succeeds_with_the_state_of_the_one_connection_that_carried_it(
        pki, server, path):
    result = probe(pki, server.target + path).result
    assert result["success"] is True
    assert result["prober"] == "https"
    assert result["version"] == 0x0304
    assert result["certificates"] == [described(pki.leaf), described(pki.intermediate)]
    assert result["verified_chains"] == [
        [described(pki.leaf), described(pki.intermediate), described(pki.root_a)]]
    assert result["negotiated_protocol"] == ""
    server.stop()
    # The redirect is not followed: one connection, no ALPN offered, closed with a
    # close_notify once the body was read.
    assert len(server.connections) == 1
    connection = server.connections[0]
    assert connection["alpn"] is None
    assert connection["end"] == "close_notify"
    assert request_headers(connection["head"])[0] == f"GET {path} HTTP/1.1"


def test_the_request_carries_path_query_and_the_host_as_the_target_has_it(pki, server):
    target = f"LocalHost:{server.port}/a/b?x=1&y=2"
    probe(pki, target).result
    server.stop()
    line, headers = request_headers(server.connections[0]["head"])
    assert line == "GET /a/b?x=1&y=2 HTTP/1.1"
    assert headers == [f"Host: LocalHost:{server.port}", "User-Agent: quellmark/1.0.0",
                       "Accept-Encoding: gzip"]
    assert server.connections[0]["sni"] == "LocalHost"


def test_two_probes_open_and_close_a_connection_each(pki, server):
    for _ in range(2):
        probe(pki, server.target).result
    server.stop()
    assert [c["end"] for c in server.connections] == ["close_notify", "close_notify"]


def test_a_corrupt_gzip_body_fails_with_the_decoding_error(pki, server):
    error = probe(pki, server.target + "/corrupt-gzip").error
    assert error.startswith("gzip: "), error
    assert "Get " not in error


def test_a_body_still_arriving_at_the_time_limit_fails_the_probe(pki, server):
    run = probe(pki, server.target + "/slow", timeout="1s")
    assert "i/o timeout" in run.error and not run.error.startswith("Get "), run.error
    assert run.seconds < 4


def test_failures_before_the_response_quote_the_url(pki, server, tmp_path):
    # A refused connection, and a server whose certificate is not trusted.
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    error = probe(pki, f"127.0.0.1:{port}/x").error
    assert error.startswith(f'Get "https://127.0.0.1:{port}/x": '), error
    untrusted = run_probe(server.target, "--prober=https", trust=pki.trust(pki.root_b), pki=pki)
    assert untrusted.error.startswith(f'Get "https://{server.target}": tls: '), untrusted.error


@pytest.mark.parametrize("target, options, error", [
    ("localhost/path", [], "address localhost/path: missing port in address"),
    ("localhost:1/a:b", [], "address localhost:1/a:b: too many colons in address"),
])
def test_targets_that_cannot_be_split_fail_before_any_connection(pki, server, target, options,
                                                                 error):
    assert probe(pki, target, *options).error == error


def test_with_a_server_name_a_colon_in_the_path_is_probed_normally(pki, server):
    result = probe(pki, f"127.0.0.1:{server.port}/a:b?c=d:e", "--server_name=localhost").result
    assert result["server_name"] == "localhost"
    server.stop()
    assert request_headers(server.connections[0]["head"])[0] == "GET /a:b?c=d:e HTTP/1.1"


def test_proxy_settings_of_the_environment_are_never_consulted(pki, server, monkeypatch):
    # A proxy that nobody listens on: consulting it would fail the probe.
    for name in ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"]:
        monkeypatch.setenv(name, "http://127.0.0.1:1")
    monkeypatch.delenv("NO_PROXY", raising=False)
    assert probe(pki, server.target).result["success"] is True


# --- through proxies ----------------------------------------------------------------


class RecordingRelay:
    """Passes each connection on to the proxy at `upstream_port`, recording what the
    client sent on it, so a test sees the first bytes on the proxy connection."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
            recorded = bytearray()
            self.sent.append(recorded)
            for source, sink, record in [(client, upstream, recorded), (upstream, client, None)]:
                thread = threading.Thread(target=self._pump, args=(source, sink, record),
                                          daemon=True)
                self.threads.append(thread)
                thread.start()

    @staticmethod
    def _pump(source, sink, record):
        source.settimeout(10)
        try:
            while chunk := source.recv(65536):
                if record is not None:
                    record += chunk
                sink.sendall(chunk)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=10)


def start_process(args, ready_port):
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", ready_port), timeout=1).close()
            return True
        except OSError:
            return False

    assert wait_for(lambda: listening() or process.poll() is not None)
    assert process.poll() is None, args
    return process


@pytest.fixture
def proxies(tmp_path):
    """Starts tinyproxy ("http", tunnelling to `only_port` alone when given) or
    microsocks ("socks5", with optional credentials) behind a recording relay;
    yields a function that returns the relay."""
    started = []

    def start(kind, user=None, password=None, only_port=None):
        port = free_port()
        if kind == "http":
            config = tmp_path / f"tinyproxy-{port}.conf"
            limit = f"ConnectPort {only_port}\n" if only_port else ""
            config.write_text(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n{limit}"
                              f"LogLevel Info\nLogFile \"{tmp_path}/tinyproxy-{port}.log\"\n"
                              f"PidFile \"{tmp_path}/tinyproxy-{port}.pid\"\n")
            args = ["tinyproxy", "-d", "-c", str(config)]
        else:
            args = ["microsocks", "-i", "127.0.0.1", "-p", str(port)]
            if user is not None:
                args += ["-u", user, "-P", password]
        process = start_process(args, port)
        relay = RecordingRelay(port)
        started.append((process, relay))
        return relay

    yield start
    for process, relay in started:
        process.terminate()
        process.wait(timeout=10)
        relay.stop()


def test_an_http_proxy_carries_the_probe_through_a_connect_tunnel(pki, server, proxies):
    relay = proxies("http")
    result = probe(pki, server.target + "/moved", f"--proxy_url=http://127.0.0.1:{relay.port}")
    assert result.result["success"] is True
    first = bytes(relay.sent[0])
    assert first.startswith(
        f"CONNECT {server.target} HTTP/1.1\r\nHost: {server.target}\r\n\r\n".encode()), first
    server.stop()
    assert request_headers(server.connections[0]["head"])[0] == "GET /moved HTTP/1.1"


@pytest.mark.parametrize("user, credentials", [
    ("u:p@", "dTpw"),  # u:p
    ("@", "Og=="),  # present and empty: ":"
])
def test_user_information_of_the_proxy_url_becomes_basic_credentials(pki, server, proxies,
                                                                    user, credentials):
    relay = proxies("http")
    probe(pki, server.target, f"--proxy_url=http://{user}127.0.0.1:{relay.port}").result
    assert f"\r\nProxy-Authorization: Basic {credentials}\r\n".encode() in bytes(relay.sent[0])


@pytest.mark.parametrize("kind, cause", [("http", "403"), ("socks5", "socks connect")])
def test_a_proxy_that_refuses_the_tunnel_fails_the_request(pki, server, proxies, kind, cause):
    closed = socket.create_server(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    relay = proxies(kind, only_port=1) if kind == "http" else proxies(kind)
    error = probe(pki, f"127.0.0.1:{port}", "--server_name=localhost",
                  f"--proxy_url={kind}://127.0.0.1:{relay.port}").error
    assert error.startswith(f'Get "https://127.0.0.1:{port}": {cause}'), error


def test_a_target_without_a_port_goes_to_443_when_the_server_name_is_set(pki, proxies):
    # The proxy shows where the tunnel was asked to go, without a server on 443.
    relay = proxies("http")
    probe(pki, "localhost/x", "--server_name=localhost",
          f"--proxy_url=http://127.0.0.1:{relay.port}").error
    assert bytes(relay.sent[0]).startswith(b"CONNECT localhost:443 HTTP/1.1\r\n")


@pytest.mark.parametrize("credentials, greeting", [
    (None, b"\x05\x01\x00"),
    (("user", "secret"), b"\x05\x02\x00\x02"),
])
def test_a_socks5_proxy_carries_the_probe(pki, server, proxies, credentials, greeting):
    relay = proxies("socks5", *(credentials or ()))
    userinfo = "user:secret@" if credentials else ""
    result = probe(pki, server.target + "/gzip",
                   f"--proxy_url=socks5://{userinfo}127.0.0.1:{relay.port}").result
    assert result["success"] is True
    assert bytes(relay.sent[0]).startswith(greeting)
    assert b"\x03\x09localhost" in bytes(relay.sent[0])


def test_a_proxy_url_wins_over_the_environment(pki, server, proxies, monkeypatch):
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:1")
    relay = proxies("http")
    probe(pki, server.target, f"--proxy_url=http://127.0.0.1:{relay.port}").result
    assert bytes(relay.sent[0]).startswith(b"CONNECT ")
