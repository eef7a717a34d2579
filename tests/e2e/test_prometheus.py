"""The exporter under a real Prometheus, and the files of examples/ checked by the tools
that will read them: promtool for the configuration, the rules and the exposition,
Prometheus's query engine for the dashboard's queries."""

import calendar
import json
import re
import subprocess
import types
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest
import yaml

from conftest import Service, free_port, wait_for
from probe_peers import PKI, SServer
from test_http import request

PROMETHEUS = Path("/usr/bin/prometheus")
PROMTOOL = Path("/usr/bin/promtool")
REPOSITORY = Path(__file__).resolve().parents[2]
EXAMPLES = REPOSITORY / "examples"

pytestmark = pytest.mark.skipif(
    not PROMETHEUS.exists(),
    reason="/usr/bin/prometheus is missing; scripts/install-deps installs Debian's prometheus")

FAMILIES = {
    "ssl_cert_not_after", "ssl_cert_not_before", "ssl_verified_cert_not_after",
    "ssl_verified_cert_not_before", "ssl_tls_version_info", "ssl_ocsp_response_stapled",
    "ssl_ocsp_response_status", "ssl_ocsp_response_produced_at",
    "ssl_ocsp_response_this_update", "ssl_ocsp_response_next_update",
    "ssl_ocsp_response_revoked_at", "ssl_probe_success", "ssl_prober",
}


def promtool(*args, stdin=None):
    return subprocess.run([str(PROMTOOL), *args], input=stdin, capture_output=True, text=True,
                          timeout=60, cwd=EXAMPLES)


class Prometheus:
    """/usr/bin/prometheus on a free loopback port with its storage in `directory`,
    not the packaged service."""

    def __init__(self, directory, config):
        self.port = free_port()
        config_path = directory / "prometheus.yml"
        config_path.write_text(json.dumps(config))  # JSON is YAML
        self.log_path = directory / "prometheus.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [str(PROMETHEUS), f"--config.file={config_path}",
                 f"--storage.tsdb.path={directory / 'data'}",
                 f"--web.listen-address=127.0.0.1:{self.port}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=directory)
        ready = wait_for(lambda: self.process.poll() is not None or self._ready(), timeout=60)
        assert ready and self.process.poll() is None, self.log_path.read_text()

    def _ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        try:
            with urllib.request.urlopen(url, timeout=10) as reply:
                return json.load(reply)
        except urllib.error.HTTPError as error:  # a bad query answers 400 with a JSON body
            return json.load(error)

    def query(self, expr):
        """The instant vector of `expr`: a list of (labels, value)."""
        answer = self.api("query", query=expr)
        assert answer["status"] == "success", (expr, answer)
        return [(item["metric"], float(item["value"][1])) for item in answer["data"]["result"]]

    def eventually(self, expr, timeout=30):
        """The result of `expr` once it is not empty."""
        results = []
        found = wait_for(lambda: results.append(self.query(expr)) or results[-1], timeout,
                         interval=0.25)
        assert found, f"{expr} stayed empty; log:\n{self.log_path.read_text()[-3000:]}"
        return results[-1]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def prometheus_config(exporter, probe_target):
    """examples/prometheus.yml with the exporter's address, one target for the /probe job,
    1s intervals and the example rules: the relabeling stays as the example has it."""
    config = yaml.safe_load((EXAMPLES / "prometheus.yml").read_text())
    config["global"] = {"scrape_interval": "1s", "scrape_timeout": "1s",
                        "evaluation_interval": "1s"}
    config["rule_files"] = [str(EXAMPLES / name) for name in config["rule_files"]]
    jobs = {job["job_name"]: job for job in config["scrape_configs"]}
    for job in jobs.values():
        job.pop("scrape_interval", None)
        job.pop("scrape_timeout", None)
    jobs["quellmark"]["static_configs"] = [{"targets": [exporter]}]
    probe_job = jobs["quellmark_probe"]
    probe_job["static_configs"] = [{"targets": [probe_target], "labels": {"module": "tcp_tls"}}]
    to_exporter = [rule for rule in probe_job["relabel_configs"]
                   if rule.get("target_label") == "__address__"]
    assert len(to_exporter) == 1, probe_job["relabel_configs"]
    to_exporter[0]["replacement"] = exporter
    return config


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """A TLS server; the exporter with no targets of its own, so that only the /probe
    job fills its state; Prometheus scraping both of its endpoints."""
    directory = tmp_path_factory.mktemp("stack")
    pki = PKI(directory)
    cert, key, chain = pki.server_files(pki.leaf, pki.intermediate)
    tls_server = SServer(directory, "-cert", str(cert), "-key", str(key), "-cert_chain",
                         str(chain), "-status_file", str(pki.write("ocsp.der", pki.ocsp_der)))
    exporter_dir = directory / "exporter"
    exporter_dir.mkdir()
    port = free_port()
    log_path = exporter_dir / "quellmark.log"
    (exporter_dir / "quellmark.yaml").write_text(f"""
address: 127.0.0.1
port: {port}
logging: {{log_path: {log_path}}}
ssl:
  modules:
    tcp_tls: {{prober: tcp}}
""")
    exporter = Service(exporter_dir, [f"--config={exporter_dir / 'quellmark.yaml'}"],
                       {"SSL_CERT_FILE": str(pki.trust(pki.root_a)),
                        "SSL_CERT_DIR": str(pki.empty_dir)}, log_path)
    exporter.port = port
    prometheus = None
    try:
        exporter.wait_running_or_ended(port)
        assert exporter.process.poll() is None, exporter.stderr
        prometheus_dir = directory / "prometheus"
        prometheus_dir.mkdir()
        prometheus = Prometheus(prometheus_dir, prometheus_config(f"127.0.0.1:{port}",
                                                                  f"localhost:{tls_server.port}"))
        yield types.SimpleNamespace(pki=pki, tls_server=tls_server, exporter=exporter,
                                    prometheus=prometheus)
    finally:
        if prometheus:
            prometheus.stop()
        stopped = exporter.stop()
        tls_server.stop()
    # Under a sanitizer, a report would otherwise pass unseen.
    assert (stopped.status, "Sanitizer" in stopped.stderr) == (0, False), stopped.stderr


