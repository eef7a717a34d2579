"""Shared fixtures: the built binary, run in its own temporary directory on a free
loopback port, and stopped the way an operator stops it."""

import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

BINARY = Path(os.environ.get("QUELLMARK_BINARY", Path(__file__).resolve().parents[2] / "build" / "quellmark"))

# Logged once the listener is about to open.
READY_LINE = "Runing  quellmark"


@dataclass
class Completed:
    status: int
    stdout: str
    stderr: str

    @property
    def log_lines(self):
        return self.stderr.splitlines()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return False


class Service:
    """One run of the binary; standard output and error go to files so that they can
    be read while it runs."""

    def __init__(self, directory, args, env=None):
        self.directory = directory
        self.stdout_path = directory / "stdout"
        self.stderr_path = directory / "stderr"
        environment = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        environment.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([str(BINARY), *args], cwd=directory, env=environment,
                                            stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def wait_running_or_ended(self, port=None, timeout=10):
        """Waits until the service accepts connections on `port` (or has logged that it
        runs, without a port), or has ended."""

        def ready():
            if self.process.poll() is not None:
                return True
            if READY_LINE not in self.stderr:
                return False
            if port is None:
                return True
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False

        assert wait_for(ready, timeout), "the service neither started nor ended"

    def stop(self, signal_number=signal.SIGTERM, timeout=10):
        if self.process.poll() is None:
            self.process.send_signal(signal_number)
        status = self.process.wait(timeout=timeout)
        return Completed(status, self.stdout, self.stderr)


@pytest.fixture
def service(tmp_path):
    """Starts the binary with a configuration (text, or a dict of top-level keys to
    which the port is added) and waits until it serves; yields the Service. Services
    still running at the end of the test are killed."""
    started = []

    def start(config="", *args, port=None, env=None, wait=True):
        port = port or free_port()
        if isinstance(config, dict):
            config = "".join(f"{key}: {value}\n" for key, value in {"address": "127.0.0.1", "port": port, **config}.items())
        path = tmp_path / "quellmark.yaml"
        path.write_text(config)
        running = Service(tmp_path, [f"--config={path}", *args], env)
        running.port = port
        started.append(running)
        if wait:
            running.wait_running_or_ended(port)
        return running

    yield start
    for running in started:
        if running.process.poll() is None:
            running.process.kill()
            running.process.wait()


@pytest.fixture
def quellmark(tmp_path):
    """Runs the binary with the given arguments until it has set up and, if it then
    serves, stops it with SIGTERM. `config` text, when given, is written to a file
    that --config names."""

    def run(*args, config=None, env=None):
        argv = list(args)
        if config is not None:
            path = tmp_path / "quellmark.yaml"
            path.write_text(config)
            argv.insert(0, f"--config={path}")
        running = Service(tmp_path, argv, env)
        running.wait_running_or_ended()
        return running.stop()

    return run
