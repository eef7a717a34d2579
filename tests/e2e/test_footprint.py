"""What the exporter takes from the machine: an event loop (a thread and its
descriptors) for each CPU it may use, up to eight, and the memory of a burst of probes,
which it gives back once the burst is over."""

import os
import socket
import time
from pathlib import Path

import pytest

from conftest import (BINARY, anonymous_kib, open_descriptors, settled_descriptors, status_field,
                      wait_for)
from test_exporter_probes import SilentServer

MAX_LOOPS = 8


def threads(pid):
    return status_field(pid, "Threads")


def sanitized():
    with open(BINARY, "rb") as binary:
        return b"__asan_init" in binary.read()


def pinned(cpus):
    return ["taskset", "-c", ",".join(str(cpu) for cpu in cpus)]


def test_the_loops_follow_the_cpus_the_exporter_may_use(service):
    # taskset may choose any CPU of the machine, whatever this test's own affinity is.
    machine = list(range(os.cpu_count()))
    counts = sorted({1, min(2, len(machine)), min(MAX_LOOPS + 2, len(machine))})
    figures = {}
    for count in counts:
        running = service({}, wrapper=pinned(machine[:count]))
        pid = running.process.pid
        figures[count] = (threads(pid), settled_descriptors(pid))
        assert running.stop().status == 0
    one_loop_threads, one_loop_descriptors = figures[1]
    per_loop = None
    for count, (thread_count, descriptor_count) in figures.items():
        loops = min(count, MAX_LOOPS)
        assert thread_count - one_loop_threads == loops - 1, figures
        if loops > 1:
            per_loop = per_loop or (descriptor_count - one_loop_descriptors) // (loops - 1)
            assert per_loop > 0
            assert descriptor_count - one_loop_descriptors == per_loop * (loops - 1), figures
    print(f"threads and descriptors at rest by CPUs: {figures}")


def cpu_quota_hierarchy():
    """A cgroup hierarchy with the cpu controller that this test may make a cgroup in:
    (its mount point, the quota files' names and how to write 1.5 CPUs), or None."""
    mounts = Path("/proc/self/mountinfo").read_text().splitlines()
    for line in mounts:
        mount, _, kind = line.partition(" - ")
        point, (fs_type, _, options) = mount.split()[4], kind.split()[:3]
        if fs_type == "cgroup2" and "cpu" in Path(point, "cgroup.controllers").read_text().split() \
                and "cpu" in Path(point, "cgroup.subtree_control").read_text().split():
            return Path(point), {"cpu.max": "150000 100000"}
        if fs_type == "cgroup" and "cpu" in options.split(","):
            return Path(point), {"cpu.cfs_period_us": "100000", "cpu.cfs_quota_us": "150000"}
    return None


def test_a_cgroup_cpu_quota_bounds_the_loops(service, tmp_path):
    found = cpu_quota_hierarchy()
    if found is None or not os.access(found[0], os.W_OK):
        pytest.skip("no cgroup hierarchy with the cpu controller that this user may write")
    point, quota = found
    cgroup = point / f"quellmark-test-{os.getpid()}"
    cgroup.mkdir()
    running = None
    try:
        for name, value in quota.items():
            (cgroup / name).write_text(value)
        # Three CPUs that a quota of one and a half bounds to two loops.
        machine = list(range(os.cpu_count()))
        if len(machine) < 3:
            pytest.skip("needs three CPUs for the quota to bind")
        enter = ["sh", "-c", f'echo $$ > {cgroup}/cgroup.procs && exec "$@"', "enter"]
        running = service({}, wrapper=[*pinned(machine[:3]), *enter])
        assert threads(running.process.pid) == 3  # two loops and the main thread
        assert running.stop().status == 0
    finally:
        # A cgroup goes only once its last process has.
        if running is not None and running.process.poll() is None:
            running.process.kill()
            running.process.wait()
        cgroup.rmdir()


@pytest.mark.skipif(sanitized(), reason="AddressSanitizer's allocator keeps freed memory itself")
def test_the_memory_of_a_burst_goes_back_once_it_is_over(service):
    silent = SilentServer()
    try:
        running = service({"ssl": "\n  modules:\n    slow: {prober: tcp, timeout: 2s}\n"})
        pid = running.process.pid
        rest, idle_descriptors = anonymous_kib(pid), settled_descriptors(pid)
        request = (f"GET /probe?module=slow&target={silent.target} HTTP/1.1\r\n"
                   "Host: x\r\n\r\n").encode()
        clients = []
        try:
            for _ in range(400):
                client = socket.create_connection(("127.0.0.1", running.port), timeout=10)
                client.sendall(request)
                clients.append(client)
            # Every probe holds its client's connection and its own, in its handshake,
            # until its deadline; on one CPU the last ones are still being set up when
            # their sockets are there.
            assert wait_for(lambda: open_descriptors(pid) >= idle_descriptors + 800)
            peak = 0
            for _ in range(25):
                peak = max(peak, anonymous_kib(pid))
                time.sleep(0.02)
            for client in clients:
                assert client.recv(64).startswith(b"HTTP/1.1 200 OK\r\n")
        finally:
            for client in clients:
                client.close()
        ended = time.monotonic()
        # 400 probes in their handshakes hold well over 10 MiB; without a release, the
        # allocator would keep nearly all of it for good.
        assert peak - rest > 10 * 1024, (rest, peak)
        assert wait_for(lambda: anonymous_kib(pid) - rest < (peak - rest) / 3, timeout=3), \
            (rest, peak, anonymous_kib(pid))
        print(f"anonymous memory: {rest} KiB at rest, {peak} KiB with 400 probes in flight, "
              f"{anonymous_kib(pid)} KiB {time.monotonic() - ended:.1f} s after they ended")
        assert running.stop().status == 0
    finally:
        silent.stop()