def test_prometheus_probes_through_the_exporter_and_scrapes_the_outcome(stack):
    prometheus, port = stack.prometheus, stack.exporter.port
    # The exporter probes nothing by itself: a certificate in its metrics shows that the
    # /probe job's relabeling sent the target and the module.
    [(labels, not_after)] = prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    assert not_after == calendar.timegm(stack.pki.leaf.cert.not_valid_after.utctimetuple())
    # Prometheus stores no label with an empty value (emails, ou).
    assert labels == {"__name__": "ssl_cert_not_after", "job": "quellmark",
                      "instance": f"127.0.0.1:{port}", "cn": "localhost",
                      "serial_no": str(stack.pki.leaf.cert.serial_number),
                      "issuer_cn": "Test Intermediate", "dnsnames": "localhost",
                      "ips": "127.0.0.1,::1"}
    assert [value for _, value in prometheus.query("ssl_ocsp_response_stapled")] == [1]

    # A probe every second: a slow one (under a sanitizer) may fail a scrape now and
    # then, so these wait for the values rather than take the first.
    def values(expr, *label_names):
        return {tuple(labels.get(name) for name in label_names): value
                for labels, value in prometheus.query(expr)}

    assert wait_for(lambda: values("ssl_probe_success", "job") == {("quellmark",): 1}, 30)
    ups = {("quellmark", f"127.0.0.1:{port}", None): 1,
           ("quellmark_probe", f"localhost:{stack.tls_server.port}", "tcp_tls"): 1}
    assert wait_for(lambda: values("up", "job", "instance", "module") == ups, 30), \
        values("up", "job", "instance", "module")


def test_the_example_rules_load_and_evaluate_without_errors(stack):
    def rules():
        groups = stack.prometheus.api("rules")["data"]["groups"]
        return [rule for group in groups for rule in group["rules"]]

    assert wait_for(lambda: all(rule["health"] == "ok" for rule in rules()), 30), rules()
    assert len(rules()) == 7
    # The certificate has 30 days left and the stapled response is fresh: only the
    # probe alert may have started, before the first probe had ended.
    stack.prometheus.eventually('ssl_probe_success == 1')
    firing = stack.prometheus.api("alerts")["data"]["alerts"]
    assert [alert for alert in firing if alert["labels"]["alertname"] != "SSLProbeFailing"] == []


