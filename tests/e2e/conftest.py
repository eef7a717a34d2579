"""Shared fixtures: the built binary, run in its own temporary directory on a free
loopback port, and stopped the way an operator stops it."""

import os
import re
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

# The prefix of a line in the log file: level label, timestamp, position of the call.
LOG_LINE_PREFIX = re.compile(r"^\[([A-Z]+)\] \S+  \[[^\]\n]+:\d+\]:  ", re.MULTILINE)


def log_messages(path):
    """The log file's lines with each prefix cut to its level label: "INFO message".
    A message that spans lines keeps its further lines as they are."""
    return LOG_LINE_PREFIX.sub(r"\1 ", path.read_text()).splitlines() if path.exists() else []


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


def raw_exchange(port, data):
    """Sends `data` on a new connection to a loopback port and returns all it answers."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(data)
        received = b""
        while chunk := client.recv(65536):
            received += chunk
        return received


def wait_for(condition, timeout=10, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return False


# What the exporter holds at rest depends on the machine: it runs event loops in
# proportion to its CPUs, each with descriptors, a thread and allocator caches of its
# own. A test measures these figures against the same process's own at rest.


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_descriptors(pid):
    """The descriptors open once the count has held for a fifth of a second: a
    connection that a client has just closed, such as the check that the service
    serves, is let go a moment later."""
    counts = []

    def held():
        counts.append(open_descriptors(pid))
        return len(counts) >= 10 and len(set(counts[-10:])) == 1

    assert wait_for(held, interval=0.02), counts[-10:]
    return counts[-1]


def status_field(pid, name):
    """A number of /proc/<pid>/status: "Threads", or "RssAnon" in KiB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    raise KeyError(name)


def anonymous_kib(pid):
    """The process's anonymous resident memory: its heaps and stacks, which a leak
    grows, without the pages of its binary and libraries that it happens to touch."""
    return status_field(pid, "RssAnon")


def cpu_seconds(pid):
    """The CPU time the process has used so far, in user and system mode together."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resting_anonymous_kib(pid, quiet=2, timeout=8):
    """The anonymous memory once it has not fallen for `quiet` seconds: a build that
    gives freed memory back to the system some time after a burst has done so by then,
    and one that keeps it reads the same after the wait as before."""
    lowest, since = anonymous_kib(pid), time.monotonic()
    deadline = since + timeout
    while time.monotonic() - since < quiet and time.monotonic() < deadline:
        time.sleep(0.05)
        if (now := anonymous_kib(pid)) < lowest:
            lowest, since = now, time.monotonic()
    return lowest


class Service:
    """One run of the binary; standard output and error go to files so that they can
    be read while it runs. `log_path` is where its configuration puts the log file;
    `wrapper` is a command that runs the binary."""

    def __init__(self, directory, args, env=None, log_path=None, wrapper=()):
        self.directory = directory
        self.log_path = log_path
        self.stdout_path = directory / "stdout"
        self.stderr_path = directory / "stderr"
        environment = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        environment.update(env or {})
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([*wrapper, str(BINARY), *args], cwd=directory,
                                            env=environment, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL)

    @property
    def log(self):
        """The log file's messages, as `log_messages` gives them."""
        return log_messages(self.log_path) if self.log_path else []

    def logged(self, text):
        if text in self.stderr:
            return True
        logs = [self.log_path] if self.log_path else self.directory.rglob("*.log")
        return any(path.exists() and text in path.read_text(errors="replace") for path in logs)

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def wait_running_or_ended(self, port=None, timeout=10):
        """Waits until the service accepts connections on `port` (or, without a port,
        has logged that it runs), or has ended."""

        def ready():
            if self.process.poll() is not None:
                return True
            if port is None:
                return self.logged(READY_LINE)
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
    which the address, the port and a log file in the test's directory are added) and
    waits until it serves; yields the Service. Services
    still running at the end of the test are killed."""
    started = []

    def start(config="", *args, port=None, env=None, wait=True, wrapper=()):
        port = port or free_port()
        log_path = tmp_path / "quellmark.log"
        if isinstance(config, dict):
            config = {"address": "127.0.0.1", "port": port,
                      "logging": f"{{log_path: {log_path}}}", **config}
            config = "".join(f"{key}: {value}\n" for key, value in config.items())
        path = tmp_path / "quellmark.yaml"
        path.write_text(config)
        running = Service(tmp_path, [f"--config={path}", *args], env, log_path, wrapper)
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
    that --config names; `wrapper`, when given, is the command that runs the binary."""

    def run(*args, config=None, env=None, wrapper=()):
        argv = list(args)
        if config is not None:
            path = tmp_path / "quellmark.yaml"
            path.write_text(config)
            argv.insert(0, f"--config={path}")
        running = Service(tmp_path, argv, env, wrapper=wrapper)
        running.wait_running_or_ended()
        return running.stop()

    return run
