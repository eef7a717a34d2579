"""`scripts/run-demo`, what `make run` starts: the exporter beside a demo TLS endpoint
whose chain only the run's own demo root verifies, with a stapled OCSP response."""

import datetime
import ipaddress
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
from cryptography import x509

from conftest import BINARY, free_port, wait_for
from test_http import request

REPOSITORY = Path(__file__).resolve().parents[2]
SCRIPT = REPOSITORY / "scripts" / "run-demo"
EXAMPLE = REPOSITORY / "examples" / "quellmark.yaml"
DAY = datetime.timedelta(days=1)


def processes():
    """Every process on the machine: pid, parent pid, command name, command line."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            command_line = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except (FileNotFoundError, ProcessLookupError):
            continue
        # The command name sits in parentheses and may hold spaces or parentheses.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        yield int(entry.name), parent, name, command_line


def children(pid):
    """The processes whose parent is `pid`, by command name."""
    return {name: child for child, parent, name, _ in processes() if parent == pid}


def leftovers(directory):
    """Processes whose command line names `directory`: the endpoint names its
    certificate files there, the exporter its configuration."""
    return [(pid, line) for pid, _, _, line in processes() if f"{directory}/" in line]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Demo:
    """One run of the script in `directory`, with RUN_DIR, the demo port and a copy of
    the example configuration of its own; standard output and error go to files.

    The script starts with SIGINT at `sigint`, its default unless told: the tests would
    pass an ignored SIGINT on to it when run as a background job of a non-interactive
    shell (as some CI runners start them), and bash can trap no signal that was ignored
    when it started."""

    def __init__(self, directory, *args, demo_port=None, sigint=signal.SIG_DFL):
        self.directory = directory
        self.run_dir = directory / "run"
        self.files = self.run_dir / "demo"
        self.port = free_port()
        self.demo_port = demo_port or free_port()
        config = EXAMPLE.read_text()
        log_path = self.run_dir / "quellmark.log"
        for old, new in [("port: 9219", f"port: {self.port}"),
                         ("url: 127.0.0.1:9443", f"url: 127.0.0.1:{self.demo_port}"),
                         ("log_path: run/quellmark.log", f"log_path: {log_path}")]:
            assert config.count(old) == 1, old
            config = config.replace(old, new)
        (directory / "quellmark.yaml").write_text(config)
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_DIR", "COLUMNS")}
        env.update(RUN_DIR=str(self.run_dir), DEMO_PORT=str(self.demo_port),
                   DEMO_CONFIG=str(directory / "quellmark.yaml"))
        with open(directory / "stdout", "wb") as out, open(directory / "stderr", "wb") as err:
            self.process = subprocess.Popen([str(SCRIPT), str(BINARY), *args], cwd=directory,
                                            env=env, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL,
                                            preexec_fn=lambda: signal.signal(signal.SIGINT, sigint))

    @property
    def stderr(self):
        return (self.directory / "stderr").read_text(errors="replace")

    @property
    def output(self):
        """The script's standard output and error so far, for a failed assertion."""
        stdout = (self.directory / "stdout").read_text(errors="replace")
        return f"--- stdout:\n{stdout}--- stderr:\n{self.stderr}"

    def wait(self, timeout=30):
        """The script's exit status; a failure that shows its output if it runs on."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the script still runs after {timeout} s\n{self.output}")

    def wait_serving(self):
        assert wait_for(lambda: accepts(self.port) or self.process.poll() is not None, 30), \
            f"the exporter did not start\n{self.output}"
        assert self.process.poll() is None, self.output

    def s_client(self):
        """`openssl s_client` against the endpoint, trusting the demo root only."""
        return subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{self.demo_port}",
             "-servername", "localhost", "-verify_ip", "127.0.0.1", "-verify_return_error",
             "-CApath", str(self.files / "trust"), "-status"],
            input="", capture_output=True, text=True, timeout=30)

    def leaf(self):
        return x509.load_pem_x509_certificate((self.files / "leaf.pem").read_bytes())

    def ocsp_check(self):
        """`openssl ocsp`'s reading of the stapled response file for the leaf."""
        return subprocess.run(
            ["openssl", "ocsp", "-respin", str(self.files / "ocsp.der"),
             "-issuer", str(self.files / "ca.pem"), "-cert", str(self.files / "leaf.pem"),
             "-CApath", str(self.files / "trust")],
            capture_output=True, text=True, timeout=30)

    def stop(self, signal_number=signal.SIGTERM):
        """Sends `signal_number`, unless None or the script has ended, and waits."""
        if signal_number is not None and self.process.poll() is None:
            self.process.send_signal(signal_number)
        return self.wait()


