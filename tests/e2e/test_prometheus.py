"""The exporter under a real Prometheus, and the files of examples/ checked by the tools
that will read them: promtool for the configuration, the rules and the exposition,
Prometheus's query engine for the dashboard's queries. examples/ holds the classic
mode's files and examples/per-target/ those of the per-target mode; each has a stack of
its own here."""

import calendar
import contextlib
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
PER_TARGET = EXAMPLES / "per-target"
EXAMPLE_DIRECTORIES = pytest.mark.parametrize("examples", [EXAMPLES, PER_TARGET],
                                              ids=["classic", "per-target"])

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


def promtool(*args, stdin=None, cwd=EXAMPLES):
    return subprocess.run([str(PROMTOOL), *args], input=stdin, capture_output=True, text=True,
                          timeout=60, cwd=cwd)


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


def prometheus_config(examples, exporter, probe_target):
    """The prometheus.yml of the `examples` directory with the exporter's address, one
    target for the /probe job, 1s intervals and the example rules: the relabeling stays
    as the example has it."""
    config = yaml.safe_load((examples / "prometheus.yml").read_text())
    config["global"] = {"scrape_interval": "1s", "scrape_timeout": "1s",
                        "evaluation_interval": "1s"}
    config["rule_files"] = [str(examples / name) for name in config["rule_files"]]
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


@contextlib.contextmanager
def running_stack(directory, examples, exporter_settings, probe_target):
    """A TLS server (HTTPS too) for a leaf of a test PKI, with a stapled OCSP response;
    the exporter with the top-level keys that `exporter_settings(tls_server)` gives;
    Prometheus with the prometheus.yml and the rules of `examples`, its /probe job
    asking for `probe_target(tls_server)` with the module tcp_tls."""
    pki = PKI(directory)
    cert, key, chain = pki.server_files(pki.leaf, pki.intermediate)
    tls_server = SServer(directory, "-cert", str(cert), "-key", str(key), "-cert_chain",
                         str(chain), "-status_file", str(pki.write("ocsp.der", pki.ocsp_der)),
                         "-www")
    exporter_dir = directory / "exporter"
    exporter_dir.mkdir()
    port = free_port()
    log_path = exporter_dir / "quellmark.log"
    settings = {**exporter_settings(tls_server), "address": "127.0.0.1", "port": port,
                "logging": {"log_path": str(log_path)}}
    (exporter_dir / "quellmark.yaml").write_text(yaml.safe_dump(settings, sort_keys=False))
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
        prometheus = Prometheus(prometheus_dir, prometheus_config(
            examples, f"127.0.0.1:{port}", probe_target(tls_server)))
        yield types.SimpleNamespace(pki=pki, tls_server=tls_server, exporter=exporter,
                                    prometheus=prometheus, examples=examples)
    finally:
        if prometheus:
            prometheus.stop()
        stopped = exporter.stop()
        tls_server.stop()
    # Under a sanitizer, a report would otherwise pass unseen.
    assert (stopped.status, "Sanitizer" in stopped.stderr) == (0, False), stopped.stderr


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """The classic mode: the exporter with no targets of its own, so that only the
    /probe job fills its state; Prometheus scraping both of its endpoints."""
    with running_stack(tmp_path_factory.mktemp("stack"), EXAMPLES,
                       lambda _: {"ssl": {"modules": {"tcp_tls": {"prober": "tcp"}}}},
                       lambda tls_server: f"localhost:{tls_server.port}") as running:
        yield running


@pytest.fixture(scope="module")
def per_target_stack(tmp_path_factory):
    """The per-target mode: the exporter with examples/per-target/quellmark.yaml's
    modules and default module, sweeping three targets of its own: the TLS server with
    two modules and, with neither a name nor a module, a port that refuses connections.
    The /probe job asks for the TLS server under another address, 127.0.0.1, which the
    sweeps do not probe."""
    example = yaml.safe_load((PER_TARGET / "quellmark.yaml").read_text())
    refused = f"127.0.0.1:{free_port()}"

    def settings(tls_server):
        swept = f"localhost:{tls_server.port}"
        return {"per_target": example["per_target"], "ssl": {
            "default_module": example["ssl"]["default_module"],
            "modules": example["ssl"]["modules"],
            "targets": [{"name": "Demo TLS", "url": swept, "module": "tcp_tls"},
                        {"name": "Demo website", "url": swept, "module": "https"},
                        {"url": refused}]}}

    with running_stack(tmp_path_factory.mktemp("per_target_stack"), PER_TARGET, settings,
                       lambda tls_server: f"127.0.0.1:{tls_server.port}") as running:
        running.refused = refused
        yield running


