"""The exporter short of something: connections that hold on, clients that dawdle,
descriptors that run out during a sweep, a log file on a full disk. Each time it
goes on answering scrapes and gets back what it used."""

import os
import resource
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import (BINARY, free_port, log_messages, open_descriptors, settled_descriptors,
                      wait_for)
from test_exporter_probes import probe
from test_http import request


def scrape_quickly(port, limit=2):
    started = time.monotonic()
    response, body = request(port, "GET", "/metrics")
    assert response.status == 200 and b"ssl_probe_success" in body
    assert time.monotonic() - started < limit, "a scrape waited"


@pytest.fixture
def descriptors():
    """Raises this process's own limit on open files to `count` plus some, for the
    test's duration."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def at_least(count):
        wanted = count + 256
        if hard != resource.RLIM_INFINITY and hard < wanted:
            pytest.skip(f"needs {wanted} open files, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    yield at_least
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_two_thousand_idle_keep_alive_connections_leave_scrapes_alone(service, descriptors):
    descriptors(2000)
    running = service({})
    baseline = settled_descriptors(running.process.pid)
    clients = []
    try:
        for _ in range(2000):
            client = socket.create_connection(("127.0.0.1", running.port), timeout=10)
            client.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            clients.append(client)
        # Every connection has had its answer and stays open, idle.
        for client in clients:
            assert client.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
        assert wait_for(lambda: open_descriptors(running.process.pid) >= baseline + 1999)
        for _ in range(20):
            scrape_quickly(running.port)
        # The idle ones still carry requests.
        for client in clients[::100]:
            client.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            assert client.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for client in clients:
            client.close()
    assert wait_for(lambda: open_descriptors(running.process.pid) <= baseline)
    assert running.stop().status == 0


def test_clients_that_send_their_headers_a_byte_at_a_time_hold_up_no_one(service):
    running = service({})
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nUser-Agent: a-slow-one\r\n\r\n"
    slow = [socket.create_connection(("127.0.0.1", running.port), timeout=10) for _ in range(50)]
    try:
        # About 3 s for the whole head, and a scrape between every two bytes.
        for byte in head:
            for client in slow:
                client.sendall(bytes([byte]))
            scrape_quickly(running.port, limit=1)
            time.sleep(0.05)
        for client in slow:
            assert client.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        for client in slow:
            client.close()


class HoldingListener:
    """Accepts connections and holds them, silent, until stopped."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.listener.settimeout(0.2)
        self.target = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.held = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                self.held.append(self.listener.accept()[0])
            except TimeoutError:
                pass

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)
        for connection in self.held:
            connection.close()
        self.listener.close()


def checks_dynamic_types():
    """Whether the binary was built with UndefinedBehaviorSanitizer's vptr check. That
    check reads an object's type through a pipe of its own, and with no descriptor
    left it reports every object it cannot read as one of the wrong type."""
    with open(BINARY, "rb") as binary:
        return b"__ubsan_handle_dynamic_type_cache_miss" in binary.read()


@pytest.mark.skipif(checks_dynamic_types(),
                    reason="the vptr check of UndefinedBehaviorSanitizer fails without descriptors")
def test_a_sweep_of_a_thousand_targets_with_240_descriptors_to_spare(service, descriptors,
                                                                     tmp_path):
    descriptors(1000)
    holder = HoldingListener()
    try:
        # In the per-target mode, which reads its targets afresh for every sweep: the
        # exporter starts without any, so that what it holds at rest is read before a
        # hangup gives it the thousand. (The classic mode reads them at start alone, and
        # a hangup ends it.) That mode probes a target and module listed twice once, so
        # each target has a module of its own.
        running = service({"per_target": "true", "ssl": "\n  modules: {}\n"})
        pid = running.process.pid
        at_rest = settled_descriptors(pid)
        # 240 more than those, as 256 in all left an exporter of two loops: fewer than the
        # sweep's 256 probes in flight need, so that some go without.
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (at_rest + 240, at_rest + 240))

        def failed():
            return [line for line in running.log
                    if line.startswith(f"ERROR Error probing {holder.target}: ")]

        assert not failed() and holder.held == []
        targets = "".join(f'    - {{name: t{n}, url: "{holder.target}", module: m{n}}}\n'
                          for n in range(1000))
        modules = "".join(f"    m{n}: {{prober: tcp, timeout: 2s}}\n" for n in range(1000))
        config = tmp_path / "quellmark.yaml"
        config.write_text(config.read_text().replace("  modules: {}\n", "  targets:\n" + targets +
                                                     "  modules:\n" + modules))
        running.process.send_signal(signal.SIGHUP)
        # The hangup starts the sweep; a scrape shows series once its first probes have
        # ended, the ones that found no descriptor at once.
        assert wait_for(lambda: running.logged("sweeping the targets of the file"))
        assert wait_for(failed, timeout=5), running.log[-5:]
        deadline = time.monotonic() + 20
        while len(failed()) < 1000 and time.monotonic() < deadline:
            # While the sweep holds the descriptors, a scrape may wait for one.
            scrape_quickly(running.port, limit=5)
            time.sleep(0.1)
        errors = failed()
        assert len(errors) == 1000, running.log[-5:]
        # A probe without a socket says why, rather than that it was cancelled.
        causes = {line.rsplit(": ", 1)[-1] for line in errors}
        assert causes == {"i/o timeout", "Too many open files"}, causes
        assert running.process.poll() is None
        # The sweep's descriptors are back once it has ended: no more are open than at
        # rest before it, without a margin, as what a sweep opens are its probes' sockets
        # (and the scrapes' connections, which their clients have closed).
        assert wait_for(lambda: open_descriptors(pid) <= at_rest, timeout=5), \
            (open_descriptors(pid), at_rest)
        print(f"a sweep of 1000 targets with {at_rest} + 240 descriptors: {len(holder.held)} "
              f"connected, {open_descriptors(pid)} open after it")
        scrape_quickly(running.port)
        assert running.stop().status == 0
    finally:
        holder.stop()


