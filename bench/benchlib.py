"""Helpers that the benchmark scripts share: free ports, one-shot HTTP requests,
figures from /proc, the machine's description, and the processes a run started,
stopped by pid whatever failed."""

import http.client
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@dataclass
class Reply:
    status: int
    content_type: str
    body: bytes
    content_encoding: str = ""


def fetch(port, path, headers=None, timeout=5):
    """One GET on a fresh connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return Reply(response.status, response.getheader("Content-Type", ""), response.read(),
                     response.getheader("Content-Encoding", ""))
    finally:
        connection.close()


def wait_until_serving(process, port, name, path="/healthz", timeout=10, interval=0.05):
    """Waits for a 200 on `path`; returns the monotonic time at which it came."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise BenchError(f"{name} exited with status {process.returncode} while starting")
        try:
            if fetch(port, path).status == 200:
                return time.monotonic()
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(interval)
    raise BenchError(f"{name} did not answer on 127.0.0.1:{port} within {timeout}s")


def proc_status(pid, field):
    """A numeric field of /proc/<pid>/status (sizes are in KiB)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise BenchError(f"no {field} in /proc/{pid}/status")


def memory(pid):
    """The process's proportional set size and anonymous memory, in MiB, from
    /proc/<pid>/smaps_rollup. PSS counts a page shared with other processes (those of
    a shared library) by its share; anonymous memory is the process's own heap,
    stacks and private mappings, shared library pages left out."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name in ("Pss", "Anonymous"):
            fields[name] = int(rest.split()[0]) / 1024  # kB
    if len(fields) != 2:
        raise BenchError(f"no Pss or Anonymous line in /proc/{pid}/smaps_rollup")
    return fields["Pss"], fields["Anonymous"]


class PeakMemory:
    """The highest PSS and anonymous memory (each on its own, in MiB) of a process while
    the with-block runs, from `memory` read at its start, every `interval` seconds from
    a thread of its own, and at its end. A peak shorter than the interval can be
    missed."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.pss = self.anonymous = 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample_until_done, daemon=True)

    def _sample(self):
        pss, anonymous = memory(self.pid)
        self.pss = max(self.pss, pss)
        self.anonymous = max(self.anonymous, anonymous)

    def _sample_until_done(self):
        while not self._done.wait(self.interval):
            try:
                self._sample()
            except OSError:
                return  # the process is gone; whoever waits for it reports that

    def __enter__(self):
        self._sample()
        self._thread.start()
        return self

    def __exit__(self, *failure):
        self._done.set()
        self._thread.join()
        if failure[0] is None:
            self._sample()
        return False


def children(pid):
    try:
        listed = Path(f"/proc/{pid}/task/{pid}/children").read_text()
        return [int(child) for child in listed.split()]
    except OSError:
        return []


def start_time(pid):
    """When the process started, in clock ticks after boot; None once it is gone."""
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except OSError:
        return None


def cpu_seconds(pids):
    """User plus system CPU time of the processes, in seconds."""
    ticks = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def machine():
    model = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return [
        f"date: {time.strftime('%Y-%m-%d %H:%M:%S %z')}",
        f"nproc: {os.cpu_count()}  cpu: {model}  kernel: {os.uname().release}",
        f"load average before the run: {load_average()}",
    ]


# Other work on the machine takes CPU from the servers and the load alike; the load
# average beside the figures shows how much there was.
def load_average():
    return " ".join(Path("/proc/loadavg").read_text().split()[:3])


class Processes:
    """What this run started, so that it can all be stopped by pid, whatever failed."""

    def __init__(self):
        self.started = []  # (name, Popen)

    def start(self, name, args, **kwargs):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.started.append((name, process))
        return process

    def stop(self, process):
        """Stops one process that `start` started and forgets it; returns its exit status."""
        for index, (name, started) in enumerate(self.started):
            if started is process:
                del self.started[index]
                return self._stop(name, process)
        raise BenchError(f"pid {process.pid} was not started by this run")

    def stop_all(self):
        while self.started:
            name, process = self.started.pop()
            self._stop(name, process)

    @staticmethod
    def _stop(name, process):
        if process.poll() is not None:
            return process.returncode
        # nginx's master ends its workers before it exits; if it has to be killed,
        # they are killed by pid, each only while it is still the process we saw.
        workers = [(pid, start_time(pid)) for pid in children(process.pid)]
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            print(f"bench: {name} ignored SIGTERM; killing pid {process.pid}", file=sys.stderr)
            process.kill()
            status = process.wait()
        for pid, started in workers:
            if started is not None and start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return status


# nginx at its best for small static files: descriptors stay open between requests,
# and a body is read into memory and written with its header in one call, as
# quellmark does, rather than corked and sent with sendfile. Keep-alive has no
# request limit, as quellmark keeps a connection for as long as the client does.
STATIC_NGINX_CONFIG = """\
daemon off;
master_process on;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{
  worker_connections 1024;
}}
http {{
  access_log off;
  sendfile off;
  open_file_cache max=16;
  keepalive_timeout 65s;
  keepalive_requests 1000000000;
  client_body_temp_path {prefix}/tmp/body;
  proxy_temp_path {prefix}/tmp/proxy;
  fastcgi_temp_path {prefix}/tmp/fastcgi;
  uwsgi_temp_path {prefix}/tmp/uwsgi;
  scgi_temp_path {prefix}/tmp/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
{locations}  }}
}}
"""

STATIC_NGINX_LOCATION = """\
    location = {path} {{
      default_type "{content_type}";
{extra}      try_files /{file} =404;
    }}
"""


def start_static_nginx(processes, prefix, replies):
    """An nginx instance of its own under `prefix` that serves each (path, Reply) of
    `replies` with the same bytes, Content-Type and Content-Encoding; returns the
    process and its port once it answers."""
    (prefix / "www").mkdir(parents=True)
    (prefix / "tmp").mkdir()
    locations = []
    for index, (path, reply) in enumerate(replies):
        file = f"body{index}"
        (prefix / "www" / file).write_bytes(reply.body)
        extra = (f"      add_header Content-Encoding {reply.content_encoding};\n"
                 if reply.content_encoding else "")
        locations.append(STATIC_NGINX_LOCATION.format(path=path, file=file, extra=extra,
                                                      content_type=reply.content_type))
    # Workers started by root drop to an unprivileged user, which must read the files.
    folder = prefix / "www"
    while folder != prefix.parent.parent:
        folder.chmod(0o755)
        folder = folder.parent
    port = free_port()
    conf = prefix / "nginx.conf"
    conf.write_text(STATIC_NGINX_CONFIG.format(workers=os.cpu_count(), prefix=prefix, port=port,
                                               locations="".join(locations)))
    with open(prefix / "nginx.out", "wb") as out:
        process = processes.start("nginx", ["nginx", "-p", str(prefix), "-e",
                                            str(prefix / "error.log"), "-c", str(conf)],
                                  stdout=out, stderr=subprocess.STDOUT)
    wait_until_serving(process, port, "nginx", path=replies[0][0])
    return process, port
