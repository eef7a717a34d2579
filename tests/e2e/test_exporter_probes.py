"""The exporter probing for real: the sweep at start and the /probe endpoint, seen
through the log, the replies and the metrics endpoint."""

import calendar
import socket
import threading
import time
import urllib.parse

import pytest

from conftest import free_port, wait_for
from probe_peers import PKI, SServer
from test_http import request


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return PKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def tls_server(pki, tmp_path_factory):
    """An HTTPS-capable TLS server for the PKI's leaf, with a stapled response."""
    cert, key, chain = pki.server_files(pki.leaf, pki.intermediate)
    ocsp = pki.write("ocsp.der", pki.ocsp_der)
    server = SServer(tmp_path_factory.mktemp("s_server"), "-cert", str(cert), "-key", str(key),
                     "-cert_chain", str(chain), "-status_file", str(ocsp), "-www")
    yield server
    server.stop()


@pytest.fixture
def exporter(service, pki):
    """Starts the exporter with an ssl section (YAML text), trusting the PKI's root."""
    env = {"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir)}

    def start(ssl):
        return service({"ssl": "\n" + ssl}, env=env)

    return start


def indented(text):
    return "".join(f"  {line}\n" for line in text.strip("\n").splitlines())


def scrape(port):
    """The samples of the metrics endpoint: series text to value."""
    response, body = request(port, "GET", "/metrics")
    assert response.status == 200
    samples = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            samples[series] = float(value)
    return samples


def series(samples, family):
    return {name: value for name, value in samples.items()
            if name == family or name.startswith(family + "{")}


def probe(port, query="", method="GET", headers=None):
    response, body = request(port, method, "/probe" + query, headers)
    return response, body.decode()


def refused_target():
    return f"127.0.0.1:{free_port()}"


class SilentServer:
    """Accepts connections and never answers; records when each one ended."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        self.target = f"127.0.0.1:{self.port}"
        self.accepted = []
        self.closed = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(time.monotonic())
            threading.Thread(target=self._drain, args=(connection,), daemon=True).start()

    def _drain(self, connection):
        with connection:
            connection.settimeout(60)
            try:
                while connection.recv(65536):
                    pass
            except OSError:
                pass
        self.closed.append(time.monotonic())

    def stop(self):
        self.listener.close()


@pytest.fixture
def silent():
    servers = []

    def start():
        servers.append(SilentServer())
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


def leaf_series(pki):
    return ('{cn="localhost",dnsnames="localhost",emails="",ips="127.0.0.1,::1",'
            'issuer_cn="Test Intermediate",ou="",serial_no="%d"}' % pki.leaf.cert.serial_number)


# --- the sweep at start ------------------------------------------------------------


def test_the_first_sweep_shows_on_the_first_scrape(exporter, pki, tls_server):
    refused = refused_target()
    running = exporter(f"""
  default_module: tls
  targets:
    - {{name: good, url: "localhost:{tls_server.port}"}}
    - {{name: bad, url: "{refused}", module: web}}
  modules:
    tls: {{prober: tcp}}
    web: {{prober: https}}
""")
    assert wait_for(lambda: running.logged(f"Error probing {refused}: ") and
                    series(scrape(running.port), "ssl_cert_not_after"))
    samples = scrape(running.port)
    not_after = calendar.timegm(pki.leaf.cert.not_valid_after.utctimetuple())
    assert samples["ssl_cert_not_after" + leaf_series(pki)] == not_after
    assert len(series(samples, "ssl_cert_not_after")) == 2  # the leaf and the intermediate
    assert len(series(samples, "ssl_verified_cert_not_after")) == 3  # up to the root
    assert samples["ssl_ocsp_response_stapled"] == 1
    # Whichever probe ended last set the version.
    assert series(samples, "ssl_tls_version_info") in (
        {'ssl_tls_version_info{version="TLS 1.3"}': 1}, {'ssl_tls_version_info{version="unknown"}': 1})
    assert (f'ERROR Error probing {refused}: Get "https://{refused}": dial tcp {refused}: '
            'Connection refused') in running.log


def test_targets_that_cannot_be_probed_are_logged_and_leave_the_state_alone(exporter):
    running = exporter("""
  targets:
    - {url: "127.0.0.1:1", module: tcp}
    - {url: "127.0.0.1:1"}
    - {url: "127.0.0.1:1", module: plain}
  modules:
    plain: {prober: http}
""")
    messages = ["ERROR Module tcp not found and default module is invalid",
                "ERROR Module  not found and default module is invalid",
                "ERROR Unsupported prober: http"]
    assert wait_for(lambda: all(message in running.log for message in messages)), running.log
    assert scrape(running.port)["ssl_probe_success"] == 0
    assert not series(scrape(running.port), "ssl_prober")


@pytest.mark.parametrize("ssl", ["  default_module: x\n", "  targets: []\n"])
def test_without_targets_nothing_is_collected(exporter, ssl):
    running = exporter(ssl)
    assert wait_for(lambda: running.logged("No SSL targets configured, skipping metrics collection"))


def test_a_module_timeout_bounds_the_probe(exporter, silent):
    server = silent()
    started = time.monotonic()
    running = exporter(f"""
  targets: [{{url: "{server.target}", module: slow}}]
  modules:
    slow: {{prober: tcp, timeout: 1s}}
""")
    assert wait_for(lambda: server.closed, timeout=8)
    assert 0.9 < server.closed[0] - started < 6
    # The peer may see the connection close before the exporter has logged why.
    assert wait_for(lambda: any(line.startswith(f"ERROR Error probing {server.target}: ") and
                                "i/o timeout" in line for line in running.log)), running.log


def test_a_sweep_keeps_256_probes_in_flight(exporter, silent):
    server = silent()
    targets = ", ".join(f'{{url: "{server.target}"}}' for _ in range(300))
    exporter(f"""
  default_module: slow
  targets: [{targets}]
  modules:
    slow: {{prober: tcp, timeout: 3s}}
""")
    assert wait_for(lambda: len(server.accepted) >= 256)
    time.sleep(1)
    assert (len(server.accepted), len(server.closed)) == (256, 0)
    # As the first ones time out, the rest take their places.
    assert wait_for(lambda: len(server.closed) == 300, timeout=20)
    assert len(server.accepted) == 300


# --- /probe ------------------------------------------------------------------------


def test_probe_replies(exporter, tls_server):
    good = f"localhost:{tls_server.port}"
    running = exporter(f"""
  modules:
    tls: {{prober: tcp}}
    timed: {{prober: tcp, timeout: 2s}}
    udp: {{prober: udp}}
""")
    text = {"Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff"}
    scrape_timeout = "X-Prometheus-Scrape-Timeout-Seconds"
    cases = [
        ("", {}, 400, "Module parameter must be set\n"),
        ("?target=" + good, {}, 400, "Module parameter must be set\n"),
        ("?module=tcp", {}, 400, 'Unknown module "tcp"\n'),
        ('?module=a%22b%5C', {}, 400, 'Unknown module "a\\"b\\\\"\n'),
        ("?module=tls", {}, 400, "Target parameter is missing\n"),
        ("?module=udp&target=" + good, {}, 400, 'Unknown prober "udp"\n'),
        ("?module=tls&target=" + good, {scrape_timeout: "abc"}, 500,
         'Failed to parse timeout from Prometheus header: parsing "abc": invalid syntax\n'),
        ("?module=tls&target=" + good, {scrape_timeout: "1e999"}, 500,
         'Failed to parse timeout from Prometheus header: parsing "1e999": value out of range\n'),
        # The module's own timeout makes the header irrelevant.
        ("?module=timed&target=" + good, {scrape_timeout: "abc"}, 200, ""),
        ("?module=tls&target=" + good, {scrape_timeout: "2.5"}, 200, ""),
        ("?module=tls&target=" + good, {}, 200, ""),
    ]
    for query, headers, status, body in cases:
        for method in ("GET", "POST"):
            response, answer = probe(running.port, query, method, headers)
            assert (response.status, answer) == (status, body), (method, query)
            if status == 200:
                assert response.getheader("Content-Type") is None
                assert response.getheader("Content-Length") == "0"
            else:
                assert {name: response.getheader(name) for name in text} == text
    # A probe that ran shows on the next scrape; refused requests are not logged.
    assert scrape(running.port)['ssl_prober{prober="tcp"}'] == 1
    assert not [line for line in running.log if line.startswith("ERROR")]


@pytest.mark.parametrize("target", [
    "localhost:{P}%00junk", "127.0.0.1%00.evil.test:{P}", "localhost%00.evil.test:{P}",
    "localhost:{P}%0A[ERROR]%20forged"])
def test_a_target_with_a_control_character_fails_before_any_connection(exporter, target):
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        running = exporter("  modules: {tls: {prober: tcp}}\n")
        response, body = probe(running.port, "?module=tls&target=" + target.format(P=port))
        assert (response.status, body) == (200, "")
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()
    quoted = urllib.parse.unquote(target.format(P=port)).replace("\0", "\\x00") \
        .replace("\n", "\\n")
    assert (f'ERROR Probe error: address "{quoted}": invalid control character in address'
            in running.log), running.log
    assert not [line for line in running.log if line.startswith("[ERROR] forged")]


def test_the_configuration_is_read_afresh_for_every_request(exporter, tls_server, tmp_path):
    good = f"localhost:{tls_server.port}"
    running = exporter("  modules: {}\n")
    config = tmp_path / "quellmark.yaml"
    original = config.read_text()
    assert probe(running.port, "?module=tls&target=" + good)[1] == 'Unknown module "tls"\n'

    config.write_text(original.replace("modules: {}", "modules: {tls: {prober: tcp}}"))
    assert probe(running.port, "?module=tls&target=" + good)[0].status == 200

    config.write_text("# nothing but a comment\n")
    response, body = probe(running.port, "?module=tls&target=" + good)
    assert (response.status, body) == (500, "Internal server error\n")
    assert "ERROR Failed to load configuration: EOF" in running.log

    config.unlink()
    assert probe(running.port)[1] == "Module parameter must be set\n"
    assert probe(running.port, "?module=tls")[1] == 'Unknown module "tls"\n'


def test_a_module_target_wins_over_the_parameter_and_http_means_https(exporter, tls_server):
    good = f"localhost:{tls_server.port}"
    running = exporter(f"""
  default_module: fixed
  modules:
    fixed: {{prober: http, target: "{good}"}}
""")
    response, _ = probe(running.port, "?target=" + refused_target())
    assert response.status == 200
    samples = scrape(running.port)
    assert samples["ssl_probe_success"] == 1
    assert samples['ssl_prober{prober="https"}'] == 1


def test_a_failed_probe_after_a_good_one_keeps_the_certificates(exporter, pki, tls_server):
    good = f"localhost:{tls_server.port}"
    refused = refused_target()
    running = exporter("""
  modules:
    web: {prober: http}
""")
    assert probe(running.port, f"?module=web&target={good}")[0].status == 200
    certificates = series(scrape(running.port), "ssl_cert_not_after")
    assert len(certificates) == 2

    response, body = probe(running.port, f"?module=web&target={refused}")
    assert (response.status, body) == (200, "")
    samples = scrape(running.port)
    assert samples["ssl_probe_success"] == 0
    assert series(samples, "ssl_prober") == {'ssl_prober{prober="http"}': 1}
    assert series(samples, "ssl_tls_version_info") == {'ssl_tls_version_info{version="unknown"}': 1}
    assert series(samples, "ssl_cert_not_after") == certificates
    assert (f'ERROR Probe error: Get "https://{refused}": dial tcp {refused}: Connection refused'
            in running.log)


@pytest.mark.parametrize("header, low, high", [("0.5", 0.4, 5), ("-1", 0, 0.5)])
def test_the_scrape_timeout_header_bounds_the_probe(exporter, silent, header, low, high):
    server = silent()
    running = exporter("  modules: {tls: {prober: tcp}}\n")
    started = time.monotonic()
    response, body = probe(running.port, "?module=tls&target=" + server.target,
                           headers={"X-Prometheus-Scrape-Timeout-Seconds": header})
    assert (response.status, body) == (200, "")
    assert low <= time.monotonic() - started < high
    assert any(line.startswith("ERROR Probe error: ") and "i/o timeout" in line
               for line in running.log), running.log


def test_a_client_that_leaves_cancels_its_probe(exporter, silent):
    server = silent()
    running = exporter("  modules: {web: {prober: https, timeout: 30s}}\n")
    with socket.create_connection(("127.0.0.1", running.port)) as client:
        client.sendall(f"GET /probe?module=web&target={server.target} HTTP/1.1\r\n"
                       "Host: x\r\n\r\n".encode())
        assert wait_for(lambda: server.accepted)
    left = time.monotonic()
    assert wait_for(lambda: server.closed, timeout=5), "the probe outlived its client"
    assert server.closed[0] - left < 3
    assert wait_for(lambda: any(line.startswith("ERROR Probe error: ") and
                                "operation was canceled" in line for line in running.log))
    # The service goes on serving.
    assert request(running.port, "GET", "/healthz")[0].status == 200


def test_stopping_while_probes_are_in_flight_is_orderly(exporter, silent):
    server = silent()
    running = exporter(f"""
  targets: [{{url: "{server.target}", module: web}}, {{url: "{server.target}", module: tls}}]
  modules:
    web: {{prober: https, timeout: 30s}}
    tls: {{prober: tcp, timeout: 30s}}
""")
    def wait_for_probe():
        try:
            request(running.port, "GET", f"/probe?module=tls&target={server.target}")
        except OSError:
            pass  # the shutdown does not wait for a probe that outlasts it

    threading.Thread(target=wait_for_probe, daemon=True).start()
    assert wait_for(lambda: len(server.accepted) == 3)
    done = running.stop()
    assert done.status == 0, done.stderr
    assert "Sanitizer" not in done.stderr
    assert running.log[-1] == "INFO Exit exporter server completed"
