"""The per-target mode (`per_target: true`): every target's own series with target,
module and name labels, sweeps that follow the file, and /probe answering with the
probe's own metrics."""

import calendar
import re
import signal
import struct

import pytest

from conftest import wait_for
# The PKI and the TLS server of the classic mode's tests serve here too.
from test_exporter_probes import pki, refused_target, silent, tls_server  # noqa: F401
from test_http import request

PROTOBUF = ("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited")
SAMPLE = re.compile(r'^(\w+)(?:\{(.*)\})? (\S+)$')


@pytest.fixture
def exporter(service, pki):
    """Starts the exporter in the per-target mode with an ssl section (YAML text)."""
    env = {"SSL_CERT_FILE": str(pki.trust(pki.root_a)), "SSL_CERT_DIR": str(pki.empty_dir)}

    def start(ssl):
        return service({"per_target": "true", "ssl": "\n" + ssl}, env=env)

    return start


def parse_text(body):
    """Samples of a text exposition as (family, {label: value}, value)."""
    samples = []
    for line in body.splitlines():
        if line and not line.startswith("#"):
            family, labels, value = SAMPLE.match(line).groups()
            pairs = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels or ""))
            samples.append((family, pairs, float(value)))
    return samples


def parse_delimited(body):
    """Samples of a delimited protocol-buffer exposition, decoded field by field."""

    def varint(data, at):
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value, at

    def fields(data):
        at = 0
        while at < len(data):
            key, at = varint(data, at)
            number, wire = key >> 3, key & 7
            if wire == 0:
                value, at = varint(data, at)
            elif wire == 1:
                value, at = data[at:at + 8], at + 8
            else:
                assert wire == 2, wire
                size, at = varint(data, at)
                value, at = data[at:at + size], at + size
            yield number, value

    samples = []
    at = 0
    while at < len(body):
        size, at = varint(body, at)
        message, at = body[at:at + size], at + size
        name = None
        for number, value in fields(message):
            if number == 1:
                name = value.decode()
            elif number == 4:
                labels, gauge = {}, None
                for metric_field, metric_value in fields(value):
                    if metric_field == 1:
                        pair = dict(fields(metric_value))
                        labels[pair[1].decode()] = pair.get(2, b"").decode()
                    elif metric_field == 2:
                        gauge = struct.unpack("<d", dict(fields(metric_value)).get(1, bytes(8)))[0]
                samples.append((name, labels, gauge))
    return samples


def scrape(port):
    response, body = request(port, "GET", "/metrics")
    assert response.status == 200
    return parse_text(body.decode())


def of(samples, family, **labels):
    """The values of `family`'s samples whose labels include `labels`."""
    return [value for name, pairs, value in samples
            if name == family and all(pairs.get(k) == v for k, v in labels.items())]


def test_each_target_has_its_own_series(exporter, pki, tls_server):
    good = f"localhost:{tls_server.port}"
    refused = refused_target()
    running = exporter(f"""
  default_module: tls
  targets:
    - {{name: Good one, url: "{good}"}}
    - {{url: "{refused}", module: nosuch}}
  modules:
    tls: {{prober: tcp}}
""")
    assert wait_for(lambda: len(of(scrape(running.port), "ssl_probe_success")) == 2)
    samples = scrape(running.port)
    mine = {"target": good, "module": "tls", "name": "Good one"}
    theirs = {"target": refused, "module": "tls", "name": ""}
    assert of(samples, "ssl_probe_success", **mine) == [1]
    assert of(samples, "ssl_probe_success", **theirs) == [0]
    assert of(samples, "ssl_prober", prober="tcp", **theirs) == [1]
    assert of(samples, "ssl_tls_version_info", version="TLS 1.3", **mine) == [1]
    assert of(samples, "ssl_tls_version_info", version="unknown", **theirs) == [1]
    not_after = calendar.timegm(pki.leaf.cert.not_valid_after.utctimetuple())
    assert of(samples, "ssl_cert_not_after", cn="localhost", **mine) == [not_after]
    assert len(of(samples, "ssl_cert_not_after", **mine)) == 2
    assert len(of(samples, "ssl_verified_cert_not_after", **mine)) == 3
    assert of(samples, "ssl_ocsp_response_stapled", **mine) == [1]
    assert of(samples, "ssl_ocsp_response_stapled", **theirs) == [0]
    assert len(of(samples, "ssl_ocsp_response_status", **mine)) == 1
    # A failing target shows no certificate and no response details of its own.
    for family in ("ssl_cert_not_after", "ssl_verified_cert_not_before",
                   "ssl_ocsp_response_status"):
        assert of(samples, family, **theirs) == [], family
    # Every sample names its target.
    assert all("target" in labels for _, labels, _ in samples)


