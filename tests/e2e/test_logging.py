"""The configured log file: where set-up hands the log over from standard error, the
line form an operator reads there, and a logging section that cannot be used."""

import re
import signal
import socket
import subprocess
import time

from conftest import BINARY

LINE = re.compile(r"\[(?P<level>[A-Z]+)\] "
                  r"(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))  "
                  r"\[(?P<file>[^\]]+):(?P<line>[1-9]\d*)\]:  (?P<message>.*)")


def free_loopback_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_lines(path, count, process, limit=10.0):
    """The log file's complete lines once it holds `count` of them, or whatever it
    holds when the process has ended or `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while True:
        ended = process.poll() is not None
        lines = path.read_text().splitlines() if path.exists() else []
        if len(lines) >= count or ended or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def stop(process):
    """The exit status; a process still serving is stopped with SIGTERM first."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    return process.wait(timeout=10)


def test_unknown_level_is_reported_by_the_first_lines_of_the_log_file(tmp_path):
    log = tmp_path / "logs" / "quellmark" / "quellmark.log"
    config = tmp_path / "quellmark.yaml"
    config.write_text(f"logging:\n  level: warning\n  log_path: {log}\n"
                      f"address: 127.0.0.1\nport: {free_loopback_port()}\n")
    with open(tmp_path / "stderr", "w+") as stderr:
        process = subprocess.Popen([str(BINARY), f"--config={config}"], cwd=tmp_path,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            lines = wait_for_lines(log, 2, process)
        finally:
            signalled = process.poll() is None
            status = stop(process)
        stderr.seek(0)
        standard_error = stderr.read().splitlines()

    # A SIGTERM that comes before the signal watcher is in place ends the process by
    # the signal's default action, which is not what this test is about.
    assert status == 0 or (signalled and status == -signal.SIGTERM)
    entries = [LINE.fullmatch(line) for line in lines]
    assert all(entries), lines
    assert [(e["level"], e["message"]) for e in entries[:2]] == [
        ("WARNING", "unknown log level: warning, use default level: warn"),
        ("WARNING", "support level is [debug,info,warn]"),
    ]
    assert entries[0]["file"].endswith("/src/log/logger.cpp")
    assert {e["level"] for e in entries} <= {"WARNING", "ERROR"}
    # Standard error stops where the log file takes over.
    assert standard_error == [
        'level=info msg="quellmark version: 1.0.0\\n"',
        f'level=info msg="Loaded config file from: {config}"',
        'level=info msg="CommonConfig file loaded"',
    ]


def test_unreadable_max_size_fails_set_up_before_anything_is_created(quellmark, tmp_path):
    done = quellmark(config="logging:\n  max_size: ten\n  log_path: logs/quellmark.log\n")
    error = 'invalid number "" in size "ten"'
    quoted = error.replace('"', '\\"')
    assert done.status == 1
    assert done.stdout == ""
    assert done.log_lines[1:] == [
        f'level=info msg="Loaded config file from: {tmp_path / "quellmark.yaml"}"',
        'level=info msg="CommonConfig file loaded"',
        f'level=error msg="Parsing log size failed: {quoted}"',
        f'level=error msg="SetUp error: {quoted}"',
        f'level=error msg="SetUp error: {quoted}"',
        error,
    ]
    assert not (tmp_path / "logs").exists()