@pytest.fixture
def some_stack(request):
    """The stack fixture that the test's parameter names."""
    return request.getfixturevalue(request.param)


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
    groups = yaml.safe_load((EXAMPLES / "alerts.yml").read_text())["groups"]
    assert sorted(rule["name"] for rule in rules()) == \
        sorted(rule["alert"] for group in groups for rule in group["rules"])
    # The certificate has 30 days left and the stapled response is fresh: only the
    # probe alert may have started, before the first probe had ended.
    stack.prometheus.eventually('ssl_probe_success == 1')
    firing = stack.prometheus.api("alerts")["data"]["alerts"]
    assert [alert for alert in firing if alert["labels"]["alertname"] != "SSLProbeFailing"] == []


@pytest.mark.parametrize("some_stack, path", [
    ("stack", "/metrics"),
    ("per_target_stack", "/metrics"),
    ("per_target_stack", "/probe?module=tcp_tls&target=localhost:{port}"),
], indirect=["some_stack"])
def test_promtool_finds_nothing_to_lint_in_the_exposition(some_stack, path):
    stack = some_stack
    stack.prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    response, body = request(stack.exporter.port, "GET",
                             path.format(port=stack.tls_server.port))
    assert response.status == 200 and b'ssl_cert_not_after{' in body
    checked = promtool("check", "metrics", stdin=body.decode())
    assert (checked.returncode, checked.stdout + checked.stderr) == (0, "")


def test_per_target_series_reach_prometheus_through_both_jobs(per_target_stack):
    stack = per_target_stack
    prometheus, exporter = stack.prometheus, f"127.0.0.1:{stack.exporter.port}"
    swept = f"localhost:{stack.tls_server.port}"
    probed = f"127.0.0.1:{stack.tls_server.port}"

    def values(expr):
        return {tuple(labels.get(name) for name in ("job", "instance", "target", "module",
                                                    "name")): value
                for labels, value in prometheus.query(expr)}

    # A probe every second: a slow one (under a sanitizer) may fail a scrape of the
    # /probe job now and then, so these wait for the values rather than take the first.
    def settles(expr, expected):
        assert wait_for(lambda: values(expr) == expected, 30), (expr, values(expr))

    # The sweeps' pairs under the exporter; the refused target names neither a module
    # nor a name, so it has the default module and no name label (Prometheus stores no
    # empty label). The /probe job's endpoint has its own instance, the target that
    # the relabeling gives, and is nowhere among the exporter's own series.
    pairs = {("quellmark", exporter, swept, "tcp_tls", "Demo TLS"): 1,
             ("quellmark", exporter, swept, "https", "Demo website"): 1,
             ("quellmark", exporter, stack.refused, "tcp_tls", None): 0,
             ("quellmark_probe", probed, probed, "tcp_tls", None): 1}
    settles("ssl_probe_success", pairs)
    settles('ssl_tls_version_info{version="unknown"}',
            {("quellmark", exporter, stack.refused, "tcp_tls", None): 1})
    settles('ssl_prober{prober="https"}',
            {("quellmark", exporter, swept, "https", "Demo website"): 1})
    # Only the pairs whose probe succeeded have certificates (the leaf and the
    # intermediate) and the stapled response's details.
    succeeded = [pair for pair, value in pairs.items() if value]
    settles("ssl_ocsp_response_status", dict.fromkeys(succeeded, 0))
    settles("count by (job, instance, target, module, name) (ssl_cert_not_after)",
            dict.fromkeys(succeeded, 2))

    [(labels, not_after)] = prometheus.eventually(
        'ssl_cert_not_after{job="quellmark_probe",cn="localhost"}')
    assert not_after == calendar.timegm(stack.pki.leaf.cert.not_valid_after.utctimetuple())
    assert labels == {"__name__": "ssl_cert_not_after", "job": "quellmark_probe",
                      "instance": probed, "target": probed, "module": "tcp_tls",
                      "cn": "localhost", "serial_no": str(stack.pki.leaf.cert.serial_number),
                      "issuer_cn": "Test Intermediate", "dnsnames": "localhost",
                      "ips": "127.0.0.1,::1"}


def test_the_per_target_rules_alert_for_the_failing_target_alone(per_target_stack):
    prometheus = per_target_stack.prometheus
    groups = yaml.safe_load((PER_TARGET / "alerts.yml").read_text())["groups"]
    defined = {rule["alert"] for group in groups for rule in group["rules"]}

    def rules():
        groups = prometheus.api("rules")["data"]["groups"]
        return {rule["name"]: rule["health"] for group in groups for rule in group["rules"]}

    assert wait_for(lambda: rules() == dict.fromkeys(defined, "ok"), 30), rules()

    # The certificates have 30 days left and the stapled responses are fresh; the
    # refused target's alert waits out its `for` (5 minutes) as pending.
    def alerts():
        return {(alert["labels"]["alertname"], alert["labels"].get("target"), alert["state"])
                for alert in prometheus.api("alerts")["data"]["alerts"]}

    expected = {("SSLProbeFailing", per_target_stack.refused, "pending")}
    assert wait_for(lambda: alerts() == expected, 30), alerts()