def test_promtool_finds_nothing_to_lint_in_the_exposition(stack):
    stack.prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    response, body = request(stack.exporter.port, "GET", "/metrics")
    assert response.status == 200 and b'ssl_cert_not_after{' in body
    checked = promtool("check", "metrics", stdin=body.decode())
    assert (checked.returncode, checked.stdout + checked.stderr) == (0, "")


# --- examples/ -----------------------------------------------------------------------


@pytest.mark.parametrize("args", [
    ("check", "config", "prometheus.yml"),
    ("check", "rules", "alerts.yml"),
    ("test", "rules", "alerts_test.yml"),
])
def test_promtool_accepts_the_examples(args):
    checked = promtool(*args)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS" in checked.stdout


def test_the_prometheus_example_names_modules_of_the_example_configuration():
    modules = yaml.safe_load((EXAMPLES / "quellmark.yaml").read_text())["ssl"]["modules"]
    config = yaml.safe_load((EXAMPLES / "prometheus.yml").read_text())
    [probe_job] = [job for job in config["scrape_configs"] if job["metrics_path"] == "/probe"]
    named = {group["labels"]["module"] for group in probe_job["static_configs"]}
    assert named and named <= modules.keys()


def dashboard_queries(dashboard):
    """Every (panel title, target) of the dashboard, nested rows included."""
    for panel in dashboard["panels"]:
        yield from dashboard_queries(panel) if "panels" in panel else ()
        for target in panel.get("targets", ()):
            yield panel["title"], target


# What may stand in an expression besides our metric names.
PROMQL_WORDS = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left",
                "group_right", "bool", "offset", "inf", "nan"}


def metric_names(expr):
    """The metric names in `expr`: identifiers that are not inside label matchers or
    strings, not label lists of by/on/..., not functions and not keywords."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"|\{[^}]*\}', " ", expr)
    expr = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", expr)
    names = re.findall(r"(?<![\w.])([a-zA-Z_:][\w:]*)\b(?!\s*\()", expr)
    return {name for name in names if name.lower() not in PROMQL_WORDS}


def test_every_dashboard_query_parses_names_our_metrics_and_finds_series(stack):
    dashboard = json.loads((EXAMPLES / "grafana-dashboard.json").read_text())
    assert dashboard["schemaVersion"] >= 36
    assert [i["name"] for i in dashboard["__inputs"]] == ["DS_PROMETHEUS"]
    queries = list(dashboard_queries(dashboard))
    assert queries
    stack.prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    assert all(panel["datasource"]["uid"] == "${DS_PROMETHEUS}" for panel in dashboard["panels"])
    for title, target in queries:
        assert target["datasource"]["uid"] == "${DS_PROMETHEUS}", title
        names = metric_names(target["expr"])
        assert names and names <= FAMILIES, (title, target["expr"], names)
        # The state holds a probe with certificates, chains and a stapled response, so
        # every panel has something to show; an empty result is a misspelt name.
        assert stack.prometheus.query(target["expr"]), (title, target["expr"])


@pytest.mark.parametrize("expr, names", [
    ('min by (instance) ((ssl_cert_not_after - time()) / 86400)', {"ssl_cert_not_after"}),
    ('ssl_prober{prober="tcp"} and on (instance, job) up == 1', {"ssl_prober", "up"}),
    ('rate(foo_total[5m]) > 1e3', {"foo_total"}),
])
def test_metric_names_finds_the_names_of_an_expression(expr, names):
    assert metric_names(expr) == names


def test_the_readme_queries_run(stack):
    blocks = re.findall(r"```promql\n(.*?)```", (REPOSITORY / "README.md").read_text(), re.S)
    queries = [line for block in blocks for line in block.splitlines()
               if line.strip() and not line.startswith("#")]
    assert queries
    for expr in queries:
        assert metric_names(expr) <= FAMILIES, expr
        stack.prometheus.query(expr)  # asserts that it ran