@pytest.fixture
def demo(tmp_path):
    started = []

    def start(*args, **options):
        running = Demo(tmp_path, *args, **options)
        started.append(running)
        return running

    yield start
    # After a failed test: stopped as an operator would, so that the script stops what it
    # started, and whatever it left behind after all.
    for running in started:
        if running.process.poll() is None:
            running.process.terminate()
        try:
            running.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            running.process.kill()
            running.process.wait()
    for pid, _ in leftovers(tmp_path):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_the_endpoint_serves_the_demo_chain_with_its_stapled_response_until_sigterm(demo):
    run = demo()
    run.wait_serving()
    assert wait_for(lambda: len(children(run.process.pid)) == 2), children(run.process.pid)
    started = children(run.process.pid)
    assert set(started) == {"openssl", "quellmark"}

    # The sweep at start already shows the demo certificate, verified, and its response.
    def metrics():
        return request(run.port, "GET", "/metrics")[1].decode()

    assert wait_for(lambda: "ssl_probe_success 1" in metrics()), metrics()
    exposed = metrics()
    assert 'issuer_cn="quellmark demo root CA"' in exposed
    assert "ssl_verified_cert_not_after{" in exposed
    assert "ssl_ocsp_response_stapled 1" in exposed and "ssl_ocsp_response_status 0" in exposed

    shown = run.s_client()
    assert shown.returncode == 0, shown.stdout + shown.stderr
    assert "Verify return code: 0 (ok)" in shown.stdout
    assert "OCSP Response Status: successful" in shown.stdout
    assert "Cert Status: good" in shown.stdout
    assert "Responder Id: CN = quellmark demo root CA" in shown.stdout
    checked = run.ocsp_check()
    assert "Response verify OK" in checked.stderr, checked.stdout + checked.stderr
    assert f"{run.files / 'leaf.pem'}: good" in checked.stdout

    leaf = run.leaf()
    assert leaf.issuer.rfc4514_string() == "CN=quellmark demo root CA"
    names = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert names.get_values_for_type(x509.DNSName) == ["localhost"]
    assert names.get_values_for_type(x509.IPAddress) == [ipaddress.ip_address("127.0.0.1")]
    assert leaf.not_valid_after - leaf.not_valid_before == 90 * DAY
    for key in ("ca.key", "leaf.key"):
        assert (run.files / key).stat().st_mode & 0o777 == 0o600, key

    # The exporter trusts the demo root beside the system's certificate directory.
    environment = Path(f"/proc/{started['quellmark']}/environ").read_bytes().split(b"\0")
    openssl_dir = subprocess.run(["openssl", "version", "-d"], capture_output=True,
                                 text=True).stdout.split('"')[1]
    trusted = f"SSL_CERT_DIR={openssl_dir}/certs:{run.files / 'trust'}".encode()
    assert trusted in environment

    assert run.stop() == 0, run.output
    assert leftovers(run.directory) == []
    assert not accepts(run.demo_port)


# SIGINT is a Ctrl-C, or sent to the script alone. Started with SIGINT ignored, the
# script is stopped by SIGTERM or by the exporter's own end, and either has to stop the
# endpoint as well.
@pytest.mark.parametrize("sigint, args, stop, status", [
    pytest.param(signal.SIG_DFL, (), signal.SIGINT, 0, id="sigint"),
    pytest.param(signal.SIG_IGN, (), signal.SIGTERM, 0, id="sigterm,sigint-ignored"),
    pytest.param(signal.SIG_DFL, ("--no-such-flag",), None, 1, id="exporter-fails"),
    pytest.param(signal.SIG_IGN, ("--no-such-flag",), None, 1, id="exporter-fails,sigint-ignored"),
    pytest.param(signal.SIG_DFL, ("--help",), None, 0, id="exporter-ends"),
])
def test_the_script_ends_with_the_exporter_and_leaves_no_process_behind(demo, sigint, args, stop,
                                                                        status):
    run = demo(*args, sigint=sigint)
    if stop is not None:
        run.wait_serving()
        assert wait_for(lambda: len(children(run.process.pid)) == 2), run.output
    assert run.stop(stop) == status, run.output
    assert leftovers(run.directory) == []
    assert not accepts(run.demo_port)


def test_a_taken_port_is_one_line_on_stderr_and_the_exporter_runs_anyway(demo):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        run = demo(demo_port=holder.getsockname()[1])
        run.wait_serving()
        said = [line for line in run.stderr.splitlines() if line.startswith("run-demo:")]
        assert said == [f"run-demo: 127.0.0.1:{run.demo_port} is in use, so the exporter "
                        "starts without the demo endpoint"]
        assert set(children(run.process.pid)) == {"quellmark"}
        assert run.stop() == 0, run.output
        assert leftovers(run.directory) == []


def test_later_runs_keep_the_pki_and_renew_a_day_old_response_and_a_leaf_near_its_end(demo):
    def run_once():
        run = demo("--help")
        assert run.wait(60) == 0, run.output
        return run

    files = run_once().files
    kept = ["ca.pem", "ca.key", "leaf.pem", "leaf.key", "ocsp.der"]
    first = {name: (files / name).read_bytes() for name in kept}
    run_once()
    assert {name: (files / name).read_bytes() for name in kept} == first

    day_old = time.time() - 25 * 3600
    os.utime(files / "ocsp.der", (day_old, day_old))
    run = run_once()
    assert (files / "leaf.pem").read_bytes() == first["leaf.pem"]
    assert (files / "ocsp.der").read_bytes() != first["ocsp.der"]
    assert "Response verify OK" in run.ocsp_check().stderr

    # A leaf that ends within a week, from the same root, as the last run would leave it.
    subprocess.run(["openssl", "req", "-new", "-config", "/dev/null", "-key", files / "leaf.key",
                    "-subj", "/CN=localhost", "-CA", files / "ca.pem", "-CAkey", files / "ca.key",
                    "-days", "6", "-out", files / "leaf.pem"], check=True, capture_output=True)
    run = run_once()
    assert (files / "ca.pem").read_bytes() == first["ca.pem"]
    renewed = run.leaf()
    assert renewed.not_valid_after - renewed.not_valid_before == 90 * DAY
    checked = run.ocsp_check()
    assert "Response verify OK" in checked.stderr, checked.stderr
    assert f"{files / 'leaf.pem'}: good" in checked.stdout