def test_sweeps_follow_the_file_and_sighup_starts_one(exporter, tls_server, tmp_path):
    good = f"localhost:{tls_server.port}"
    refused = refused_target()
    running = exporter(f"""
  targets:
    - {{url: "{good}", module: tls}}
    - {{url: "{refused}", module: tls}}
  modules:
    tls: {{prober: tcp}}
""")
    assert wait_for(lambda: len(of(scrape(running.port), "ssl_probe_success")) == 2)
    config = tmp_path / "quellmark.yaml"
    original = config.read_text()

    # A file that no longer decodes leaves targets and series alone.
    config.write_text(original + "  modules: [\n")
    running.process.send_signal(signal.SIGHUP)
    assert wait_for(lambda: running.logged("Failed to load configuration: "))
    assert len(of(scrape(running.port), "ssl_probe_success")) == 2

    config.write_text(original.replace(f'    - {{url: "{refused}", module: tls}}\n', ""))
    running.process.send_signal(signal.SIGHUP)
    assert wait_for(lambda: of(scrape(running.port), "ssl_probe_success") == [1])
    assert of(scrape(running.port), "ssl_probe_success", target=good) == [1]
    assert running.process.poll() is None  # a hangup never ends the service here
    assert running.stop().status == 0


def test_a_hangup_during_the_first_sweep_is_kept_for_right_after_it(exporter, silent):
    quiet = silent()
    running = exporter(f"""
  targets:
    - {{url: "{quiet.target}", module: slow}}
  modules:
    slow: {{prober: tcp, timeout: 1s}}
""")
    assert wait_for(lambda: len(quiet.accepted) == 1)
    running.process.send_signal(signal.SIGHUP)
    # The first sweep ends at its probe's deadline and the second follows at once,
    # not a minute later.
    assert wait_for(lambda: len(quiet.accepted) == 2, timeout=5)
    assert running.process.poll() is None


def test_probe_answers_with_that_probe_alone(exporter, pki, tls_server):
    good = f"localhost:{tls_server.port}"
    running = exporter("""
  modules:
    tls: {prober: tcp}
""")
    before = request(running.port, "GET", "/metrics")[1]
    response, body = request(running.port, "GET", f"/probe?module=tls&target={good}")
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/plain; version=0.0.4")
    text = parse_text(body.decode())
    response, body = request(running.port, "GET", f"/probe?module=tls&target={good}",
                             {"Accept": PROTOBUF})
    assert response.getheader("Content-Type").startswith(PROTOBUF)
    delimited = parse_delimited(body)
    not_after = calendar.timegm(pki.leaf.cert.not_valid_after.utctimetuple())
    for samples in (text, delimited):
        assert of(samples, "ssl_probe_success") == [1]
        assert of(samples, "ssl_tls_version_info", version="TLS 1.3") == [1]
        assert of(samples, "ssl_cert_not_after", cn="localhost") == [not_after]
        assert len(of(samples, "ssl_verified_cert_not_after")) == 3
        assert of(samples, "ssl_ocsp_response_stapled") == [1]
        assert not [labels for _, labels, _ in samples if "target" in labels]
    # Two probes: the same samples but for how long each took.
    def timeless(samples):
        return sorted(str(sample) for sample in samples if "duration" not in sample[0])

    assert timeless(text) == timeless(delimited)

    response, body = request(running.port, "GET", f"/probe?module=tls&target={refused_target()}")
    failed = parse_text(body.decode())
    assert of(failed, "ssl_probe_success") == [0]
    assert of(failed, "ssl_cert_not_after") == []
    # Error answers stay as they are; nothing of the probes reaches the metrics endpoint.
    assert request(running.port, "GET", "/probe?module=nosuch")[1] == b'Unknown module "nosuch"\n'
    assert request(running.port, "GET", "/metrics")[1] == before == b""
