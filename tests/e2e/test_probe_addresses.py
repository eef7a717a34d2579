"""Per-target module options about addresses: the family dialled first and whether
the other is tried, every address behind a name probed on its own, and the sweep
interval. The exporter runs in a mount namespace of its own whose /etc/hosts maps
`localhost` to 127.0.0.1 and ::1, whatever the machine's file says."""

import time
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import free_port, wait_for
from probe_peers import SServer
# The PKI (its leaf is for localhost, 127.0.0.1 and ::1) and the silent server.
from test_exporter_probes import pki, silent  # noqa: F401
from test_http import request
from test_per_target import of, parse_text, scrape

BOTH = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 ipv4.test\n"


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def can_bind_hosts():
    if shutil.which("unshare") is None:
        return False
    check = subprocess.run(["unshare", "-rm", "sh", "-c", "mount --bind /dev/null /etc/hosts"],
                           capture_output=True)
    return check.returncode == 0


pytestmark = [
    pytest.mark.skipif(not has_ipv6_loopback(), reason="the machine has no ::1"),
    pytest.mark.skipif(not can_bind_hosts(), reason="no mount namespace for a hosts file"),
]


@pytest.fixture
def hosts(tmp_path):
    """The hosts file that the exporter sees; rewrite it in place to change it."""
    path = tmp_path / "hosts"
    path.write_text(BOTH)
    return path