@pytest.mark.skipif(checks_dynamic_types(),
                    reason="the vptr check of UndefinedBehaviorSanitizer fails without descriptors")
def test_a_first_sweep_that_takes_every_descriptor_leaves_the_exporter_serving(service,
                                                                              descriptors):
    """The classic mode sweeps its targets as it starts. On one CPU, one loop runs the
    sweep and everything else: what the service itself needs (its listener, the signal
    watcher's pipe) must be its own before the sweep's probes take all that is left."""
    descriptors(1000)
    cpu = min(os.sched_getaffinity(0))
    wrapper = ["prlimit", "--nofile=256:256", "taskset", "-c", str(cpu)]
    idle = service({}, wrapper=wrapper)
    at_rest = settled_descriptors(idle.process.pid)
    assert idle.stop().status == 0
    holder = HoldingListener()
    try:
        targets = "".join(f'    - {{name: t{n}, url: "{holder.target}"}}\n' for n in range(1000))
        running = service({"ssl": "\n  default_module: tls\n  targets:\n" + targets +
                                  "  modules: {tls: {prober: tcp, timeout: 2s}}\n"},
                          wrapper=wrapper)
        pid = running.process.pid
        assert wait_for(lambda: sum(line.startswith(f"ERROR Error probing {holder.target}: ")
                                    for line in running.log) == 1000, timeout=20), \
            running.log[-5:]
        assert running.process.poll() is None, running.log[-5:]
        assert wait_for(lambda: open_descriptors(pid) <= at_rest, timeout=5), \
            (open_descriptors(pid), at_rest)
        scrape_quickly(running.port)
        assert running.stop().status == 0
    finally:
        holder.stop()


def private_tmpfs(directory):
    """A wrapper that runs the binary with a 64 KiB tmpfs on `directory`, seen by it
    alone; None when this machine does not allow it."""
    wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o size=64k quellmark-test "$0" && exec "$@"', str(directory)]
    trial = subprocess.run([*wrapper, "true"], capture_output=True)
    return wrapper if trial.returncode == 0 else None


def test_a_full_disk_loses_log_lines_but_not_the_service(service, tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    wrapper = private_tmpfs(disk)
    if wrapper is None:
        pytest.skip("mounting a private tmpfs needs a mount namespace and privileges")
    port = free_port()
    running = service(f"address: 127.0.0.1\nport: {port}\nlogging: {{log_path: {disk}/q.log}}\n"
                      "ssl: {modules: {tls: {prober: tcp}}}\n", port=port, wrapper=wrapper)
    # The disk as the exporter sees it, in its own mount namespace.
    seen = Path(f"/proc/{running.process.pid}/root{disk}")
    failure = "Failed to write to log, write: No space left on device\n"
    refusal = "ERROR Probe error: dial tcp 127.0.0.1:1: Connection refused"
    with open(seen / "filler", "wb", buffering=0) as filler:
        with pytest.raises(OSError, match="No space left on device"):
            while True:
                filler.write(b"\0" * 4096)
    probe_refused = lambda: probe(running.port, "?module=tls&target=127.0.0.1:1")[0].status
    # The log file's last page still has room for some lines.
    for _ in range(200):
        assert probe_refused() == 200
        if failure in running.stderr:
            break
    kept = log_messages(seen / "q.log")
    failures = running.stderr.count(failure)
    for _ in range(3):
        assert probe_refused() == 200
        scrape_quickly(running.port)
    assert running.stderr.count(failure) >= failures + 3, running.stderr[-500:]
    assert log_messages(seen / "q.log") == kept
    # With room again, the next line is written.
    (seen / "filler").unlink()
    assert probe_refused() == 200
    messages = log_messages(seen / "q.log")
    assert messages.count(refusal) == kept.count(refusal) + 1
    # A line the disk took only part of left nothing behind.
    assert all(line.split(" ")[0] in ("DEBUG", "INFO", "ERROR") for line in messages), messages
    assert running.stop().status == 0
