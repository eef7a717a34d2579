"""What the per-target mode tells beyond success: why a probe failed, how long its
steps took, the certificates a server sent even when they did not verify, the problems
of the chain it sent, the story of one probe, and the status page."""

import calendar
import html
import re
import subprocess
import urllib.parse

import pytest

from conftest import wait_for
from probe_peers import DAY, NOW, Peer, SServer, issue
from test_exporter_probes import pki, refused_target, silent  # noqa: F401
from test_http import request
from test_per_target import of, parse_text


@pytest.fixture
def exporter(service, pki):
    """The exporter in the per-target mode, trusting root A, or `trust` when given."""

    def start(ssl, trust=None):
        trusted = trust or pki.trust(pki.root_a)
        env = {"SSL_CERT_FILE": str(trusted), "SSL_CERT_DIR": str(pki.empty_dir)}
        return service({"per_target": "true", "ssl": "\n" + ssl}, env=env)

    return start


@pytest.fixture
def s_server(tmp_path):
    """Starts `openssl s_server` with a leaf, its key and the chain it sends."""
    servers = []

    def start(leaf, key, chain=None):
        args = ["-cert", str(leaf), "-key", str(key), "-www"]
        if chain:
            args += ["-cert_chain", str(chain)]
        servers.append(SServer(tmp_path, *args))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


MODULES = """
  modules:
    tcp: {prober: tcp, timeout: 2s}
    other_name: {prober: tcp, timeout: 2s, tls_config: {server_name: other.example}}
    smtp: {prober: tcp, timeout: 2s, tcp: {starttls: smtp}}
    https: {prober: https, timeout: 2s}
"""


def probe(port, module, target, debug=False):
    query = urllib.parse.urlencode({"module": module, "target": target,
                                    **({"debug": "true"} if debug else {})})
    response, body = request(port, "GET", "/probe?" + query)
    assert response.status == 200, body
    return response, body.decode()


def smtp_without_starttls(peer, connection):
    """Offers no STARTTLS, and ends the dialogue."""
    peer.send(connection, b"220 mail ready\r\n")
    peer.read_line(connection)
    peer.send(connection, b"250-mail\r\n250 SIZE 1000\r\n")
    peer.half_close(connection)


def proxy_answering(status_line):
    def script(peer, connection):
        while peer.read_line(connection) not in (b"\r\n", b""):
            pass
        peer.send(connection, status_line + b"\r\nProxy-Authenticate: Basic\r\n\r\n")
        peer.half_close(connection)

    return Peer(script)