@pytest.fixture
def exporter(service, pki, hosts):
    """Starts the exporter in the per-target mode with an ssl section (YAML text),
    trusting the PKI's root and resolving names through `hosts`."""
    env = {"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir)}
    wrapper = ["unshare", "-rm", "sh", "-c", f'mount --bind "{hosts}" /etc/hosts && exec "$@"',
               "sh"]

    def start(ssl):
        return service({"per_target": "true", "ssl": "\n" + ssl}, env=env, wrapper=wrapper)

    return start


@pytest.fixture
def servers(pki, tmp_path_factory):
    """Starts TLS servers for the PKI's leaf on one port, one per loopback address;
    they answer HTTP requests too."""
    started = []

    def start(*hosts, port=None):
        port = port or free_port()
        cert, key, chain = pki.server_files(pki.leaf, pki.intermediate)
        for host in hosts:
            started.append(SServer(tmp_path_factory.mktemp("s_server"), "-cert", str(cert),
                                   "-key", str(key), "-cert_chain", str(chain), "-www", host=host,
                                   port=port))
        return started[-len(hosts):]

    yield start
    for server in started:
        server.stop()


def test_resolve_all_gives_each_address_its_series_and_forgets_those_gone(
        exporter, servers, hosts):
    v4, v6 = servers("127.0.0.1", "::1")
    target = f"localhost:{v4.port}"
    running = exporter(f"""
  targets:
    - {{name: Both, url: "{target}", module: all}}
    - {{url: "nowhere.invalid:443", module: all}}
  modules:
    all: {{prober: tcp, resolve_all: true}}
    https_all: {{prober: https, resolve_all: true}}
""")
    pair = {"target": target, "module": "all", "name": "Both"}
    assert wait_for(lambda: len(of(scrape(running.port), "ssl_probe_success", **pair)) == 2)
    samples = scrape(running.port)
    assert of(samples, "ssl_probe_success", address="127.0.0.1", **pair) == [1]
    assert of(samples, "ssl_probe_success", address="::1", **pair) == [1]
    assert len(of(samples, "ssl_cert_not_after", cn="localhost", address="::1", **pair)) == 1
    # A name without an address is one failed probe, without an address label.
    unresolved = [labels for family, labels, _ in samples
                  if family == "ssl_probe_failure_info" and labels["target"] == "nowhere.invalid:443"]
    assert len(unresolved) == 1 and unresolved[0]["stage"] == "resolve"
    assert "address" not in unresolved[0]
    # The status page has a row per address.
    page = request(running.port, "GET", "/")[1].decode()
    assert f"{target} (127.0.0.1)" in page and f"{target} (::1)" in page

    # /probe answers with every address's series, each with its label.
    response, body = request(running.port, "GET", f"/probe?module=all&target={target}")
    assert response.status == 200
    answered = parse_text(body.decode())
    assert of(answered, "ssl_probe_success", address="127.0.0.1") == [1]
    assert of(answered, "ssl_probe_success", address="::1") == [1]
    # The HTTPS prober dials each address too, and names the server as the target does.
    body = request(running.port, "GET", f"/probe?module=https_all&target={target}")[1]
    answered = parse_text(body.decode())
    assert of(answered, "ssl_probe_success", address="127.0.0.1") == [1]
    assert of(answered, "ssl_probe_success", address="::1") == [1]
    story = request(running.port, "GET", f"/probe?module=all&target={target}&debug=true")[1]
    assert f'Probe of "{target}" at ::1 with module "all"' in story.decode()

    # One address stops serving: only its series say so.
    v6.stop()
    running.process.send_signal(signal.SIGHUP)
    assert wait_for(lambda: of(scrape(running.port), "ssl_probe_success", address="::1") == [0])
    assert of(scrape(running.port), "ssl_probe_success", address="127.0.0.1", **pair) == [1]
    body = request(running.port, "GET", f"/probe?module=https_all&target={target}")[1]
    answered = parse_text(body.decode())
    assert of(answered, "ssl_probe_success", address="::1") == [0]
    assert of(answered, "ssl_probe_success", address="127.0.0.1") == [1]

    # The name loses an address: its series go when the next sweep ends.
    hosts.write_text("127.0.0.1 localhost\n")
    running.process.send_signal(signal.SIGHUP)
    assert wait_for(lambda: of(scrape(running.port), "ssl_probe_success", **pair) == [1])
    assert of(scrape(running.port), "ssl_probe_success", address="::1") == []


def test_the_preferred_family_goes_first_and_alone_without_fallback(exporter, servers):
    (v4,) = servers("127.0.0.1")
    target = f"localhost:{v4.port}"
    running = exporter("""
  modules:
    ip4: {prober: tcp, preferred_ip_protocol: ip4}
    ip6: {prober: tcp, preferred_ip_protocol: ip6}
    ip6only: {prober: tcp, preferred_ip_protocol: ip6, ip_protocol_fallback: false}
    typo: {prober: tcp, preferred_ip_protocol: ipv6}
""")

    def probe(module, target=target):
        response, body = request(running.port, "GET",
                                 f"/probe?module={module}&target={target}&debug=true")
        return response.status, body.decode()

    status, story = probe("ip4")
    assert status == 200 and f"connecting to 127.0.0.1:{v4.port}" in story
    assert "[::1]" not in story and "ssl_probe_success 1" in story
    # ::1 is tried first and refused; the fallback reaches the IPv4 server.
    status, story = probe("ip6")
    assert story.index(f"connecting to [::1]:{v4.port}") < story.index(
        f"connecting to 127.0.0.1:{v4.port}")
    assert "ssl_probe_success 1" in story
    # Without fallback the IPv4 address is never dialled, and a name without an IPv6
    # address fails before any connection.
    status, story = probe("ip6only")
    assert f"connecting to [::1]:{v4.port}" in story and "connecting to 127.0.0.1" not in story
    assert 'stage="connect"' in story
    status, story = probe("ip6only", f"ipv4.test:{v4.port}")
    assert "connecting to" not in story
    assert 'ssl_probe_failure_info{reason="no IPv6 address",stage="resolve"} 1' in story
    status, body = probe("typo")
    assert (status, body) == (400, 'Unknown preferred_ip_protocol "ipv6"\n')


def test_the_interval_sets_the_time_between_sweeps(exporter, silent, tmp_path):
    quiet = silent()
    running = exporter(f"""
  interval: 2s
  targets:
    - {{url: "{quiet.target}", module: slow}}
  modules:
    slow: {{prober: tcp, timeout: 1s}}
""")
    # The first sweep at once, the next two seconds after it ended, not a minute.
    assert wait_for(lambda: len(quiet.accepted) >= 2, timeout=15)

    config = tmp_path / "quellmark.yaml"
    config.write_text(config.read_text().replace("interval: 2s", "interval: 500ms"))
    assert wait_for(lambda: running.logged(
        "Failed to load configuration: ssl.interval must be at least 1s"), timeout=15)
    # Close to the largest duration: a schedule that far ahead would overflow the clock
    # and have the sweeps follow each other without a pause.
    config.write_text(config.read_text().replace("interval: 500ms",
                                                 "interval: 9223372036854775807ns"))
    assert wait_for(lambda: running.logged(
        "Failed to load configuration: ssl.interval must be at most 168h"), timeout=15)
    accepted = len(quiet.accepted)
    time.sleep(1)
    assert len(quiet.accepted) <= accepted + 1
    assert running.process.poll() is None