# --- examples/ -----------------------------------------------------------------------


@EXAMPLE_DIRECTORIES
@pytest.mark.parametrize("args", [
    ("check", "config", "prometheus.yml"),
    ("check", "rules", "alerts.yml"),
    ("test", "rules", "alerts_test.yml"),
])
def test_promtool_accepts_the_examples(examples, args):
    checked = promtool(*args, cwd=examples)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS" in checked.stdout


@EXAMPLE_DIRECTORIES
def test_the_prometheus_example_names_modules_of_the_example_configuration(examples):
    modules = yaml.safe_load((examples / "quellmark.yaml").read_text())["ssl"]["modules"]
    config = yaml.safe_load((examples / "prometheus.yml").read_text())
    [probe_job] = [job for job in config["scrape_configs"] if job["metrics_path"] == "/probe"]
    named = {group["labels"]["module"] for group in probe_job["static_configs"]}
    assert named and named <= modules.keys()


@EXAMPLE_DIRECTORIES
def test_the_example_targets_name_modules_of_their_file(examples):
    # A target with an unknown module quietly takes the default one: a misspelt name
    # would show only in the `module` label.
    ssl = yaml.safe_load((examples / "quellmark.yaml").read_text())["ssl"]
    named = {ssl["default_module"]} | {target.get("module", ssl["default_module"])
                                       for target in ssl["targets"]}
    assert named <= ssl["modules"].keys()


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


def query_variables(dashboard):
    """The dashboard's variables whose values come from Prometheus."""
    return [variable for variable in dashboard["templating"]["list"]
            if variable["type"] == "query"]


def with_all_selected(expr, dashboard):
    """`expr` as Grafana sends it with "All" selected in every query variable."""
    for variable in query_variables(dashboard):
        expr = re.sub(rf"\$(?:\{{{variable['name']}\}}|{variable['name']}\b)",
                      lambda _: variable["allValue"], expr)
    return expr


@pytest.mark.parametrize("some_stack", ["stack", "per_target_stack"], indirect=True)
def test_every_dashboard_query_parses_names_our_metrics_and_finds_series(some_stack):
    stack = some_stack
    dashboard = json.loads((stack.examples / "grafana-dashboard.json").read_text())
    assert dashboard["schemaVersion"] >= 36
    assert [i["name"] for i in dashboard["__inputs"]] == ["DS_PROMETHEUS"]
    queries = list(dashboard_queries(dashboard))
    assert queries
    stack.prometheus.eventually('ssl_cert_not_after{cn="localhost"}')
    assert all(panel["datasource"]["uid"] == "${DS_PROMETHEUS}" for panel in dashboard["panels"])
    # A variable lists the values of one label of one of our families, and every query
    # selects by it.
    variables = query_variables(dashboard)
    for variable in variables:
        assert variable["datasource"]["uid"] == "${DS_PROMETHEUS}", variable["name"]
        family, label = re.fullmatch(r"label_values\((\w+), *(\w+)\)", variable["query"]).groups()
        assert family in FAMILIES and label == variable["name"], variable["query"]
        listed = stack.prometheus.api(f"label/{label}/values", **{"match[]": family})
        assert listed["data"], variable["query"]
    for title, target in queries:
        assert target["datasource"]["uid"] == "${DS_PROMETHEUS}", title
        names = metric_names(target["expr"])
        assert names and names <= FAMILIES, (title, target["expr"], names)
        for variable in variables:
            matchers = re.findall(r"\bssl_\w+(\{[^}]*\})?", target["expr"])
            selector = f'{variable["name"]}=~"${variable["name"]}"'
            assert all(selector in found for found in matchers), (title, target["expr"])
        # The stack holds probes with certificates, chains and a stapled response (and,
        # per target, a failing one), so every panel has something to show; an empty
        # result is a misspelt name.
        stack.prometheus.eventually(with_all_selected(target["expr"], dashboard))


@pytest.mark.parametrize("expr, names", [
    ('min by (instance) ((ssl_cert_not_after - time()) / 86400)', {"ssl_cert_not_after"}),
    ('ssl_prober{prober="tcp"} and on (instance, job) up == 1', {"ssl_prober", "up"}),
    ('rate(foo_total[5m]) > 1e3', {"foo_total"}),
])
def test_metric_names_finds_the_names_of_an_expression(expr, names):
    assert metric_names(expr) == names


def test_the_documented_queries_run(stack):
    pages = [REPOSITORY / "README.md", *sorted((REPOSITORY / "docs").glob("*.md"))]
    blocks = [block for page in pages
              for block in re.findall(r"```promql\n(.*?)```", page.read_text(), re.S)]
    queries = [line for block in blocks for line in block.splitlines()
               if line.strip() and not line.startswith("#")]
    assert queries
    for expr in queries:
        assert metric_names(expr) <= FAMILIES, expr
        stack.prometheus.query(expr)  # asserts that it ran