def test_each_failure_names_its_stage_and_reason(exporter, pki, s_server, silent):
    expired = s_server(*pki.server_files(pki.expired, pki.intermediate))
    self_signed = s_server(*pki.server_files(pki.self_signed)[:2])
    good = s_server(*pki.server_files(pki.leaf, pki.intermediate))
    smtp = Peer(smtp_without_starttls)
    refusing = proxy_answering(b"HTTP/1.1 407 Proxy Authentication Required")
    # Whatever stands where the status should, the proxy's text never becomes a label.
    garbling = proxy_answering(b"HTTP/1.1 4<b>7 weird")
    running = exporter(MODULES + f"""
    refusing: {{prober: https, timeout: 2s, https: {{proxy_url: {{scheme: http, host: "{refusing.target}"}}}}}}
    garbling: {{prober: https, timeout: 2s, https: {{proxy_url: {{scheme: http, host: "{garbling.target}"}}}}}}
""")
    cases = [
        ("tcp", f"localhost:{expired.port}", "verify", "certificate has expired"),
        ("tcp", f"localhost:{self_signed.port}", "verify", "self-signed certificate"),
        ("other_name", f"localhost:{good.port}", "verify", "hostname mismatch"),
        ("tcp", refused_target(), "connect", "connection refused"),
        ("tcp", silent().target, "timeout", "tls"),
        ("smtp", smtp.target, "starttls", "no reply matching ^250(-| )STARTTLS"),
        ("tcp", "localhost:", "resolve", "invalid port"),
        ("https", f"localhost:{expired.port}", "verify", "certificate has expired"),
        ("https", refused_target(), "connect", "connection refused"),
        ("refusing", f"localhost:{good.port}", "proxy", "tunnel refused with status 407"),
        ("garbling", f"localhost:{good.port}", "proxy", "malformed HTTP response"),
    ]
    for module, target, stage, reason in cases:
        samples = parse_text(probe(running.port, module, target)[1])
        assert of(samples, "ssl_probe_success") == [0], target
        failures = [labels for name, labels, _ in samples if name == "ssl_probe_failure_info"]
        assert failures == [{"stage": stage, "reason": reason}], (target, failures)
        assert of(samples, "ssl_tls_cipher_info") == [], target
        assert of(samples, "ssl_verified_cert_not_after") == [], target
    for peer in (smtp, refusing, garbling):
        peer.stop()

    # A certificate that failed verification still shows, with the server's chain.
    samples = parse_text(probe(running.port, "tcp", f"localhost:{expired.port}")[1])
    not_after = calendar.timegm(pki.expired.cert.not_valid_after.utctimetuple())
    assert of(samples, "ssl_cert_not_after", cn="localhost") == [not_after]
    assert len(of(samples, "ssl_cert_not_after")) == 2
    assert of(samples, "ssl_served_chain_problem", problem="expired_certificate_sent") == [1]
    samples = parse_text(probe(running.port, "tcp", f"localhost:{self_signed.port}")[1])
    assert of(samples, "ssl_served_chain_problem", problem="root_sent") == [1]


def test_a_successful_probe_shows_its_cipher_and_phases(exporter, pki, s_server):
    good = s_server(*pki.server_files(pki.leaf, pki.intermediate))
    running = exporter(MODULES)
    samples = parse_text(probe(running.port, "tcp", f"localhost:{good.port}")[1])
    assert of(samples, "ssl_probe_success") == [1]
    assert [name for name, _, _ in samples if name == "ssl_probe_failure_info"] == []
    ciphers = [labels["cipher"] for name, labels, _ in samples if name == "ssl_tls_cipher_info"]
    assert len(ciphers) == 1 and ciphers[0].startswith("TLS_"), ciphers
    phases = {labels["phase"]: value for name, labels, value in samples
              if name == "ssl_probe_phase_duration_seconds"}
    assert set(phases) == {"resolve", "connect", "tls"}
    [whole] = of(samples, "ssl_probe_duration_seconds")
    assert 0 < sum(phases.values()) <= whole < 2
    assert of(samples, "ssl_served_chain_problem") == []


def test_served_chain_problems(exporter, pki, s_server):
    old_root = issue("Old Root", ca=True, not_before=NOW - 400 * DAY, not_after=NOW - DAY)
    # The leaf, then an expired root that certifies nothing here, then the intermediate.
    disordered = s_server(*pki.server_files(pki.leaf, old_root, pki.intermediate))
    # The leaf alone: it verifies only because the trust store holds the intermediate.
    alone = s_server(*pki.server_files(pki.leaf)[:2])
    running = exporter(MODULES, trust=pki.trust(pki.root_a, pki.intermediate))

    def problems(server):
        samples = parse_text(probe(running.port, "tcp", f"localhost:{server.port}")[1])
        assert of(samples, "ssl_probe_success") == [1]
        return sorted(labels["problem"] for name, labels, _ in samples
                      if name == "ssl_served_chain_problem")

    assert problems(disordered) == ["expired_certificate_sent", "root_sent",
                                    "unused_certificate", "wrong_order"]
    assert problems(alone) == ["incomplete_chain"]


def test_the_story_of_one_probe(exporter, pki, s_server):
    good = s_server(*pki.server_files(pki.leaf, pki.intermediate))
    smtp = Peer(smtp_without_starttls)
    running = exporter(MODULES)
    response, story = probe(running.port, "tcp", f"localhost:{good.port}", debug=True)
    assert response.getheader("Content-Type") == "text/plain; charset=utf-8"
    for part in ("connecting to 127.0.0.1", "handshake done: TLSv1.3, TLS_",
                 "subject:    CN=localhost", "issuer:     CN=Test Intermediate",
                 "SHA-256:    ", "Verification: succeeded", "Chain problems: none",
                 "Outcome: success", "\nMetrics:\n", "\nssl_probe_success 1\n"):
        assert part in story, (part, story)
    assert re.search(r"^ +\d+\.\d{6}s  resolved \"localhost\" to ", story, re.M), story

    _, story = probe(running.port, "smtp", smtp.target, debug=True)
    for part in ('S: "220 mail ready"', 'C: "EHLO prober"', 'S: "250 SIZE 1000"',
                 "Outcome: failed at starttls: no reply matching ^250(-| )STARTTLS"):
        assert part in story, (part, story)
    smtp.stop()


def test_a_long_line_of_a_proxy_is_cut_in_the_story(exporter):
    proxy = proxy_answering(b"HTTP/1.1 407 " + b"x" * 5000)
    running = exporter(MODULES + f"""
    proxied: {{prober: https, timeout: 2s, https: {{proxy_url: {{scheme: http, host: "{proxy.target}"}}}}}}
""")
    _, story = probe(running.port, "proxied", "localhost:443", debug=True)
    # 1 KiB of the line is kept, as the log keeps it.
    assert 'S: "HTTP/1.1 407 ' + "x" * 1011 + '... (3989 more bytes)"\n' in story, story
    assert 'S: "Proxy-Authenticate: Basic"' in story
    proxy.stop()


def test_the_status_page_lists_failures_first_and_escapes_names(exporter, pki, s_server,
                                                                tmp_path):
    hostile = issue("<script>document.title='owned'</script>", pki.intermediate,
                    dns=["localhost"], not_after=NOW + 10 * DAY)
    good = s_server(*pki.server_files(hostile, pki.intermediate))
    refused = refused_target()
    running = exporter(f"""
  default_module: tcp
  targets:
    - {{name: "<b>web</b>", url: "localhost:{good.port}"}}
    - {{name: broken, url: "{refused}"}}
    - {{name: pinned, url: "{refused_target()}", module: pinned}}
{MODULES}
    pinned: {{prober: tcp, target: "localhost:{good.port}"}}""")
    assert wait_for(lambda: len(of(parse_text(request(running.port, "GET", "/metrics")[1].decode()),
                                   "ssl_probe_success")) == 3)
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--dump-dom",
         f"http://127.0.0.1:{running.port}/"],
        capture_output=True, text=True, timeout=60, check=True).stdout
    rows = re.findall(r"<tr[^>]*>(.*?)</tr>", dom, re.S)
    cells = [re.findall(r"<td>(.*?)</td>", row, re.S) for row in rows[1:]]
    assert [row[0] for row in cells][2:] == ["&lt;b&gt;web&lt;/b&gt;"], cells
    broken, pinned = sorted(cells[:2])
    # A module with a target of its own would make "/probe" probe that one instead.
    assert pinned[0] == "pinned" and pinned[-1] == ""
    web = cells[2]
    assert broken[3:4] + broken[7:9] == ["failure", "connect", "connection refused"]
    assert web[3:7] == ["success", html.escape("<script>document.title='owned'</script>",
                                               quote=False), "9", "TLS 1.3"]
    assert "owned" not in re.search(r"<title>(.*?)</title>", dom).group(1)
    assert dom.count("<script") == 0
    link = urllib.parse.urlparse(html.unescape(re.search(r'href="(/probe\?[^"]*)"', dom).group(1)))
    assert urllib.parse.parse_qs(link.query) == {"module": ["tcp"], "target": [refused],
                                                 "debug": ["true"]}
